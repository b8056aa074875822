// GET /v1/agents on the real `tarnwick serve`: real processes named like the agents, an open
// question, the hook event log (with an entry that does not read) and a Codex rollout log.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/Date.hpp"
#include "support/Children.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

class AgentsE2E : public ::testing::Test {
 protected:
  fs::path workFolder(const std::string& name) {
    fs::create_directories(home.path() / "work" / name);
    return fs::canonical(home.path() / "work" / name);
  }
  fs::path agentProgram(const std::string& name) {
    fs::create_directories(home.path() / "bin");
    fs::path to = home.path() / "bin" / name;
    fs::copy_file(fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", to,
                  fs::copy_options::overwrite_existing);
    return to;
  }
  json::Value entryOf(const json::Value& listing, const std::string& id) {
    for (const auto& a : listing["agents"])
      if (a["id"] == id) return a;
    ADD_FAILURE() << id << " not listed in " << json::encode(listing);
    return json::Value::object();
  }

  TempHome home;
  Service service{home};
};

TEST_F(AgentsE2E, TheAgentsRunningHere) {
  std::string phoneKey = service.seedPhone("Pixel");
  const std::string now = Date::fromSeconds(static_cast<double>(::time(nullptr))).iso();
  home.writeFile(".tarnwick/agent-events.json",
                 R"([{"agent":"claude","event":"Start","project":"shop","t":")" + now +
                     R"(","message":"Working"},)"
                     R"({"agent":"nobody","event":"Start","project":"shop","t":")" +
                     now +
                     R"("},)"
                     R"({"agent":"cursor","event":"Notification","project":"web","t":")" +
                     now + R"(","message":"Cursor needs your permission"}])");
  fs::path api = workFolder("api");
  home.writeFile(".codex/sessions/2027/01/15/rollout-x.jsonl",
                 R"({"type":"session_meta","payload":{"cwd":")" + api.string() + "\"}}\n" +
                     R"({"type":"event_msg","timestamp":")" + now +
                     R"(","payload":{"type":"task_complete","last_agent_message":"\nAll done\nmore"}})" + "\n");
  service.start();

  Child claude(agentProgram("claude"), {"claude", "60"}, workFolder("shop"));
  Child codex(agentProgram("codex"), {"codex", "60"}, api);
  Child cursor(agentProgram("cursor-agent"), {"cursor-agent", "60"}, workFolder("web"));
  Child other(agentProgram("vim"), {"vim", "60"}, workFolder("notes"));
  for (auto* c : {&claude, &codex, &cursor})
    ASSERT_TRUE(c->awaitExec(c == &claude ? "claude" : c == &codex ? "codex" : "cursor-agent"));
  auto asked = service.post(
      "/v1/ask",
      R"({"title":"Which database?","options":["Postgres","SQLite"],"from":{"agent":"claude","name":"Claude","project":"shop"}})");
  ASSERT_EQ(asked.status, 201) << asked.body;
  std::string itemId = asked.json()["id"];

  auto reply = service.get("/v1/agents", phoneKey);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  auto listing = reply.json();
  EXPECT_TRUE(listing["now"].is_string());

  auto c = entryOf(listing, "claude-" + std::to_string(claude.pid()));
  EXPECT_EQ(c["state"], "waiting");
  EXPECT_EQ(c["waitingItemId"], itemId);
  EXPECT_EQ(c["last"], "Which database?");
  EXPECT_EQ(c["name"], "Claude Code");
  EXPECT_EQ(c["project"], "shop");
  EXPECT_EQ(c["path"], "~/work/shop");
  EXPECT_EQ(c["pid"], claude.pid());
  EXPECT_FALSE(c.contains("fromPhone"));
  EXPECT_FALSE(c.contains("branch"));

  auto x = entryOf(listing, "codex-" + std::to_string(codex.pid()));
  EXPECT_EQ(x["state"], "finished");
  EXPECT_EQ(x["last"], "All done");
  EXPECT_TRUE(x.contains("waitingItemId"));
  EXPECT_TRUE(x["waitingItemId"].is_null());
  EXPECT_EQ(x["since"], now);

  auto u = entryOf(listing, "cursor-" + std::to_string(cursor.pid()));
  EXPECT_EQ(u["state"], "waiting");
  EXPECT_EQ(u["last"], "Cursor needs your permission");
  for (const auto& a : listing["agents"]) EXPECT_NE(a["pid"], other.pid());

  // The master key reads it too; no key is refused.
  EXPECT_EQ(service.get("/v1/agents").status, 200);
  EXPECT_EQ(service.client().get("/v1/agents", std::nullopt).status, 401);

  // A log that is no list still answers (after the three seconds a scan is reused).
  home.writeFile(".tarnwick/agent-events.json", R"({"not":"a list"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  auto again = service.get("/v1/agents", phoneKey);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(entryOf(again.json(), "cursor-" + std::to_string(cursor.pid()))["state"], "idle");
}

}  // namespace
}  // namespace tarnwick::test
