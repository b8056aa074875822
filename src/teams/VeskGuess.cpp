#include "teams/VeskGuess.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <unordered_map>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "platform/FileTree.hpp"
#include "teams/VeskText.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Words of 4 characters must match exactly; longer ones may hold one typing error.
constexpr size_t kShortestLoose = 5;
constexpr size_t kShortestWord = 4;
// A folder nobody used counts as this many days old; the recency bonus is gone after 14 days.
constexpr double kNeverUsedDays = 60;
constexpr double kBonusDays = 7;
constexpr double kMostBonus = 2;
constexpr size_t kMostTitleMatches = 3;
constexpr size_t kNameWeight = 3;

// A word with where each of its characters starts, split once for all its comparisons (offsets, so
// the word can move).
struct Word {
  std::string text;
  std::vector<uint32_t> starts;  // one per character, then the end

  explicit Word(std::string w) : text(std::move(w)) {
    for (std::string_view c : text::graphemes(text)) starts.push_back(static_cast<uint32_t>(c.data() - text.data()));
    starts.push_back(static_cast<uint32_t>(text.size()));
  }
  size_t size() const { return starts.size() - 1; }
  std::string_view at(size_t k) const { return std::string_view(text).substr(starts[k], starts[k + 1] - starts[k]); }
};

// Whether the rest of a from `i` equals the rest of b from `j`, character by character.
bool sameFrom(const Word& a, size_t i, const Word& b, size_t j) {
  if (a.size() - i != b.size() - j) return false;
  for (; i < a.size(); ++i, ++j)
    if (a.at(i) != b.at(j)) return false;
  return true;
}

// Whether one insertion, deletion or substitution turns a into b (lengths already at most 1 apart).
bool oneEditApart(const Word& a, const Word& b) {
  const Word& longer = a.size() >= b.size() ? a : b;
  const Word& shorter = a.size() >= b.size() ? b : a;
  size_t i = 0;
  while (i < shorter.size() && shorter.at(i) == longer.at(i)) ++i;
  if (i == shorter.size()) return true;  // equal, or one character added at the end
  if (longer.size() == shorter.size()) return sameFrom(shorter, i + 1, longer, i + 1);
  return sameFrom(shorter, i, longer, i + 1);
}

std::vector<Word> splitWords(std::string_view text) {
  std::vector<Word> out;
  for (auto& w : VeskGuess::words(text)) out.emplace_back(std::move(w));
  return out;
}

bool closeWords(const Word& a, const Word& b) {
  if (a.text == b.text) return true;
  if (a.size() < kShortestLoose || b.size() < kShortestLoose) return false;
  size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  return gap <= 1 && oneEditApart(a, b);
}

// Goal words close to at least one of `words`, a repeated goal word counted each time.
size_t matches(const std::vector<Word>& goal, const std::vector<Word>& words) {
  size_t count = 0;
  for (const auto& g : goal)
    if (std::any_of(words.begin(), words.end(), [&](const Word& w) { return closeWords(g, w); })) ++count;
  return count;
}

bool isFolderAt(const std::string& path) {
  auto attributes = platform::attributesOf(path, true);
  return attributes && attributes->directory;
}

bool existsAt(const std::string& path) { return platform::attributesOf(path, true).has_value(); }

// A candidate folder: its key as listed, its latest use (never: distantPast) and its chats' titles.
struct Candidate {
  std::string key;
  Date latest = Date::distantPast();
  std::vector<std::string_view> titles;
};

}  // namespace

std::vector<std::string> VeskGuess::words(std::string_view text) {
  const std::string lowered = text::lower(text);
  std::vector<std::string> out;
  std::string current;
  size_t length = 0;
  auto flush = [&] {
    if (length >= kShortestWord) out.push_back(current);
    current.clear();
    length = 0;
  };
  for (std::string_view c : text::graphemes(lowered)) {
    size_t at = 0;
    // A character is what its first code point is (a letter with its marks stays a letter).
    if (text::isLetterOrNumber(text::nextCodePoint(c, at))) {
      current += c;
      ++length;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

bool VeskGuess::close(std::string_view a, std::string_view b) {
  return closeWords(Word(std::string(a)), Word(std::string(b)));
}

std::optional<std::string> VeskGuess::project(std::string_view goal, const std::vector<SessionSummary>& chats,
                                              const fs::path& home, Date now) {
  const std::vector<Word> goalWords = splitWords(goal);
  if (goalWords.empty()) return std::nullopt;
  const std::string homePath = files::standardize(home.string());

  // The candidates in the order they are compared: chat folders newest first, then home folders by name.
  std::vector<Candidate> candidates;
  std::unordered_map<std::string, size_t> index;
  for (const auto& chat : chats) {
    const std::string folder = VeskText::expand(chat.path, home);
    if (folder == homePath || folder.find("/.tarnwick/") != std::string::npos) continue;
    if (chat.title.starts_with("You are the head of an Tarnwick") || chat.title.starts_with("[Vesk]")) continue;
    if (!existsAt(folder)) continue;
    auto [at, added] = index.try_emplace(chat.path, candidates.size());
    if (added) candidates.push_back(Candidate{chat.path, Date::distantPast(), {}});
    Candidate& c = candidates[at->second];
    c.latest = std::max(c.latest, chat.updatedAt);
    c.titles.push_back(chat.title);
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(homePath, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    if (isFolderAt(homePath + "/" + name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    std::string key = "~/" + name;
    if (index.contains(key) || index.contains(homePath + "/" + name)) continue;
    index.emplace(key, candidates.size());
    candidates.push_back(Candidate{std::move(key), Date::distantPast(), {}});
  }

  std::optional<std::string> best;
  double bestScore = 0;
  for (const auto& c : candidates) {
    const size_t nameMatches = matches(goalWords, splitWords(c.key));
    if (nameMatches == 0) continue;
    std::vector<Word> titleWords;
    for (auto title : c.titles) {
      auto more = splitWords(title);
      std::move(more.begin(), more.end(), std::back_inserter(titleWords));
    }
    const size_t titleMatches = std::min(matches(goalWords, titleWords), kMostTitleMatches);
    const double days =
        c.latest == Date::distantPast() ? kNeverUsedDays : std::max(0.0, now.secondsSince(c.latest) / 86'400);
    const double bonus = std::max(0.0, kMostBonus - days / kBonusDays);
    const double score = static_cast<double>(kNameWeight * nameMatches + titleMatches) + bonus;
    if (score > bestScore) {
      bestScore = score;
      best = c.key;
    }
  }
  return best;
}

}  // namespace tarnwick
