#pragma once
// The reply previews of a headless run: the agent's JSON-lines output (Claude Code's stream-json,
// Codex's exec events) cut into lines and read into the texts of the replies being written, each
// under a stable id. Owned by the run's output reader alone; what it posts to the chat service is a
// shared snapshot of the replies.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

class PromptStream {
 public:
  using Replies = std::vector<StreamedReply>;
  // A line longer than this is dropped whole.
  static constexpr size_t kLineLimit = 8 * 1024 * 1024;
  static constexpr size_t kMaxReplies = 64;
  // What a headless run lets all reply texts hold together.
  static constexpr size_t kRunLimit = 524'288;

  explicit PromptStream(size_t limit = kRunLimit) : limit_(limit) {}

  // Line assembly: the chunk's complete lines are consumed; the bytes after its last line feed wait
  // for the next chunk (and are never consumed when the output ends there).
  void feed(std::string_view chunk);
  // One line, without its line feed; anything it does not understand changes nothing.
  void consume(std::string_view line);
  // Adds or changes one reply, keeping all texts together within the limit.
  void put(std::string_view id, std::string_view text, bool delta);
  // The longest prefix of `text` of at most `bytes` bytes that is valid UTF-8.
  static std::string bounded(std::string_view text, size_t bytes);

  // After a chunk: when a reply changed since the last hand-out, the revision goes up and a copy of
  // the replies is handed out (the receiver's alone); otherwise nothing.
  std::unique_ptr<Replies> changed();

  const Replies& replies() const { return replies_; }
  int64_t revision() const { return revision_; }
  bool beganRun() const { return beganRun_; }
  const std::string& message() const { return message_; }
  bool dropping() const { return dropping_; }
  size_t buffered() const { return buffer_.size(); }

 private:
  void consumeValue(const json::Value& value);
  // Whether the line can be an event this stream reads, checked on its bytes before it is parsed.
  static bool worthParsing(std::string_view line);

  const size_t limit_;
  std::string buffer_;
  bool dropping_ = false;
  std::string message_;
  Replies replies_;
  size_t used_ = 0;  // UTF-8 bytes of all reply texts
  int64_t revision_ = 0;
  bool beganRun_ = false;
  bool touched_ = false;  // a reply changed since the last hand-out
};

}  // namespace tarnwick
