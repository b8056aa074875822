#pragma once
// Chats as their live terminals show them, as the chat service answers for them: which running
// wrapper runs a chat, what its screen shows of it, and answering the question it asks. The chat
// service (Sessions) implements it; the LiveMatcher room makes the choices and keeps the answers.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chats/LiveTerminals.hpp"
#include "core/Models.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

class LiveChats {
 public:
  virtual ~LiveChats() = default;
  // The running wrapper (from `running`, in its order) that runs the chat, or nothing. A record naming
  // the chat settles it (Claude at once; other agents unless the terminal says it shows something
  // else); otherwise the first terminal whose screen shows the chat's recent text. `among`, the
  // recent chats, does not take part in the choice. The terminals are asked as `shows` asks them.
  virtual asio::awaitable<std::optional<LiveRecord>> liveRecord(SessionSummary chat, std::vector<LiveRecord> running,
                                                                std::vector<SessionSummary> among = {}) = 0;
  // Whether the record's terminal shows the chat (nothing: it did not answer). `snippets` default to
  // recentSnippets(chat). An answer serves again for 3 seconds while the chat's updatedAt stays.
  // The socket exchange (up to 5 seconds) runs on the blocking pool, the actor free meanwhile.
  virtual asio::awaitable<std::optional<bool>> shows(
      SessionSummary chat, LiveRecord record, std::optional<std::vector<std::string>> snippets = std::nullopt) = 0;
  // At most two texts of the chat's end: the developer's last prompt, then the agent's last reply,
  // each the last one long enough to be found on a screen. Kept while the chat's updatedAt stays.
  virtual asio::awaitable<std::vector<std::string>> recentSnippets(SessionSummary chat) = 0;
  // The chats of the last day (at most 40) that live terminals are matched among; listed again at
  // most every 10 seconds.
  virtual asio::awaitable<std::vector<SessionSummary>> recentForLive() = 0;
  // The reply the chat's live terminal shows that `saved` (the page's lines) does not hold yet, and
  // the numbered prompt it shows. The terminal's answer (up to 5 seconds) is awaited on the blocking
  // pool, the actor free meanwhile.
  virtual asio::awaitable<std::optional<StreamedReply>> liveReply(SessionSummary chat,
                                                                  std::vector<FeedEntry> saved) = 0;
  virtual asio::awaitable<std::optional<ScreenPrompt>> screenPrompt(SessionSummary chat) = 0;
  // Answers the numbered question the chat's live terminal shows with `option`, which must still read
  // `label`. notFound without the chat, notWaiting when no terminal takes the answer.
  virtual asio::awaitable<void> choose(Agent agent, std::string id, int option, std::string label) = 0;
};

}  // namespace tarnwick
