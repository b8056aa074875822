// File mentions: the "@" word at the cursor, the project files that match it, and the draft once a
// file is put in; the client's side keeps each folder's files from one git run.
#include <string.h>

#include <algorithm>

#include "base/Text.hpp"
#include "tui/App.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {

namespace veskText {

namespace {

std::string joinedClusters(const std::vector<std::string_view>& cs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out.append(cs[i]);
  return out;
}

// Lower case as text::lower gives it, without its cost for the ASCII names most files have.
std::string lowered(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return text::lower(s);
  return text::asciiLower(s);
}

}  // namespace

std::optional<std::string> mentionQuery(std::string_view draft, int cursor) {
  const auto cs = text::graphemes(draft);
  const size_t c = std::min(static_cast<size_t>(std::max(cursor, 0)), cs.size());
  size_t s = c;
  while (s > 0 && cs[s - 1] != " " && cs[s - 1] != "\n") --s;
  if (s >= cs.size() || cs[s] != "@" || s >= c) return std::nullopt;
  return joinedClusters(cs, s + 1, c);
}

MentionFiles mentionFiles(std::vector<std::string> paths) {
  MentionFiles files;
  files.pathStarts.reserve(paths.size());
  files.nameStarts.reserve(paths.size());
  for (const auto& p : paths) {
    files.pathStarts.push_back(files.lowerPaths.size());
    files.lowerPaths += '\0';
    files.lowerPaths += lowered(p);
    files.nameStarts.push_back(files.lowerNames.size());
    files.lowerNames += '\0';
    files.lowerNames += lowered(lastComponent(p));
  }
  files.paths = std::move(paths);
  return files;
}

namespace {

// The entry a position of one of the texts falls in.
size_t entryAt(const std::vector<size_t>& starts, size_t at) {
  return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
}

bool nameBegins(const MentionFiles& files, size_t i, std::string_view query) {
  const size_t from = files.nameStarts[i] + 1;
  const size_t to = i + 1 < files.nameStarts.size() ? files.nameStarts[i + 1] : files.lowerNames.size();
  return to - from >= query.size() && std::string_view(files.lowerNames).substr(from, query.size()) == query;
}

bool pathHolds(const MentionFiles& files, size_t i, std::string_view query) {
  const size_t from = files.pathStarts[i] + 1;
  const size_t to = i + 1 < files.pathStarts.size() ? files.pathStarts[i + 1] : files.lowerPaths.size();
  return std::string_view(files.lowerPaths).substr(from, to - from).find(query) != std::string_view::npos;
}

// Where `needle` next occurs in `hay` from `from`, or npos.
size_t findFrom(const std::string& hay, std::string_view needle, size_t from) {
  if (from >= hay.size()) return std::string::npos;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string::npos;
}

}  // namespace

std::vector<std::string> mentionMatches(const MentionFiles& files, std::string_view query) {
  std::vector<std::string> hits;
  if (query.empty()) {
    for (size_t i = 0; i < files.paths.size() && hits.size() < kMostMentionHits; ++i) hits.push_back(files.paths[i]);
    return hits;
  }
  return mentionMatches(files, mentionScan(files, query));
}

MentionScan mentionScan(const MentionFiles& files, std::string_view query, const MentionScan* shorter) {
  MentionScan scan;
  scan.query = std::string(query);
  const size_t n = files.paths.size();
  if (query.empty()) return scan;
  if (shorter && query.starts_with(shorter->query) && !shorter->query.empty()) {
    // A name that begins with the query began with the shorter one; a path that holds it held the
    // shorter one, as a name that began with it or as a path.
    for (unsigned i : shorter->named)
      if (nameBegins(files, i, query)) scan.named.push_back(i);
    std::vector<unsigned> before;
    std::merge(shorter->named.begin(), shorter->named.end(), shorter->holding.begin(), shorter->holding.end(),
               std::back_inserter(before));
    for (unsigned i : before)
      if (!nameBegins(files, i, query) && pathHolds(files, i, query)) scan.holding.push_back(i);
    return scan;
  }
  // A query holds no NUL, so a match never spans two entries; a NUL before it marks a name's start.
  const std::string atStart = std::string(1, '\0') + std::string(query);
  for (size_t at = findFrom(files.lowerNames, atStart, 0); at != std::string::npos;
       at = findFrom(files.lowerNames, atStart, at + 1))
    scan.named.push_back(static_cast<unsigned>(entryAt(files.nameStarts, at)));
  for (size_t at = findFrom(files.lowerPaths, query, 0); at != std::string::npos;) {
    const size_t i = entryAt(files.pathStarts, at);
    if (!nameBegins(files, i, query)) scan.holding.push_back(static_cast<unsigned>(i));
    if (i + 1 == n) break;
    at = findFrom(files.lowerPaths, query, files.pathStarts[i + 1]);
  }
  return scan;
}

std::vector<std::string> mentionMatches(const MentionFiles& files, const MentionScan& scan) {
  if (scan.query.empty()) return mentionMatches(files, std::string_view());
  // A path listed twice has its name in the first group each time, never in the second.
  std::vector<std::string> hits;
  for (unsigned i : scan.named) {
    if (hits.size() == kMostMentionHits) return hits;
    hits.push_back(files.paths[i]);
  }
  for (unsigned i : scan.holding) {
    if (hits.size() == kMostMentionHits) break;
    hits.push_back(files.paths[i]);
  }
  return hits;
}

std::vector<std::string> mentionMatches(const std::vector<std::string>& files, std::string_view query) {
  return mentionMatches(mentionFiles(files), query);
}

std::pair<std::string, int> completeMention(std::string_view draft, int cursor, std::string_view query,
                                            std::string_view hit) {
  const auto cs = text::graphemes(draft);
  const size_t c = std::min(static_cast<size_t>(std::max(cursor, 0)), cs.size());
  const size_t q = text::graphemeCount(query);
  const size_t s = q > c ? 0 : c - q;
  std::string out = joinedClusters(cs, 0, s);
  out.append(hit);
  out += ' ';
  out += joinedClusters(cs, c, cs.size());
  return {std::move(out), static_cast<int>(s + text::graphemeCount(hit) + 1)};
}

}  // namespace veskText

const veskText::MentionFiles& App::folderFiles(const std::string& folder) const {
  if (auto it = projectFiles.find(folder); it != projectFiles.end()) return it->second;
  std::vector<std::string> paths;
  // Asked once: a folder that is no work tree (or a failing git) keeps an empty list.
  if (auto listed =
          git({"ls-files", "--cached", "--others", "--exclude-standard", "-z"}, folder, {kMostProjectFiles, '\0'})) {
    for (auto& name : splitNames(*listed, kMostProjectFiles))
      // A name with a line break could only be put into the draft as two lines.
      if (name.find('\n') == std::string::npos) paths.push_back(std::move(name));
  }
  return projectFiles.emplace(folder, veskText::mentionFiles(std::move(paths))).first->second;
}

std::optional<std::string> App::queryAtCursor() const {
  // Each frame asks: a long draft is not segmented again for it, only the cursor's word.
  if (draft.find('@') == std::string::npos) return std::nullopt;
  if (draftSeen_ != draft) return veskText::mentionQuery(draft, cursor);
  const size_t n = draftStarts_.size();
  const size_t c = std::min(static_cast<size_t>(std::max(cursor, 0)), n);
  auto at = [&](size_t k) { return k < n ? draftStarts_[k] : draft.size(); };
  auto character = [&](size_t k) { return std::string_view(draft).substr(at(k), at(k + 1) - at(k)); };
  size_t s = c;
  while (s > 0 && character(s - 1) != " " && character(s - 1) != "\n") --s;
  return veskText::mentionQuery(std::string_view(draft).substr(at(s), at(c) - at(s)), static_cast<int>(c - s));
}

std::vector<std::string> App::mentionHits() const {
  if (focus != Focus::composer) return {};
  auto query = queryAtCursor();
  if (!query) return {};
  auto chat = currentChat();
  if (!chat) return {};
  const std::string folder = chatFolder(*chat);
  if (folder.empty()) return {};
  const auto& files = folderFiles(folder);
  const std::string lower = text::lower(*query);
  if (lower.empty()) return veskText::mentionMatches(files, lower);
  // Frames come several times a keystroke: the same query is not matched again, a longer one only
  // among the files the shorter one matched.
  if (!mentionScan_ || mentionScan_->first != folder || mentionScan_->second.query != lower) {
    const bool longer = mentionScan_ && mentionScan_->first == folder;
    auto scan = veskText::mentionScan(files, lower, longer ? &mentionScan_->second : nullptr);
    mentionScan_.emplace(folder, std::move(scan));
  }
  return veskText::mentionMatches(files, mentionScan_->second);
}

void App::completeMention() {
  const auto hits = mentionHits();
  if (hits.empty()) return;
  auto query = veskText::mentionQuery(draft, cursor);
  if (!query) return;
  auto [text, at] = veskText::completeMention(draft, cursor, *query, hits.front());
  edited(std::move(text), at);
}

}  // namespace tarnwick::tui
