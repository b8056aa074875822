#include "transcripts/TurnMarks.hpp"

#include <algorithm>
#include <array>

#include "transcripts/RecordFields.hpp"
#include "transcripts/TranscriptFormats.hpp"
#include "transcripts/TranscriptLines.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick::turnMarks {

namespace {

using fields::isTrue;
using fields::member;
using fields::objectOf;
using fields::textOf;

// How long a mark keeps a turn working when nothing follows it (seconds).
constexpr double kRecentActivity = 180;  // any recent agent activity
constexpr double kFreshPrompt = 900;     // a developer prompt in Claude Code
constexpr double kLongStep = 1800;       // a Codex task start, a Claude tool call without its result
// Tail windows, smallest first: most turns are decided by the last 128 KiB; long tool output can push
// the marks further back.
constexpr std::array<int64_t, 3> kWindows{131'072, 1'048'576, 4'194'304};

TurnState idle() { return TurnState{false, std::nullopt}; }

// Working until `t` + `limit` when `t` is less than `limit` seconds before `now`, else ended.
TurnState workingFor(Date t, Date now, double limit) {
  if (now.secondsSince(t) < limit) return TurnState{true, t.addingSeconds(limit)};
  return idle();
}

// A mark that starts a long step: without a time it runs from `now`.
TurnState longStep(std::optional<Date> t, Date now) {
  if (!t) return TurnState{true, now.addingSeconds(kLongStep)};
  return workingFor(*t, now, kLongStep);
}

// A user turn's text: the message's content when it is a text, else its items' texts, one a line.
std::string userText(const json::Value& message) {
  const json::Value* content = member(message, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (!content->is_array()) return text;
  bool first = true;
  for (const json::Value& item : *content) {
    const std::string* s = textOf(item, "text");
    if (!s) continue;
    if (!first) text += '\n';
    text += *s;
    first = false;
  }
  return text;
}

}  // namespace

std::optional<TurnState> codexState(const std::vector<transcriptRecords::Record>& records, Date now) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const json::Value& record = it->value;
    if (!fields::textIs(record, "type", "event_msg")) continue;
    const json::Value* payload = objectOf(record, "payload");
    if (!payload) continue;
    std::string_view type = fields::textOr(*payload, "type");
    if (type == "task_complete" || type == "turn_aborted" || type == "task_aborted" || type == "error" ||
        type == "stream_error")
      return idle();
    auto t = transcriptRecords::date(record);
    if (type == "task_started") return longStep(t, now);
    if (!t) continue;
    return workingFor(*t, now, kRecentActivity);
  }
  return std::nullopt;
}

std::optional<TurnState> antigravityState(const std::vector<transcriptRecords::Record>& records, Date now) {
  if (records.empty()) return std::nullopt;
  const json::Value& last = records.back().value;
  auto t = transcriptRecords::date(last);
  if (fields::textIs(last, "status", "RUNNING") && t) return workingFor(*t, now, kRecentActivity);
  return idle();
}

std::optional<TurnState> claudeState(const std::vector<transcriptRecords::Record>& records, Date now) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const json::Value& record = it->value;
    if (isTrue(record, "isCompactSummary") || isTrue(record, "isVisibleInTranscriptOnly")) continue;
    std::string_view type = fields::textOr(record, "type");
    if (type == "user") {
      const json::Value* message = objectOf(record, "message");
      if (!message) continue;
      std::string text = userText(*message);
      if (text.starts_with("[Request interrupted")) return idle();
      if (transcriptLines::isPrompt(text)) {
        auto t = transcriptRecords::date(record);
        if (t && now.secondsSince(*t) < kFreshPrompt) return TurnState{true, t->addingSeconds(kFreshPrompt)};
      }
      continue;
    }
    if (type == "system") {
      if (fields::textIs(record, "subtype", "turn_duration")) return idle();
      continue;
    }
    if (type == "assistant") {
      const json::Value* message = objectOf(record, "message");
      if (!message) continue;
      const std::string* stop = textOf(*message, "stop_reason");
      if (!stop) continue;  // a reply still being written
      if (*stop == "tool_use") return longStep(transcriptRecords::date(record), now);
      return idle();
    }
  }
  return std::nullopt;
}

std::optional<TurnState> turnState(Agent agent, const std::vector<transcriptRecords::Record>& records, Date now) {
  if (const TranscriptFormat* format = transcriptFormat(agent)) return format->turnState(records, now);
  // An agent without transcripts of its own: its records read in Claude Code's shapes.
  return claudeState(records, now);
}

std::vector<std::pair<int64_t, int64_t>> tailWindows(int64_t size) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t window : kWindows) {
    out.emplace_back(std::max<int64_t>(0, size - window), window);
    if (size - window <= 0) break;
  }
  return out;
}

}  // namespace tarnwick::turnMarks
