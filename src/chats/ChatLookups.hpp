#pragma once
// Small questions about one chat's transcript that other services ask without building a feed: where
// it is, whether a message they typed reached it, when it was last active, its project and its usage
// figures. The chat service (Sessions) implements it; the transcript index answers.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "core/Models.hpp"
#include "usage/TokenUsage.hpp"

namespace tarnwick {

class ChatLookups {
 public:
  virtual ~ChatLookups() = default;
  // The transcript of one chat, or nothing (an id that is no chat id finds nothing and walks nothing).
  // A chat found once stays found, even after 30 days, for as long as its file exists.
  virtual asio::awaitable<std::optional<std::filesystem::path>> file(Agent agent, std::string id) = 0;
  // The same for several chats at once, in their order, handed to `found` on the chat service's
  // strand (on the calling thread when it is one of the service pool's and the strand is free): a
  // caller that goes on elsewhere, to the blocking pool, never passes back through its own executor.
  using FilesFound = std::function<void(std::vector<std::optional<std::filesystem::path>>)>;
  virtual void files(std::vector<std::pair<Agent, std::string>> chats, FilesFound found) = 0;
  // Whether a line near the end of the chat's transcript holds `marker` and a time no earlier than
  // five seconds before `since`; false when the chat has no transcript.
  virtual asio::awaitable<bool> recorded(Agent agent, std::string id, std::string marker, Date since) = 0;
  // The transcript's modification time.
  virtual asio::awaitable<std::optional<Date>> lastActivity(Agent agent, std::string id) = 0;
  // The project of the chat's summary row.
  virtual asio::awaitable<std::optional<std::string>> summaryProject(Agent agent, std::string id) = 0;
  // Claude chats only: the context size in tokens.
  virtual asio::awaitable<std::optional<int64_t>> contextSize(Agent agent, std::string id) = 0;
  // The chat's token totals.
  virtual asio::awaitable<std::optional<TokenUse>> tokenUse(Agent agent, std::string id) = 0;
};

}  // namespace tarnwick
