// The owner's confirmation with the real polkit: polkitd on a private system bus inside mount and
// process namespaces this test makes (nothing outside them changes, and everything it starts ends
// with them), the per-user policy as install-service writes it, and PAM's polkit-1 passing one
// password. The service and the command run as nobody (root is always allowed) from a copied
// executable; `tarnwick pair --code-only` at a pseudo-terminal gets polkit's prompt through the text
// agent it starts for the service's process (tests/support/polkit-namespace.sh and pty-pair.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "cli/Harness.hpp"
#include "platform/OwnerAuth.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::string kRefused = "The Tarnwick service could not complete the request (HTTP 403).\n";

TEST(OwnerConfirmation, PairingAsksTheOwnerThroughPolkitAtTheCommandsTerminal) {
  ASSERT_EQ(::geteuid(), 0u) << "this test makes namespaces and runs the service as nobody, so it runs as root";
  for (const char* program :
       {"/usr/bin/unshare", "/usr/bin/setpriv", "/usr/bin/dbus-daemon", "/usr/lib/polkit-1/polkitd", "/usr/bin/pkcheck",
        "/usr/bin/pkttyagent", "/usr/lib/polkit-1/polkit-agent-helper-1"})
    ASSERT_TRUE(fs::exists(program)) << program << " is missing: scripts/setup installs it";
  test::TempHome home;
  const fs::path work = home.path() / "polkit";
  fs::create_directories(work / "actions");
  fs::create_directories(work / "home");
  // nobody must reach the copied executable and its own home through the test's folders.
  for (const fs::path& folder : {home.path(), work})
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(TARNWICK_BIN, work / "tarnwick");
  fs::permissions(work / "tarnwick", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  files::atomicWrite(work / "actions" / platform::OwnerAuth::policyFile(kNobody), platform::OwnerAuth::policy(kNobody),
                     0644);
  test::TempHome nobodyHome;
  test::writeConfig(nobodyHome, test::freePort());
  fs::copy(nobodyHome.path() / ".tarnwick", work / "home" / ".tarnwick", fs::copy_options::recursive);
  for (auto it = fs::recursive_directory_iterator(work / "home"); it != fs::recursive_directory_iterator(); ++it)
    ASSERT_EQ(::chown(it->path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((work / "home").c_str(), kNobody, kNobody), 0);

  const std::string support = std::string(TARNWICK_TEST_DATA) + "/support";
  process::Options o;
  o.timeout = 240;
  o.input = "";
  auto ran = process::run(
      "/usr/bin/unshare",
      {"-m", "-p", "-f", "--mount-proc", "/bin/bash", support + "/polkit-namespace.sh", work.string(), support}, o);
  ASSERT_EQ(ran.status, 0) << ran.output << "\nserve: " << files::read(work / "serve.err").value_or("")
                           << "\npolkitd: " << files::read(work / "polkitd.log").value_or("");

  auto result = [&](const std::string& name) {
    auto bytes = files::read(work / "home" / ("result-" + name + ".json"));
    EXPECT_TRUE(bytes) << name << ": no result\n" << ran.output;
    return bytes ? json::parse(*bytes) : json::Value::object();
  };
  auto answered = result("answered");
  const std::string shown = answered.value("shown", "");
  EXPECT_NE(shown.find("Tarnwick wants to pair a new phone with this Mac"), std::string::npos) << shown;
  EXPECT_EQ(answered.value("status", -1), 0) << shown;
  // The code comes last, alone on its line.
  const size_t lastLine = shown.find_last_of('\n', shown.size() >= 2 ? shown.size() - 2 : 0);
  std::string code = shown.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(code.find(' '), std::string::npos) << code;

  EXPECT_NE(shown.find("Password:"), std::string::npos) << shown;
  for (const char* refused : {"wrong", "cancelled", "no-terminal", "no-policy"}) {
    SCOPED_TRACE(refused);
    auto r = result(refused);
    EXPECT_EQ(r.value("status", -1), 1);
    const std::string text = r.value("shown", "") + r.value("err", "");
    EXPECT_NE(text.find(kRefused.substr(0, kRefused.size() - 1)), std::string::npos) << text;
  }
  EXPECT_EQ(result("no-terminal").value("err", ""), kRefused);
}

}  // namespace
}  // namespace tarnwick
