// The head watcher: the head's plain replies copied into the team chat, each at most once, and its
// agent's usage-limit message turned into an event that says what happens next.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "base/Text.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick {

namespace {

constexpr size_t kHeadReplyCopied = 4'000;
// A pause ends a minute after the reset; the developer is shown the reset's own minute.
constexpr double kPauseShownBefore = 60;
constexpr std::string_view kUsageLimitPattern =
    "(you've|you have) hit your .{0,30}limit|rate limit exceeded|out of credits";
// The reply is the agent's and may be megabytes long: the limit message ends it, so only its last
// bytes are searched, and the event quotes a bounded part of it.
constexpr std::chrono::milliseconds kUsageLimitTime{1'000};
constexpr size_t kUsageLimitWindow = 64 * 1024;
constexpr size_t kLimitQuoted = 16'000;

struct WatchedHead {
  std::string run;
  Agent agent = Agent::claude;
  std::string chat;
};

// The last `bytes` of `reply` or a little fewer, starting on a character.
std::string_view headReplyEnd(std::string_view reply, size_t bytes) {
  if (reply.size() <= bytes) return reply;
  size_t from = reply.size() - bytes;
  while (from < reply.size() && (static_cast<unsigned char>(reply[from]) & 0xC0) == 0x80) ++from;
  return reply.substr(from);
}

}  // namespace

std::string Vesk::limitEvent(const VeskRun& run, const std::string& reply) {
  std::optional<HeadPause> pause;
  if (functions_.pause) {
    try {
      pause = functions_.pause(run.head, *run.headSession);
    } catch (const std::exception&) {  // expected: an unreadable accounts file reads as no pause
    }
  }
  std::string closing;
  if (!pause) {
    closing = "Send a message to carry on once it resets, or start the team again with another head.";
  } else if (pause->switched) {
    closing = "Tarnwick moved it to another account and it carries on now.";
  } else {
    const Date shown = pause->until.addingSeconds(-kPauseShownBefore);
    const std::string at = functions_.clock ? functions_.clock(shown, clock_->now()) : shown.iso();
    closing = "Tarnwick carries on by itself at " + at + ".";
  }
  return std::string(VeskText::name(run.head)) + " is out of usage: " + reply + " " + closing;
}

asio::awaitable<void> Vesk::watchHead() {
  if (!functions_.head) co_return;
  std::vector<WatchedHead> heads;
  for (const auto& [id, run] : runs_)
    if (run.active() && run.headSession) heads.push_back({id, run.head, *run.headSession});
  for (const auto& head : heads) {
    // Texts still waiting for the head come first; its reply is read once they have gone.
    if (outbox_.contains(memberKey(head.agent, head.chat))) continue;
    HeadReply reply;
    try {
      std::string chat = head.chat;
      HeadReply read = co_await functions_.head(head.agent, std::move(chat));
      reply = std::move(read);
    } catch (...) {  // expected: a chat that cannot be read is tried at the next pass
      continue;
    }
    if (reply.busy || !reply.n) continue;
    // The run may have changed or gone while the chat was read: only this pass's own changes go on it.
    auto found = runs_.find(head.run);
    if (found == runs_.end()) continue;
    if (*reply.n <= found->second.headHeard.value_or(0)) continue;
    VeskRun run = found->second;
    run.headHeard = *reply.n;
    const std::string said = text::trimWhitespaceAndNewlines(reply.text);
    // A long reply is stored cut: compared as it would be stored.
    const std::string copied = text::prefix(said, kHeadReplyCopied);
    const std::string compared = text::trimWhitespaceAndNewlines(copied);
    bool repeat = false;
    std::optional<Date> since;
    for (const auto& m : run.messages) {
      if (m.from != "head") continue;
      if (text::trimWhitespaceAndNewlines(m.text) == compared) repeat = true;
      since = m.at;
    }
    const Date now = clock_->now();
    const Date at = reply.at.value_or(now);
    bool limited = false;
    if (!said.empty() && !repeat && at > since.value_or(run.createdAt)) {
      const text::Regex usageLimit(kUsageLimitPattern, true);
      limited = usageLimit.search(headReplyEnd(said, kUsageLimitWindow), kUsageLimitTime);
      if (limited)
        run.messages.push_back(
            message("head", run.head, std::nullopt, "event", limitEvent(run, text::prefix(said, kLimitQuoted))));
      else
        run.messages.push_back(message("head", run.head, std::nullopt, "text", copied));
    }
    // Stored whole: the 600-message cut of `update` is not this write's to make.
    run.updatedAt = now;
    const std::string id = run.id;
    runs_.insert_or_assign(id, run);
    save(id);
    if (!limited) continue;
    std::string title = std::string(VeskText::name(run.head)) + " is out of usage";
    std::string detail = run.goal;
    co_await notify(std::move(run), std::move(title), std::move(detail));
  }
}

}  // namespace tarnwick
