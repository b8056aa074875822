#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/Crypto.hpp"
#include "base/Files.hpp"
#include "core/FileSeal.hpp"
#include "core/Phone.hpp"
#include "platform/Keychain.hpp"
#include "support/FileModes.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Check = FileSeal::Check;

std::string shell(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

class FileSealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain_ = platform::Keychain::fileStore(platform::Keychain::defaultFolder());
    newProcess();
    clock_ = std::make_shared<ManualClock>(*Date::parseIso("2026-12-15T10:39:56Z"));
    FileSeal::setClock(clock_);
    dir_ = home_.state();
    fs::create_directories(dir_);
  }
  void TearDown() override {
    FileSeal::setKeyProvider(nullptr);
    FileSeal::setClock(nullptr);
    FileSeal::afterReplace = nullptr;
  }
  // The key cache lives as long as the process: a fresh provider stands for the next start.
  void newProcess() { FileSeal::setKeyProvider(FileSeal::keychainProvider(keychain_)); }
  std::string key() { return keychain_->get(FileSeal::kService, FileSeal::kAccount).data; }
  fs::path file(const char* name = "phones.json") const { return dir_ / name; }
  void writeSealed(const fs::path& f, const std::string& bytes) { FileSeal::write(f, bytes); }

  test::TempHome home_;
  std::shared_ptr<platform::Keychain> keychain_;
  std::shared_ptr<ManualClock> clock_;
  fs::path dir_;
};

TEST_F(FileSealTest, SealIsTheHmacOfNameAndContentsAsOpensslComputesIt) {
  std::string contents = "[{\"id\":\"a\"}]\n with a\0 NUL";
  contents.push_back('\0');
  writeSealed(file(), contents);
  std::string seal = home_.readFile(".tarnwick/phones.json.seal");
  ASSERT_EQ(seal.size(), 64u);
  EXPECT_EQ(test::modeOf(file().string() + ".seal"), 0600u);
  EXPECT_EQ(test::modeOf(file()), 0600u);
  ASSERT_EQ(key().size(), 32u);

  // Independently: HMAC-SHA256 over "phones.json" 0x00 contents, by the openssl command line.
  fs::path input = dir_ / "mac-input";
  std::string bytes = "phones.json";
  bytes.push_back('\0');
  bytes += contents;
  files::atomicWrite(input, bytes);
  std::string out =
      shell("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + crypto::hex(key()) + " -r " + input.string());
  EXPECT_EQ(out.substr(0, 64), seal) << out;
  EXPECT_EQ(FileSeal::check(file()), Check::ok);
  EXPECT_EQ(FileSeal::trustedData(file()), contents);
}

TEST_F(FileSealTest, ChangesOutsideTheServiceAreCaught) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> change;  // returns the file to check
    Check expected;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path& f) { return f; }, Check::ok},
      {"one byte of the file changed",
       [](const fs::path& f) {
         std::string s = *files::read(f);
         s[3] ^= 1;
         files::atomicWrite(f, s);
         return f;
       },
       Check::tampered},
      {"file and seal renamed",
       [](const fs::path& f) {
         fs::path g = f.parent_path() / "other.json";
         fs::rename(f, g);
         fs::rename(FileSeal::sidecar(f), FileSeal::sidecar(g));
         return g;
       },
       Check::tampered},
      {"one hex digit of the seal edited",
       [](const fs::path& f) {
         std::string s = *files::read(FileSeal::sidecar(f));
         s[10] = s[10] == '0' ? '1' : '0';
         files::atomicWrite(FileSeal::sidecar(f), s);
         return f;
       },
       Check::tampered},
      {"seal in upper case",
       [](const fs::path& f) {
         std::string s = *files::read(FileSeal::sidecar(f));
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         files::atomicWrite(FileSeal::sidecar(f), s);
         return f;
       },
       Check::tampered},
      {"seal removed",
       [](const fs::path& f) {
         FileSeal::remove(f);
         return f;
       },
       Check::tampered},
      {"seal with a line end and spaces",
       [](const fs::path& f) {
         files::atomicWrite(FileSeal::sidecar(f), "  " + *files::read(FileSeal::sidecar(f)) + " \n");
         return f;
       },
       Check::ok},
      {"file missing",
       [](const fs::path& f) {
         fs::remove(f);
         return f;
       },
       Check::ok},
  };
  writeSealed(file(), "whatever");  // makes the key in this "process"
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    writeSealed(file(), R"([{"id":"1","name":"Phone"}])");
    newProcess();  // adoption of seal-less files belongs to the key's first process only
    fs::path checked = c.change(file());
    EXPECT_EQ(FileSeal::check(checked), c.expected) << c.what;
  }
}

TEST_F(FileSealTest, TamperedFileIsSetAsideAndReportedOnce) {
  writeSealed(file(), "[]");
  newProcess();
  files::atomicWrite(file(), R"([{"evil":1}])");
  size_t before = FileSeal::tamperedFiles().size();

  testing::internal::CaptureStderr();
  EXPECT_EQ(FileSeal::trustedData(file()), std::nullopt);
  EXPECT_EQ(FileSeal::trustedData(file()), std::nullopt);
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "Tarnwick: phones.json was changed outside Tarnwick; not trusted.\n");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(FileSeal::sidecar(file())));
  EXPECT_EQ(home_.readFile(".tarnwick/phones.json.changed-2026-12-15T103956Z"), R"([{"evil":1}])");
  auto names = FileSeal::tamperedFiles();
  ASSERT_EQ(names.size(), before + 1);
  EXPECT_EQ(names.back(), "phones.json");

  // A second tamper in the same second keeps the first copy.
  writeSealed(file(), "[]");
  files::atomicWrite(file(), "second");
  testing::internal::CaptureStderr();
  EXPECT_EQ(FileSeal::trustedData(file()), std::nullopt);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(home_.readFile(".tarnwick/phones.json.changed-2026-12-15T103956Z"), R"([{"evil":1}])");
  EXPECT_EQ(home_.readFile(".tarnwick/phones.json.changed-2026-12-15T103956Z-2"), "second");
}

TEST_F(FileSealTest, OnlyTheProcessThatMadeTheKeyAdoptsUnsealedFiles) {
  files::atomicWrite(file(), "from before the key");
  files::atomicWrite(file("prefs.json"), "also before");
  EXPECT_EQ(FileSeal::trustedData(file()), "from before the key");  // key made now: adopted
  EXPECT_TRUE(fs::exists(FileSeal::sidecar(file())));

  newProcess();
  testing::internal::CaptureStderr();
  EXPECT_EQ(FileSeal::check(file()), Check::ok);
  EXPECT_EQ(FileSeal::check(file("prefs.json")), Check::tampered);
  testing::internal::GetCapturedStderr();
}

TEST_F(FileSealTest, ANewKeyDistrustsEveryOldSeal) {
  writeSealed(file(), "[]");
  ASSERT_EQ(keychain_->remove(FileSeal::kService, FileSeal::kAccount), platform::Keychain::Status::ok);
  newProcess();
  EXPECT_EQ(FileSeal::check(file()), Check::tampered);
  EXPECT_EQ(key().size(), 32u);
}

TEST_F(FileSealTest, AKeyOfTheWrongLengthMakesEverythingUncheckedAndIsLeftAlone) {
  keychain_->set(FileSeal::kService, FileSeal::kAccount, "short", "x");
  files::atomicWrite(file(), "plain");
  EXPECT_EQ(FileSeal::check(file()), Check::unavailable);
  FileSeal::seal("plain", file());
  EXPECT_FALSE(fs::exists(FileSeal::sidecar(file())));
  EXPECT_EQ(FileSeal::trustedData(file()), "plain");
  EXPECT_EQ(key(), "short");
}

TEST_F(FileSealTest, AFileRewrittenWhileTheKeyWasUnavailableIsDistrustedLater) {
  writeSealed(file(), "v1");
  FileSeal::setKeyProvider([] { return std::optional<FileSeal::Key>(); });  // a locked keychain
  writeSealed(file(), "v2");
  EXPECT_EQ(FileSeal::trustedData(file()), "v2");
  newProcess();
  EXPECT_EQ(FileSeal::check(file()), Check::tampered);
}

// A crash between replacing the file and sealing it must leave a pair that still matches.
TEST_F(FileSealTest, CrashBetweenWriteAndSealKeepsTheFileTrusted) {
  writeSealed(file(), "old phones");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FileSeal::afterReplace = [] { _exit(0); };
    FileSeal::write(file(), "new phones");
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "did not stop at the crash point";
  EXPECT_EQ(home_.readFile(".tarnwick/phones.json"), "new phones");

  newProcess();
  EXPECT_EQ(FileSeal::trustedData(file()), "new phones");
  // The check settled the seal on the contents that matched: the old contents no longer pass.
  EXPECT_EQ(home_.readFile(".tarnwick/phones.json.seal").size(), 64u);
  files::atomicWrite(file(), "old phones");
  EXPECT_EQ(FileSeal::check(file()), Check::tampered);
}

TEST_F(FileSealTest, CrashBeforeTheFileIsReplacedKeepsTheOldContentsTrusted) {
  writeSealed(file(), "old phones");
  FileSeal::prepare("new phones", file());  // then the process dies
  newProcess();
  EXPECT_EQ(FileSeal::trustedData(file()), "old phones");
  files::atomicWrite(file(), "new phones");
  EXPECT_EQ(FileSeal::check(file()), Check::tampered);
}

TEST_F(FileSealTest, PrepareNeverVouchesForContentsThatWereNotTrusted) {
  writeSealed(file(), "sealed");
  newProcess();
  files::atomicWrite(file(), "edited by someone");
  FileSeal::prepare("next", file());
  EXPECT_EQ(FileSeal::check(file()), Check::tampered);
}

// --- phones.json -------------------------------------------------------------------------------

TEST_F(FileSealTest, PhonesAreSavedSealedAndReadBack) {
  std::vector<Phone> list{
      {"5f0c3f9e-0d5e-4f7e-9a51-2b7c8d9e0f1a", " Ann's iPhone ", std::string(64, 'a'),
       *Date::parseIso("2026-01-01T00:00:00Z"), *Date::parseIso("2026-01-02T00:00:00Z")},
      {"6a1d4e0f-1e6f-4a8f-8b62-3c8d9e0f1a2b", "iPad", std::string(64, 'b'), *Date::parseIso("2026-01-03T00:00:00Z"),
       *Date::parseIso("2026-01-03T00:00:00Z")},
  };
  EXPECT_TRUE(phones::load(dir_).empty());
  phones::save(dir_, list);
  EXPECT_EQ(test::modeOf(file()), 0600u);
  EXPECT_EQ(test::modeOf(FileSeal::sidecar(file())), 0600u);
  EXPECT_EQ(home_.readFile(".tarnwick/phones.json")
                .rfind(R"([{"createdAt":"2026-01-01T00:00:00Z","id":"5f0c3f9e-0d5e-4f7e-9a51-2b7c8d9e0f1a",)", 0),
            0u);
  newProcess();
  EXPECT_EQ(phones::load(dir_), list);

  phones::save(dir_, {list[1]});
  EXPECT_EQ(phones::load(dir_), std::vector<Phone>{list[1]});
}

TEST_F(FileSealTest, PhonesChangedOutsideReadAsNone) {
  phones::save(dir_, {{"id", "n", std::string(64, 'c'), Date(), Date()}});
  newProcess();
  std::string s = home_.readFile(".tarnwick/phones.json");
  s.replace(s.find("\"n\""), 3, "\"m\"");
  files::atomicWrite(file(), s);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(phones::load(dir_).empty());
  testing::internal::GetCapturedStderr();
}

TEST_F(FileSealTest, SealedPhonesThatDoNotDecodeFail) {
  const char* bad[] = {
      R"({"id":"x"})",
      R"([{"id":"x","name":"n","keyHash":"h","createdAt":"2026-01-01T00:00:00Z"}])",
      R"([{"id":"x","name":"n","keyHash":"h","createdAt":"2026-01-01T00:00:00Z","lastSeen":null}])",
      "not json",
  };
  for (const char* bytes : bad) {
    writeSealed(file(), bytes);
    EXPECT_THROW(phones::load(dir_), DecodeError) << bytes;
  }
}

}  // namespace
}  // namespace tarnwick
