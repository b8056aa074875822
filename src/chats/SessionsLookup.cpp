// One chat looked up by agent and id: the transcript index's answers about it, its list row, and
// opening it in the agent's desktop app.
#include "agents/AgentKind.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"
#include "core/ServiceError.hpp"
#include "usage/ClaudeDesktop.hpp"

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

// --- lookups ---------------------------------------------------------------------------------------

asio::awaitable<bool> Sessions::recorded(Agent agent, std::string id, std::string marker, Date since) {
  return onStrandOf(index_.get(), &TranscriptIndex::recorded, agent, std::move(id), std::move(marker), since);
}

asio::awaitable<std::optional<Date>> Sessions::lastActivity(Agent agent, std::string id) {
  return onStrandOf(index_.get(), &TranscriptIndex::lastActivity, agent, std::move(id));
}

asio::awaitable<std::optional<std::string>> Sessions::summaryProject(Agent agent, std::string id) {
  return onStrandOf(index_.get(), &TranscriptIndex::summaryProject, agent, std::move(id));
}

asio::awaitable<std::optional<int64_t>> Sessions::contextSize(Agent agent, std::string id) {
  return onStrandOf(index_.get(), &TranscriptIndex::contextSize, agent, std::move(id));
}

asio::awaitable<std::optional<TokenUse>> Sessions::tokenUse(Agent agent, std::string id) {
  return onStrandOf(index_.get(), &TranscriptIndex::tokenUse, agent, std::move(id));
}

// --- the chat's row, and opening it in its desktop app --------------------------------------------

asio::awaitable<SessionSummary> Sessions::chatSummary(Agent agent, std::string id) {
  return onStrand(&Sessions::chatSummaryHere, agent, std::move(id));
}

SessionSummary Sessions::chatSummaryHere(Agent agent, const std::string& id) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (AgentKind::of(agent).chatStore() == AgentKind::ChatStore::cursorStore) {
    auto chat = CursorChats::find(home_, id);
    if (!chat) throw ServiceError::notFound();
    return cursorSummaryHere(*chat, clock_->now());
  }
  auto transcript = index_->file(agent, id);
  if (!transcript) throw ServiceError::notFound();
  auto row = index_->summary(agent, *transcript, nullptr);
  if (!row) throw ServiceError::notFound();
  return std::move(*row);
}

// The check runs on the strand; the opening (up to the opener's 10 seconds) runs on the blocking pool,
// so it never holds the actor (without one in the options, on the service pool beside the strand).
asio::awaitable<void> Sessions::openInApp(Agent agent, std::string id) {
  const AgentKind::DesktopApp app = AgentKind::of(agent).desktopApp();
  if (app == AgentKind::DesktopApp::none) throw ServiceError::badRequest();
  // The chat must exist; the look-up's own failure is the answer.
  std::string lookedUp = id;
  SessionSummary found = co_await chatSummary(agent, std::move(lookedUp));
  (void)found;
  Opening opening{app, std::move(id), workspace_};
  co_await offload(blockingExecutor(), std::move(opening));
}

}  // namespace tarnwick
