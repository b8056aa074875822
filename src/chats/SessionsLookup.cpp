// One chat looked up by agent and id: its list row, and opening it in the agent's desktop app.
#include "accounts/Accounts.hpp"
#include "agents/AgentKind.hpp"
#include "chats/Sessions.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace {

// Opens one chat in its desktop app; run on the blocking pool. It holds what it uses by value.
struct Opening {
  AgentKind::DesktopApp app;
  std::string id;
  std::shared_ptr<const platform::Workspace> workspace;
  void operator()() const {
    if (app == AgentKind::DesktopApp::chatGPT)
      ClaudeDesktop::openCodex(id, *workspace);
    else
      ClaudeDesktop::open(id, *workspace);
  }
};

}  // namespace

void Sessions::useDesktop(Executor blocking, std::shared_ptr<const platform::Workspace> workspace) {
  desktopBlocking_ = std::move(blocking);
  if (workspace) workspace_ = std::move(workspace);
}

void Sessions::useCustomChats(std::shared_ptr<CustomChats> custom) {
  if (custom) custom_ = std::move(custom);
}

asio::awaitable<SessionSummary> Sessions::chatSummary(Agent agent, std::string id) {
  return onStrand(chatSummaryBody(agent, std::move(id)));
}

asio::awaitable<SessionSummary> Sessions::chatSummaryBody(Agent agent, std::string id) {
  co_return chatSummaryHere(agent, id);
}

SessionSummary Sessions::chatSummaryHere(Agent agent, const std::string& id) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (AgentKind::of(agent).chatStore() == AgentKind::ChatStore::cursorStore) {
    auto chat = CursorChats::find(home_, id);
    if (!chat) throw ServiceError::notFound();
    return cursorSummaryHere(*chat, clock_->now());
  }
  auto transcript = fileHere(agent, id);
  if (!transcript) throw ServiceError::notFound();
  auto row = summaryHere(agent, *transcript);
  if (!row) throw ServiceError::notFound();
  return std::move(*row);
}

asio::awaitable<void> Sessions::openInApp(Agent agent, std::string id) {
  const AgentKind::DesktopApp app = AgentKind::of(agent).desktopApp();
  if (app == AgentKind::DesktopApp::none) throw ServiceError::badRequest();
  // The chat must exist; the look-up's own failure is the answer.
  std::string lookedUp = id;
  SessionSummary found = co_await chatSummary(agent, std::move(lookedUp));
  (void)found;
  Opening opening{app, std::move(id), workspace_};
  Executor blocking = desktopBlocking_ ? *desktopBlocking_ : strand().get_inner_executor();
  co_await offload(std::move(blocking), std::move(opening));
}

}  // namespace tarnwick
