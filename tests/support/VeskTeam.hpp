#pragma once
// What the end-to-end team-run tests share: the real `tarnwick serve` in a temporary HOME with a real
// git repository at ~/work, the fake `claude` and `codex` in ~/.local/bin playing a scenario file,
// "tarnwick" registered in the HOME's Codex configuration, and the looks at the run, the agents'
// runs and tool calls, and the inbox that the tests make.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/FakeAgent.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::test {

// git in `in`, with an identity of its own for the commits a test makes.
inline void teamGit(const std::filesystem::path& in, std::vector<std::string> args) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/git")) << "git is needed";
  args.insert(args.begin(), {"-C", in.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"});
  auto r = process::run("/usr/bin/git", args);
  ASSERT_EQ(r.status, 0) << r.output;
}

inline json::Value teamTask(const std::string& title, const std::string& agent, const std::string& brief = "Do it.") {
  return {{"title", title}, {"agent", agent}, {"brief", brief}};
}

// Scenario steps of a member that writes "work" into `file` in its folder, then reports it through
// vesk_done.
inline json::Value reportedWork(const std::string& file, const std::string& summary) {
  return json::Value{{{"run", {"/bin/sh", "-c", "printf 'work\\n' > " + file}}},
                     {{"mcp",
                       {{"tool", "vesk_done"},
                        {"arguments",
                         {{"run", "{run}"},
                          {"task", "{task}"},
                          {"outcome", "succeeded"},
                          {"summary", summary},
                          {"files", {file}}}}}}}};
}

// The head's reaction once told that every task reported: it merges the branches of t1 and t2 in
// its merge worktree, then finishes through vesk_finish with `summary`.
inline json::Value headMergesAndFinishes(const std::string& summary) {
  const std::string merge =
      "r=$(printf %.6s \"$FAKE_AGENT_RUN\"); cd \"$HOME/.tarnwick/teams/$r/merge\" && "
      "git merge -q --no-edit \"vesk/$r-t1\" \"vesk/$r-t2\"";
  return {{"text", "Every task has reported"},
          {"steps",
           {{{"run", {"/bin/sh", "-c", merge}}},
            {{"mcp", {{"tool", "vesk_finish"}, {"arguments", {{"run", "{run}"}, {"summary", summary}}}}}}}}};
}

class VeskTeamFixture : public ::testing::Test {
 protected:
  explicit VeskTeamFixture(const json::Value& scenario) {
    std::filesystem::create_directories(repo);
    teamGit(repo, {"init", "-q", "-b", "main"});
    teamGit(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
    play(scenario);
    FakeAgent::install(home.path(), "claude");
    FakeAgent::install(home.path(), "codex");
    // Codex knows our tool server, so unattended chats pre-approve its tools.
    home.writeFile(".codex/config.toml", "[mcp_servers.tarnwick]\ncommand = \"tarnwick\"\nargs = [\"mcp\"]\n");
    // The agents' "mcp" steps start this build's tool server.
    service.setEnv("FAKE_AGENT_TARNWICK", TARNWICK_BIN);
    service.start();
  }
  // The scenario the fakes play from their next run on.
  void play(const json::Value& scenario) const { files::atomicWrite(scenarioFile, json::encode(scenario)); }

  // A run in planning with a Claude head and Codex among its members.
  VeskRun startRun(const std::string& goal = "Add dark mode") const {
    json::Value body = {{"goal", goal}, {"project", "~/work"}, {"head", "claude"}, {"arms", {"codex"}}};
    auto reply = service.client().request("POST", "/v1/vesk", json::encode(body), service.masterKey(), 60);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return json::decode<VeskRun>(reply.body);
  }
  Reply verb(const std::string& id, const std::string& name, const json::Value& body) const {
    return service.client().request("POST", "/v1/vesk/" + id + "/" + name, json::encode(body), service.masterKey(), 60);
  }
  VeskRun read(const std::string& id) const { return json::decode<VeskRun>(service.get("/v1/vesk/" + id).body); }
  // The runs of `program` that were no status check, oldest first.
  std::vector<json::Value> runsOf(const std::string& program) const {
    std::vector<json::Value> out;
    for (auto& run : FakeAgent::work(home.path()))
      if (run.value("program", "") == program) out.push_back(run);
    return out;
  }
  // The replies the programs' tool calls got, oldest first.
  std::vector<json::Value> toolReplies(const std::string& program, const std::string& tool) const {
    std::vector<json::Value> out;
    for (auto& e : FakeAgent::events(home.path()))
      if (e.value("event", "") == "mcp" && e.value("program", "") == program && e.value("tool", "") == tool)
        out.push_back(e);
    return out;
  }
  // Whether a run of `program` for the chat `chat` was given `text`.
  bool reached(const std::string& program, const std::string& chat, const std::string& text) const {
    for (const auto& run : FakeAgent::work(home.path())) {
      if (run.value("program", "") != program || run.dump().find(text) == std::string::npos) continue;
      for (const auto& a : run["args"])
        if (a == chat) return true;
    }
    return false;
  }
  bool itemShown(const std::string& title, const std::string& detail) const {
    const auto items = service.get("/v1/items").json();
    for (const auto& item : items["items"])
      if (item.value("title", "") == title && item.value("detail", "") == detail) return true;
    return false;
  }

  TempHome home;
  std::filesystem::path repo = home.path() / "work";
  std::filesystem::path scenarioFile = home.path() / "scenario.json";
  ScopedEnv scenarioVariable{"FAKE_AGENT_SCENARIO", scenarioFile.string()};
  Service service{home};
};

}  // namespace tarnwick::test
