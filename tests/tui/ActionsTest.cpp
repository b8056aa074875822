// The client's actions against a loopback stand-in of the service: what each request carries, the
// toasts of success and refusal, and what the state keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "core/Config.hpp"
#include "support/Eventually.hpp"
#include "support/FakeService.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "tui/App.hpp"

namespace tarnwick::tui {
namespace {

using namespace std::chrono_literals;
const std::string kActionsToken(64, 'b');

class TuiActions : public ::testing::Test {
 protected:
  TuiActions()
      : routes(kActionsToken), service([this](const test::Seen& s) -> std::optional<std::string> {
          // A reply that comes only after the new-chat form stopped waiting.
          if (s.target == "/v1/sessions/options" && optionsLate) std::this_thread::sleep_for(6500ms);
          return routes.reply()(s);
        }) {
    Config c;
    c.token = kActionsToken;
    c.port = service.port();
    app = std::make_unique<App>(ServiceClient(c), home.path(), clock, -1, -1);
    app->here = (home.path() / "proj").string();
  }
  ~TuiActions() override { settle(); }
  void settle() {
    ASSERT_TRUE(test::eventually([&] { return app->running() == 0; }, 20s));
  }
  std::optional<std::string> toast() {
    std::lock_guard g(app->state->lock);
    if (!app->state->toast) return std::nullopt;
    return app->state->toast->text;
  }
  // The body of the last request to `target`.
  json::Value lastBody(const std::string& target) {
    auto seen = service.seen();
    for (auto s = seen.rbegin(); s != seen.rend(); ++s)
      if (s->target == target) return json::tryParse(s->body).value_or(json::Value());
    return json::Value();
  }

  test::TempHome home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::Routes routes;
  std::atomic<bool> optionsLate{false};
  test::FakeService service;
  std::unique_ptr<App> app;
};

TEST_F(TuiActions, AnAnswerDropsItsQuestionOrSaysItMayBeAnsweredAlready) {
  const Ask ask{"q 1", "Deploy?", "Claude", "api", {"Yes", "No"}, false};
  struct Row {
    int status;
    std::string body, toast;
    bool kept;
  } rows[] = {
      {200, R"({"id":"q 1","status":"answered"})", "Sent to Claude.", false},
      {409, R"({"error":"not_waiting"})", "Couldn't answer. It may be answered already.", true},
      // A run request its owner did not confirm.
      {403, R"({"error":"not_confirmed"})", "Couldn't answer. It may be answered already.", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    routes.answer("POST", "/v1/items/q%201/answer", row.status, row.body);
    const Ask other{"q2", "Other?", "Codex", "web", {}, false};
    {
      std::lock_guard g(app->state->lock);
      // Duplicates of the answered one go too.
      app->state->asks = {ask, other, ask};
    }
    app->answer(ask, "Yes");
    settle();
    EXPECT_EQ(toast(), row.toast);
    EXPECT_EQ(lastBody("/v1/items/q%201/answer"), json::Value({{"answer", "Yes"}}));
    std::lock_guard g(app->state->lock);
    const std::vector<Ask> left = row.kept ? std::vector<Ask>{ask, other, ask} : std::vector<Ask>{other};
    EXPECT_EQ(app->state->asks, left);
  }
}

TEST_F(TuiActions, AChoiceDropsTheChatsPromptOrSaysItChanged) {
  const std::string target = "/v1/sessions/claude/c%2F1/choose";
  for (int status : {200, 409}) {
    SCOPED_TRACE(status);
    routes.answer("POST", target, status, status == 200 ? R"({"ok":true})" : R"({"error":"changed"})");
    {
      std::lock_guard g(app->state->lock);
      app->state->prompts["claude|c/1"] = ScreenPrompt{"Go?", "", {{1, "Yes"}, {2, "No"}}};
    }
    app->choose("claude|c/1", 2, "No");
    // A newer prompt arriving meanwhile goes as well on success.
    {
      std::lock_guard g(app->state->lock);
      app->state->prompts["claude|c/1"] = ScreenPrompt{"Now?", "", {{1, "Sure"}}};
    }
    settle();
    EXPECT_EQ(lastBody(target), json::Value({{"option", 2}, {"label", "No"}}));
    EXPECT_EQ(toast(), status == 200 ? "Chose: No" : "That choice changed. Look at the latest one.");
    std::lock_guard g(app->state->lock);
    EXPECT_EQ(app->state->prompts.count("claude|c/1"), status == 200 ? 0u : 1u);
  }
}

TEST_F(TuiActions, AFeedThatComesAgainUnchangedKeepsItsMeaning) {
  const std::string key = "claude|c1";
  routes.json(
      "/v1/sessions/claude/c1",
      R"({"entries":[{"n":1,"kind":"you","text":"hi"}],"prompt":{"question":"Go?","options":[{"n":1,"label":"Yes"}]}})");
  routes.answer("POST", "/v1/sessions/claude/c1/choose", 200, R"({"ok":true})");
  auto fetched = [&] {
    app->fetchFeed(key);
    settle();
    std::lock_guard g(app->state->lock);
    return std::make_pair(app->state->prompts.count(key), app->state->feedVersions[key]);
  };
  const auto first = fetched();
  EXPECT_EQ(first.first, 1u);
  // A start's mark goes with the next feed, the same body or not.
  {
    std::lock_guard g(app->state->lock);
    app->state->startBegan(key);
  }
  EXPECT_EQ(fetched(), first);
  {
    std::lock_guard g(app->state->lock);
    EXPECT_FALSE(app->state->sending.count(key));
  }
  // A chosen prompt leaves at once; the next feed shows it again when the screen still does.
  app->choose(key, 1, "Yes");
  settle();
  {
    std::lock_guard g(app->state->lock);
    EXPECT_FALSE(app->state->prompts.count(key));
  }
  EXPECT_EQ(fetched().first, 1u);
}

TEST_F(TuiActions, StoppingSaysStoppedOrWhereToStopIt) {
  for (int status : {200, 409}) {
    SCOPED_TRACE(status);
    routes.answer("POST", "/v1/sessions/codex/x1/stop", status,
                  status == 200 ? R"({"ok":true})" : R"({"error":"not_waiting"})");
    {
      std::lock_guard g(app->state->lock);
      app->state->startBegan("codex|x1");
    }
    app->stopAgent("codex|x1");
    settle();
    EXPECT_EQ(toast(),
              status == 200 ? "Stopped." : "It's running in a window Tarnwick doesn't hold. Stop it there with Esc.");
    std::lock_guard g(app->state->lock);
    EXPECT_EQ(app->state->sending.count("codex|x1"), status == 200 ? 0u : 1u);
  }
  EXPECT_EQ(lastBody("/v1/sessions/codex/x1/stop"), json::Value());
}

TEST_F(TuiActions, AStartedChatOpensOnceListedUnlessItsIdCannotNameATab) {
  struct Row {
    int status;
    std::string reply, toast;
    bool opens;
  };
  const std::string id = "5a1f0c2e-0000-4000-8000-00000000abcd";
  const Row rows[] = {
      {201, R"({"ok":"true","sessionID":")" + id + R"("})", "Started.", true},
      {422, R"({"error":"start_failed","message":"no"})", "Couldn't start it. Is codex installed and signed in?",
       false},
      {500, "{}", "Couldn't start it. Is codex installed and signed in?", false},
      {201, R"({"ok":"true"})", "Started.", false},
      {201, "not json", "Started.", false},
      {201, R"({"sessionID":7})", "Started.", false},
      {201, R"({"sessionID":""})", "Started.", false},
      {201, R"({"sessionID":")" + std::string(201, 'a') + R"("})", "Started.", false},
      {201, R"({"sessionID":"a|b"})", "Started.", false},
      {201, R"({"sessionID":"../b"})", "Started.", false},
      {201, R"({"sessionID":"a\u0007b"})", "Started.", false},
      {201, R"({"sessionID":"a\u009bb"})", "Started.", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    {
      std::lock_guard g(app->state->lock);
      app->state->pendingOpen.reset();
      app->state->sending.clear();
      app->state->startMarks.clear();
    }
    routes.answer("POST", "/v1/sessions", row.status, row.reply);
    app->startChat("codex", "/work/proj", "fix it");
    EXPECT_EQ(toast(), "Starting codex…");
    settle();
    EXPECT_EQ(toast(), row.toast);
    std::lock_guard g(app->state->lock);
    EXPECT_EQ(app->state->pendingOpen, row.opens ? std::optional<std::string>("codex|" + id) : std::nullopt);
    EXPECT_EQ(app->state->sending.size(), row.opens ? 1u : 0u);
  }
  auto body = lastBody("/v1/sessions");
  EXPECT_EQ(body["agent"], "codex");
  EXPECT_EQ(body["folder"], "/work/proj");
  EXPECT_EQ(body["text"], "fix it");
  const std::string request = body.value("requestID", "");
  EXPECT_TRUE(uuid::isValid(request)) << request;
  EXPECT_EQ(text::upper(request), request);
}

TEST_F(TuiActions, TheNewChatFormTakesTheOptionsWithTheFolderItRunsInFirst) {
  struct Row {
    std::string name, options;
    std::vector<std::string> agents;
    std::vector<std::pair<std::string, std::string>> folders;
  };
  const std::string proj = (home.path() / "proj").string();
  const Row rows[] = {
      {"here listed under its own name",
       R"({"agents":["claude","codex","gemini"],"folders":[{"name":"api","path":"/w/api"},{"name":"Mine","path":")" +
           proj + R"("}]})",
       {"claude", "codex", "gemini"},
       {{"Mine", proj}, {"api", "/w/api"}}},
      {"objects without a path are skipped, no agents offer the two",
       R"({"folders":[{"name":"api"},{"path":"/w/x"},{"name":"web","path":"/w/web"}]})",
       {"claude", "codex"},
       {{"proj  (here)", proj}, {"web", "/w/web"}}},
      {"agents that are not texts",
       R"({"agents":["claude",3],"folders":"none"})",
       {"claude", "codex"},
       {{"proj  (here)", proj}}},
      {"no object", R"(["claude"])", {"claude", "codex"}, {{"proj  (here)", proj}}},
      {"an empty list of agents", R"({"agents":[]})", {"claude", "codex"}, {{"proj  (here)", proj}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    routes.json("/v1/sessions/options", row.options);
    app->draft = "left over";
    app->openNewChat();
    EXPECT_EQ(app->overlay, Overlay::newChat);
    EXPECT_EQ(app->draft, "");
    EXPECT_EQ(app->newChat.agents, row.agents);
    EXPECT_EQ(app->newChat.folders, row.folders);
    EXPECT_EQ(app->newChat.agent, 0);
    EXPECT_EQ(app->newChat.folder, 0);
  }
  // Ten thousand folders: all offered, the keys move within them.
  std::string many = R"({"folders":[)";
  for (int i = 0; i < 10000; ++i)
    many += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) + R"(","path":"/f/)" + std::to_string(i) +
            R"("})";
  routes.json("/v1/sessions/options", many + "]}");
  app->openNewChat();
  EXPECT_EQ(app->newChat.folders.size(), 10001u);
  for (int i = 0; i < 10005; ++i) app->handle({keys::Down{}});
  EXPECT_EQ(app->newChat.folder, 10000);
  for (int i = 0; i < 5; ++i) app->handle({keys::Right{}});
  EXPECT_EQ(app->newChat.agent, 1);
}

TEST_F(TuiActions, TheFormStartsOnlyWithATaskAndAFolder) {
  routes.json("/v1/sessions/options", R"({"folders":[]})");
  routes.answer("POST", "/v1/sessions", 201, R"({"ok":"true","sessionID":"abc"})");
  // In the home folder with no folders offered: nothing to start in.
  app->here = home.path().string();
  app->openNewChat();
  EXPECT_TRUE(app->newChat.folders.empty());
  app->handle({keys::Char{"g"}, keys::Char{"o"}, keys::Enter{}});
  EXPECT_EQ(app->overlay, Overlay::newChat);
  EXPECT_EQ(app->draft, "go");
  // A blank task starts nothing either.
  app->here = (home.path() / "proj").string();
  app->openNewChat();
  app->handle({keys::Char{" "}, keys::Enter{}});
  EXPECT_EQ(app->overlay, Overlay::newChat);
  app->handle({keys::Right{}, keys::Char{"x"}, keys::Enter{}});
  EXPECT_EQ(app->overlay, Overlay::none);
  EXPECT_EQ(app->draft, "");
  settle();
  auto body = lastBody("/v1/sessions");
  EXPECT_EQ(body["agent"], "codex");
  EXPECT_EQ(body["folder"], app->here);
  EXPECT_EQ(body["text"], "x");
  std::lock_guard g(app->state->lock);
  EXPECT_EQ(app->state->pendingOpen, "codex|abc");
}

TEST_F(TuiActions, AHangingOptionsCallOpensTheFormAfterFiveSecondsAndItsLateReplyChangesNothing) {
  optionsLate = true;
  routes.json("/v1/sessions/options", R"({"agents":["gemini"],"folders":[{"name":"late","path":"/late"}]})");
  const auto began = std::chrono::steady_clock::now();
  app->openNewChat();
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_GE(waited, 5.0);
  EXPECT_LT(waited, 6.0);
  const std::vector<std::string> two{"claude", "codex"};
  const std::vector<std::pair<std::string, std::string>> here{{"proj  (here)", (home.path() / "proj").string()}};
  EXPECT_EQ(app->newChat.agents, two);
  EXPECT_EQ(app->newChat.folders, here);
  settle();
  EXPECT_EQ(app->newChat.agents, two);
  EXPECT_EQ(app->newChat.folders, here);
}

TEST_F(TuiActions, TheModelsOfEachAgentOrNothingFromAnUnusableReply) {
  routes.json("/v1/sessions/options", R"({"models":{"claude":[{"id":"opus","name":"Opus"},{"id":5},{}],"codex":[]}})");
  app->loadOptions();
  settle();
  const std::map<std::string, std::vector<ModelChoice>> read{
      {"claude", {{"opus", "Opus"}, {std::nullopt, "Default"}, {std::nullopt, "Default"}}}, {"codex", {}}};
  {
    std::lock_guard g(app->state->lock);
    EXPECT_EQ(app->state->models, read);
  }
  for (const char* unusable : {R"({"models":{"claude":[{"id":"x"}],"codex":"none"}})", R"({"models":[]})", "[]", "x"}) {
    routes.json("/v1/sessions/options", unusable);
    app->loadOptions();
    settle();
    std::lock_guard g(app->state->lock);
    EXPECT_EQ(app->state->models, read) << unusable;
  }
}

}  // namespace
}  // namespace tarnwick::tui
