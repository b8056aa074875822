#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "base/Json.hpp"
#include "core/Config.hpp"
#include "support/FileModes.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

bool isLowerHexOfSize(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

const char* kValid = R"({"apns":{"keyId":"K","keyPath":"\/k.p8","teamId":"T","topic":"app"},)"
                     R"("buildSecret":"0123456789abcdef0123456789abcdef","name":"Desk",)"
                     R"("port":7400,"token":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})";

class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Config::beforeFirstMove = nullptr;
    ::umask(oldUmask_);
  }
  fs::path file() const { return home_.state() / "config.json"; }
  void put(const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(home_.state());
    home_.writeFile(".tarnwick/config.json", bytes);
    ::chmod(file().c_str(), mode);
  }
  std::string contents() const { return home_.readFile(".tarnwick/config.json"); }

  test::TempHome home_;
  mode_t oldUmask_ = ::umask(022);
};

TEST_F(ConfigTest, FirstLoadCreatesOwnerOnlyFolderAndFileWithFreshSecrets) {
  ::umask(0);  // modes must not depend on the caller's umask
  fs::path seenTmp;
  mode_t tmpMode = 0;
  Config::beforeFirstMove = [&](const fs::path& tmp) {
    seenTmp = tmp;
    tmpMode = test::modeOf(tmp);
  };
  Config c = Config::load(home_.path());

  EXPECT_EQ(test::modeOf(home_.state()), 0700u);
  EXPECT_EQ(test::modeOf(file()), 0600u);
  EXPECT_EQ(tmpMode, 0600u);
  EXPECT_TRUE(
      std::regex_match(seenTmp.filename().string(),
                       std::regex("config-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}\\.tmp")))
      << seenTmp;
  EXPECT_EQ(seenTmp.parent_path(), home_.state());
  EXPECT_FALSE(fs::exists(seenTmp));

  EXPECT_EQ(c.port, 7317);
  EXPECT_TRUE(isLowerHexOfSize(c.token, 64));
  EXPECT_TRUE(isLowerHexOfSize(c.buildSecret, 32));
  EXPECT_FALSE(c.publicURL);
  EXPECT_FALSE(c.name.empty());
  EXPECT_EQ(c.apns, (APNSConfig{"~/.tarnwick/apns.p8", "", "", ""}));
  // Written with the shared encoder: sorted, compact, "/" escaped.
  EXPECT_EQ(contents(), json::encode(c));
  EXPECT_EQ(contents().rfind(R"({"apns":{"keyId":"","keyPath":"~\/.tarnwick\/apns.p8",)", 0), 0u) << contents();

  Config again = Config::load(home_.path());
  EXPECT_EQ(again, c);
}

TEST_F(ConfigTest, RepairAddsMissingFieldsAndKeepsUnknownKeys) {
  json::Value v = json::parse(kValid);
  v.erase("buildSecret");
  v["apns"] = json::Value{{"keyPath", "/mine.p8"}};
  v["extra"] = json::Value{{"nested", json::Value::array({1, "two"})}};
  put(v.dump(2));

  Config c = Config::load(home_.path());
  EXPECT_TRUE(isLowerHexOfSize(c.buildSecret, 32));
  EXPECT_EQ(c.token, std::string(json::parse(kValid)["token"]));
  EXPECT_EQ(c.apns, (APNSConfig{"/mine.p8", "", "", ""}));

  json::Value written = json::parse(contents());
  EXPECT_EQ(written["extra"], v["extra"]);
  EXPECT_EQ(written["buildSecret"], c.buildSecret);
  EXPECT_EQ(contents(), json::encode(written));  // rewritten sorted and compact
  EXPECT_EQ(test::modeOf(file()), 0600u);

  // The stored secret is kept from now on.
  EXPECT_EQ(Config::load(home_.path()).buildSecret, c.buildSecret);
}

TEST_F(ConfigTest, ValidFileIsNotRewrittenButGetsOwnerOnlyMode) {
  std::string pretty = json::parse(kValid).dump(4);
  put(pretty, 0644);
  Config c = Config::load(home_.path());
  EXPECT_EQ(c.port, 7400);
  EXPECT_EQ(c.name, "Desk");
  EXPECT_EQ(contents(), pretty);
  EXPECT_EQ(test::modeOf(file()), 0600u);
}

TEST_F(ConfigTest, InvalidFilesAreRefusedAndLeftByteIdentical) {
  auto with = [](const char* key, json::Value value) {
    json::Value v = json::parse(kValid);
    if (value.is_discarded())
      v.erase(key);
    else
      v[key] = value;
    return v.dump();
  };
  json::Value drop(json::Value::value_t::discarded);
  json::Value noSecretBadToken = json::parse(with("token", std::string(64, 'A')));
  noSecretBadToken.erase("buildSecret");  // would be repaired, but the file must still not change
  const std::pair<const char*, std::string> cases[] = {
      {"upper-case token", with("token", std::string(64, 'A'))},
      {"63-character token", with("token", std::string(63, 'a'))},
      {"65-character token", with("token", std::string(65, 'a'))},
      {"port 0", with("port", 0)},
      {"port out of range", with("port", 70000)},
      {"port as text", with("port", "7317")},
      {"31-character build secret", with("buildSecret", std::string(31, 'a'))},
      {"missing token", with("token", drop)},
      {"missing name", with("name", drop)},
      {"apns not an object", with("apns", "none")},
      {"apns field of wrong type", with("apns", json::Value{{"keyPath", 1}})},
      {"repairable but invalid", noSecretBadToken.dump()},
      {"array", "[1,2]"},
      {"not JSON", "token=abc"},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : cases) {
    put(bytes, 0644);
    try {
      Config::load(home_.path());
      ADD_FAILURE() << what << ": loaded";
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), "The Tarnwick configuration could not be read. Check ~/.tarnwick/config.json.");
    }
    EXPECT_EQ(contents(), bytes) << what;
    EXPECT_EQ(test::modeOf(file()), 0644u) << what;
  }
}

TEST_F(ConfigTest, SavePublicURLKeepsOtherKeysAndRefusesBadAddresses) {
  json::Value v = json::parse(kValid);
  v["extra"] = "kept";
  put(v.dump());
  Config::load(home_.path());
  std::string before = contents();

  const char* refused[] = {
      "http://mac.tail1.ts.net:8443",
      "https://mac.tail1.ts.net",
      "https://mac.tail1.ts.net:443",
      "https://mac.tail1.ts.net:8443/",
      "https://mac.tail1.ts.net:8443/b",
      "https://mac.tail1.ts.net:8443?",
      "https://mac.tail1.ts.net:8443#x",
      "https://u:p@mac.tail1.ts.net:8443",
      "https://mac.example.com:8443",
      "https://mac.TS.NET:8443",
      "https://.ts.net:8443",
      "HTTPS://mac.tail1.ts.net:8443",
      "https://ma c.ts.net:8443",
      "",
  };
  for (const char* url : refused) {
    EXPECT_THROW(Config::savePublicURL(url, home_.path()), ConfigError) << url;
    EXPECT_EQ(contents(), before) << url;
  }

  Config::savePublicURL("https://mac.tail1.ts.net:8443", home_.path());
  json::Value after = json::parse(contents());
  EXPECT_EQ(after["publicURL"], "https://mac.tail1.ts.net:8443");
  EXPECT_EQ(after["extra"], "kept");
  EXPECT_EQ(test::modeOf(file()), 0600u);
  EXPECT_EQ(Config::load(home_.path()).publicURL, "https://mac.tail1.ts.net:8443");
}

TEST_F(ConfigTest, CreationLosingTheRaceUsesTheWinnersFile) {
  Config::beforeFirstMove = [&](const fs::path&) { home_.writeFile(".tarnwick/config.json", kValid); };
  Config c = Config::load(home_.path());
  EXPECT_EQ(c.port, 7400);
  EXPECT_EQ(contents(), kValid);
  for (const auto& e : fs::directory_iterator(home_.state()))
    EXPECT_EQ(e.path().extension(), ".json") << "left behind: " << e.path();
}

TEST_F(ConfigTest, ProcessesCreatingAtOnceEndWithOneToken) {
  constexpr int kProcesses = 8;
  int start[2], out[2];
  ASSERT_EQ(pipe(start), 0);
  ASSERT_EQ(pipe(out), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(2);  // EOF is the starting signal
      try {
        std::string token = Config::load(home_.path()).token + "\n";
        _exit(write(out[1], token.data(), token.size()) == static_cast<ssize_t>(token.size()) ? 0 : 3);
      } catch (...) {
        _exit(4);
      }
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(out[1]);
  close(start[1]);  // releases every child at once
  std::string all;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(out[0]);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> tokens;
  for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
    tokens.insert(all.substr(at, end - at));
  ASSERT_EQ(tokens.size(), 1u) << all;
  EXPECT_EQ(*tokens.begin(), Config::load(home_.path()).token);
  for (const auto& e : fs::directory_iterator(home_.state()))
    EXPECT_EQ(e.path().filename(), "config.json") << "left behind: " << e.path();
}

TEST(ConfigName, PrettyHostnameIsReadWithShellQuoting) {
  const std::pair<const char*, const char*> cases[] = {
      {"PRETTY_HOSTNAME=\"Lennart's Laptop\"\n", "Lennart's Laptop"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME='My Box'\nDEPLOYMENT=dev\n", "My Box"},
      {"PRETTY_HOSTNAME=Plain\n", "Plain"},
      {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
      {"PRETTY_HOSTNAME=Caf\xC3\xA9\r\n", "Caf\xC3\xA9"},
      {"#PRETTY_HOSTNAME=Commented\n", ""},
      {"PRETTY_HOSTNAME=\n", ""},
      {"", ""},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(Config::prettyHostname(text), name) << text;
}

TEST(ConfigName, FallsBackToTheHostName) {
  test::TempHome home;
  home.writeFile("machine-info", "PRETTY_HOSTNAME=\"Work Station\"\n");
  EXPECT_EQ(Config::defaultName(home.path() / "machine-info"), "Work Station");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(Config::defaultName(home.path() / "missing"), host[0] ? std::string(host) : "Mac");
  home.writeFile("empty-info", "CHASSIS=vm\n");
  EXPECT_EQ(Config::defaultName(home.path() / "empty-info"), host[0] ? std::string(host) : "Mac");
}

// --- the legacy folder ---------------------------------------------------------------------------

class MigrationTest : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  fs::path old() const { return home_.path() / ".mirrow"; }
  fs::path now() const { return home_.state(); }
  test::TempHome home_;
};

TEST_F(MigrationTest, LegacyFolderAloneBecomesTheDataFolderWithALinkAndBackups) {
  home_.writeFile(".mirrow/config.json", "old config");
  home_.writeFile(".mirrow/sub/items.json", "[]");
  home_.writeFile("settings.json.mirrow-backup-20240101", "backup");
  home_.writeFile("x.mirrow-backup-1", "x");

  EXPECT_EQ(Config::directory(home()), now());
  EXPECT_EQ(home_.readFile(".tarnwick/config.json"), "old config");
  EXPECT_EQ(home_.readFile(".tarnwick/sub/items.json"), "[]");
  ASSERT_TRUE(fs::is_symlink(old()));
  EXPECT_EQ(fs::read_symlink(old()), now());
  EXPECT_EQ(home_.readFile(".tarnwick/backups/settings.json-20240101"), "backup");
  EXPECT_EQ(home_.readFile(".tarnwick/backups/x-1"), "x");
  EXPECT_EQ(test::modeOf(now() / "backups"), 0700u);
  EXPECT_FALSE(fs::exists(home() / "x.mirrow-backup-1"));

  // Done once: a later backup-looking file is left alone.
  home_.writeFile("y.mirrow-backup-2", "y");
  Config::directory(home());
  EXPECT_TRUE(fs::exists(home() / "y.mirrow-backup-2"));
}

TEST_F(MigrationTest, BothFoldersPresentMovesOnlyWhatIsMissingAndNeverOverwrites) {
  home_.writeFile(".mirrow/a.json", "old a");
  home_.writeFile(".mirrow/b.json", "old b");
  home_.writeFile(".tarnwick/b.json", "new b");

  Config::directory(home());
  EXPECT_EQ(home_.readFile(".tarnwick/a.json"), "old a");
  EXPECT_EQ(home_.readFile(".tarnwick/b.json"), "new b");
  EXPECT_EQ(home_.readFile(".mirrow/b.json"), "old b");
  EXPECT_FALSE(fs::is_symlink(old()));
  EXPECT_TRUE(fs::is_directory(old()));

  // Once the clash is resolved by hand, the next call finishes the move.
  fs::remove(old() / "b.json");
  Config::directory(home());
  EXPECT_TRUE(fs::is_symlink(old()));
}

TEST_F(MigrationTest, BackupWhoseNewNameIsTakenStaysInPlace) {
  home_.writeFile(".mirrow/backups/c-1", "existing");  // moves along with the folder
  home_.writeFile("c.mirrow-backup-1", "mine");
  // Two legacy backups whose new names collide ("d--x"): the second must not replace the first.
  home_.writeFile("d.mirrow-backup-.mirrow-backup-x", "d1");
  home_.writeFile("d-.mirrow-backup-x", "d2");

  Config::directory(home());
  EXPECT_EQ(home_.readFile(".tarnwick/backups/c-1"), "existing");
  EXPECT_EQ(home_.readFile("c.mirrow-backup-1"), "mine");
  std::string moved = home_.readFile(".tarnwick/backups/d--x");
  ASSERT_TRUE(moved == "d1" || moved == "d2") << moved;
  const char* stayed = moved == "d1" ? "d-.mirrow-backup-x" : "d.mirrow-backup-.mirrow-backup-x";
  EXPECT_EQ(home_.readFile(stayed), moved == "d1" ? "d2" : "d1");
}

TEST_F(MigrationTest, NothingHappensWithoutALegacyFolder) {
  home_.writeFile(".mirrow", "a file, not a folder");
  home_.writeFile("z.mirrow-backup-1", "z");
  Config::directory(home());
  EXPECT_FALSE(fs::exists(now()));
  EXPECT_EQ(home_.readFile(".mirrow"), "a file, not a folder");
  EXPECT_TRUE(fs::exists(home() / "z.mirrow-backup-1"));
}

TEST_F(MigrationTest, LoadMigratesBeforeReadingTheConfiguration) {
  home_.writeFile(".mirrow/config.json", kValid);
  Config c = Config::load(home());
  EXPECT_EQ(c.port, 7400);
  EXPECT_TRUE(fs::is_symlink(old()));
  EXPECT_EQ(test::modeOf(now() / "config.json"), 0600u);
}

}  // namespace
}  // namespace tarnwick
