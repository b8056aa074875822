// The Claude desktop app's chat records, and opening chats in the desktop apps found in the apps
// folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "core/ServiceError.hpp"
#include "support/TempHome.hpp"
#include "usage/ClaudeDesktop.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

const fs::path kFolder = "Library/Application Support/Claude/claude-code-sessions";

void ageFile(const fs::path& file, int64_t secondsAgo) {
  struct timespec times[2];
  times[0].tv_sec = 1'800'000'000 - secondsAgo;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::string uuidNumber(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0191a1b2-c3d4-7e5f-8a9b-%012d", i);
  return buf;
}

TEST(ClaudeDesktop, RecordsOfTheNewestFiles) {
  test::TempHome home;
  EXPECT_TRUE(ClaudeDesktop::records(home.path(), 400).empty()) << "no folder";
  auto write = [&](const fs::path& name, const std::string& body, int64_t age) {
    home.writeFile(kFolder / name, body);
    ageFile(home.path() / kFolder / name, age);
  };
  const std::string upper = "0191A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
  write("local_a.json", R"({"cliSessionId":")" + upper + R"(","title":"  Fix the build \n","isArchived":true})", 10);
  write("deep/er/local_b.json", R"({"cliSessionId":")" + uuidNumber(1) + R"(","title":"   ","isArchived":"true"})", 11);
  write("local_c.JSON", R"({"cliSessionId":")" + uuidNumber(2) + R"("})", 12);
  write("LOCAL_d.json", R"({"cliSessionId":")" + uuidNumber(3) + R"("})", 13);
  write("local_e.json.bak", R"({"cliSessionId":")" + uuidNumber(4) + R"("})", 14);
  write("local_f.json", R"({"cliSessionId":"word"})", 15);
  write("local_g.json", R"({"cliSessionId":7})", 16);
  write("local_h.json", R"({"cliSessionId":")" + uuidNumber(5) + R"(","title":")" + std::string(200, 'x') + R"("})",
        17);
  // The same id twice: the older file's record stands.
  write("local_i.json", R"({"cliSessionId":")" + uuidNumber(6) + R"(","title":"newer"})", 18);
  write("local_j.json", R"({"cliSessionId":")" + uuidNumber(6) + R"(","title":"older"})", 19);
  // Exactly the largest size read, and one byte more.
  std::string head = R"({"cliSessionId":")" + uuidNumber(7) + R"(","pad":")";
  write("local_k.json", head + std::string(999'999 - head.size() - 2, 'p') + "\"}", 20);
  head = R"({"cliSessionId":")" + uuidNumber(8) + R"(","pad":")";
  write("local_l.json", head + std::string(1'000'000 - head.size() - 2, 'p') + "\"}", 21);

  auto records = ClaudeDesktop::records(home.path(), 400);
  std::map<std::string, ClaudeDesktop::Record> expected{
      {"0191a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", {"Fix the build", true}},
      {uuidNumber(1), {std::nullopt, false}},
      {uuidNumber(5), {std::string(120, 'x'), false}},
      {uuidNumber(6), {"older", false}},
      {uuidNumber(7), {std::nullopt, false}},
  };
  EXPECT_EQ(records, expected);
  EXPECT_TRUE(ClaudeDesktop::records(home.path(), 0).empty());
  // Only the newest files are read: the two newest are the upper-case id and the deep one.
  EXPECT_EQ(ClaudeDesktop::records(home.path(), 2).size(), 2u);
  EXPECT_EQ(ClaudeDesktop::records(home.path(), 2).count(uuidNumber(5)), 0u);
}

TEST(ClaudeDesktop, OnlyTheNewestFilesWithinTheLimitAreRead) {
  test::TempHome home;
  for (int i = 0; i < 500; ++i) {
    fs::path name = kFolder / ("local_" + std::to_string(i) + ".json");
    home.writeFile(name, R"({"cliSessionId":")" + uuidNumber(i) + "\"}");
    ageFile(home.path() / name, i);  // file 0 is the newest
  }
  auto records = ClaudeDesktop::records(home.path(), 400);
  EXPECT_EQ(records.size(), 400u);
  EXPECT_EQ(records.count(uuidNumber(0)), 1u);
  EXPECT_EQ(records.count(uuidNumber(399)), 1u);
  EXPECT_EQ(records.count(uuidNumber(400)), 0u);
  EXPECT_EQ(records.count(uuidNumber(499)), 0u);
}

// The desktop with its apps folder in the test's home; what was opened, and the opener's status.
struct FakeWorkspace : platform::Workspace {
  explicit FakeWorkspace(const fs::path& apps) : platform::Workspace(std::string(kTerminal), apps.string()) {}
  int status = 0;
  mutable std::vector<std::string> opened;
  int open(const std::string& url, double) const override {
    opened.push_back(url);
    return status;
  }
};

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const ServiceError& e) {
    return e.message().empty() ? "bad request" : e.message();
  }
  return "";
}

TEST(ClaudeDesktop, OpeningChatsInTheApps) {
  test::TempHome home;
  FakeWorkspace none(home.path() / "Applications");
  EXPECT_EQ(failure([&] { ClaudeDesktop::open("not a uuid", none); }), "The Claude app isn't installed on this Mac.");
  EXPECT_EQ(failure([&] { ClaudeDesktop::openCodex("x", none); }), "The ChatGPT app isn't installed on this Mac.");
  EXPECT_TRUE(none.opened.empty());

  home.writeFile("Applications/Claude.app/Contents/Info.plist", "");
  home.writeFile("Applications/ChatGPT.app", "");
  FakeWorkspace apps(home.path() / "Applications");
  EXPECT_EQ(failure([&] { ClaudeDesktop::open("0191A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", apps); }), "");
  EXPECT_EQ(failure([&] { ClaudeDesktop::openCodex("Thread-12345a", apps); }), "");
  EXPECT_EQ(apps.opened, (std::vector<std::string>{"claude://resume?session=0191a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
                                                   "codex://threads/Thread-12345a"}));
  for (std::string id : {"not-a-uuid", ""}) EXPECT_EQ(failure([&] { ClaudeDesktop::open(id, apps); }), "bad request");
  for (std::string id : {std::string(7, 'a'), std::string(65, 'a'), std::string("abc_12345")})
    EXPECT_EQ(failure([&] { ClaudeDesktop::openCodex(id, apps); }), "bad request") << id;
  EXPECT_EQ(failure([&] { ClaudeDesktop::openCodex(std::string(64, 'a'), apps); }), "");
  apps.status = 1;
  EXPECT_EQ(failure([&] { ClaudeDesktop::open("0191a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", apps); }),
            "The Claude app didn't open on your Mac.");
  EXPECT_EQ(failure([&] { ClaudeDesktop::openCodex("0191a1b2", apps); }), "The ChatGPT app didn't open on your Mac.");
}

}  // namespace
}  // namespace tarnwick
