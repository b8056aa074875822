// Suggested actions through the real service over HTTP: project folders come from fake Claude chats,
// the suggestions are listed ranked, accepted (once), removed, and the accepted commands run through
// real npm, make and bash as action runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "projects/ActionSuggestions.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

class SuggestionsE2E : public ::testing::Test {
 protected:
  // A recent Claude chat in `cwd`, which makes it a project folder the phone is offered.
  void chatIn(const fs::path& cwd, double age) const {
    const std::string id = uuid::make();
    json::Value line = {{"type", "user"},
                        {"cwd", cwd.string()},
                        {"sessionId", id},
                        {"message", {{"role", "user"}, {"content", "work in " + cwd.string()}}}};
    const fs::path file = home.path() / ".claude" / "projects" / "-w" / (id + ".jsonl");
    home.writeFile(fs::relative(file, home.path()), json::encode(line) + "\n");
    touchAt(file, Clock::system()->now().addingSeconds(-age).floored());
  }
  void write(const fs::path& file, const std::string& bytes) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  json::Value suggestions() const {
    auto r = service.get("/v1/actions/suggestions");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["suggestions"] : json::Value::array();
  }
  static std::vector<std::string> field(const json::Value& list, const char* name) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s[name]);
    return out;
  }
  static std::string idOf(const json::Value& list, const std::string& command) {
    for (const auto& s : list)
      if (s["command"] == command) return s["id"];
    ADD_FAILURE() << "no suggestion runs " << command;
    return "";
  }
  // Starts a saved action and waits for its end.
  json::Value ran(const std::string& actionID) const {
    auto r =
        service.post("/v1/action-runs", R"({"actionID":")" + actionID + R"(","requestID":")" + uuid::make() + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return {};
    const std::string id = r.json()["id"];
    json::Value run;
    bool done = eventually(
        [&] {
          auto got = service.get("/v1/action-runs/" + id);
          if (got.status != 200) return false;
          run = got.json();
          return run["state"] != "running" && run["state"] != "stopping";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    EXPECT_TRUE(done) << run.dump();
    return run;
  }

  TempHome home;
  Service service{home};
  const fs::path shop = home.path() / "work" / "shop";
  const fs::path api = home.path() / "work" / "api";
};

TEST_F(SuggestionsE2E, ListedRankedAcceptedOnceAndRemoved) {
  write(shop / "package.json", R"({"scripts":{"deploy":"true","build":"true","test":"true"}})");
  write(shop / "pnpm-lock.yaml", "");
  write(shop / "Makefile", "test:\n\ttrue\nrelease: all\n");
  write(shop / "web" / "package.json", R"({"scripts":{"dev":"true"}})");
  write(api / "go.mod", "module api\n");
  chatIn(shop, 100);
  chatIn(api, 200);
  chatIn(home.path(), 50);  // the home folder is never scanned
  write(home.path() / "go.mod", "");
  service.start();

  auto listed = suggestions();
  EXPECT_EQ(field(listed, "command"),
            (std::vector<std::string>{"pnpm test", "pnpm build", "pnpm deploy", "npm run dev", "make test",
                                      "make release", "go test ./...", "go build ./..."}));
  EXPECT_EQ(field(listed, "name"), (std::vector<std::string>{"Run tests", "Build", "Deploy", "Start dev server (web)",
                                                             "make test", "make release", "Run tests", "Build"}));
  EXPECT_EQ(field(listed, "project"),
            (std::vector<std::string>{"shop", "shop", "shop", "shop", "shop", "shop", "api", "api"}));
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[3]["directory"], (shop / "web").string());
  EXPECT_EQ(listed[2]["confirm"], true);
  EXPECT_EQ(listed[5]["confirm"], true);
  EXPECT_EQ(listed[0]["confirm"], false);
  EXPECT_EQ(listed[0]["id"], ActionSuggestions::idOf(shop.string(), "pnpm test"));

  // Accepted: 201, saved as a shell action, and no longer suggested; accepted again, saved once.
  const std::string deploy = idOf(listed, "pnpm deploy");
  auto added = service.post("/v1/actions/add", R"({"id":")" + deploy + R"("})");
  EXPECT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.body, R"({"ok":true})");
  EXPECT_EQ(service.post("/v1/actions/add", R"({"id":")" + deploy + R"("})").status, 201);
  auto saved = json::parse(home.readFile(".tarnwick/actions.json"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["id"], deploy);
  EXPECT_EQ(saved[0]["name"], "Deploy");
  EXPECT_EQ(saved[0]["project"], "shop");
  EXPECT_EQ(saved[0]["directory"], shop.string());
  EXPECT_EQ(saved[0]["executable"], ActionSuggestions::shell());
  EXPECT_EQ(saved[0]["arguments"], (json::Value{"-lc", "pnpm deploy"}));
  EXPECT_EQ(saved[0]["confirm"], true);
  auto after = suggestions();
  EXPECT_EQ(after.size(), 7u);
  for (const auto& s : after) EXPECT_NE(s["id"], deploy);

  // Unknown ids: 404, and the list on disk is left as it was.
  const std::string before = home.readFile(".tarnwick/actions.json");
  EXPECT_EQ(service.post("/v1/actions/add", R"({"id":"s-0000000000000000"})").status, 404);
  EXPECT_EQ(service.post("/v1/actions/remove", R"({"id":"s-0000000000000000"})").status, 404);
  EXPECT_EQ(home.readFile(".tarnwick/actions.json"), before);
  EXPECT_EQ(service.post("/v1/actions/add", "{}").status, 400);
  EXPECT_EQ(service.post("/v1/actions/remove", "nope").status, 400);

  auto removed = service.post("/v1/actions/remove", R"({"id":")" + deploy + R"("})");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"ok":true})");
  EXPECT_EQ(json::parse(home.readFile(".tarnwick/actions.json")), json::Value::array());
  EXPECT_EQ(suggestions().size(), 8u);
}

TEST_F(SuggestionsE2E, AcceptedCommandsRunThroughNpmMakeAndBash) {
  write(
      shop / "package.json",
      R"({"name":"shop","version":"1.0.0","scripts":{"test":"node -e \"require('fs').writeFileSync('npm-ran','')\""}})");
  write(shop / "Makefile", "test:\n\ttouch make-ran\n");
  write(shop / "scripts" / "my script-x.sh", "touch script-ran\n");
  write(shop / "scripts" / "x;touch pwned;.sh", "touch odd-ran\n");
  chatIn(shop, 100);
  service.start();

  auto listed = suggestions();
  for (const std::string command :
       {"npm run test", "make test", "bash 'scripts/my script-x.sh'", "bash 'scripts/x;touch pwned;.sh'"}) {
    const std::string id = idOf(listed, command);
    ASSERT_EQ(service.post("/v1/actions/add", R"({"id":")" + id + R"("})").status, 201) << command;
    auto run = ran(id);
    EXPECT_EQ(run["state"], "succeeded") << command << ": " << run.dump();
    EXPECT_EQ(run["exitCode"], 0) << command;
  }
  EXPECT_TRUE(fs::exists(shop / "npm-ran"));
  EXPECT_TRUE(fs::exists(shop / "make-ran"));
  EXPECT_TRUE(fs::exists(shop / "script-ran"));
  EXPECT_TRUE(fs::exists(shop / "odd-ran"));
  // The file name never became shell syntax.
  EXPECT_FALSE(fs::exists(shop / "pwned"));
  EXPECT_FALSE(fs::exists(shop / "scripts" / "pwned"));
  EXPECT_TRUE(suggestions().empty());
}

}  // namespace
}  // namespace tarnwick::test
