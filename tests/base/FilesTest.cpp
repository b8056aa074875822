#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "base/Files.hpp"
#include "base/UniqueFd.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t modeOf(const fs::path& p) {
  struct stat info {};
  if (::lstat(p.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs in a death-test child: a file size limit makes the write itself fail (root is bound by it too).
bool writeUnderSizeLimit(const fs::path& folder, const fs::path& target) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{64, 64};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  bool threw = false;
  try {
    files::atomicWrite(target, std::string(1000, 'n'));
  } catch (const std::system_error&) {
    threw = true;
  }
  bool intact = files::read(target) == std::optional<std::string>("old");
  bool clean = entries(folder) == std::vector<std::string>{target.filename().string()};
  return threw && intact && clean;
}

}  // namespace

TEST(Files, StandardizeIsLexical) {
  struct Case {
    const char* in;
    const char* out;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"/a/.../b", "/a/.../b"},  // three dots is a name
      {"/a/..b/c", "/a/..b/c"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"./a/", "a"},
      {"~/x/../y", "~/y"},  // no tilde expansion here
  };
  for (const auto& c : cases) EXPECT_EQ(files::standardize(c.in), c.out) << c.in;
  // Never touches the disk: a symbolic link is not resolved.
  test::TempHome home;
  fs::create_directories(home.path() / "real/inner");
  fs::create_directory_symlink(home.path() / "real/inner", home.path() / "link");
  EXPECT_EQ(files::standardize((home.path() / "link/..").string()), home.path().string());
}

TEST(Files, SafeNameAcceptsOnlyOneHarmlessComponent) {
  struct Case {
    std::string name;
    bool safe;
  };
  std::vector<Case> cases = {
      {"abc", true},
      {"A-Z_0.9", true},
      {"4f1c2a9e-1b2c-4d5e-8f90-0123456789ab", true},
      {".hidden", true},
      {"...", true},
      {std::string(255, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {std::string(256, 'a'), false},
      {"a/b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {"a b", false},
      {"a\\b", false},
      {"%2e%2e", false},
      {"a\nb", false},
      {"caf\xc3\xa9", false},  // only ASCII letters
      {"~", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::safeName(c.name), c.safe) << c.name;
}

TEST(Files, HomeAndTilde) {
  test::TempHome home;
  const std::string h = home.path().string();
  EXPECT_EQ(files::homeFolder(), home.path());
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"~", h},       {"~/", h + "/"}, {"~/a/b", h + "/a/b"}, {"~user/a", "~user/a"}, {"/abs/~/x", "/abs/~/x"},
      {"rel", "rel"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(files::expandTilde(c.in), c.out) << c.in;
  setenv("HOME", (h + "/").c_str(), 1);
  EXPECT_EQ(files::expandTilde("~/a"), h + "/a");

  // Without HOME the password database answers.
  setenv("HOME", "", 1);
  struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(files::homeFolder(), fs::path(entry->pw_dir));
  setenv("HOME", h.c_str(), 1);
}

TEST(Files, TildeAgainstAGivenHome) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string name = me->pw_name;
  std::string mine = me->pw_dir;
  while (mine.size() > 1 && mine.back() == '/') mine.pop_back();
  const std::string under = mine == "/" ? "" : mine;
  struct Case {
    std::string in;
    std::string home;
    std::string out;
  };
  std::vector<Case> cases = {
      {"~", "/home/dev", "/home/dev"},
      {"~/", "/home/dev", "/home/dev/"},
      {"~/x/y", "/home/dev", "/home/dev/x/y"},
      {"~//x", "/home/dev", "/home/dev//x"},
      {"~/x", "/home/dev/", "/home/dev/x"},
      {"~/x", "/", "/x"},
      {"~", "/", "/"},
      {"~" + name, "/home/dev", mine},
      {"~" + name + "/x", "/home/dev", under + "/x"},
      {"~no-such-user-here", "/home/dev", "~no-such-user-here"},
      {"~no-such-user-here/x", "/home/dev", "~no-such-user-here/x"},
      {"/abs/~/x", "/home/dev", "/abs/~/x"},
      {"x/~", "/home/dev", "x/~"},
      {"rel", "/home/dev", "rel"},
      {"", "/home/dev", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(files::expandTilde(c.in, c.home), c.out) << c.in << " with " << c.home;
}

TEST(Files, AtomicWriteWithOrWithoutSyncTable) {
  test::TempHome home;
  const fs::path folder = home.path() / "state";
  fs::create_directory(folder);
  struct Case {
    files::Sync sync;
    std::string bytes;
    mode_t mode;
  };
  std::vector<Case> cases = {
      {files::Sync::disk, "[1]", 0600}, {files::Sync::none, "[2]", 0600},
      {files::Sync::none, "", 0644},    {files::Sync::none, std::string(200'000, 'x'), 0600},
      {files::Sync::disk, "{}", 0640},
  };
  for (const auto& c : cases) {
    files::atomicWrite(folder / "log.json", c.bytes, c.mode, c.sync);
    EXPECT_EQ(files::read(folder / "log.json"), c.bytes);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "log.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(folder)) entries += e.path().filename() == "log.json" ? 1 : 100;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
  }
}

TEST(Files, AtomicWriteSetsTheModeAtCreationAndLeavesNoTemporaryFile) {
  test::TempHome home;
  const fs::path folder = home.path() / "state";
  fs::create_directory(folder);
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The final mode is exactly the one asked for, whatever the umask.
  std::vector<Case> cases = {{0, 0600}, {0, 0640}, {022, 0600}, {077, 0644}, {0, 0400}};
  for (const auto& c : cases) {
    Umask mask(c.umask);
    const fs::path target = folder / "config.json";
    files::atomicWrite(target, "{\"token\":\"secret\"}", c.mode);
    EXPECT_EQ(modeOf(target), c.mode) << std::oct << c.umask << " " << c.mode;
    EXPECT_EQ(*files::read(target), "{\"token\":\"secret\"}");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"config.json"});
    fs::remove(target);
  }

  // Replacing a world-readable file gives the new file the asked mode and the new contents.
  Umask mask(0);
  const fs::path target = folder / "items.json";
  files::append(target, "old contents that are longer", 0644);
  files::atomicWrite(target, "new", 0600);
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(*files::read(target), "new");
  files::atomicWrite(target, "", 0600);
  EXPECT_EQ(*files::read(target), "");
  EXPECT_EQ(entries(folder), std::vector<std::string>{"items.json"});

  // Default mode is 0600; binary bytes go through untouched.
  const std::string binary("\0\xff\n\r\0", 5);
  files::atomicWrite(folder / "b", binary);
  EXPECT_EQ(modeOf(folder / "b"), 0600u);
  EXPECT_EQ(*files::read(folder / "b"), binary);
}

// A file written in pieces over time: the old file stays whole until the commit, and one ended
// without a commit leaves the old file and no temporary file.
TEST(Files, AtomicFileInPiecesShowsOnlyAtItsCommit) {
  test::TempHome home;
  const fs::path folder = home.path() / "state";
  fs::create_directory(folder);
  const fs::path target = folder / "seen.json";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool commit;
    files::Sync sync;
    mode_t mode;
  };
  const Case cases[] = {
      {"synced pieces", {"{\"a\":", std::string(600'000, '1'), "}"}, true, files::Sync::disk, 0600},
      {"unsynced pieces", {"[", "2", "]"}, true, files::Sync::none, 0640},
      {"nothing", {}, true, files::Sync::disk, 0600},
      {"empty pieces", {"", "x", ""}, true, files::Sync::disk, 0600},
      {"abandoned", {"half", " a file"}, false, files::Sync::disk, 0600},
      {"abandoned before a piece", {}, false, files::Sync::none, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::atomicWrite(target, "old", 0644);
    std::string whole;
    {
      files::AtomicFile file(target, c.mode, c.sync);
      for (const auto& piece : c.pieces) {
        file.write(piece);
        whole += piece;
        EXPECT_EQ(files::read(target), "old");
      }
      EXPECT_EQ(entries(folder).size(), 2u);
      if (c.commit) file.commit();
    }
    EXPECT_EQ(files::read(target), c.commit ? whole : "old");
    EXPECT_EQ(modeOf(target), c.commit ? c.mode : 0644u);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"seen.json"});
  }
}

TEST(Files, AtomicWriteFailuresKeepTheOldStateAndCleanUp) {
  test::TempHome home;
  const fs::path folder = home.path() / "state";
  fs::create_directories(folder / "taken" / "inside");

  // A folder where the file should go: the rename fails, the folder stays, no temporary file remains.
  EXPECT_THROW(files::atomicWrite(folder / "taken", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(folder / "taken" / "inside"));
  EXPECT_EQ(entries(folder), std::vector<std::string>{"taken"});

  // A missing folder.
  EXPECT_THROW(files::atomicWrite(folder / "missing" / "f", "x"), std::system_error);
  // A file where the folder should be.
  files::atomicWrite(folder / "plain", "x");
  EXPECT_THROW(files::atomicWrite(folder / "plain" / "f", "x"), std::system_error);
}

TEST(Files, AtomicWriteThatCannotWriteEverythingKeepsTheOldFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempHome home;
  const fs::path target = home.path() / "log.json";
  files::atomicWrite(target, "old");
  EXPECT_EXIT(std::_Exit(writeUnderSizeLimit(home.path(), target) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A folder of many files written atomically: the temporary files of every accepted name older than
// the cut-off go, and nothing else, whatever resembles them.
TEST(Files, LeftoverTemporariesOfAFolderOfFiles) {
  test::TempHome home;
  fs::path folder = home.path() / "receipts";
  fs::create_directories(folder / "sub");
  auto now = files::modificationClock();
  Date old = Date::fromSeconds(static_cast<double>(std::time(nullptr)) - 3600);
  struct Case {
    std::string name;
    bool aged;
    bool removed;
  };
  const Case cases[] = {
      {".a.json.0123456789ab.tmp", true, true},
      {".b.c.json.ffffffffffff.tmp", true, true},     // dots inside the name
      {".a.json.0123456789ac.tmp", false, false},     // younger than the cut-off
      {".a.txt.0123456789ab.tmp", true, false},       // a name it does not write
      {".a.json.0123456789AB.tmp", true, false},      // not its digits
      {".a.json.0123456789a.tmp", true, false},       // one digit short
      {".a.json.0123456789abc.tmp", true, false},     // one digit more
      {".a.json.0123456789ab.tmp~", true, false},     // more after it
      {"a.json.0123456789ab.tmp", true, false},       // no leading dot
      {"..0123456789ab.tmp", true, false},            // no name
      {".a.json0123456789ab.tmp", true, false},       // no dot before the digits
      {"sub/.a.json.0123456789ab.tmp", true, false},  // not in the folder itself
  };
  for (const auto& c : cases) {
    std::ofstream(folder / c.name) << "partial";
    if (c.aged) test::touchAt(folder / c.name, old);
  }
  auto written = [](std::string_view name) { return name.empty() || name.ends_with(".json"); };
  EXPECT_EQ(files::removeLeftoverTemporaries(folder, written, now), 2u);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(folder / c.name), c.removed) << c.name;
  // One name only, and no folder at all.
  std::ofstream(folder / ".a.json.000000000000.tmp") << "partial";
  test::touchAt(folder / ".a.json.000000000000.tmp", old);
  EXPECT_EQ(files::removeLeftoverTemporaries(folder, "b.json", now), 0u);
  EXPECT_EQ(files::removeLeftoverTemporaries(folder, "a.json", now), 1u);
  EXPECT_EQ(files::removeLeftoverTemporaries(home.path() / "none", written, now), 0u);
}

TEST(Files, AppendCreatesWithTheModeAndKeepsEachRecordWhole) {
  test::TempHome home;
  Umask mask(0);
  const fs::path log = home.path() / "log.jsonl";
  files::append(log, "one\n");
  EXPECT_EQ(modeOf(log), 0600u);
  files::append(log, "two\n", 0644);  // an existing file keeps its mode
  EXPECT_EQ(modeOf(log), 0600u);
  files::append(log, "");
  EXPECT_EQ(*files::read(log), "one\ntwo\n");
  files::append(home.path() / "shared.log", "x", 0644);
  EXPECT_EQ(modeOf(home.path() / "shared.log"), 0644u);

  // Concurrent writers never interleave inside a record.
  const fs::path busy = home.path() / "busy.jsonl";
  const int writers = 8, lines = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      std::string line(3000, static_cast<char>('a' + w));
      line.back() = '\n';
      for (int i = 0; i < lines; ++i) files::append(busy, line);
    });
  }
  for (auto& t : threads) t.join();
  std::string all = *files::read(busy);
  ASSERT_EQ(all.size(), static_cast<size_t>(writers * lines * 3000));
  for (size_t at = 0; at < all.size(); at += 3000) {
    std::string_view record(all.data() + at, 3000);
    ASSERT_EQ(record.find_first_not_of(record[0]), 2999u) << "torn record at " << at;
  }

  EXPECT_THROW(files::append(home.path(), "x"), std::system_error);
  EXPECT_THROW(files::append(home.path() / "missing" / "f", "x"), std::system_error);
}

TEST(Files, ReadTellsMissingFromFailing) {
  test::TempHome home;
  EXPECT_EQ(files::read(home.path() / "nothing"), std::nullopt);
  EXPECT_THROW(files::read(home.path()), std::system_error);  // a folder is no file
  files::atomicWrite(home.path() / "plain", "x");
  EXPECT_THROW(files::read(home.path() / "plain" / "below"), std::system_error);
  files::atomicWrite(home.path() / "empty", "");
  EXPECT_EQ(files::read(home.path() / "empty"), std::optional<std::string>(""));
  std::string big(1 << 20, 'z');
  big[12345] = '\0';
  files::atomicWrite(home.path() / "big", big);
  EXPECT_EQ(*files::read(home.path() / "big"), big);
}

TEST(Files, EnsureFolderCreatesPrivateFoldersAndLeavesExistingOnes) {
  test::TempHome home;
  Umask mask(0);
  const fs::path deep = home.path() / ".tarnwick" / "a" / "b";
  files::ensureFolder(deep);
  EXPECT_EQ(modeOf(home.path() / ".tarnwick"), 0700u);
  EXPECT_EQ(modeOf(home.path() / ".tarnwick" / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);

  ::chmod(deep.c_str(), 0755);
  files::ensureFolder(deep);
  EXPECT_EQ(modeOf(deep), 0755u);
  EXPECT_EQ(modeOf(home.path()), 0700u);  // the existing parent is untouched as well

  {
    Umask strict(077);
    files::ensureFolder(home.path() / "shared", 0755);
    EXPECT_EQ(modeOf(home.path() / "shared"), 0755u);
  }
  files::ensureFolder(home.path() / "trailing" / "");
  EXPECT_TRUE(fs::is_directory(home.path() / "trailing"));

  files::atomicWrite(home.path() / "file", "x");
  EXPECT_THROW(files::ensureFolder(home.path() / "file"), std::system_error);
  EXPECT_THROW(files::ensureFolder(home.path() / "file" / "below"), std::system_error);
}

TEST(Files, RenameNoReplaceNeverLosesWhatIsAtTheTarget) {
  test::TempHome home;
  const fs::path a = home.path() / "a", b = home.path() / "b";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    fs::path from, to;
    bool moved;
    std::errc error;
  };
  std::vector<Case> cases = {
      {"a file to a free name", [&] { home.writeFile("a", "one"); }, a, b, true, {}},
      {"a file onto a file",
       [&] {
         home.writeFile("a", "one");
         home.writeFile("b", "two");
       },
       a, b, false, std::errc::file_exists},
      {"a file onto a folder",
       [&] {
         home.writeFile("a", "one");
         fs::create_directory(b);
       },
       a, b, false, std::errc::file_exists},
      {"a folder to a free name",
       [&] {
         fs::create_directory(a);
         home.writeFile("a/x", "inside");
       },
       a,
       b,
       true,
       {}},
      {"a missing source", [] {}, a, b, false, std::errc::no_such_file_or_directory},
      {"into a missing folder", [&] { home.writeFile("a", "one"); }, a, home.path() / "no" / "b", false,
       std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(a);
    fs::remove_all(b);
    c.arrange();
    bool hadSource = fs::exists(a), hadTarget = fs::exists(b);
    std::string target = hadTarget && fs::is_regular_file(b) ? home.readFile("b") : "";
    std::error_code ec = std::make_error_code(std::errc::interrupted);  // cleared on success
    EXPECT_EQ(files::renameNoReplace(c.from, c.to, ec), c.moved);
    if (c.moved) {
      EXPECT_FALSE(ec);
      EXPECT_FALSE(fs::exists(c.from));
      EXPECT_TRUE(fs::exists(c.to));
    } else {
      EXPECT_EQ(ec, std::make_error_code(c.error));
      EXPECT_EQ(fs::exists(a), hadSource);
      EXPECT_EQ(fs::exists(b), hadTarget);
      if (hadTarget && fs::is_regular_file(b)) {
        EXPECT_EQ(home.readFile("b"), target);
      }
    }
  }
}

TEST(Files, WriteAndSyncWritesEverythingOrNamesTheFile) {
  test::TempHome home;
  const fs::path file = home.path() / "out";
  std::string big(3 << 20, 'x');
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    files::writeAndSync(fd.get(), big, file);
  }
  EXPECT_EQ(files::read(file), big);

  UniqueFd readOnly(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  try {
    files::writeAndSync(readOnly.get(), "y", file);
    ADD_FAILURE() << "wrote to a read-only descriptor";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::bad_file_descriptor);
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos);
  }
}

TEST(UniqueFdTest, ClosesExactlyOnceWhoeverEndsUpHoldingIt) {
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  {
    UniqueFd first(raw[0]);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw[0]);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(isOpen(raw[0]));
    third.reset(raw[1]);  // the old one goes, the new one is held
    EXPECT_FALSE(isOpen(raw[0]));
    EXPECT_TRUE(isOpen(raw[1]));
    int kept = third.release();
    EXPECT_FALSE(third);
    EXPECT_EQ(kept, raw[1]);
    third.reset(kept);
    EXPECT_EQ(third.close(), 0);
    EXPECT_FALSE(isOpen(raw[1]));
    EXPECT_EQ(third.close(), 0);  // nothing held: no second close of a number someone may reuse
  }
}
