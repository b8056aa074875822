#pragma once
// How much of the model a chat has used, read from the usage records the agent writes into its own
// log. Never writes a file; every failure reads as "nothing more known".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/JsonFields.hpp"
#include "core/Models.hpp"

namespace tarnwick {

// A chat's token totals.
struct TokenUse {
  int64_t replies = 0;  // assistant messages with usage (Codex: turns started)
  int64_t fresh = 0;    // input tokens not served from the cache
  int64_t cached = 0;   // input tokens served from the cache
  int64_t output = 0;   // output tokens (Codex: reasoning included)
  bool operator==(const TokenUse&) const = default;

  int64_t total() const;

  static constexpr auto jsonFields =
      json::fields(json::field("replies", &TokenUse::replies), json::field("fresh", &TokenUse::fresh),
                   json::field("cached", &TokenUse::cached), json::field("output", &TokenUse::output));
};

// The read positions of one service: one entry per log path, at most `paths` of them. The least
// recently asked-for path goes first; a path that went is simply read again from its start.
class TokenUsage {
 public:
  static constexpr size_t kPaths = 4096;
  explicit TokenUsage(size_t paths = kPaths);
  ~TokenUsage();
  TokenUsage(const TokenUsage&) = delete;
  TokenUsage& operator=(const TokenUsage&) = delete;

  // The context size in tokens of the newest main-chat assistant record with usage in the last 16 MiB
  // of a Claude transcript; nothing when there is none or the file cannot be read.
  static std::optional<int64_t> context(const std::filesystem::path& url);
  // The token totals of one chat's log, read on from where the last call for the same path stopped.
  // A file that shrank or was replaced by another (a new inode) is read again from its start. Calls for
  // one path run one at a time; calls for other paths never wait for them.
  TokenUse of(Agent agent, const std::filesystem::path& url);

  // About how many bytes the next `of` for `url` reads: all of the file when no position is kept, it
  // was replaced or cut, or a read of it is under way; 0 when it cannot be looked at. A stat, no read.
  int64_t unread(const std::filesystem::path& url) const;

  // The paths whose read position is kept, and whether `url`'s is (tests).
  size_t paths() const;
  bool keeps(const std::filesystem::path& url) const;

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

}  // namespace tarnwick
