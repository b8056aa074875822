// `tarnwick wait` and `tarnwick running` against the real service: a process the service's scan
// takes for Claude Code, reporting through real `tarnwick hook claude …` calls, and a question of
// it open in the inbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/Json.hpp"
#include "cli/Harness.hpp"
#include "support/Children.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kNotRunning = "Claude Code isn't running on this Mac.\n";

class AgentCommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.path() / "work" / "shop");
    shop = fs::canonical(home.path() / "work" / "shop");
    fs::create_directories(home.path() / "bin");
    program = home.path() / "bin" / "claude";
    fs::copy_file(fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", program);
    service.start();
  }
  // One Claude Code hook call, as Claude Code makes it: the event's JSON on standard input.
  void hook(const std::string& event, json::Value input) {
    input["cwd"] = shop.string();
    input["session_id"] = "s-1";
    RunOptions o;
    o.input = json::encode(input);
    o.unset = {"DISPLAY", "MIRROW_LIVE_RECORD", "MIRROW_PHONE_PROMPT", "CLAUDE_CODE_ENTRYPOINT", "MIRROW_QUIET"};
    auto r = runTarnwick({"hook", "claude", event}, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The `running` line of the service's listing, once the agent shows `state`.
  std::string listedAs(const std::string& state) {
    for (int i = 0; i < 100; ++i) {
      auto r = runTarnwick({"running"});
      if (r.out.find(" \u00b7 " + state + " \u00b7 ") != std::string::npos) return r.out;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "";
  }

  TempHome home;
  Service service{home};
  fs::path shop, program;
};

TEST_F(AgentCommandsE2E, WaitingForClaudeAndListingIt) {
  // Nothing named claude runs: said at once, not after a poll.
  auto r = runTarnwick({"wait", "claude"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, kNotRunning);
  EXPECT_LT(r.seconds, 2.5);
  r = runTarnwick({"running"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No agents are running on this Mac.\n");
  r = runTarnwick({"running", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto none = json::tryParse(r.out);
  ASSERT_TRUE(none && none->is_object()) << r.out;
  EXPECT_EQ((*none)["agents"], json::Value::array());
  EXPECT_TRUE((*none)["now"].is_string());

  Child claude(program, {"claude", "120"}, shop);
  ASSERT_TRUE(claude.awaitExec("claude"));
  hook("start", {{"prompt", "Fix the tests"}});
  std::string line = listedAs("working");
  // The line is the service's own entry, word for word.
  auto listing = service.get("/v1/agents").json();
  ASSERT_EQ(listing["agents"].size(), 1u) << json::encode(listing);
  const json::Value& entry = listing["agents"][0];
  EXPECT_EQ(line, entry["name"].get<std::string>() + " \u00b7 shop \u00b7 working \u00b7 " +
                      entry["last"].get<std::string>() + "\n");
  r = runTarnwick({"running", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto all = json::tryParse(r.out);
  ASSERT_TRUE(all && all->is_object()) << r.out;
  EXPECT_EQ((*all)["agents"], service.get("/v1/agents").json()["agents"]);

  r = runTarnwick({"wait", "claude", "--timeout", "1s"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "Claude Code was still working after 0 minutes.\n");

  // Finished while the wait polls; the phone hears who goes on.
  RunOptions o;
  o.cwd = shop.string();
  o.limit = 60;
  auto pending = std::async(std::launch::async, [o] {
    return runTarnwick({"wait", "claude", "--project", "shop", "--from", "codex"}, o);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  hook("stop", {{"last_assistant_message", "All green"}});
  r = pending.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Claude Code finished in shop. Its last message: All green\n");
  auto items = service.get("/v1/items?limit=500").json()["items"];
  json::Value notice;
  for (const auto& item : items)
    if (item["title"] == "Claude Code finished in shop") notice = item;
  ASSERT_TRUE(notice.is_object()) << json::encode(items);
  EXPECT_EQ(notice["detail"], "Codex is continuing.");
  EXPECT_EQ(notice["status"], "info");
  EXPECT_EQ(notice["from"]["project"], "shop");

  // A question of it open in the inbox: it waits for the developer.
  auto asked = service.post("/v1/ask", R"({"title":"Which database?","options":["Postgres","SQLite"],)"
                                       R"("from":{"agent":"claude","name":"Claude","project":"shop"}})");
  ASSERT_EQ(asked.status, 201) << asked.body;
  r = runTarnwick({"wait", "claude"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "Claude Code in shop is waiting for the developer: Which database?\n");

  claude.stop();
  service.stop();
  for (const auto& args : {std::vector<std::string>{"wait", "claude"}, std::vector<std::string>{"running"}}) {
    r = runTarnwick(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "The Tarnwick service isn't running. Start it with: tarnwick install-service\n");
  }
}

}  // namespace
}  // namespace tarnwick::test
