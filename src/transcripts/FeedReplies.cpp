// Replies a live terminal or a headless run shows before the transcript holds them, compared with
// the replies the transcript already has.
#include "transcripts/FeedReplies.hpp"

#include <unicode/uchar.h>

#include "base/Text.hpp"

namespace tarnwick::feedReplies {

namespace {

// A terminal's reply: its first 48 letters and digits find it among the saved replies' first 400
// characters; it needs at least 8 to say anything, and its id carries the first 24.
constexpr size_t kReplyKey = 48;
constexpr size_t kReplyKeyLeast = 8;
constexpr size_t kReplyLook = 400;
constexpr size_t kReplyID = 24;

// Lower case, and only the Unicode letters and decimal digits (with the marks that belong to a kept
// letter).
std::string normalForm(std::string_view s) {
  const std::string lowered = text::lower(s);
  std::string out;
  bool kept = false;
  for (size_t i = 0; i < lowered.size();) {
    const size_t start = i;
    const auto c = static_cast<UChar32>(text::nextCodePoint(lowered, i));
    const uint32_t category = U_GET_GC_MASK(c);
    if ((category & U_GC_L_MASK) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      kept = true;
    } else if (!(kept && (category & U_GC_M_MASK))) {
      kept = false;
      continue;
    }
    out.append(lowered, start, i - start);
  }
  return out;
}

}  // namespace

bool hasPrefix(std::string_view s, std::string_view p) {
  if (!s.starts_with(p)) return false;
  if (p.empty() || p.size() == s.size()) return true;
  return text::prefix(s, text::graphemeCount(p)).size() == p.size();
}

std::optional<StreamedReply> unsaved(std::string_view text, const std::vector<FeedEntry>& among) {
  const std::string key = text::prefix(normalForm(text), kReplyKey);
  if (text::graphemeCount(key) < kReplyKeyLeast) return std::nullopt;
  size_t from = 0;
  for (size_t i = among.size(); i-- > 0;) {
    if (among[i].kind == FeedEntry::Kind::you) {
      from = i;
      break;
    }
  }
  for (size_t i = from; i < among.size(); ++i) {
    if (among[i].kind != FeedEntry::Kind::said) continue;
    if (hasPrefix(normalForm(text::prefix(among[i].text, kReplyLook)), key)) return std::nullopt;
  }
  return StreamedReply{"screen-" + text::prefix(key, kReplyID), std::string(text)};
}

std::vector<StreamedReply> distinctReplies(const std::vector<StreamedReply>& replies) {
  std::vector<StreamedReply> out;
  for (size_t i = 0; i < replies.size(); ++i) {
    const std::string& mine = replies[i].text;
    bool covered = false;
    for (size_t j = 0; j < replies.size() && !covered; ++j) {
      if (j == i || !hasPrefix(replies[j].text, mine)) continue;
      // A longer reply continues this one; an equal one earlier in the list is its first occurrence.
      covered = replies[j].text.size() > mine.size() || j < i;
    }
    if (!covered) out.push_back(replies[i]);
  }
  return out;
}

}  // namespace tarnwick::feedReplies
