// The work queues through the real `tarnwick serve` over HTTP: the task and up-next routes, fan-outs
// to the fake agent programs, and a project's task list fed to a fake Codex in a real git worktree by
// the service's own pump.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "e2e/AgentRuns.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/FileModes.hpp"
#include "support/JsonStrings.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kNotFound = R"({"error":"not_found"})";

// A scenario line: one JSON record and a line feed, as the agents print them.
json::Value line(const json::Value& record) { return {{"write", json::encode(record) + "\n"}}; }

class WorkQueuesE2E : public ::testing::Test {
 protected:
  WorkQueuesE2E() { fs::create_directories(work); }

  // What the fakes play from now on.
  void play(const json::Value& scenario) const { files::atomicWrite(scenarioFile, json::encode(scenario)); }

  std::vector<json::Value> runs(const std::string& program) const {
    std::vector<json::Value> out;
    for (auto& run : FakeAgent::work(home.path()))
      if (run.value("program", "") == program) out.push_back(run);
    return out;
  }
  // Polls `get` until `done` holds of its JSON (or `seconds` pass); the last answer.
  template <class Done>
  Reply until(const std::string& target, Done done, double seconds = 15) {
    Reply r;
    test::eventually(
        [&] {
          r = service.get(target);
          return r.status == 200 && done(r.json());
        },
        std::chrono::duration<double>(seconds), std::chrono::milliseconds(100));
    return r;
  }

  TempHome home;
  fs::path work = home.path() / "work";
  fs::path scenarioFile = home.path() / "scenario.json";
  ScopedEnv scenarioVariable{"FAKE_AGENT_SCENARIO", scenarioFile.string()};
  Service service{home};
};

// --- the task and up-next routes -----------------------------------------------------------------

TEST_F(WorkQueuesE2E, TaskAndUpNextRoutes) {
  std::string phone = service.seedPhone("Pixel");
  service.start();
  auto added = service.post("/v1/tasks", R"({"project":"/p","text":" one \n"})");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string task = added.json()["tasks"][0]["id"];
  EXPECT_EQ(added.json()["tasks"][0]["text"], "one");
  auto queued = service.post("/v1/sessions/next", R"({"agent":"claude","id":"c1","text":"later"})");
  ASSERT_EQ(queued.status, 201) << queued.body;
  const std::string next = queued.json()["next"][0]["id"];
  EXPECT_EQ(queued.json()["next"][0]["project"], "");
  EXPECT_EQ(queued.json()["next"][0]["status"], "next");

  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string answer;  // the whole body when not empty
  };
  const std::string upper = text::upper(task);
  const Case cases[] = {
      {"the board", "GET", "/v1/tasks", std::nullopt, 200, ""},
      {"an empty project", "POST", "/v1/tasks", R"({"project":"","text":"x"})", 400, kBadRequest},
      {"no body", "POST", "/v1/tasks", std::nullopt, 400, kBadRequest},
      {"the wrong method on a fixed path", "PUT", "/v1/tasks", R"({"project":"/p","text":"x"})", 404, kNotFound},
      {"the agent script", "POST", "/v1/tasks/auto", R"({"project":"/p","on":true,"agent":"script"})", 400,
       kBadRequest},
      {"an agent in capitals", "POST", "/v1/tasks/auto", R"({"project":"/p","on":true,"agent":"Claude"})", 400,
       kBadRequest},
      {"no id", "GET", "/v1/sessions/next?agent=claude", std::nullopt, 400, kBadRequest},
      {"an agent in capitals in the query", "GET", "/v1/sessions/next?agent=Claude&id=c1", std::nullopt, 400,
       kBadRequest},
      {"a chat with no queue", "GET", "/v1/sessions/next?agent=claude&id=c9", std::nullopt, 200, R"({"next":[]})"},
      {"a position as text", "POST", "/v1/sessions/next/move", R"({"id":")" + next + R"(","position":"2"})", 400,
       kBadRequest},
      {"a position beyond 64 bits", "POST", "/v1/sessions/next/move",
       R"({"id":")" + next + R"(","position":99999999999999999999})", 400, kBadRequest},
      {"a position with a fraction", "POST", "/v1/sessions/next/move", R"({"id":")" + next + R"(","position":1.5})",
       400, kBadRequest},
      {"a task id that is no UUID", "POST", "/v1/tasks/" + task.substr(1) + "/remove", std::nullopt, 404, kNotFound},
      {"an upper-case task id finds no task", "POST", "/v1/tasks/" + upper + "/first", std::nullopt, 400, kBadRequest},
      {"four components", "POST", "/v1/tasks/" + task, std::nullopt, 404, kNotFound},
      {"GET on a task action", "GET", "/v1/tasks/" + task + "/first", std::nullopt, 404, kNotFound},
      {"an open task's id is no queued message", "POST", "/v1/sessions/next/remove", R"({"id":")" + task + R"("})", 400,
       kBadRequest},
      {"the wrong method on the queue", "DELETE", "/v1/sessions/next", std::nullopt, 404, kNotFound},
      {"first", "POST", "/v1/tasks/" + task + "/first", std::nullopt, 200, ""},
      {"a negative position puts it first", "POST", "/v1/sessions/next/move",
       R"({"id":")" + next + R"(","position":-1})", 200, ""},
      {"edit", "POST", "/v1/sessions/next/edit", R"({"id":")" + next + R"(","text":"sooner"})", 200, ""},
      {"automatic mode with the default agent", "POST", "/v1/tasks/auto", R"({"project":"/q","on":false})", 200, ""},
      {"remove a queued message", "POST", "/v1/sessions/next/remove", R"({"id":")" + next + R"("})", 200,
       R"({"next":[]})"},
      {"remove a task", "POST", "/v1/tasks/" + task + "/remove", std::nullopt, 200,
       R"({"projects":[{"agent":"codex","auto":false,"path":"\/q"}],"tasks":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service.client().request(c.method, c.target, c.body, service.masterKey());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer);
  }
  // A paired phone may use them too.
  auto byPhone = service.get("/v1/tasks", phone);
  EXPECT_EQ(byPhone.status, 200) << byPhone.body;
  EXPECT_EQ(modeOf(home.state() / "tasks.json"), 0600u);
}

// --- fan-out -------------------------------------------------------------------------------------

class FanoutE2E : public WorkQueuesE2E {
 protected:
  FanoutE2E() {
    // Claude answers twice, with a tool call between, in the transcript of its new chat.
    auto record = [](const std::string& type, const json::Value& content) {
      return json::encode(
                 json::Value{{"type", type},
                             {"sessionId", "{session}"},
                             {"cwd", "{cwd}"},
                             {"timestamp", Clock::system()->now().iso()},
                             {"message", {{"role", type}, {"stop_reason", "end_turn"}, {"content", content}}}}) +
             "\n";
    };
    std::string transcript =
        record("user", "compare") +
        record("assistant", json::Value::array({{{"type", "text"}, {"text", "First reply"}}})) +
        record("assistant",
               json::Value::array(
                   {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}})) +
        record("assistant", json::Value::array({{{"type", "text"}, {"text", "Second reply"}}}));
    json::Value claude = {
        {"tty", "any"},
        {"stay", false},
        {"steps",
         {{{"file", "~/.claude/projects/-work/{session}.jsonl"}, {"text", transcript}},
          line({{"type", "system"}, {"subtype", "init"}, {"session_id", "{session}"}}),
          line({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Second reply"}})}}};
    play(json::Value{{"programs", {{"claude", claude}, {"codex", "codex-exec"}}}});
    FakeAgent::install(home.path(), "claude");
    FakeAgent::install(home.path(), "codex");
  }
  Reply fanout(const json::Value& body) {
    return service.client().request("POST", "/v1/fanout", json::encode(body), service.masterKey(), 60);
  }
  fs::path file() const { return home.state() / "fanouts.json"; }
};

TEST_F(FanoutE2E, StartsEveryChatAndTellsTheirAnswersAlsoAfterARestart) {
  service.start();
  auto r = fanout({{"prompt", "  compare\n"}, {"project", work.string()}, {"agents", {"claude", "codex"}}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto result = r.json();
  const std::string id = result["id"];
  EXPECT_TRUE(uuid::isValid(id));
  EXPECT_EQ(result["project"], work.string());
  ASSERT_EQ(result["chats"].size(), 2u);
  EXPECT_EQ(result["chats"][0]["agent"], "claude");
  EXPECT_EQ(result["chats"][0]["status"], "working");
  EXPECT_EQ(result["chats"][1]["agent"], "codex");
  EXPECT_EQ(result["chats"][1]["status"], "working");
  EXPECT_EQ(result["chats"][1]["sessionID"], FakeAgent::kHeadlessThread);
  const std::string claudeChat = result["chats"][0]["sessionID"];
  // Each agent got the trimmed prompt in the project folder.
  ASSERT_EQ(runs("claude").size(), 1u);
  EXPECT_EQ(runs("claude")[0]["cwd"], work.string());
  EXPECT_NE(runs("claude")[0]["stdin"].get<std::string>().find(R"("text":"compare")"), std::string::npos);
  EXPECT_EQ(strings(runs("codex")[0]["args"]).back(), "compare");

  auto done = until("/v1/fanout/" + id, [](const json::Value& v) { return v["chats"][0]["status"] == "finished"; });
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["chats"][0]["status"], "finished") << done.body;
  EXPECT_EQ(done.json()["chats"][0]["answer"], "First reply\n\nSecond reply");
  EXPECT_EQ(done.json()["chats"][0]["sessionID"], claudeChat);
  EXPECT_EQ(modeOf(file()), 0600u);

  service.stop();
  service.start();
  auto again = service.get("/v1/fanout/" + id);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["chats"][0]["answer"], "First reply\n\nSecond reply");
  EXPECT_EQ(service.get("/v1/fanout/" + uuid::make()).body, kNotFound);
}

TEST_F(FanoutE2E, AnAgentThatCannotStartFailsAloneWithItsFailure) {
  // Codex refuses before it names a thread; Antigravity's program is not there at all.
  json::Value scenario = json::parse(files::read(scenarioFile).value());
  scenario["programs"]["codex"] = "codex-refused";
  play(scenario);
  service.start();
  // What the chat routes say of the same Codex start: the sentence the fan-out quotes.
  auto alone = service.client().request(
      "POST", "/v1/sessions", json::encode(json::Value{{"agent", "codex"}, {"folder", work.string()}, {"text", "x"}}),
      service.masterKey(), 30);
  ASSERT_EQ(alone.status, 422) << alone.body;
  std::string quoted = "startFailed(\"";
  for (char c : alone.json()["message"].get<std::string>()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\")";

  auto r = fanout({{"prompt", "compare"}, {"project", work.string()}, {"agents", {"gemini", "codex", "claude"}}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto chats = r.json()["chats"];
  EXPECT_EQ(chats[0]["status"], "failed");
  EXPECT_EQ(chats[0]["error"], "notFound");
  EXPECT_FALSE(chats[0].contains("sessionID"));
  EXPECT_EQ(chats[1]["status"], "failed");
  EXPECT_EQ(chats[1]["error"], quoted);
  EXPECT_EQ(chats[2]["status"], "working");
  // A chat that never started never changes.
  auto later = service.get("/v1/fanout/" + r.json()["id"].get<std::string>());
  EXPECT_EQ(later.json()["chats"][0], chats[0]);
  EXPECT_EQ(later.json()["chats"][1], chats[1]);
}

TEST_F(FanoutE2E, RefusalsStoreNothing) {
  service.start();
  home.writeFile("a-file", "x");
  struct Case {
    const char* name;
    std::string body;
  };
  auto body = [&](const json::Value& agents, const std::string& prompt = "compare",
                  const std::string& project = "~/work") {
    return json::encode(json::Value{{"prompt", prompt}, {"project", project}, {"agents", agents}});
  };
  const Case cases[] = {
      {"one agent twice", body({"claude", "claude"})},
      {"a single agent", body({"claude"})},
      {"five agents", body({"claude", "codex", "cursor", "gemini", "script"})},
      {"a developer-defined agent", body({"claude", "script"})},
      {"an agent in capitals", body({"claude", "Codex"})},
      {"an empty prompt", body({"claude", "codex"}, " \n ")},
      {"32,001 characters", body({"claude", "codex"}, std::string(32'001, 'a'))},
      {"an empty project", body({"claude", "codex"}, "compare", "")},
      {"a file for a project", body({"claude", "codex"}, "compare", "~/a-file")},
      {"a missing folder", body({"claude", "codex"}, "compare", "~/nowhere")},
      {"no agents", R"({"prompt":"compare","project":"~/work"})"},
      {"not JSON", "{prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service.client().request("POST", "/v1/fanout", c.body, service.masterKey());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kBadRequest);
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(runs("claude").empty());
}

// --- a task list fed to Codex --------------------------------------------------------------------

TEST_F(WorkQueuesE2E, ATaskListRunsThroughCodexInAGitWorktree) {
  const std::string git = "/usr/bin/git";
  ASSERT_TRUE(fs::exists(git)) << "git is needed";
  const fs::path repo = home.path() / "repo";
  const fs::path tree = home.path() / "tree";
  fs::create_directories(repo);
  auto run = [&](const fs::path& in, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", in.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"});
    auto r = process::run(git, args);
    ASSERT_EQ(r.status, 0) << r.output;
  };
  run(repo, {"init", "-q", "-b", "main"});
  run(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
  run(repo, {"worktree", "add", "-q", "-b", "feature", tree.string()});

  // Codex keeps the thread's rollout; every run adds the developer's message and its reply.
  const std::string rollout =
      ".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-" + FakeAgent::kHeadlessThread + ".jsonl";
  auto at = Clock::system()->now().iso();
  home.writeFile(
      rollout,
      json::encode(json::Value{
          {"timestamp", at},
          {"type", "session_meta"},
          {"payload", {{"id", FakeAgent::kHeadlessThread}, {"cwd", tree.string()}, {"originator", "codex_cli_rs"}}}}) +
          "\n");
  auto record = [&](const std::string& role, const std::string& kind, const std::string& text) {
    return json::encode(json::Value{
               {"timestamp", at},
               {"type", "response_item"},
               {"payload", {{"type", "message"}, {"role", role}, {"content", {{{"type", kind}, {"text", text}}}}}}}) +
           "\n";
  };
  std::string turn =
      record("user", "input_text", "the task") + record("assistant", "output_text", "Did it.") +
      json::encode(json::Value{{"timestamp", at}, {"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}}) +
      "\n";
  play(json::Value{
      {"programs",
       {{"codex",
         {{"tty", "any"},
          {"stay", false},
          {"steps",
           {line({{"type", "thread.started"}, {"thread_id", FakeAgent::kHeadlessThread}}),
            {{"file", "~/" + rollout}, {"text", turn}, {"append", true}},
            line({{"type", "turn.started"}}),
            line({{"type", "item.completed"},
                  {"item", {{"id", "item_0"}, {"type", "agent_message"}, {"text", "Did it."}}}}),
            line({{"type", "turn.completed"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}})}}}}}}});
  FakeAgent::install(home.path(), "codex");
  // Codex knows our tool server, so the task list's chats pre-approve its tools.
  home.writeFile(".codex/config.toml", "[mcp_servers.tarnwick]\ncommand = \"tarnwick\"\nargs = [\"mcp\"]\n");
  service.start();

  ASSERT_EQ(service.post("/v1/tasks", json::encode(json::Value{{"project", tree.string()}, {"text", "first"}})).status,
            201);
  ASSERT_EQ(service.post("/v1/tasks", json::encode(json::Value{{"project", tree.string()}, {"text", "second"}})).status,
            201);
  auto on = service.post("/v1/tasks/auto", json::encode(json::Value{{"project", tree.string()}, {"on", true}}));
  ASSERT_EQ(on.status, 200) << on.body;

  // The first task goes to a new chat, is done once the turn is over, and the second follows it into
  // the same chat in that pass.
  auto board = until(
      "/v1/tasks", [](const json::Value& v) { return v["tasks"][1]["status"] == "working"; }, 45);
  ASSERT_EQ(board.json()["tasks"][1]["status"], "working") << board.body;
  auto tasks = board.json()["tasks"];
  EXPECT_EQ(tasks[0]["status"], "done");
  EXPECT_EQ(tasks[0]["result"], "Did it.");
  EXPECT_EQ(tasks[0]["session"], FakeAgent::kHeadlessThread);
  EXPECT_EQ(tasks[1]["session"], FakeAgent::kHeadlessThread);
  EXPECT_EQ(board.json()["projects"][0]["session"], FakeAgent::kHeadlessThread);

  // The program logs itself a moment after it starts.
  test::eventually([&] { return runs("codex").size() >= 2; }, std::chrono::seconds(5));
  auto codex = runs("codex");
  ASSERT_EQ(codex.size(), 2u);
  const std::string common = files::standardize((repo / ".git").string());
  for (size_t i = 0; i < codex.size(); ++i) {
    SCOPED_TRACE(i);
    auto args = strings(codex[i]["args"]);
    EXPECT_EQ(codex[i]["cwd"], tree.string());
    EXPECT_TRUE(hasPair(args, "-c", "sandbox_mode=\"workspace-write\"")) << "mode auto";
    EXPECT_TRUE(hasPair(args, "-c", "sandbox_workspace_write.network_access=true")) << "mode auto";
    EXPECT_TRUE(hasPair(args, "-c", "mcp_servers.tarnwick.default_tools_approval_mode=\"approve\""));
    EXPECT_TRUE(hasPair(args, "-c", "sandbox_workspace_write.writable_roots=[\"" + common + "\"]"));
  }
  auto first = strings(codex[0]["args"]);
  auto second = strings(codex[1]["args"]);
  EXPECT_NE(first.back().find("[Tarnwick task list] Next task from the developer's list for this project:\nfirst"),
            std::string::npos);
  EXPECT_TRUE(hasPair(second, "resume", FakeAgent::kHeadlessThread));
  EXPECT_NE(second.back().find("\nsecond\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::test
