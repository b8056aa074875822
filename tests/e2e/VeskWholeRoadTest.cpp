// A team run from its goal to a merge in the project, driven with `tarnwick vesk` through the real
// `tarnwick serve`: a Claude head plans through the real `tarnwick mcp`, a Codex builder reports
// through its tool server, a Claude tester after it through its drop file, the head merges and
// finishes, and the developer merges the result into the project's branch.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "cli/Harness.hpp"
#include "support/Eventually.hpp"
#include "support/JsonStrings.hpp"
#include "support/VeskTeam.hpp"
#include "tools/Unattended.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGoal = "Add dark mode";

// The head plans a Codex builder and a Claude tester that waits for it; the builder reports through
// vesk_done, the tester through .vesk/done.json; told that every task reported, the head merges both
// branches in its merge worktree and finishes through vesk_finish.
json::Value roadScenario() {
  json::Value tester = teamTask("Test", "claude", "Test the toggle.");
  tester["after"] = {"t1"};
  json::Value plan = {{"run", "{run}"},
                      {"summary", "Build, then test."},
                      {"tasks", {teamTask("Build", "codex", "Build the toggle."), tester}}};
  const std::string dropReport =
      "printf 'tested\\n' > tested.txt && mkdir -p .vesk && printf '%s' "
      "\"{\\\"verb\\\":\\\"done\\\",\\\"task\\\":\\\"$FAKE_AGENT_TASK\\\",\\\"summary\\\":\\\"Tested.\\\","
      "\\\"files\\\":[\\\"tested.txt\\\"]}\" > .vesk/done.json";
  json::Value claude = {
      {"tty", "any"},
      {"stay", false},
      {"steps", {{{"chat", "On it."}}}},
      {"when",
       {headMergesAndFinishes("Merged both."),
        {{"text", "Your task id:"}, {"steps", {{{"run", {"/bin/sh", "-c", dropReport}}}}}},
        {{"text", "Run id:"}, {"steps", {{{"mcp", {{"tool", "vesk_plan"}, {"arguments", plan}}}}}}}}}};
  json::Value codex = {{"tty", "any"},
                       {"stay", false},
                       {"thread", "fresh"},
                       {"steps", {{{"chat", "Working."}}}},
                       {"when", {{{"text", "Your task id:"}, {"steps", reportedWork("built.txt", "Built.")}}}}};
  return {{"programs", {{"claude", claude}, {"codex", codex}}}};
}

class VeskWholeRoad : public VeskTeamFixture {
 protected:
  VeskWholeRoad() : VeskTeamFixture(roadScenario()) {
    home.writeFile(".gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
  }
  // `tarnwick vesk ...`, which must succeed.
  std::string vesk(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"vesk"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = runTarnwick(all, {.limit = 140});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  static bool wait(const std::function<bool()>& done, int seconds = 60) {
    return eventually(done, std::chrono::seconds(seconds), std::chrono::milliseconds(200));
  }
};

TEST_F(VeskWholeRoad, FromTheGoalToAMergeInTheProject) {
  // 1. The run starts with a Claude head; the answer is the run, printed as it came.
  const std::string started = vesk(
      {"new",
       json::encode(json::Value{{"goal", kGoal}, {"project", "~/work"}, {"head", "claude"}, {"arms", {"codex"}}})});
  const VeskRun run = json::decode<VeskRun>(started);
  // The answer comes once the head's first turn has ended, its plan maybe already made.
  ASSERT_EQ(run.goal, kGoal) << started;
  EXPECT_EQ(run.head, Agent::claude);
  const std::string id = run.id;
  const std::string six = id.substr(0, 6);
  const fs::path team = home.state() / "teams" / six;

  // 2. The head's vesk_plan, through the real tool server: a builder, and a tester after it.
  ASSERT_TRUE(wait([&] { return read(id).status == "review"; })) << service.err();
  ASSERT_TRUE(wait([&] { return !toolReplies("claude", "vesk_plan").empty(); }, 30));
  EXPECT_EQ(toolReplies("claude", "vesk_plan")[0]["isError"], false);
  VeskRun review = read(id);
  ASSERT_EQ(review.tasks.size(), 2u);
  EXPECT_EQ(review.tasks[0].agent, Agent::codex);
  EXPECT_EQ(review.tasks[1].agent, Agent::claude);
  EXPECT_EQ(review.tasks[1].after, std::vector<std::string>{"t1"});
  // The store names the team's notices after the head, as it does every Vesk notice.
  EXPECT_TRUE(
      wait([&] { return itemShown("Claude plan ready", std::string("Claude planned 2 tasks for: ") + kGoal); }, 10))
      << service.get("/v1/items").body;
  // `vesk show` prints the run, its id taken in capitals.
  const std::string upper = text::upper(id);
  const VeskRun shown = json::decode<VeskRun>(vesk({"show", upper}));
  EXPECT_EQ(shown.id, id);
  EXPECT_EQ(shown.status, "review");
  EXPECT_EQ(shown.plan, review.plan);

  // 3. Approval: branches and worktrees, and Codex in its worktree with both overrides.
  const VeskRun approved = json::decode<VeskRun>(vesk({"approve", id}));
  EXPECT_EQ(approved.status, "running");
  ASSERT_TRUE(approved.headSession);
  for (const std::string& branch : {"vesk/" + six, "vesk/" + six + "-t1", "vesk/" + six + "-t2"})
    EXPECT_EQ(process::run("/usr/bin/git", {"-C", repo.string(), "rev-parse", "--verify", "-q", branch}).status, 0)
        << branch;
  EXPECT_TRUE(fs::is_directory(team / "t1"));
  EXPECT_TRUE(fs::is_directory(team / "merge"));
  ASSERT_TRUE(wait([&] { return !runsOf("codex").empty(); }, 30));
  const json::Value builder = runsOf("codex")[0];
  EXPECT_EQ(builder["cwd"], (team / "t1").string());
  const auto args = strings(builder["args"]);
  const std::vector<std::string> overrides = {
      "-c", vesk::kApproveTools, "-c", "sandbox_workspace_write.writable_roots=[\"" + (repo / ".git").string() + "\"]"};
  EXPECT_NE(std::search(args.begin(), args.end(), overrides.begin(), overrides.end()), args.end()) << builder.dump();

  // 4. The builder's change is committed on its branch, and then the tester starts.
  ASSERT_TRUE(wait([&] { return read(id).tasks[0].status == "done"; }, 90)) << service.err();
  // The run reads "done" before the agent's side has logged the tool's reply.
  ASSERT_TRUE(wait([&] { return !toolReplies("codex", "vesk_done").empty(); }, 30));
  ASSERT_EQ(toolReplies("codex", "vesk_done").size(), 1u);
  EXPECT_EQ(toolReplies("codex", "vesk_done")[0]["text"], "Reported to the head. Your task is finished: stop now.");
  EXPECT_EQ(process::run("/usr/bin/git", {"-C", repo.string(), "log", "--format=%s", "vesk/" + six + "-t1"}).output,
            "Build (Vesk t1, Codex)\nstart\n");
  auto testerRan = [&] {
    for (const auto& c : runsOf("claude"))
      if (c["cwd"] == (team / "t2").string()) return true;
    return false;
  };
  EXPECT_TRUE(wait(testerRan, 60)) << json::encode(read(id));

  // 5. The tester's drop file reports it; the run merges, and the head is told at the next pass.
  ASSERT_TRUE(wait([&] { return read(id).tasks[1].status == "done"; }, 90)) << service.err();
  EXPECT_EQ(read(id).tasks[1].changed, std::optional<std::vector<std::string>>({"tested.txt"}));
  EXPECT_TRUE(wait([&] { return reached("claude", *approved.headSession, "Every task has reported"); }, 60))
      << service.err();

  // 6. The head merges both branches and finishes: done, worktrees tidied.
  ASSERT_TRUE(wait([&] { return read(id).messages.back().kind == "result"; }, 90)) << json::encode(read(id));
  const VeskRun finished = read(id);
  EXPECT_EQ(finished.status, "done");
  EXPECT_EQ(finished.messages.back().text, "Merged both.");
  bool merging = false;
  for (const auto& m : finished.messages)
    if (m.kind == "event" && m.text == "All arms reported. Reviewing and merging.") merging = true;
  EXPECT_TRUE(merging) << "the run went through merging";
  ASSERT_TRUE(wait([&] { return !toolReplies("claude", "vesk_finish").empty(); }, 30));
  ASSERT_EQ(toolReplies("claude", "vesk_finish").size(), 1u);
  EXPECT_EQ(toolReplies("claude", "vesk_finish")[0]["text"], "The result is on the developer's phone. You're done.");
  EXPECT_FALSE(fs::exists(team)) << "worktrees tidied";
  EXPECT_TRUE(wait([&] { return itemShown("Claude finished", kGoal); }, 10)) << service.get("/v1/items").body;

  // Each member's token use, read from its chat: the head's and both tasks'.
  const json::Value usage = json::parse(vesk({"usage", id}));
  std::vector<std::string> members;
  for (const auto& row : usage["members"]) members.push_back(row.value("member", ""));
  EXPECT_EQ(members, (std::vector<std::string>{"head", "t1", "t2"})) << json::encode(usage);

  // 7. The developer merges: the project's branch holds both members' changes, nothing pushed.
  const VeskRun merged = json::decode<VeskRun>(vesk({"merge", id}));
  EXPECT_EQ(merged.mergedInto, std::optional<std::string>("main"));
  EXPECT_EQ(merged.messages.back().text, "Merged vesk/" + six + " into main. Nothing was pushed.");
  auto log = process::run("/usr/bin/git", {"-C", repo.string(), "log", "--format=%s", "main"});
  EXPECT_TRUE(log.output.starts_with(std::string("Merge Vesk: ") + kGoal + "\n")) << log.output;
  EXPECT_EQ(files::read(repo / "built.txt").value_or(""), "work\n");
  EXPECT_EQ(files::read(repo / "tested.txt").value_or(""), "tested\n");
  // The listing holds the run as it ended.
  const json::Value listed = json::parse(vesk({"list"}));
  EXPECT_NE(json::encode(listed).find(id), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::test
