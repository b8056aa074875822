#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#if __has_include(<libsecret/secret.h>)
#include <libsecret/secret.h>
#define TARNWICK_TEST_LIBSECRET 1
#endif

#include "platform/Keychain.hpp"
#include "support/ScopedEnv.hpp"
#include "support/SecretServiceBus.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using Status = Keychain::Status;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Keychain, FileStoreKeepsBinarySecretsByServiceAndAccount) {
  test::TempHome home;
  fs::path folder = home.path() / "kc";
  auto kc = Keychain::fileStore(folder);
  std::string secret("\x00\x01\xff raw", 7);

  EXPECT_EQ(kc->get("svc", "a").status, Status::notFound);
  EXPECT_EQ(kc->set("svc", "a", secret, "Label"), Status::ok);
  EXPECT_EQ(kc->set("svc", "b", "other", "Label"), Status::ok);
  EXPECT_EQ(kc->set("svc2", "a", "third", "Label"), Status::ok);

  auto got = kc->get("svc", "a");
  EXPECT_EQ(got.status, Status::ok);
  EXPECT_EQ(got.data, secret);
  EXPECT_EQ(kc->get("svc", "b").data, "other");
  EXPECT_EQ(kc->get("svc2", "a").data, "third");

  EXPECT_EQ(kc->set("svc", "a", "replacement", "L", /*replace=*/false), Status::exists);
  EXPECT_EQ(kc->get("svc", "a").data, secret);
  EXPECT_EQ(kc->set("svc", "a", "replacement", "L"), Status::ok);
  EXPECT_EQ(kc->get("svc", "a").data, "replacement");

  EXPECT_EQ(kc->remove("svc", "a"), Status::ok);
  EXPECT_EQ(kc->remove("svc", "a"), Status::notFound);
  EXPECT_EQ(kc->get("svc", "a").status, Status::notFound);
  EXPECT_EQ(kc->get("svc", "b").data, "other");

  // Another instance (another process) sees the same store.
  EXPECT_EQ(Keychain::fileStore(folder)->get("svc2", "a").data, "third");

  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "keychain.json"), 0600u);
  EXPECT_EQ(modeOf(folder / "keychain.lock"), 0600u);
}

TEST(Keychain, DamagedStoreIsUnavailableAndNeverOverwritten) {
  test::TempHome home;
  fs::path folder = home.path() / "kc";
  const char* damaged[] = {"{not json", R"({"svc":{"a":"x"}})", "[]", R"({"svc":{"a":{"data":"!!notbase64"}}})"};
  for (const char* bytes : damaged) {
    home.writeFile("kc/keychain.json", bytes);
    auto kc = Keychain::fileStore(folder);
    EXPECT_EQ(kc->get("svc", "a").status, Status::unavailable) << bytes;
    EXPECT_EQ(kc->set("svc", "a", "new", "L"), Status::unavailable) << bytes;
    EXPECT_EQ(home.readFile("kc/keychain.json"), bytes);
  }
  // An item whose data is damaged can still be deleted on purpose.
  EXPECT_EQ(Keychain::fileStore(folder)->remove("svc", "a"), Status::ok);
  EXPECT_EQ(Keychain::fileStore(folder)->get("svc", "a").status, Status::notFound);
  home.writeFile("kc/keychain.json", "{not json");
  EXPECT_EQ(Keychain::fileStore(folder)->remove("svc", "a"), Status::unavailable);
  EXPECT_EQ(home.readFile("kc/keychain.json"), "{not json");
}

TEST(Keychain, ProcessesCreatingOneItemAtOnceEndWithOne) {
  test::TempHome home;
  fs::path folder = home.path() / "kc";
  constexpr int kProcesses = 6;
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(9);
      auto s = Keychain::fileStore(folder)->set("svc", "a", "from " + std::to_string(i), "L", false);
      _exit(s == Status::ok ? 0 : s == Status::exists ? 1 : 2);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  int created = 0, existed = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    created += WEXITSTATUS(status) == 0;
    existed += WEXITSTATUS(status) == 1;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(existed, kProcesses - 1);
  EXPECT_EQ(Keychain::fileStore(folder)->get("svc", "a").data.rfind("from ", 0), 0u);
}

TEST(Keychain, DefaultFolderFollowsXdgAndStaysOutOfTheDataFolder) {
  test::TempHome home;
  test::ScopedEnv xdg("XDG_DATA_HOME");
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  EXPECT_EQ(Keychain::defaultFolder(), home.path() / "data" / "tarnwick");
  setenv("XDG_DATA_HOME", "relative/path", 1);
  EXPECT_EQ(Keychain::defaultFolder(), home.path() / ".local/share/tarnwick");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(Keychain::defaultFolder(), home.path() / ".local/share/tarnwick");
}

TEST(Keychain, WithoutASessionBusTheSystemKeychainIsTheFileStore) {
  test::TempHome home;
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS");
  for (const char* address : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/bus"}) {
    if (address)
      setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(Keychain::secretService(), nullptr);
    auto kc = Keychain::system();
    ASSERT_NE(kc, nullptr);
    EXPECT_EQ(kc->set("svc", address ? "bus" : "nobus", "s", "L"), Status::ok);
  }
  auto stored = Keychain::fileStore(home.path() / ".local/share/tarnwick");
  EXPECT_EQ(stored->get("svc", "nobus").data, "s");
  EXPECT_EQ(stored->get("svc", "bus").data, "s");
  EXPECT_FALSE(fs::exists(home.state()));
}

// The real Secret Service: gnome-keyring on a private session bus of the test's own.
class KeychainSecretService : public ::testing::Test {
 protected:
  test::TempHome home;
  test::SecretServiceBus bus;
};

TEST_F(KeychainSecretService, RealServiceInAPrivateSessionBus) {
#if !TARNWICK_TEST_LIBSECRET
  FAIL() << "built without libsecret (scripts/setup installs libsecret-1-dev)";
#else
  ASSERT_TRUE(bus.ready()) << bus.problem();
  auto kc = Keychain::secretService();
  ASSERT_NE(kc, nullptr);
  std::string secret("\x00\x01\xfe key bytes", 13);
  EXPECT_EQ(kc->get("app.tarnwick.test", "v1").status, Status::notFound);
  EXPECT_EQ(kc->set("app.tarnwick.test", "v1", secret, "Test"), Status::ok);
  EXPECT_EQ(kc->get("app.tarnwick.test", "v1").data, secret);
  EXPECT_EQ(kc->get("app.tarnwick.test", "v2").status, Status::notFound);
  EXPECT_EQ(kc->set("app.tarnwick.test", "v1", "other", "Test", /*replace=*/false), Status::exists);
  EXPECT_EQ(kc->set("app.tarnwick.test", "v1", "other", "Test"), Status::ok);
  EXPECT_EQ(kc->get("app.tarnwick.test", "v1").data, "other");
  EXPECT_EQ(kc->remove("app.tarnwick.test", "v1"), Status::ok);
  EXPECT_EQ(kc->remove("app.tarnwick.test", "v1"), Status::notFound);

  // The system keychain is this service, not the file store.
  auto system = Keychain::system();
  EXPECT_EQ(system->set("app.tarnwick.test", "sys", "s", "Test"), Status::ok);
  EXPECT_EQ(kc->get("app.tarnwick.test", "sys").data, "s");
  EXPECT_FALSE(fs::exists(Keychain::defaultFolder() / "keychain.json"));

  // A locked keychain is unavailable, never "not found" (which would make a new key).
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_TRUE(service) << (error ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << (error ? error->message : "");
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  EXPECT_EQ(kc->get("app.tarnwick.test", "sys").status, Status::unavailable);
  EXPECT_EQ(kc->set("app.tarnwick.test", "sys", "replaced", "Test"), Status::unavailable);
#endif
}

// A bus that takes connections and never answers (its daemon stopped) is no Secret Service, decided
// within the limit; once the bus answers again, the service is found.
TEST_F(KeychainSecretService, ABusThatStopsAnsweringIsNoServiceWithinTheLimit) {
#if !TARNWICK_TEST_LIBSECRET
  FAIL() << "built without libsecret (scripts/setup installs libsecret-1-dev)";
#else
  ASSERT_TRUE(bus.ready()) << bus.problem();
  ASSERT_EQ(::kill(bus.busPid(), SIGSTOP), 0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Keychain::secretService(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - began, Keychain::kSecretServiceLimit + std::chrono::milliseconds(1500));
  ASSERT_EQ(::kill(bus.busPid(), SIGCONT), 0);
  EXPECT_NE(Keychain::secretService(), nullptr);
#endif
}

}  // namespace
}  // namespace tarnwick::platform
