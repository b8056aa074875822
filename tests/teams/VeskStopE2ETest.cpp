// Stopping, removing and the token use of a team run through the real `tarnwick serve` over HTTP,
// with the fake agent programs: a Codex member busy in its turn is interrupted (the fake logs the
// signal) while the head, whose turn has ended, refuses to stop without failing the stop; the usage
// rows come from the chats' transcripts; the removal leaves neither file holding the run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

// The head writes one turn and ends; the Codex member writes one turn on a thread of its own and
// stays busy in it.
json::Value stopScenario() {
  json::Value claude = {{"tty", "any"}, {"stay", false}, {"steps", {{{"chat", "Planning."}}}}};
  json::Value codex = {{"tty", "any"},
                       {"stay", false},
                       {"thread", "fresh"},
                       {"steps", {{{"chat", "Working."}}, {{"note", "busy"}}, {{"sleep", 30}}}}};
  return {{"programs", {{"claude", claude}, {"codex", codex}}}};
}

class VeskStopE2E : public ::testing::Test {
 protected:
  VeskStopE2E() {
    fs::create_directories(home.path() / "work");
    files::atomicWrite(scenarioFile, json::encode(stopScenario()));
    FakeAgent::install(home.path(), "claude");
    FakeAgent::install(home.path(), "codex");
    service.start();
  }
  Reply verb(const std::string& id, const std::string& name, const json::Value& body = json::Value::object()) const {
    return service.client().request("POST", "/v1/vesk/" + id + "/" + name, json::encode(body), service.masterKey(), 60);
  }
  VeskRun read(const std::string& id) const { return json::decode<VeskRun>(service.get("/v1/vesk/" + id).body); }
  // The process of the program's first run that was no account status check (those play the
  // scenario too); 0 before there is one.
  int workPid(const std::string& program) const {
    for (const auto& run : FakeAgent::work(home.path()))
      if (run.value("program", "") == program) return run.value("pid", 0);
    return 0;
  }
  // The Claude head's transcript, where the fake wrote it.
  fs::path headTranscript(const std::string& chat) const {
    for (const auto& entry : fs::recursive_directory_iterator(home.path() / ".claude" / "projects"))
      if (entry.path().filename() == chat + ".jsonl") return entry.path();
    return {};
  }

  TempHome home;
  fs::path scenarioFile = home.path() / "scenario.json";
  ScopedEnv scenarioVariable{"FAKE_AGENT_SCENARIO", scenarioFile.string()};
  Service service{home};
};

TEST_F(VeskStopE2E, StopUsageAndRemoveOverHTTP) {
  json::Value body = {{"goal", "Port the importer"}, {"project", "~/work"}, {"head", "claude"}, {"arms", {"codex"}}};
  auto started = service.client().request("POST", "/v1/vesk", json::encode(body), service.masterKey(), 60);
  ASSERT_EQ(started.status, 201) << started.body;
  const VeskRun planning = json::decode<VeskRun>(started.body);
  const std::string id = planning.id;
  ASSERT_TRUE(planning.headSession) << service.err();
  const std::string head = *planning.headSession;

  // The head alone while planning.
  ASSERT_TRUE(eventually([&] { return !headTranscript(head).empty(); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(100)));
  files::append(headTranscript(head), R"({"type":"assistant","message":{"id":"msg_use","usage":{"input_tokens":11,)"
                                      R"("cache_read_input_tokens":22,"output_tokens":33}}})"
                                      "\n");
  auto alone = service.get("/v1/vesk/" + id + "/usage");
  ASSERT_EQ(alone.status, 200) << alone.body;
  EXPECT_EQ(json::Value::parse(alone.body),
            json::Value::parse(R"({"members":[{"member":"head","agent":"claude",)"
                               R"("use":{"replies":1,"fresh":11,"cached":22,"output":33}}]})"));

  json::Value plan = {{"summary", "Port, then check."},
                      {"tasks",
                       {{{"title", "Port"}, {"agent", "codex"}, {"brief", "Port it."}},
                        {{"title", "Check"}, {"agent", "claude"}, {"brief", "Check it."}, {"after", {"t1"}}}}}};
  ASSERT_EQ(verb(id, "plan", plan).status, 200);
  auto approved = verb(id, "approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  const VeskRun running = json::decode<VeskRun>(approved.body);
  ASSERT_EQ(running.tasks.size(), 2u);
  ASSERT_EQ(running.tasks[0].status, "working");
  ASSERT_TRUE(running.tasks[0].sessionID);
  int busy = 0;
  ASSERT_TRUE(eventually(
      [&] {
        busy = workPid("codex");
        return busy != 0 && !FakeAgent::events(home.path(), "note", busy).empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << service.err();

  // The head and the started member, in task order; the waiting member has no chat yet.
  auto both = json::Value::parse(service.get("/v1/vesk/" + id + "/usage").body)["members"];
  ASSERT_EQ(both.size(), 2u) << both.dump();
  EXPECT_EQ(both[0]["member"], "head");
  EXPECT_EQ(both[1]["member"], "t1");
  EXPECT_EQ(both[1]["agent"], "codex");
  EXPECT_EQ(both[1]["use"]["replies"], 1) << "one Codex turn started";

  // Once the background pass has copied the head's reply, nothing else changes the run; dates are
  // whole seconds, so the stop's own stamp then differs from the last one.
  ASSERT_TRUE(eventually([&] { return read(id).headHeard.has_value(); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const VeskRun before = read(id);
  auto stopped = verb(id, "stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body << service.err();
  const VeskRun answer = json::decode<VeskRun>(stopped.body);
  EXPECT_EQ(answer.status, "stopped");
  EXPECT_EQ(answer.tasks[0].status, "stopped");
  EXPECT_EQ(answer.tasks[1].status, "stopped");
  EXPECT_EQ(answer.messages.back().text, "Stopped the Vesk.");
  EXPECT_EQ(answer.updatedAt, before.updatedAt);
  EXPECT_LT(answer.updatedAt, read(id).updatedAt);
  auto signals = FakeAgent::events(home.path(), "signal", busy);
  ASSERT_FALSE(signals.empty()) << "the busy member was interrupted";
  EXPECT_EQ(signals[0]["signal"], "INT");
  EXPECT_TRUE(FakeAgent::events(home.path(), "signal", workPid("claude")).empty()) << "the head's turn had ended";

  const std::string gone = "0badc0de-0000-4000-8000-000000000000";
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/v1/vesk/" + gone + "/stop"},
                                                        {"POST", "/v1/vesk/" + gone + "/remove"},
                                                        {"GET", "/v1/vesk/" + gone + "/usage"}}) {
    auto reply = service.client().request(method, path, std::nullopt, service.masterKey());
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, R"({"error":"not_found"})") << path;
  }

  // A stopped run is removed without interrupting anything again (once the member's run has ended on
  // the stop's follow-up signal).
  ASSERT_TRUE(eventually([&] { return !FakeAgent::events(home.path(), "exit", busy).empty(); },
                         std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << json::Value(FakeAgent::events(home.path(), busy)).dump();
  const size_t signalled = FakeAgent::events(home.path(), "signal").size();
  auto removed = verb(id, "remove");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"ok":true})");
  EXPECT_EQ(service.get("/v1/vesk/" + id).status, 404);
  EXPECT_EQ(service.get("/v1/vesk/" + id + "/usage").status, 404);
  EXPECT_EQ(verb(id, "remove").status, 404);
  EXPECT_EQ(service.get("/v1/vesk").body, R"({"runs":[]})");
  EXPECT_FALSE(json::decode<Vesk::Runs>(files::read(home.state() / "vesk.json").value()).contains(id));
  const std::string outbox = files::read(home.state() / "vesk-outbox.json").value_or("{}");
  EXPECT_EQ(outbox.find(head), std::string::npos) << outbox;
  EXPECT_EQ(outbox.find(*running.tasks[0].sessionID), std::string::npos) << outbox;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(FakeAgent::events(home.path(), "signal").size(), signalled);
}

}  // namespace
}  // namespace tarnwick::test
