// The pane right of the sidebar: the tab bar, then the open chat (header, feed, working line,
// question box and composer) or the empty state.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "base/Text.hpp"
#include "tui/App.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {

namespace {

// Terminal columns, so wide characters (CJK, emoji) take their two cells.
int paneChars(std::string_view s) { return static_cast<int>(text::columns(s)); }

using Lines = std::vector<App::FeedLine>;

// A message as wrapped lines with its first-line mark, and the blank lines around it.
void messageLines(const std::string& body, std::string_view mark, RGB ink, bool bold, int wrapWidth, Lines& out) {
  bool first = true;
  for (auto& line : veskText::wrap(body, wrapWidth)) {
    out.push_back({(first ? std::string(mark) : std::string("  ")) + line, ink, bold, 0});
    first = false;
  }
}

void stepLines(const std::vector<const Entry*>& steps, Lines& out) {
  int runs = 0, edits = 0;
  std::set<std::string> files;
  for (const Entry* s : steps) {
    if (s->text.starts_with("Ran") || s->text.starts_with("Run"))
      ++runs;
    else if (s->text.starts_with("Edit") || s->text.starts_with("Wrote"))
      ++edits;
    files.insert(s->files.begin(), s->files.end());
  }
  const int others = static_cast<int>(steps.size()) - runs - edits;
  std::vector<std::string> parts;
  if (runs == 1) parts.push_back("ran a command");
  if (runs > 1) parts.push_back("ran " + std::to_string(runs) + " commands");
  if (edits == 1) parts.push_back("edited a file");
  if (edits > 1) parts.push_back("edited " + std::to_string(edits) + " files");
  if (others == 1) parts.push_back("1 more step");
  if (others > 1) parts.push_back(std::to_string(others) + " more steps");
  std::string summary = text::join(parts, ", ");
  if (!summary.empty()) summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  out.push_back({"⎿ " + summary, colour::faint, false, 2});
  int listed = 0;
  for (const auto& f : files) {
    if (listed++ == 4) break;
    out.push_back({"  ✎ " + veskText::lastComponent(f), colour::secondary, false, 2});
  }
}

}  // namespace

void App::layoutFeed(const std::string& key, int cw, const std::string& streamed) {
  const size_t streamHash = std::hash<std::string>{}(streamed);
  std::vector<unsigned long long> hashes;
  std::vector<Entry> entries;  // from `from` on
  size_t from = 0, keepLines = 0, keepMarks = 0;
  std::string keepStep;
  {
    std::lock_guard g(state->lock);
    auto version = state->feedVersions.find(key);
    const unsigned long long v = version == state->feedVersions.end() ? 0 : version->second;
    const bool sameLayout = lineCache && lineCache->key == key && lineCache->width == cw;
    if (sameLayout && lineCache->version == v && lineCache->streamHash == streamHash) return;
    auto feed = state->feeds.find(key);
    const std::vector<Entry> none;
    const std::vector<Entry>& all = feed == state->feeds.end() ? none : feed->second;
    if (auto kept = state->feedHashes.find(key); kept != state->feedHashes.end() && kept->second.size() == all.size())
      hashes = kept->second;
    else
      for (const Entry& e : all) hashes.push_back(shownHash(e));
    if (sameLayout) {
      // Keep everything up to the last message before the first entry that changed.
      size_t same = 0;
      while (same < hashes.size() && same < lineCache->hashes.size() && hashes[same] == lineCache->hashes[same]) ++same;
      for (const auto& mark : lineCache->marks) {
        if (mark.consumed > same) break;
        from = mark.consumed;
        keepLines = mark.lines;
        keepStep = mark.lastStep;
        ++keepMarks;
      }
    }
    entries.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    if (!lineCache || lineCache->key != key || lineCache->width != cw) lineCache.emplace();
    lineCache->version = v;
  }
  LineCache& cache = *lineCache;
  cache.key = key;
  cache.width = cw;
  cache.streamHash = streamHash;
  cache.hashes = std::move(hashes);
  cache.marks.resize(keepMarks);
  cache.lines.resize(keepLines);
  cache.lastStep = std::move(keepStep);
  const int wrapWidth = cw - 2;
  Lines& out = cache.lines;
  std::vector<const Entry*> pending;
  auto flushSteps = [&] {
    if (pending.empty()) return;
    stepLines(pending, out);
    pending.clear();
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.kind == "did") {
      pending.push_back(&e);
      cache.lastStep = e.text;
      continue;
    }
    if (text::trimWhitespaceAndNewlines(e.text).empty()) continue;
    flushSteps();
    if (e.kind == "you") {
      out.push_back({});
      messageLines(e.text, "› ", colour::bright, true, wrapWidth, out);
    } else {
      messageLines(veskText::markdownLite(e.text), "⏺ ", colour::body, false, wrapWidth, out);
    }
    out.push_back({});
    cache.marks.push_back({from + i + 1, out.size(), cache.lastStep});
  }
  flushSteps();
  cache.feedLines = out.size();
  if (!streamed.empty()) messageLines(veskText::markdownLite(streamed), "⏺ ", colour::body, false, wrapWidth, out);
}

void App::drawMain(int x, const std::vector<Chat>& chats, double t) {
  const int w = width - x;
  if (height >= 1) fill(std::max(x, 0), 0, width - std::max(x, 0), 1, colour::sidebar);

  auto chatOf = [&](const std::string& key) -> const Chat* {
    for (const Chat& c : chats)
      if (c.agent + "|" + c.id == key) return &c;
    return nullptr;
  };

  int column = x + 1;
  for (size_t i = 0; i < tabs.size(); ++i) {
    const std::string& key = tabs[i];
    const Chat* chat = chatOf(key);
    std::string title;
    if (key.starts_with(kTeamPrefix)) {
      std::lock_guard g(state->lock);
      for (const Team& team : state->teams)
        if (std::string(kTeamPrefix) + team.id == key) {
          title = "◐ " + team.goal;
          break;
        }
      if (title.empty())
        if (auto run = state->teamRuns.find(key.substr(kTeamPrefix.size())); run != state->teamRuns.end())
          title = "◐ " + run->second.goal;
    }
    if (title.empty()) title = chat ? chat->title : "Chat";
    title = veskText::clip(title, 22);
    const std::string agent = chat ? chat->agent : "";
    std::string tab = " " + std::string(agentMark(agent)) + " " + title + " ";
    if (i < 9) tab += "⌥" + std::to_string(i + 1) + " ";
    const int n = paneChars(tab);
    if (column + n >= width - 12) {
      put(column, 0, "…", colour::secondary);
      break;
    }
    const bool isActive = static_cast<int>(i) == active;
    const RGB bg = isActive ? colour::screen : colour::sidebar;
    put(column, 0, tab, isActive ? colour::bright : colour::secondary, bg, isActive, n);
    put(column + 1, 0, agentMark(agent), agentColour(agent), bg, true);
    if (chat && chat->working) put(column + n - 1, 0, "●", colour::lime, bg);
    tabHits.emplace_back(column, column + n, static_cast<int>(i));
    column += n + 1;
  }
  if (height >= 1) put(width - 11, 0, "+ new ^N", colour::faint);

  const auto key = currentKey();
  if (key && key->starts_with(kTeamPrefix)) {
    drawTeam(x, *key, t);
    return;
  }
  const Chat* chat = key ? chatOf(*key) : nullptr;
  if (!chat) {
    askShown.reset();
    tinyVesk(x + w / 2, height > 5 ? height / 2 - 1 : 2, Mood::idle, colour::screen);
    const std::string title = "Pick a chat on the left and press Enter.";
    const std::string more = "^N starts a new one · ^K searches · ? shows every key";
    if (height / 2 + 2 < height) put(x + (w - paneChars(title)) / 2, height / 2 + 2, title, colour::bright);
    if (height / 2 + 3 < height) put(x + (w - paneChars(more)) / 2, height / 2 + 3, more, colour::secondary);
    return;
  }

  const int cw = std::clamp(w - 6, 20, 110);
  std::string streamed;
  bool sending = false, loaded = false;
  std::string lastStep;
  {
    std::lock_guard g(state->lock);
    auto feed = state->feeds.find(*key);
    if (auto s = state->streaming.find(*key); s != state->streaming.end()) streamed = s->second;
    sending = state->sending.count(*key) > 0;
    loaded = feed != state->feeds.end();
  }
  layoutFeed(*key, cw, streamed);
  lastStep = lineCache->lastStep;
  const bool busy = chat->working || sending;

  if (height > 1) {
    put(x + 2, 1, text::lower(chat->name()) + " · " + chat->project + " · " + chat->path, colour::faint, std::nullopt,
        false, std::max(0, w - 4));
  }

  const int boxW = std::min(cw + 2, w - 4);
  const int ch = composerHeight(boxW);
  composerTop = height - 1 - ch;

  // The question box sits on the composer, so its height is known before the feed takes the rows above it.
  std::optional<ScreenPrompt> prompt;
  {
    std::lock_guard g(state->lock);
    if (auto p = state->prompts.find(*key); p != state->prompts.end() && !p->second.options.empty()) prompt = p->second;
  }
  std::optional<Ask> ask;
  if (!prompt) ask = askForCurrent();
  int boxH = 0, shownOptions = 0;
  if (prompt) {
    shownOptions = std::min(static_cast<int>(prompt->options.size()), 5);
    boxH = shownOptions + (prompt->context.empty() ? 2 : 3);
  } else if (ask) {
    shownOptions = std::min(static_cast<int>(ask->options.size()), 5);
    boxH = shownOptions + 2;
  }
  const int top = composerTop - boxH;
  const int end = top - (busy ? 2 : 1);
  const int visible = end - 3;
  const int v = std::max(visible, 1);
  const auto& lines = lineCache->lines;
  const int L = static_cast<int>(lines.size());
  scroll = std::min(std::max(L - v, 0), scroll);
  const int firstLine = std::max(L - v - scroll, 0);
  const int lastLine = std::min(firstLine + v, L);
  for (int k = 0; firstLine + k < lastLine; ++k) {
    const FeedLine& line = lines[static_cast<size_t>(firstLine + k)];
    const int y = 3 + k;
    if (line.text.empty()) continue;
    put(x + 2 + line.indent, y, line.text, line.colour, std::nullopt, line.bold, std::max(0, w - 3));
    if (line.text.starts_with("⏺"))
      put(x + 2, y, "⏺", agentColour(chat->agent));
    else if (line.text.starts_with("›"))
      put(x + 2, y, "›", colour::lime, std::nullopt, true);
  }
  if (!loaded) put(x + 2, 3, "Loading the chat…", colour::secondary);
  if (scroll >= 1) put(width - 16, 3, "↓ " + std::to_string(scroll) + " newer", colour::faint);

  if (busy) {
    const std::string wave =
        "✻ Working… " + (lastStep.empty() ? std::string("Thinking") : veskText::clip(lastStep, w - 16));
    int k = 0;
    for (std::string_view g : text::graphemes(wave)) {
      const double s = 0.5 + 0.5 * std::sin(5 * t - 0.33 * k);
      put(x + 2 + k, end, g, RGB{94 + 91 * s, 122 + 121 * s, 58 + 48 * s}, std::nullopt, k == 0);
      k += paneChars(g);
    }
  }

  if (prompt) {
    askShown.reset();
    fill(x + 2, top, boxW, boxH, colour::questionBox);
    put(x + 4, top, "● " + veskText::clip(prompt->question, boxW - 6), colour::amber, colour::questionBox, true);
    int y = top + 1;
    if (!prompt->context.empty())
      put(x + 6, y++, veskText::clip(prompt->context, boxW - 8), colour::secondary, colour::questionBox);
    for (int k = 0; k < shownOptions; ++k, ++y) {
      const auto& option = prompt->options[static_cast<size_t>(k)];
      put(x + 6, y, std::to_string(option.n) + "  " + veskText::clip(option.label, boxW - 12),
          k == 0 ? colour::lime : colour::bright, colour::questionBox);
    }
    put(x + 6, top + boxH - 1, "type the number and ⏎", colour::secondary, colour::questionBox);
  } else if (ask) {
    askShown = ask->id;
    fill(x + 2, top, boxW, boxH, colour::questionBox);
    put(x + 4, top, "● " + veskText::clip(ask->title, boxW - 6), colour::amber, colour::questionBox, true);
    for (int k = 0; k < shownOptions; ++k)
      put(x + 6, top + 1 + k,
          std::to_string(k + 1) + "  " + veskText::clip(ask->options[static_cast<size_t>(k)], boxW - 12),
          k == 0 ? colour::lime : colour::bright, colour::questionBox);
    put(x + 6, top + shownOptions + 1, "type the number and ⏎, or write your own answer with ^J", colour::secondary,
        colour::questionBox);
  } else {
    askShown.reset();
  }

  std::string right = text::lower(chat->name());
  if (auto model = tabModel.find(*key); model != tabModel.end()) right += " · " + model->second.name;
  if (auto mode = tabMode.find(*key); mode != tabMode.end() && !mode->second.empty()) right += " · " + mode->second;
  right += " · /model /mode";
  drawComposer(x, w, boxW, composerTop, chat->name(), busy, right, t);
}

}  // namespace tarnwick::tui
