// Claude Code's hook events in-process, with the environment and the idle time given: what reaches
// the event log and what is posted to the service, event by event.
#include <gtest/gtest.h>

#include <mutex>

#include "agents/claude/ClaudeHook.hpp"
#include "core/AgentEvents.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

struct Posted {
  std::string target;
  json::Value body;
};

// A client whose requests are recorded and answered 200.
struct Recorder {
  std::mutex mutex;
  std::vector<Posted> posted;
  ServiceClient client() {
    Config c;
    c.token = std::string(64, 'a');
    c.port = 1;
    c.name = "Desk";
    c.buildSecret = "0123456789abcdef0123456789abcdef";
    return ServiceClient(c, [this](const HTTPRequest& r) {
      std::lock_guard lock(mutex);
      posted.push_back({r.target, json::parse(r.body)});
      return HTTPResponse("{}", "application/json", 200);
    });
  }
};

std::optional<std::string> text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const std::string k601(601, 'x');

struct Case {
  std::string name;
  std::string event;
  std::string input;
  ClaudeHook::Environment env;
  std::optional<double> idle;  // what the idle source answers
  // Expected: the log entry (none when nothing is logged) and the notice (none when nothing is posted).
  std::optional<AgentEvent::Kind> logged;
  std::optional<std::string> loggedMessage;
  std::optional<std::string> title;
  std::optional<std::string> detail;
};

TEST(ClaudeHook, EventsLoggedAndPosted) {
  const std::string away = R"("cwd":"\/w\/shop","session_id":"s-1")";
  using K = AgentEvent::Kind;
  const ClaudeHook::Environment none;
  std::vector<Case> cases = {
      {"start logs Working and never posts", "start", "{" + away + "}", none, 500, K::start, "Working", {}, {}},
      {"stop while away", "stop", "{" + away + R"(,"last_assistant_message":"All done"})", none, 500, K::stop,
       "All done", "Claude finished", "All done"},
      {"stop at 119.9 s idle: the developer is here", "stop", "{" + away + "}", none, 119.9, K::stop, {}, {}, {}},
      {"stop at 120 s idle counts as away", "stop", "{" + away + "}", none, 120, K::stop, {}, "Claude finished", {}},
      {"stop with an unknown idle time counts as away", "stop", "{" + away + R"(,"message":"m"})", none, std::nullopt,
       K::stop, "m", "Claude finished", "m"},
      {"stop: an empty last message falls back to the message", "stop",
       "{" + away + R"(,"last_assistant_message":"","message":"fallback"})", none, 500, K::stop, "fallback",
       "Claude finished", "fallback"},
      {"stop: a 601-character last message is cut to 600 and an ellipsis", "stop",
       "{" + away + R"(,"last_assistant_message":")" + k601 + "\"}", none, 500, K::stop, std::string(240, 'x'),
       "Claude finished", std::string(600, 'x') + "…"},
      {"stop with background tasks is logged, not posted",
       "stop",
       "{" + away + R"(,"background_tasks":[1]})",
       none,
       500,
       K::stop,
       {},
       {},
       {}},
      {"stop with an empty background list is posted",
       "stop",
       "{" + away + R"(,"background_tasks":[]})",
       none,
       500,
       K::stop,
       {},
       "Claude finished",
       {}},
      {"phone-prompt stop: replied, posted while the developer types",
       "stop",
       "{" + away + R"(,"last_assistant_message":"ok"})",
       {{"MIRROW_PHONE_PROMPT", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "sdk-cli"}},
       1,
       K::stop,
       "ok",
       "Claude replied",
       "ok"},
      {"programmatic run without phone prompt posts nothing",
       "stop",
       "{" + away + "}",
       {{"CLAUDE_CODE_ENTRYPOINT", "sdk-cli"}},
       500,
       K::stop,
       {},
       {},
       {}},
      {"phone prompt other than 1 is unset",
       "stop",
       "{" + away + "}",
       {{"MIRROW_PHONE_PROMPT", "true"}},
       5,
       K::stop,
       {},
       {},
       {}},
      {"quiet: logged, not posted",
       "notification",
       "{" + away + R"(,"message":"hi"})",
       {{"MIRROW_QUIET", "1"}},
       500,
       K::notification,
       "hi",
       {},
       {}},
      {"notification of blanks",
       "notification",
       "{" + away + R"(,"message":"  \n "})",
       none,
       500,
       K::notification,
       "  \n ",
       "Claude is waiting for you",
       {}},
      {"notification trimmed into the title",
       "notification",
       "{" + away + R"(,"message":"  Need you\n"})",
       none,
       500,
       K::notification,
       "  Need you\n",
       "Need you",
       {}},
      {"permission for Bash: the command is the detail, posted at the desk too", "permission",
       "{" + away + R"(,"tool_name":"Bash","tool_input":{"description":"d","command":"ls -la"}})", none, 1,
       K::notification, "Claude needs your permission to use Bash", "Claude needs your permission to use Bash",
       "ls -la"},
      {"permission for a plan with no detail key",
       "permission",
       "{" + away + R"(,"tool_name":"ExitPlanMode","tool_input":{"plan":"p"}})",
       none,
       1,
       K::notification,
       "Claude has a plan ready for you to approve",
       "Claude has a plan ready for you to approve",
       {}},
      {"permission in a programmatic run is logged only",
       "permission",
       "{" + away + R"(,"tool_name":"Write"})",
       {{"CLAUDE_CODE_ENTRYPOINT", "sdk-ts"}},
       500,
       K::notification,
       "Claude needs your permission to use Write",
       {},
       {}},
      {"AskUserQuestion belongs to the question hook",
       "permission",
       "{" + away + R"(,"tool_name":"AskUserQuestion"})",
       none,
       500,
       {},
       {},
       {},
       {}},
      {"an empty tool name does nothing", "permission", "{" + away + R"(,"tool_name":""})", none, 500, {}, {}, {}, {}},
      {"Stop capitalised does nothing", "Stop", "{" + away + "}", none, 500, {}, {}, {}, {}},
      {"ask does nothing here", "ask", "{" + away + "}", none, 500, {}, {}, {}, {}},
      {"an unknown word does nothing", "finish", "{" + away + "}", none, 500, {}, {}, {}, {}},
      {"input that is no JSON does nothing",
       "stop",
       "not json",
       {{"MIRROW_LIVE_RECORD", "/x.json"}},
       500,
       {},
       {},
       {},
       {}},
      {"a JSON array does nothing", "stop", "[1]", none, 500, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    Recorder recorder;
    ServiceClient client = recorder.client();
    int asked = 0;
    // The entry is in the log before anything waits on others (the idle time, the service).
    int loggedCalls = 0;
    ClaudeHook::send(
        c.event, c.input, &client, home.path(), c.env,
        [&] {
          ++asked;
          return c.idle;
        },
        [&] {
          ++loggedCalls;
          EXPECT_EQ(AgentEvents::read(home.path()).size(), 1u);
          EXPECT_EQ(asked, 0);
          EXPECT_TRUE(recorder.posted.empty());
        });
    EXPECT_LE(asked, 1);
    EXPECT_EQ(loggedCalls, c.logged ? 1 : 0);
    auto events = AgentEvents::read(home.path());
    if (c.logged) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].event, *c.logged);
      EXPECT_EQ(events[0].agent, Agent::claude);
      EXPECT_EQ(events[0].project, "shop");
      EXPECT_EQ(events[0].message, c.loggedMessage);
    } else {
      EXPECT_TRUE(events.empty());
    }
    if (!c.title) {
      EXPECT_TRUE(recorder.posted.empty());
      continue;
    }
    ASSERT_EQ(recorder.posted.size(), 1u);
    const auto& p = recorder.posted[0];
    EXPECT_EQ(p.target, "/v1/notify");
    EXPECT_EQ(text(p.body, "title"), c.title);
    EXPECT_EQ(text(p.body, "detail"), c.detail);
    EXPECT_EQ(p.body["from"],
              json::parse(R"({"agent":"claude","name":"Claude Code","project":"shop","session":"s-1"})"));
    // Nothing but the notice's own fields.
    for (const auto& [key, value] : p.body.items())
      EXPECT_TRUE(key == "title" || key == "detail" || key == "from") << key;
  }
}

TEST(ClaudeHook, WithoutAClientEventsAreStillLogged) {
  test::TempHome home;
  ClaudeHook::send("stop", R"({"cwd":"/w/api"})", nullptr, home.path(), {}, [] { return std::nullopt; });
  auto events = AgentEvents::read(home.path());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].project, "api");
}

TEST(ClaudeHook, PermissionDetailKeysInOrder) {
  struct D {
    const char* input;
    std::optional<std::string> detail;
  };
  for (const auto& d : std::vector<D>{
           {R"({"command":"make","file_path":"/a"})", "make"},
           {R"({"command":"","file_path":"/a"})", "/a"},
           {R"({"pattern":"*.c","prompt":"p"})", "*.c"},
           {R"({"prompt":"p","description":"d"})", "d"},
           {R"({"command":7,"url":"https://x"})", "https://x"},
           {R"({"plan":"p"})", std::nullopt},
       }) {
    SCOPED_TRACE(d.input);
    EXPECT_EQ(ClaudeHook::permissionDetail(json::parse(d.input)), d.detail);
  }
  EXPECT_EQ(ClaudeHook::permissionDetail(json::parse(R"({"query":")" + k601 + "\"}")), std::string(600, 'x') + "…");
}

}  // namespace
}  // namespace tarnwick
