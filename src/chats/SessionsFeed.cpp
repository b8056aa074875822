// One chat's feed as the phone asks for it: the FeedCache room reads the page, and the feed adds
// what the rest of the service knows of the chat: the previews of a headless run that is still
// streaming, whether it is working, the last send's failure and what its live terminal shows.
#include <algorithm>

#include "agents/AgentKind.hpp"
#include "base/Text.hpp"
#include "chats/ChatListing.hpp"
#include "chats/FeedCache.hpp"
#include "chats/LiveMatcher.hpp"
#include "chats/RunTable.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"
#include "core/ServiceError.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/FeedReplies.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptFormats.hpp"

namespace tarnwick {

namespace {

// Replies already in the transcript: the first 1,024 characters of the newest 64.
constexpr size_t kPersistedCut = 1'024;
constexpr size_t kPersistedKept = 64;

// A forked chat's page shows its parent's lines with their offsets lowered, the images' ids too.
void lowerForParent(FeedEntry& e) {
  e.n -= transcriptFiles::kForkShift;
  for (auto& image : e.images) {
    const size_t slash = image.id.find('/');
    if (slash == std::string::npos) continue;
    int64_t offset = 0;
    try {
      offset = std::stoll(image.id.substr(0, slash));
    } catch (const std::exception&) {
      continue;
    }
    image.id = std::to_string(offset - transcriptFiles::kForkShift) + image.id.substr(slash);
  }
}

// The replies of a running turn's preview that the page does not show yet; notes which the page
// acknowledged and which texts it holds.
std::vector<StreamedReply> repliesNotOnPage(RunPreview& preview, const FeedCache::Page& page) {
  for (const auto& [offset, keys] : page.acks) preview.acknowledged.insert(keys.begin(), keys.end());
  for (const FeedEntry& e : page.entries) {
    if (e.kind != FeedEntry::Kind::said || e.n < preview.start) continue;
    std::string cut = text::prefix(e.text, kPersistedCut);
    if (!cut.empty() && std::find(preview.persisted.begin(), preview.persisted.end(), cut) == preview.persisted.end())
      preview.persisted.push_back(std::move(cut));
  }
  if (preview.persisted.size() > kPersistedKept)
    preview.persisted.erase(preview.persisted.begin(),
                            preview.persisted.end() - static_cast<std::ptrdiff_t>(kPersistedKept));
  std::vector<StreamedReply> stay;
  for (const auto& reply : preview.replies) {
    if (reply.text.empty() || preview.acknowledged.contains(reply.id)) continue;
    const bool saved = std::any_of(preview.persisted.begin(), preview.persisted.end(), [&](const std::string& p) {
      return feedReplies::hasPrefix(reply.text, p) || feedReplies::hasPrefix(p, reply.text);
    });
    if (!saved) stay.push_back(reply);
  }
  return feedReplies::distinctReplies(stay);
}

}  // namespace

// --- public operations ------------------------------------------------------------------------------

asio::awaitable<SessionFeed> Sessions::feed(Agent agent, std::string id, std::optional<int64_t> after,
                                            std::optional<int64_t> before, Date now) {
  return onStrand(feedBody(agent, std::move(id), after, before, now));
}

asio::awaitable<ChatReading::ChatState> Sessions::chatState(Agent agent, std::string id, Date now) {
  return onStrand(chatStateBody(agent, std::move(id), now));
}

asio::awaitable<SessionFeed> Sessions::cursorFeed(std::string id, std::optional<int64_t> after,
                                                  std::optional<int64_t> before, Date now) {
  return onStrand(cursorFeedBody(std::move(id), after, before, now));
}

asio::awaitable<SessionFeed> Sessions::feedBody(Agent agent, std::string id, std::optional<int64_t> after,
                                                std::optional<int64_t> before, Date now) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  const AgentKind::ChatStore store = AgentKind::of(agent).chatStore();
  if (store == AgentKind::ChatStore::cursorStore) {
    SessionFeed cursor = co_await cursorFeedBody(std::move(id), after, before, now);
    co_return cursor;
  }
  std::vector<FeedEntry> saved;
  SessionFeed feed = feedHere(agent, id, after, before, now, true, &saved);
  if (store == AgentKind::ChatStore::definitions) co_return feed;
  // The terminal is found once; its prompt, then (for a working Claude chat) its reply, are asked.
  auto terminal = co_await feedTerminalBody(feed.session);
  if (!terminal) co_return feed;
  auto prompt = co_await promptOn(*terminal);
  feed.prompt = std::move(prompt);
  if (feed.prompt) feed.sending = true;
  if (agent == Agent::claude && feed.sending && feed.streaming->empty() && !feed.prompt && !before) {
    auto reply = co_await replyOn(std::move(*terminal), std::move(saved));
    if (reply) feed.streaming = std::vector<StreamedReply>{std::move(*reply)};
  }
  co_return feed;
}

asio::awaitable<ChatReading::ChatState> Sessions::chatStateBody(Agent agent, std::string id, Date now) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (AgentKind::of(agent).chatStore() != AgentKind::ChatStore::transcripts) {
    SessionFeed page = co_await feedBody(agent, std::move(id), std::nullopt, std::nullopt, now);
    co_return ChatState{page.sending, page.session.working, page.session.updatedAt};
  }
  // As feedHere and feedBody set them.
  const auto url = index_->file(agent, id);
  if (!url) throw ServiceError::notFound();
  auto summary = index_->summary(agent, *url, nullptr);
  if (!summary) throw ServiceError::notFound();
  ChatState state;
  state.sending = runs_->running(chatKey(agent, id)) || index_->working(agent, *url, now);
  state.working = state.sending;
  state.updatedAt = summary->updatedAt;
  summary->working = state.sending;
  auto terminal = co_await feedTerminalBody(std::move(*summary));
  if (terminal) {
    auto prompt = co_await promptOn(std::move(*terminal));
    if (prompt) state.sending = true;
  }
  co_return state;
}

asio::awaitable<SessionFeed> Sessions::cursorFeedBody(std::string id, std::optional<int64_t> after,
                                                      std::optional<int64_t> before, Date now) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  SessionFeed feed = cursorFeedHere(id, after, before, now);
  auto prompt = co_await screenPromptBody(feed.session);
  feed.prompt = std::move(prompt);
  if (feed.prompt) feed.sending = true;
  co_return feed;
}

// What a headless run leaves for the feed, which the feed and the delivery set from outside a run too.

asio::awaitable<void> Sessions::setPreview(Agent agent, std::string id, std::optional<RunPreview> preview) {
  return onStrandOf(runs_.get(), &RunTable::setPreview, chatKey(agent, id), std::move(preview));
}

asio::awaitable<std::optional<RunPreview>> Sessions::preview(Agent agent, std::string id) {
  return onStrandOf(runs_.get(), &RunTable::preview, chatKey(agent, id));
}

asio::awaitable<void> Sessions::setSendFailure(Agent agent, std::string id, std::optional<std::string> failure) {
  return onStrandOf(runs_.get(), &RunTable::setFailure, chatKey(agent, id), std::move(failure));
}

// --- on the strand ---------------------------------------------------------------------------------

SessionFeed Sessions::feedHere(Agent agent, const std::string& id, std::optional<int64_t> after,
                               std::optional<int64_t> before, Date now, bool parentPage,
                               std::vector<FeedEntry>* saved) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (after && before) throw ServiceError::badRequest();
  const AgentKind& kind = AgentKind::of(agent);
  if (kind.chatStore() == AgentKind::ChatStore::cursorStore) return cursorFeedHere(id, after, before, now);
  if (kind.chatStore() == AgentKind::ChatStore::definitions) return custom_->feed(id, after);
  const auto url = index_->file(agent, id);
  if (!url) throw ServiceError::notFound();
  auto summary = index_->summary(agent, *url, nullptr);
  if (!summary) throw ServiceError::notFound();
  const auto attributes = platform::attributesOf(*url, true);
  const int64_t size = attributes ? attributes->size : 0;
  const int64_t end = !before || *before > size ? size : *before;
  if (end < 0 || (after && (*after < 0 || *after > size))) throw ServiceError::badRequest();

  const std::string key = chatKey(agent, id);
  std::optional<int64_t> ackFrom;
  if (const RunPreview* p = runs_->previewOf(key); agent == Agent::claude && p) ackFrom = p->start;
  const FeedCache::Page page = after    ? feeds_->after(agent, *url, size, *after, ackFrom)
                               : before ? feeds_->before(agent, *url, size, end, ackFrom)
                                        : feeds_->newest(agent, *url, size, ackFrom);

  // A forked Codex chat that holds fewer than two prompts of its own shows its parent's page first.
  // Only one level: the parent's page never shows its own parent, so rollouts that name each other
  // cannot recurse.
  std::vector<FeedEntry> entries;
  const bool noCursor = !after && !before;
  const TranscriptFormat* format = kind.transcripts();
  const bool forkNamesParent = format && format->forkedFrom;
  if (forkNamesParent && noCursor && parentPage && page.records > 0 && page.first == 0 && page.prompts < 2) {
    if (auto parent = format->forkedFrom(*url); parent && *parent != id) {
      try {
        SessionFeed parentFeed = feedHere(agent, *parent, std::nullopt, std::nullopt, clock_->now(), false);
        entries = std::move(parentFeed.entries);
        for (auto& e : entries) lowerForParent(e);
      } catch (const std::exception&) {
        entries.clear();
      }
    }
  }
  entries.insert(entries.end(), page.entries.begin(), page.entries.end());

  SessionFeed feed;
  feed.streaming.emplace();
  if (RunPreview* preview = runs_->previewOf(key)) feed.streaming = repliesNotOnPage(*preview, page);
  feed.sending = runs_->running(key) || index_->working(agent, *url, now);
  summary->working = feed.sending;
  summary->startedByMirrow = listing_->startedInBackground(agent, id);
  feed.session = std::move(*summary);
  feed.entries = std::move(entries);
  if (!page.offsets.empty()) {
    feed.nextCursor = page.offsets.back();
    if (page.offsets.front() >= 1) feed.earlierCursor = page.offsets.front();
  } else {
    feed.nextCursor = after;
  }
  if (auto failure = runs_->failure(key)) feed.sendError = std::move(*failure);
  if (saved) *saved = page.entries;
  feed.movedTo = listing_->movedTo(agent, id, nullptr);
  if (kind.continuesInCopies()) {
    if (auto copies = index_->copies(*url, now)) {
      feed.twoCopies = true;
      feed.copies = std::move(*copies);
    }
  }
  return feed;
}

SessionFeed Sessions::cursorFeedHere(const std::string& id, std::optional<int64_t> after, std::optional<int64_t> before,
                                     Date now) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (after && before) throw ServiceError::badRequest();
  auto chat = CursorChats::find(home_, id);
  if (!chat) throw ServiceError::notFound();
  SessionFeed feed = FeedCache::cursorPage(*chat, after, before);
  feed.session = cursorSummaryHere(*chat, now);
  feed.session.startedByMirrow = listing_->startedInBackground(Agent::cursor, id);
  feed.sending = feed.session.working;
  if (auto failure = runs_->failure(chatKey(Agent::cursor, id))) feed.sendError = std::move(*failure);
  feed.streaming.emplace();
  return feed;
}

}  // namespace tarnwick
