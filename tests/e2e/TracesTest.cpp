// The command behind a tool-call line over HTTP on the real `tarnwick serve`: the trace of a Codex
// process, a forked chat's parent record, and which paths are refused and how.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "support/Service.hpp"
#include "support/Transcript.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

const std::string kChild = "0191a1b2-c3d4-7e5f-8a9b-00000000000a";
const std::string kParentThread = "0191a1b2-c3d4-7e5f-8a9b-0000000000aa";
const std::string kUnforkedClaude = "5a1f0c2e-0000-4000-8000-000000000001";

Value output(const std::string& id, const std::string& text) {
  return {{"type", "response_item"},
          {"payload", {{"type", "function_call_output"}, {"call_id", id}, {"output", text}}}};
}

class TracesE2E : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& bytes) {
    home.writeFile(relative, bytes);
    touchAt(home.path() / relative, Clock::system()->now().addingSeconds(-60).floored());
  }
  static std::string codexFile(const std::string& id) {
    return ".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-" + id + ".jsonl";
  }
  std::string steps(const std::string& agent, const std::string& id, const std::string& offset,
                    const std::string& part) {
    return "/v1/sessions/" + agent + "/" + id + "/steps/" + offset + "/" + part;
  }

  TempHome home;
  Service service{home};
};

TEST_F(TracesE2E, TracesAndRefusals) {
  // The parent polls a dev server until it exits; the parent's call starts at byte 624.
  Transcript parent;
  Value head = codexMeta(kParentThread);
  head["payload"]["pad"] = std::string(624 - json::encode(head).size() - 1 - std::string(R"(,"pad":"")").size(), ' ');
  parent.add(head);
  int64_t devCall = parent.add(codexCall("exec_command", "call_1", {{"cmd", "npm run dev"}}));
  ASSERT_EQ(devCall, 624);
  parent.add(output("call_1", "Chunk ID: 1a\nProcess running with session ID 7\nOutput:\n\x1b[32mstarting\x1b[0m\n"));
  parent.add(codexCall("write_stdin", "call_2", {{"session_id", 7}, {"chars", ""}}));
  parent.add(output("call_2", "Chunk ID: 2b\nProcess exited with code 0\nOutput:\nready\n"));
  int64_t said = parent.add(
      {{"type", "response_item"},
       {"payload",
        {{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "Up."}}}}}}});
  write(codexFile(kParentThread), parent.bytes);
  Transcript child;
  child.add(codexMeta(kChild, kParentThread));
  write(codexFile(kChild), child.bytes);
  Transcript claude;
  claude.add({{"type", "user"}, {"cwd", "/w/app"}, {"message", {{"role", "user"}, {"content", "hi"}}}});
  write(".claude/projects/-w-app/" + kUnforkedClaude + ".jsonl", claude.bytes);
  service.start();

  const Value dev = json::parse(R"({"command":"npm run dev","output":"starting\n\n\nready\n",)"
                                R"("running":false,"exitCode":0,"limited":false})");
  auto r = service.get(steps("codex", kParentThread, "624", "0"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.json(), dev);
  // Answered again from the cache, and in the forked chat at the parent's lowered offset.
  EXPECT_EQ(service.get(steps("codex", kParentThread, "+624", "0")).json(), dev);
  r = service.get(steps("codex", kChild, "-1125899906842000", "0"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), dev);

  const std::string badRequest = R"({"error":"bad_request"})", notFound = R"({"error":"not_found"})";
  struct Case {
    const char* name;
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"a negative offset in a chat that is no fork", "GET", steps("claude", kUnforkedClaude, "-1", "0"), 400,
       badRequest},
      {"the parent itself is no fork", "GET", steps("codex", kParentThread, "-1", "0"), 400, badRequest},
      {"a line that is no tool call", "GET", steps("codex", kParentThread, std::to_string(said), "0"), 404, notFound},
      {"a part beyond the record's lines", "GET", steps("codex", kParentThread, "624", "1"), 404, notFound},
      {"no record there", "GET", steps("codex", kParentThread, "625", "0"), 404, notFound},
      {"a chat without a transcript", "GET", steps("claude", "5a1f0c2e-0000-4000-8000-0000000000ff", "0", "0"), 404,
       notFound},
      {"another agent's chat", "GET", steps("claude", kParentThread, "624", "0"), 404, notFound},
      {"the lowest lowered offset reaches the chats", "GET", steps("claude", kUnforkedClaude, "-1125899906842624", "0"),
       400, badRequest},
      {"one below it matches no route", "GET", steps("claude", kUnforkedClaude, "-1125899906842625", "0"), 404,
       notFound},
      {"a negative part", "GET", steps("codex", kParentThread, "624", "-1"), 404, notFound},
      {"a word", "GET", steps("codex", kParentThread, "start", "0"), 404, notFound},
      {"a fraction", "GET", steps("codex", kParentThread, "624.0", "0"), 404, notFound},
      {"an empty offset", "GET", steps("codex", kParentThread, "", "0"), 404, notFound},
      {"too large a number", "GET", steps("codex", kParentThread, "9223372036854775808", "0"), 404, notFound},
      {"no agent of that name", "GET", steps("bard", kParentThread, "624", "0"), 404, notFound},
      {"a trailing slash", "GET", steps("codex", kParentThread, "624", "0") + "/", 404, notFound},
      {"another method", "POST", steps("codex", kParentThread, "624", "0"), 404, notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = service.client().request(
        c.method, c.target, c.method == "POST" ? std::optional<std::string>("{}") : std::nullopt, service.masterKey());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, c.body);
  }
}

}  // namespace
}  // namespace tarnwick::test
