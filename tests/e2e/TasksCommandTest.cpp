// `tarnwick tasks` against the real service: each shape of the arguments, what the service then
// holds, and the refusals, a missing configuration and a stopped service.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/Json.hpp"
#include "cli/Harness.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kUsage =
    "Usage: tarnwick tasks | tasks add <folder> \"<task>\" | tasks auto <folder> on|off [agent]\n";

class TasksCommandE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(shop);
    service.start();
  }
  json::Value board() {
    auto r = service.get("/v1/tasks");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  TempHome home;
  Service service{home};
  const fs::path shop = home.path() / "work" / "shop";
};

TEST_F(TasksCommandE2E, EachShapeReachesTheService) {
  const std::string work = (home.path() / "work").string();
  const std::string here = shop.string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A task the service then holds last, or a project's settings (path, auto, agent).
    std::optional<std::pair<std::string, std::string>> task;
    std::optional<std::tuple<std::string, bool, std::string>> project;
  };
  const Case cases[] = {
      {"the board", {"tasks"}, std::nullopt, std::nullopt},
      {"a relative folder is taken against the command's folder",
       {"tasks", "add", "app", "fix the cart"},
       std::pair{here + "/app", "fix the cart"},
       std::nullopt},
      {"lexically, dots and a trailing slash included",
       {"tasks", "add", "../site/./docs/", "write it up", "extra"},
       std::pair{work + "/site/docs", "write it up"},
       std::nullopt},
      {"an absolute folder as typed",
       {"tasks", "add", "/srv/api", "ship"},
       std::pair{"/srv/api", "ship"},
       std::nullopt},
      {"a home folder as typed", {"tasks", "add", "~/notes", "tidy"}, std::pair{"~/notes", "tidy"}, std::nullopt},
      {"automatic mode on, the default agent",
       {"tasks", "auto", ".", "on"},
       std::nullopt,
       std::tuple{here, true, "codex"}},
      {"any word but on is off, with an agent",
       {"tasks", "auto", "/srv/api", "yes", "claude"},
       std::nullopt,
       std::tuple{"/srv/api", false, "claude"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.cwd = here;
    auto r = runTarnwick(c.args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The answer printed as it came: the board as the service now holds it.
    auto reply = service.get("/v1/tasks");
    EXPECT_EQ(r.out, reply.body + "\n");
    json::Value now = reply.json();
    if (c.task) {
      ASSERT_FALSE(now["tasks"].empty());
      EXPECT_EQ(now["tasks"].back()["project"], c.task->first);
      EXPECT_EQ(now["tasks"].back()["text"], c.task->second);
    }
    if (c.project) {
      auto [path, on, agent] = *c.project;
      json::Value found;
      for (const auto& p : now["projects"])
        if (p["path"] == path) found = p;
      ASSERT_TRUE(found.is_object()) << reply.body;
      EXPECT_EQ(found["auto"], on);
      EXPECT_EQ(found["agent"], agent);
    }
  }
}

TEST_F(TasksCommandE2E, RefusalsChangeNothing) {
  auto before = board();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  };
  const std::string broken = (home.path() / "broken").string();
  home.writeFile("broken/.tarnwick/config.json", "{\"port\":");
  const Case cases[] = {
      {"add with only a folder", {"tasks", "add", "app"}, {}, 2, kUsage},
      {"auto without on or off", {"tasks", "auto"}, {}, 2, kUsage},
      {"another word", {"tasks", "remove", "app", "x"}, {}, 2, kUsage},
      {"an agent the service does not take",
       {"tasks", "auto", "/srv/api", "on", "script"},
       {},
       1,
       "Tarnwick couldn't do that: The Tarnwick service could not complete the request (HTTP 400).\n"},
      {"an empty folder stays empty",
       {"tasks", "add", "", "x"},
       {},
       1,
       "Tarnwick couldn't do that: The Tarnwick service could not complete the request (HTTP 400).\n"},
      // The configuration is read first, so it wins over a wrong shape.
      {"a configuration that does not read",
       {"tasks", "add", "app"},
       {{"HOME", broken}},
       1,
       "Tarnwick isn't set up.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.cwd = shop.string();
    o.env = c.env;
    auto r = runTarnwick(c.args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(board(), before);

  service.stop();
  auto r = runTarnwick({"tasks"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Tarnwick couldn't do that: The Tarnwick service isn't running. Start it with: tarnwick "
            "install-service\n");
}

}  // namespace
}  // namespace tarnwick::test
