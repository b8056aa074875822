// Which live terminal runs a chat, as the public operations ask it: the choice and the answers are
// the LiveMatcher room's; the screen questions asked here run on the blocking pool, the actor free
// meanwhile.
#include "chats/LiveMatcher.hpp"
#include "chats/Sessions.hpp"
#include "transcripts/FeedReplies.hpp"

namespace tarnwick {

asio::awaitable<std::optional<LiveRecord>> Sessions::liveRecord(SessionSummary chat, std::vector<LiveRecord> running,
                                                                std::vector<SessionSummary> /*among*/) {
  return onStrand(liveRecordBody(std::move(chat), std::move(running)));
}

// The same choice as LiveMatcher::record, with each screen question asked off the strand.
asio::awaitable<std::optional<LiveRecord>> Sessions::liveRecordBody(SessionSummary chat,
                                                                    std::vector<LiveRecord> running) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const LiveMatcher::Candidates choice = live_->candidates(chat, running);
  if (choice.named) {
    const LiveRecord named = running[*choice.named];
    if (!choice.askNamed) co_return named;
    std::optional<bool> answer = co_await showsBody(chat, named, std::nullopt);
    if (answer != false) co_return named;
  }
  if (choice.screened.empty()) co_return std::nullopt;
  auto snippets = live_->recentSnippets(chat);
  if (snippets.empty()) co_return std::nullopt;
  const std::optional<std::vector<std::string>> given(std::move(snippets));
  for (size_t i : choice.screened) {
    std::optional<bool> answer = co_await showsBody(chat, running[i], given);
    if (answer == true) co_return running[i];
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<bool>> Sessions::shows(SessionSummary chat, LiveRecord record,
                                                     std::optional<std::vector<std::string>> snippets) {
  return onStrand(showsBody(std::move(chat), std::move(record), std::move(snippets)));
}

// The same question as LiveMatcher::shows, asked on the blocking pool: the strand serves other
// callers while the terminal takes its time (up to 5 seconds).
asio::awaitable<std::optional<bool>> Sessions::showsBody(SessionSummary chat, LiveRecord record,
                                                         std::optional<std::vector<std::string>> snippets) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const std::string key = LiveMatcher::screenCheckKey(chat, record);
  if (auto held = live_->screenCheck(key)) co_return *held;
  std::vector<std::string> texts = snippets ? std::move(*snippets) : live_->recentSnippets(chat);
  auto ask = [texts = std::move(texts), record] { return LiveTerminals::shows(texts, record); };
  std::optional<bool> answer = co_await offload(blockingExecutor(), std::move(ask));
  live_->noteScreenCheck(key, answer);
  co_return answer;
}

asio::awaitable<std::vector<std::string>> Sessions::recentSnippets(SessionSummary chat) {
  return onStrandOf(live_.get(), &LiveMatcher::recentSnippets, std::move(chat));
}

asio::awaitable<std::vector<SessionSummary>> Sessions::recentForLive() {
  return onStrandOf(live_.get(), &LiveMatcher::recentChats);
}

asio::awaitable<std::optional<StreamedReply>> Sessions::liveReply(SessionSummary chat, std::vector<FeedEntry> saved) {
  return onStrand(liveReplyBody(std::move(chat), std::move(saved)));
}

asio::awaitable<std::optional<ScreenPrompt>> Sessions::screenPrompt(SessionSummary chat) {
  return onStrand(screenPromptBody(std::move(chat)));
}

asio::awaitable<std::optional<LiveRecord>> Sessions::feedTerminalBody(SessionSummary chat) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  auto read = [home = home_] { return LiveTerminals::records(home); };
  std::vector<LiveRecord> running = co_await offload(blockingExecutor(), std::move(read));
  if (running.empty()) co_return std::nullopt;
  // The recent chats take no part in the choice: the feed does not list them (a list may ask other
  // terminals about their screens while it holds the strand).
  auto found = co_await liveRecordBody(std::move(chat), std::move(running));
  co_return found;
}

asio::awaitable<std::optional<ScreenPrompt>> Sessions::screenPromptBody(SessionSummary chat) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  auto found = co_await feedTerminalBody(std::move(chat));
  if (!found) co_return std::nullopt;
  auto prompt = co_await promptOn(std::move(*found));
  co_return prompt;
}

asio::awaitable<std::optional<StreamedReply>> Sessions::liveReplyBody(SessionSummary chat,
                                                                      std::vector<FeedEntry> saved) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  auto found = co_await feedTerminalBody(std::move(chat));
  if (!found) co_return std::nullopt;
  auto reply = co_await replyOn(std::move(*found), std::move(saved));
  co_return reply;
}

asio::awaitable<std::optional<ScreenPrompt>> Sessions::promptOn(LiveRecord terminal) {
  auto ask = [record = std::move(terminal)] { return LiveTerminals::prompt(record); };
  auto prompt = co_await offload(blockingExecutor(), std::move(ask));
  co_return prompt;
}

asio::awaitable<std::optional<StreamedReply>> Sessions::replyOn(LiveRecord terminal, std::vector<FeedEntry> saved) {
  auto ask = [record = std::move(terminal)] { return LiveTerminals::reply(record); };
  auto reply = co_await offload(blockingExecutor(), std::move(ask));
  if (!reply) co_return std::nullopt;
  co_return feedReplies::unsaved(*reply, saved);
}

}  // namespace tarnwick
