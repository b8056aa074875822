#include "transcripts/TranscriptRecords.hpp"

#include <cstring>

#include "base/Text.hpp"
#include "transcripts/RecordFields.hpp"
#include "transcripts/TranscriptFormats.hpp"

namespace tarnwick::transcriptRecords {

std::vector<Record> lines(std::string_view data, int64_t base) {
  std::vector<Record> out;
  size_t at = 0;
  while (at < data.size()) {
    const void* nl = std::memchr(data.data() + at, '\n', data.size() - at);
    if (!nl) break;  // the last line is not complete yet: a later read takes it up
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
    if (end > at) {
      auto value = json::tryParse(data.substr(at, end - at));
      if (value && value->is_object()) out.push_back(Record{base + static_cast<int64_t>(at), std::move(*value)});
    }
    at = end + 1;
  }
  return out;
}

std::optional<Date> date(const json::Value& record) {
  if (!record.is_object()) return std::nullopt;
  const std::string* text = nullptr;
  for (const char* key : {"timestamp", "created_at"}) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string()) {
      text = it->get_ptr<const std::string*>();
      break;
    }
  }
  if (!text) return std::nullopt;
  if (auto d = Date::parseInternet(*text, Date::Fractions::required)) return d;
  return Date::parseInternet(*text, Date::Fractions::refused);
}

std::optional<std::string> cwd(Agent agent, const json::Value& record) {
  // An agent without transcripts of its own: its records read in Codex's shapes.
  const TranscriptFormat* format = transcriptFormat(agent);
  return (format ? format : transcriptFormat(Agent::codex))->folder(record);
}

bool isTeamChat(std::string_view title) {
  if (title.starts_with("You are the head of an Tarnwick Vesk")) return true;
  // "You are <one or more word characters>, one of the agents in an Tarnwick Vesk" at the start.
  constexpr std::string_view opening = "You are ";
  if (!title.starts_with(opening)) return false;
  size_t at = opening.size();
  size_t words = 0;
  while (at < title.size()) {
    size_t next = at;
    char32_t c = text::nextCodePoint(title, next);
    if (!text::isRegexWord(c)) break;
    at = next;
    ++words;
  }
  return words > 0 && title.substr(at).starts_with(", one of the agents in an Tarnwick Vesk");
}

}  // namespace tarnwick::transcriptRecords
