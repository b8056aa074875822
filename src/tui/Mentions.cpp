// File mentions: the "@" word at the cursor, the project files that match it, and the draft once a
// file is put in; the client's side keeps each folder's files from one git run.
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
  files.lowerPaths.reserve(paths.size());
  files.lowerNames.reserve(paths.size());
  for (const auto& p : paths) {
    files.lowerPaths.push_back(text::lower(p));
    files.lowerNames.push_back(text::lower(lastComponent(p)));
  }
  files.paths = std::move(paths);
  return files;
}

std::vector<std::string> mentionMatches(const MentionFiles& files, std::string_view query) {
  std::vector<std::string> hits;
  const size_t n = files.paths.size();
  if (query.empty()) {
    for (size_t i = 0; i < n && hits.size() < kMostMentionHits; ++i) hits.push_back(files.paths[i]);
    return hits;
  }
  for (size_t i = 0; i < n && hits.size() < kMostMentionHits; ++i)
    if (files.lowerNames[i].starts_with(query)) hits.push_back(files.paths[i]);
  // The first group is whole when it left room, so a path already in it is one whose name begins
  // with the query (or an equal path listed twice).
  const size_t first = hits.size();
  for (size_t i = 0; i < n && hits.size() < kMostMentionHits; ++i) {
    if (files.lowerNames[i].starts_with(query) || files.lowerPaths[i].find(query) == std::string::npos) continue;
    if (std::find(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(first), files.paths[i]) !=
        hits.begin() + static_cast<std::ptrdiff_t>(first))
      continue;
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

std::vector<std::string> App::mentionHits() const {
  if (focus != Focus::composer) return {};
  auto query = veskText::mentionQuery(draft, cursor);
  if (!query) return {};
  auto chat = currentChat();
  if (!chat) return {};
  const std::string folder = chatFolder(*chat);
  if (folder.empty()) return {};
  return veskText::mentionMatches(folderFiles(folder), text::lower(*query));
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
