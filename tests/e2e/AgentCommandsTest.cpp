// `tarnwick wait` and `tarnwick running` against the real service: a process the service's scan
// takes for Claude Code, reporting through real `tarnwick hook claude …` calls, and a question of
// it open in the inbox. The scan sees every process of this user, other tests' fake agents too, so
// everything here is about a project of this test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "base/Json.hpp"
#include "cli/Harness.hpp"
#include "support/Children.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kSep = " \u00b7 ";

class AgentCommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.path() / "work" / project);
    folder = fs::canonical(home.path() / "work" / project);
    fs::create_directories(home.path() / "bin");
    program = home.path() / "bin" / "claude";
    fs::copy_file(fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", program);
    service.start();
  }
  // One Claude Code hook call, as Claude Code makes it: the event's JSON on standard input.
  void hook(const std::string& event, json::Value input) {
    input["cwd"] = folder.string();
    input["session_id"] = "s-1";
    RunOptions o;
    o.input = json::encode(input);
    o.unset = {"DISPLAY", "MIRROW_LIVE_RECORD", "MIRROW_PHONE_PROMPT", "CLAUDE_CODE_ENTRYPOINT", "MIRROW_QUIET"};
    auto r = runTarnwick({"hook", "claude", event}, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The lines of `running` (or the service's entries) about this test's project.
  std::vector<std::string> linesOfProject(const std::string& out) const {
    std::vector<std::string> found;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at);
      if (line.find(kSep + project + kSep) != std::string::npos) found.push_back(line);
      at = end == std::string::npos ? out.size() : end + 1;
    }
    return found;
  }
  json::Value entriesOfProject(const json::Value& listing) const {
    json::Value found = json::Value::array();
    for (const auto& a : listing["agents"])
      if (a["project"] == project) found.push_back(a);
    return found;
  }
  // The `running` line of this project once it shows `state`.
  std::string listedAs(const std::string& state) {
    std::string line;
    test::eventually(
        [&] {
          auto lines = linesOfProject(runTarnwick({"running"}).out);
          if (lines.size() != 1 || lines[0].find(kSep + state + kSep) == std::string::npos) return false;
          line = lines[0];
          return true;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(200));
    return line;
  }

  TempHome home;
  Service service{home};
  const std::string project = "shop-" + std::to_string(::getpid());
  fs::path folder, program;
};

TEST_F(AgentCommandsE2E, WaitingForClaudeAndListingIt) {
  // Nothing named claude runs there: said at its first look, never after waiting out its time.
  auto r = runTarnwick({"wait", "claude", "--project", project, "--timeout", "1m"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "Claude Code isn't running in " + project + " on this Mac.\n");
  EXPECT_LT(r.seconds, 30);
  r = runTarnwick({"running"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(linesOfProject(r.out).empty()) << r.out;
  r = runTarnwick({"running", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto none = json::tryParse(r.out);
  ASSERT_TRUE(none && none->is_object()) << r.out;
  EXPECT_TRUE((*none)["agents"].is_array());
  EXPECT_TRUE((*none)["now"].is_string());

  Child claude(program, {"claude", "120"}, folder);
  ASSERT_TRUE(claude.awaitExec("claude"));
  hook("start", {{"prompt", "Fix the tests"}});
  std::string line = listedAs("working");
  // The line is the service's own entry, word for word.
  auto entries = entriesOfProject(service.get("/v1/agents").json());
  ASSERT_EQ(entries.size(), 1u) << json::encode(entries);
  EXPECT_EQ(line, entries[0]["name"].get<std::string>() + kSep + project + kSep + "working" + kSep +
                      entries[0]["last"].get<std::string>());
  r = runTarnwick({"running", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto all = json::tryParse(r.out);
  ASSERT_TRUE(all && all->is_object()) << r.out;
  EXPECT_EQ(entriesOfProject(*all), entriesOfProject(service.get("/v1/agents").json()));

  r = runTarnwick({"wait", "claude", "--project", project, "--timeout", "1s"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "Claude Code in " + project + " was still working after 0 minutes.\n");

  // Finished while the wait polls; the phone hears who goes on.
  RunOptions o;
  o.cwd = folder.string();
  o.limit = 60;
  auto pending = std::async(std::launch::async, [o, p = project] {
    return runTarnwick({"wait", "claude", "--project", p, "--from", "codex"}, o);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  hook("stop", {{"last_assistant_message", "All green"}});
  r = pending.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Claude Code finished in " + project + ". Its last message: All green\n");
  auto items = service.get("/v1/items?limit=500").json()["items"];
  json::Value notice;
  for (const auto& item : items)
    if (item["title"] == "Claude Code finished in " + project) notice = item;
  ASSERT_TRUE(notice.is_object()) << json::encode(items);
  EXPECT_EQ(notice["detail"], "Codex is continuing.");
  EXPECT_EQ(notice["status"], "info");
  EXPECT_EQ(notice["from"]["project"], project);

  // A question of it open in the inbox: it waits for the developer.
  json::Value ask = {{"title", "Which database?"},
                     {"options", {"Postgres", "SQLite"}},
                     {"from", {{"agent", "claude"}, {"name", "Claude"}, {"project", project}}}};
  auto asked = service.post("/v1/ask", json::encode(ask));
  ASSERT_EQ(asked.status, 201) << asked.body;
  r = runTarnwick({"wait", "claude", "--project", project});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "Claude Code in " + project + " is waiting for the developer: Which database?\n");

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
