// Keys and clicks: each decoded event goes to the open overlay, else to the global bindings, else to
// the focused area (the sidebar's list or the composer). Actions that talk to the service are App
// members that start their own tasks; nothing here waits.
#include <algorithm>
#include <charconv>

#include "base/Text.hpp"
#include "tui/App.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {

namespace {

constexpr double kStopWithin = 1.5;

// A typed character that holds a control character (C0, DEL or C1) goes into no text.
bool carriesControl(std::string_view ch) {
  std::string clean = text::sanitizeUtf8(ch);
  size_t i = 0;
  while (i < clean.size()) {
    char32_t c = text::nextCodePoint(clean, i);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  }
  return false;
}

// A paste without the control characters a draft keeps out (line breaks and tabs stay).
std::string withoutControls(const std::string& pasted) {
  bool clean = text::isValidUtf8(pasted);
  for (size_t i = 0; clean && i < pasted.size(); ++i) {
    const auto b = static_cast<unsigned char>(pasted[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F ||
        (b == 0xC2 && i + 1 < pasted.size() && static_cast<unsigned char>(pasted[i + 1]) <= 0x9F))
      clean = false;
  }
  if (clean) return pasted;
  std::string kept;
  for (std::string_view g : text::graphemes(pasted))
    if (g == "\n" || g == "\t" || !carriesControl(g)) kept += g;
  return kept;
}

// "12" → 12; anything but ASCII digits (or too many of them) is no whole number.
std::optional<int> typedNumber(std::string_view t) {
  if (t.empty() || t.size() > 9) return std::nullopt;
  int n = 0;
  auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (error != std::errc() || end != t.data() + t.size() || t.front() == '-' || t.front() == '+') return std::nullopt;
  return n;
}

std::string joinedCharacters(const std::vector<std::string_view>& characters, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < characters.size(); ++i) out += characters[i];
  return out;
}

// The text without its last character.
std::string withoutLast(const std::string& s) {
  auto characters = text::graphemes(s);
  if (characters.empty()) return s;
  return std::string(s.substr(0, s.size() - characters.back().size()));
}

}  // namespace

void App::handle(const std::vector<Key>& pressed) {
  for (const Key& k : pressed) {
    if (quit) return;
    if (overlay != Overlay::none) {
      handleOverlay(k);
      continue;
    }
    handleGlobal(k);
  }
}

void App::handleGlobal(const Key& k) {
  if (auto* c = std::get_if<keys::Ctrl>(&k)) {
    switch (c->letter) {
      case 'c':
      case 'q':
        quit = true;
        return;
      case 'k':
        overlay = Overlay::search;
        query.clear();
        selected = 0;
        return;
      case 'n':
        openNewChat();
        return;
      case 'j':
        openAnswer();
        return;
      case 'b':
        sidebar = !sidebar;
        lastFrame.clear();
        return;
      case 'd':
        cyclePresence();
        return;
      case 'o':
        openRealCLI();
        return;
      case 'x':
        closeTab();
        return;
      case 'w':
        if (focus == Focus::sidebar) {
          closeTab();
          return;
        }
        break;
      case 't':
        openSelected(true);
        return;
      case 'l':
        lastFrame.clear();
        return;
      case 'r':
        openSteps();
        return;
      default:
        break;
    }
  } else if (auto* w = std::get_if<keys::Wheel>(&k)) {
    scroll = std::max(0, scroll - w->delta);
    return;
  } else if (auto* click = std::get_if<keys::Click>(&k)) {
    this->click(click->x, click->y);
    return;
  } else if (auto* n = std::get_if<keys::TabNumber>(&k)) {
    if (n->index >= 0 && n->index < static_cast<int>(tabs.size())) {
      active = n->index;
      scroll = 0;
      focus = Focus::composer;
    }
    return;
  } else if (std::holds_alternative<keys::Tab>(k)) {
    if (focus == Focus::sidebar)
      focus = Focus::composer;
    else if (mentionHits().empty())
      focus = Focus::sidebar;
    else
      completeMention();
    return;
  } else if (std::holds_alternative<keys::Esc>(k)) {
    escape();
    return;
  } else if (std::holds_alternative<keys::PageUp>(k) || std::holds_alternative<keys::PageDown>(k)) {
    const int page = height > 7 ? height / 2 : 4;
    scroll = std::holds_alternative<keys::PageUp>(k) ? scroll + page : std::max(0, scroll - page);
    return;
  }
  if (focus == Focus::composer)
    handleComposer(k);
  else
    handleSidebar(k);
}

void App::escape() {
  const auto key = currentKey();
  bool busy = false;
  if (focus == Focus::composer && key) {
    std::lock_guard g(state->lock);
    busy = state->sending.count(*key) > 0 || std::any_of(state->chats.begin(), state->chats.end(),
                                                         [&](const Chat& c) { return c.working && c.key() == *key; });
  }
  if (busy) {
    const double now = clock_->monotonic();
    // Armed for one chat: an Esc on another chat arms again rather than stopping it.
    if (stopArmed && stopArmed->first == *key && now - stopArmed->second < kStopWithin) {
      stopArmed.reset();
      stopAgent(*key);
    } else {
      stopArmed = std::make_pair(*key, now);
      toast("Press Esc again to stop it.");
    }
    return;
  }
  if (draft.starts_with("/")) {
    draft.clear();
    cursor = 0;
  } else {
    focus = Focus::sidebar;
  }
}

void App::openAnswer() {
  std::lock_guard g(state->lock);
  if (state->asks.empty()) return;
  // The overlay answers only the question it opened on.
  answerPinned = state->asks.front().id;
  overlay = Overlay::answer;
}

void App::handleSidebar(const Key& k) {
  const int n = static_cast<int>(visibleChats().size()) + [&] {
    std::lock_guard g(state->lock);
    return static_cast<int>(state->teams.size());
  }();
  if (std::holds_alternative<keys::Up>(k)) {
    selected = std::max(0, selected - 1);
  } else if (std::holds_alternative<keys::Down>(k)) {
    selected = std::min(selected + 1, std::max(0, n - 1));
  } else if (std::holds_alternative<keys::Enter>(k) || std::holds_alternative<keys::Right>(k)) {
    openSelected(false);
    focus = Focus::composer;
  } else if (std::holds_alternative<keys::Left>(k)) {
    previousTab();
  } else if (auto* c = std::get_if<keys::Char>(&k)) {
    if (c->ch == "[") {
      previousTab();
    } else if (c->ch == "]") {
      if (active + 1 < static_cast<int>(tabs.size())) {
        ++active;
        scroll = 0;
      }
    } else if (c->ch == "/") {
      focus = Focus::composer;
      draft = "/";
      cursor = 1;
    } else if (c->ch == "?") {
      overlay = Overlay::help;
    } else if (c->ch == "q") {
      quit = true;
    } else if (c->ch == "a") {
      openAnswer();
    } else if (c->ch == "n") {
      openNewChat();
    }
  }
}

void App::previousTab() {
  if (active > 0) {
    --active;
    scroll = 0;
  }
}

void App::edited(std::string text, int at) {
  draft = std::move(text);
  cursor = at;
  historyIndex.reset();
}

size_t App::draftLength() {
  // Segmented again only when the draft changed other than by typing at its end.
  if (draftSeen_ != draft) {
    draftSeen_ = draft;
    ++draftEdit_;
    draftStarts_.clear();
    for (std::string_view g : text::graphemes(draft))
      draftStarts_.push_back(static_cast<size_t>(g.data() - draft.data()));
  }
  return draftStarts_.size();
}

bool App::typeAtEnd(const Key& k) {
  std::string_view typed;
  if (auto* c = std::get_if<keys::Char>(&k)) {
    if (carriesControl(c->ch)) return true;
    typed = c->ch;
  } else if (std::holds_alternative<keys::Newline>(k)) {
    typed = "\n";
  } else {
    return false;
  }
  const size_t count = draftLength();
  cursor = std::clamp(cursor, 0, static_cast<int>(count));
  if (static_cast<size_t>(cursor) != count) return false;
  appendToDraft(typed);
  return true;
}

void App::appendToDraft(std::string_view typed) {
  const size_t count = draftLength();
  // Only the last character may join what is appended: that tail is segmented again.
  const size_t from = count ? draftStarts_.back() : 0;
  if (count) draftStarts_.pop_back();
  draft += typed;
  draftSeen_ += typed;
  ++draftEdit_;
  const std::string_view tail = std::string_view(draft).substr(from);
  // ASCII without a carriage return (which joins a line feed) is one character a byte.
  if (std::all_of(tail.begin(), tail.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; })) {
    for (size_t i = from; i < draft.size(); ++i) draftStarts_.push_back(i);
  } else {
    for (std::string_view g : text::graphemes(tail))
      draftStarts_.push_back(static_cast<size_t>(g.data() - draft.data()));
  }
  cursor = static_cast<int>(draftStarts_.size());
  historyIndex.reset();
}

void App::handleComposer(const Key& k) {
  // Typing at the end, the usual case, costs no pass over the draft.
  if (typeAtEnd(k)) return;
  const bool needsCharacters =
      !std::holds_alternative<keys::Up>(k) && !std::holds_alternative<keys::Down>(k) &&
      !std::holds_alternative<keys::Enter>(k) && !std::holds_alternative<keys::Paste>(k) &&
      !(std::holds_alternative<keys::Ctrl>(k) &&
        std::string_view("aewu").find(std::get<keys::Ctrl>(k).letter) == std::string_view::npos);
  std::vector<std::string_view> characters;
  if (needsCharacters) characters = text::graphemes(draft);
  const int count = static_cast<int>(needsCharacters ? characters.size() : draftLength());
  cursor = std::clamp(cursor, 0, count);
  const auto at = static_cast<size_t>(cursor);
  auto before = [&] { return joinedCharacters(characters, 0, at); };
  auto after = [&] { return joinedCharacters(characters, at, characters.size()); };
  auto insert = [&](std::string_view s) {
    const int added = static_cast<int>(text::graphemeCount(std::string(s)));
    edited(before() + std::string(s) + after(), cursor + added);
  };

  if (auto* c = std::get_if<keys::Char>(&k)) {
    if (!carriesControl(c->ch)) insert(c->ch);
  } else if (std::holds_alternative<keys::Newline>(k)) {
    insert("\n");
  } else if (auto* p = std::get_if<keys::Paste>(&k)) {
    paste(p->text);
  } else if (std::holds_alternative<keys::Backspace>(k)) {
    if (cursor > 0)
      edited(joinedCharacters(characters, 0, at - 1) + after(), cursor - 1);
    else if (!attachments.empty())
      attachments.pop_back();
  } else if (std::holds_alternative<keys::Delete>(k)) {
    if (cursor < count) edited(before() + joinedCharacters(characters, at + 1, characters.size()), cursor);
  } else if (std::holds_alternative<keys::Left>(k)) {
    cursor = std::max(0, cursor - 1);
  } else if (std::holds_alternative<keys::Right>(k)) {
    cursor = std::min(count, cursor + 1);
  } else if (std::holds_alternative<keys::WordLeft>(k)) {
    cursor = veskText::wordStart(characters, cursor);
  } else if (std::holds_alternative<keys::WordRight>(k)) {
    cursor = veskText::wordEnd(characters, cursor);
  } else if (std::holds_alternative<keys::Home>(k) ||
             (std::holds_alternative<keys::Ctrl>(k) && std::get<keys::Ctrl>(k).letter == 'a')) {
    int i = cursor;
    while (i > 0 && characters[static_cast<size_t>(i - 1)] != "\n") --i;
    cursor = i;
  } else if (std::holds_alternative<keys::End>(k) ||
             (std::holds_alternative<keys::Ctrl>(k) && std::get<keys::Ctrl>(k).letter == 'e')) {
    int i = cursor;
    while (i < count && characters[static_cast<size_t>(i)] != "\n") ++i;
    cursor = i;
  } else if (auto* ctrl = std::get_if<keys::Ctrl>(&k); ctrl && ctrl->letter == 'w') {
    const int start = veskText::wordStart(characters, cursor);
    edited(joinedCharacters(characters, 0, static_cast<size_t>(start)) + after(), start);
  } else if (ctrl && ctrl->letter == 'u') {
    edited(after(), 0);
  } else if (std::holds_alternative<keys::Up>(k)) {
    if (history.empty() || (!draft.empty() && !historyIndex)) {
      ++scroll;
      return;
    }
    const int i = historyIndex.value_or(static_cast<int>(history.size()));
    const int index = std::max(0, i - 1);
    draft = history[static_cast<size_t>(index)];
    cursor = static_cast<int>(text::graphemeCount(draft));
    historyIndex = index;
  } else if (std::holds_alternative<keys::Down>(k)) {
    if (!historyIndex) {
      scroll = std::max(0, scroll - 1);
      return;
    }
    const int i = *historyIndex + 1;
    if (i < static_cast<int>(history.size())) {
      draft = history[static_cast<size_t>(i)];
      historyIndex = i;
    } else {
      draft.clear();
      historyIndex.reset();
    }
    cursor = static_cast<int>(text::graphemeCount(draft));
  } else if (std::holds_alternative<keys::Enter>(k)) {
    enter();
  }
}

void App::paste(const std::string& pasted) {
  if (pastedPaths(pasted)) return;
  std::string kept = withoutControls(pasted);
  const size_t count = draftLength();
  cursor = std::clamp(cursor, 0, static_cast<int>(count));
  // At the end, the usual place, only the draft's tail is segmented again.
  if (static_cast<size_t>(cursor) == count) {
    appendToDraft(kept);
    return;
  }
  auto characters = text::graphemes(draft);
  const auto at = static_cast<size_t>(cursor);
  edited(joinedCharacters(characters, 0, at) + kept + joinedCharacters(characters, at, characters.size()),
         cursor + static_cast<int>(text::graphemeCount(kept)));
}

bool App::pastedPaths(const std::string& pasted) {
  // Each line that is a path is one candidate, else each of its words; all must be paths. The first
  // candidate that is none ends the look.
  std::vector<std::string> paths;
  auto candidate = [&](const std::string& c) {
    auto path = veskText::filePath(c, home);
    if (path) paths.push_back(std::move(*path));
    return path.has_value();
  };
  size_t lineStart = 0;
  while (lineStart <= pasted.size()) {
    const size_t end = static_cast<size_t>(std::find_if(pasted.begin() + static_cast<std::ptrdiff_t>(lineStart),
                                                        pasted.end(), [](char c) { return c == '\r' || c == '\n'; }) -
                                           pasted.begin());
    const std::string_view line = std::string_view(pasted).substr(lineStart, end - lineStart);
    if (auto path = veskText::filePath(line, home)) {
      paths.push_back(std::move(*path));
    } else {
      // Words at spaces; a backslash before a space keeps the space in the word.
      std::string word;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == ' ') {
          word += ' ';
          ++i;
        } else if (line[i] == ' ') {
          if (!word.empty() && !candidate(word)) return false;
          word.clear();
        } else {
          word += line[i];
        }
      }
      if (!word.empty() && !candidate(word)) return false;
    }
    lineStart = end + 1;
  }
  if (paths.empty()) return false;
  for (const auto& path : paths) attach(path);
  return true;
}

void App::enter() {
  if (auto path = veskText::filePath(draft, home)) {
    attach(*path);
    draft.clear();
    cursor = 0;
    return;
  }
  // "/attach " and a path is a command too, whatever the path holds.
  if (draft.starts_with("/") && (!veskText::slashHits(draft).empty() || draft.find('/', 1) == std::string::npos ||
                                 text::asciiLower(draft.substr(0, 8)) == "/attach ")) {
    runSlash();
    return;
  }
  const auto key = currentKey();
  if (key && key->starts_with(kTeamPrefix)) {
    const std::string t = text::trimWhitespaceAndNewlines(draft);
    if (t.empty()) return;
    auto q = teamQuestion();
    auto n = typedNumber(t);
    if (q && n && *n >= 1 && *n <= static_cast<int>(q->options.size()))
      teamAct("answer", {{"message", q->id}, {"text", q->options[static_cast<size_t>(*n - 1)]}});
    else if (q && t.starts_with("!"))
      teamAct("answer", {{"message", q->id}, {"text", t.substr(1)}});
    else
      teamAct("message", {{"text", t}});
    if (history.size() >= kMostHistory) history.erase(history.begin());
    history.push_back(t);
    draft.clear();
    cursor = 0;
    return;
  }
  if (!mentionHits().empty()) {
    completeMention();
    return;
  }
  const auto n = typedNumber(text::trimSpaces(draft));
  if (key && n) {
    std::optional<std::pair<int, std::string>> option;
    {
      std::lock_guard g(state->lock);
      if (auto p = state->prompts.find(*key); p != state->prompts.end())
        for (const auto& o : p->second.options)
          if (o.n == *n) {
            option = std::make_pair(o.n, o.label);
            break;
          }
    }
    if (option) {
      choose(*key, option->first, option->second);
      draft.clear();
      cursor = 0;
      return;
    }
  }
  if (n) {
    // Only the question the chat pane's box drew is answered from the composer.
    auto ask = askForCurrent();
    if (ask && askShown == ask->id && *n >= 1 && *n <= static_cast<int>(ask->options.size())) {
      answer(*ask, ask->options[static_cast<size_t>(*n - 1)]);
      draft.clear();
      cursor = 0;
      return;
    }
  }
  auto characters = text::graphemes(draft);
  cursor = std::clamp(cursor, 0, static_cast<int>(characters.size()));
  if (cursor > 0 && characters[static_cast<size_t>(cursor - 1)] == "\\") {
    draft = joinedCharacters(characters, 0, static_cast<size_t>(cursor - 1)) + "\n" +
            joinedCharacters(characters, static_cast<size_t>(cursor), characters.size());
    historyIndex.reset();
    return;
  }
  send();
}

void App::handleOverlay(const Key& k) {
  if (std::holds_alternative<keys::Esc>(k) ||
      (std::holds_alternative<keys::Ctrl>(k) && std::get<keys::Ctrl>(k).letter == 'c')) {
    overlay = Overlay::none;
    return;
  }
  auto* typed = std::get_if<keys::Char>(&k);
  const bool up = std::holds_alternative<keys::Up>(k), down = std::holds_alternative<keys::Down>(k);
  const bool enter = std::holds_alternative<keys::Enter>(k), back = std::holds_alternative<keys::Backspace>(k);
  auto stepDown = [](int value, int count) { return std::min(value + 1, std::max(0, count - 1)); };
  switch (overlay) {
    case Overlay::none:
      return;
    case Overlay::help:
      overlay = Overlay::none;
      return;
    case Overlay::search: {
      if (typed && !carriesControl(typed->ch)) {
        query += typed->ch;
        selected = 0;
      } else if (back && !query.empty()) {
        query = withoutLast(query);
        selected = 0;
      } else if (up) {
        selected = std::max(0, selected - 1);
      } else if (down) {
        selected = stepDown(selected, static_cast<int>(searchHits().size()));
      } else if (enter) {
        auto hits = searchHits();
        if (selected >= 0 && selected < static_cast<int>(hits.size())) {
          open(hits[static_cast<size_t>(selected)].key(), false);
          focus = Focus::composer;
        }
        overlay = Overlay::none;
      }
      return;
    }
    case Overlay::answer: {
      std::optional<Ask> ask;
      {
        std::lock_guard g(state->lock);
        for (const Ask& a : state->asks)
          if (answerPinned && a.id == *answerPinned) ask = a;
      }
      // The question it opened on was answered or went away: any key closes.
      if (!ask) {
        overlay = Overlay::none;
        return;
      }
      if (typed) {
        auto digit = typed->ch.size() == 1 ? typedNumber(typed->ch) : std::nullopt;
        if (digit && *digit >= 1 && *digit <= static_cast<int>(ask->options.size())) {
          answer(*ask, ask->options[static_cast<size_t>(*digit - 1)]);
          overlay = Overlay::none;
        } else if (!ask->isRun && !carriesControl(typed->ch)) {
          draft += typed->ch;
        }
      } else if (back) {
        draft = withoutLast(draft);
      } else if (enter && !draft.empty() && !ask->isRun) {
        answer(*ask, draft);
        draft.clear();
        overlay = Overlay::none;
      }
      return;
    }
    case Overlay::newChat: {
      if (typed && !carriesControl(typed->ch))
        draft += typed->ch;
      else if (back)
        draft = withoutLast(draft);
      else if (std::holds_alternative<keys::Left>(k))
        newChat.agent = std::max(0, newChat.agent - 1);
      else if (std::holds_alternative<keys::Right>(k))
        newChat.agent = std::max(0, std::min(newChat.agent + 1, static_cast<int>(newChat.agents.size()) - 1));
      else if (up)
        newChat.folder = std::max(0, newChat.folder - 1);
      else if (down)
        newChat.folder = stepDown(newChat.folder, static_cast<int>(newChat.folders.size()));
      else if (enter)
        startChat();
      return;
    }
    case Overlay::model: {
      auto models = tabModels();
      if (up) {
        modelPick = std::max(0, modelPick - 1);
      } else if (down) {
        modelPick = stepDown(modelPick, static_cast<int>(models.size()));
      } else if (enter) {
        auto key = currentKey();
        if (key && modelPick >= 0 && modelPick < static_cast<int>(models.size())) {
          tabModel[*key] = models[static_cast<size_t>(modelPick)];
          toast("Next messages use " + models[static_cast<size_t>(modelPick)].name + ".");
        }
        overlay = Overlay::none;
      }
      return;
    }
    case Overlay::steps: {
      auto steps = recentSteps();
      if (up)
        stepPick = std::max(0, stepPick - 1);
      else if (down)
        stepPick = stepDown(stepPick, static_cast<int>(steps.size()));
      else if (enter && stepPick >= 0 && stepPick < static_cast<int>(steps.size()))
        openStep(steps[static_cast<size_t>(stepPick)]);
      return;
    }
    case Overlay::viewer: {
      int lines = 0;
      {
        std::lock_guard g(state->lock);
        if (state->viewer) lines = static_cast<int>(state->viewer->lines.size());
      }
      const int m = std::max(0, lines - 5);
      if (up)
        viewerScroll = std::max(0, viewerScroll - 1);
      else if (down)
        viewerScroll = std::min(viewerScroll + 1, m);
      else if (auto* w = std::get_if<keys::Wheel>(&k))
        viewerScroll = std::min(std::max(0, viewerScroll + w->delta), m);
      else if (std::holds_alternative<keys::PageDown>(k) || (typed && typed->ch == " "))
        viewerScroll = std::min(viewerScroll + height - 8, m);
      else if (std::holds_alternative<keys::PageUp>(k))
        viewerScroll = std::max(0, viewerScroll - (height - 8));
      else if (enter || (typed && typed->ch == "q"))
        overlay = Overlay::none;
      return;
    }
  }
}

void App::click(int x, int y) {
  if (overlay != Overlay::none) return;
  if (y == 0) {
    for (const auto& [x0, x1, index] : tabHits)
      if (x0 <= x && x < x1) {
        // A hit of the last frame may name a tab closed since: it does nothing.
        if (index >= 0 && index < static_cast<int>(tabs.size())) {
          active = index;
          scroll = 0;
          focus = Focus::composer;
        }
        return;
      }
  }
  if (x < sideWidth) {
    for (const auto& [row, index] : teamHits)
      if (row == y) {
        selected = index;
        openSelected(false);
        focus = Focus::composer;
        return;
      }
    for (const auto& [row, index] : sidebarHits)
      if (row == y || row == y - 1) {
        auto chats = visibleChats();
        if (index >= 0 && index < static_cast<int>(chats.size())) {
          selected = index;
          open(chats[static_cast<size_t>(index)].key(), false);
          focus = Focus::composer;
          return;
        }
        break;
      }
  }
  if (y >= composerTop) focus = Focus::composer;
}

void App::open(const std::string& key, bool newTab) {
  scroll = 0;
  if (auto it = std::find(tabs.begin(), tabs.end(), key); it != tabs.end()) {
    active = static_cast<int>(it - tabs.begin());
    return;
  }
  if (!newTab && !tabs.empty()) {
    active = std::clamp(active, 0, static_cast<int>(tabs.size()) - 1);
    tabs[static_cast<size_t>(active)] = key;
  } else {
    tabs.push_back(key);
    active = static_cast<int>(tabs.size()) - 1;
  }
  if (tabs.size() > kMostTabs) {
    tabs.erase(tabs.begin());
    active = static_cast<int>(tabs.size()) - 1;
  }
  fetchFeed(key);
}

void App::closeTab() {
  if (active < 0 || active >= static_cast<int>(tabs.size())) return;
  tabs.erase(tabs.begin() + active);
  active = std::max(0, std::min(active, static_cast<int>(tabs.size()) - 1));
  scroll = 0;
}

void App::openSelected(bool newTab) {
  auto chats = visibleChats();
  std::vector<Team> runs;
  {
    std::lock_guard g(state->lock);
    runs = state->teams;
  }
  const int c = static_cast<int>(chats.size());
  if (selected >= 0 && selected < c)
    open(chats[static_cast<size_t>(selected)].key(), newTab);
  else if (selected - c >= 0 && selected - c < static_cast<int>(runs.size()))
    open(std::string(kTeamPrefix) + runs[static_cast<size_t>(selected - c)].id, newTab);
}

std::vector<Chat> App::searchHits() const {
  const std::string needle = text::lower(query);
  std::vector<Chat> hits;
  for (auto& c : visibleChats())
    if (needle.empty() || text::contains(text::lower(c.title), needle) ||
        text::contains(text::lower(c.project), needle) || text::contains(text::lower(c.name()), needle))
      hits.push_back(std::move(c));
  return hits;
}

}  // namespace tarnwick::tui
