// The frame as a whole: welcome box, size message, the sidebar and pane, footer, toast and the
// overlays drawn here; and the small views of the state the drawing shares.
#include <algorithm>
#include <cstdio>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "tui/App.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {

namespace {

int charsOf(std::string_view s) { return static_cast<int>(text::columns(s)); }

}  // namespace

std::vector<Chat> App::visibleChats() const {
  std::vector<Chat> all;
  {
    std::lock_guard g(state->lock);
    all = state->chats;
  }
  if (!inProject()) return all;
  std::vector<Chat> here_, others;
  for (auto& c : all) {
    if (files::expandTilde(c.path, home) == here)
      here_.push_back(std::move(c));
    else
      others.push_back(std::move(c));
  }
  here_.insert(here_.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  return here_;
}

std::optional<Chat> App::currentChat() const {
  auto key = currentKey();
  if (!key) return std::nullopt;
  for (auto& c : visibleChats())
    if (c.key() == *key) return c;
  return std::nullopt;
}

void App::toast(const std::string& message) {
  std::lock_guard g(state->lock);
  state->toast = Toast{message, clock_->monotonic()};
}

std::optional<Ask> App::askForCurrent() const {
  auto chat = currentChat();
  if (!chat) return std::nullopt;
  std::string name = text::lower(chat->name());
  std::lock_guard g(state->lock);
  for (const Ask& a : state->asks)
    if (a.project == chat->project && text::lower(a.agent) == name) return a;
  return std::nullopt;
}

std::optional<App::TeamQuestion> App::teamQuestion() const {
  auto key = currentKey();
  if (!key || !key->starts_with(kTeamPrefix)) return std::nullopt;
  std::string id = key->substr(kTeamPrefix.size());
  std::lock_guard g(state->lock);
  auto run = state->teamRuns.find(id);
  if (run == state->teamRuns.end()) return std::nullopt;
  const auto& messages = run->second.messages;
  for (auto m = messages.rbegin(); m != messages.rend(); ++m)
    if (m->kind == "question" && !m->answer) return TeamQuestion{m->id, m->text, m->options};
  return std::nullopt;
}

std::vector<Entry> App::recentSteps() const {
  auto key = currentKey();
  if (!key) return {};
  std::vector<Entry> steps;
  std::lock_guard g(state->lock);
  auto feed = state->feeds.find(*key);
  if (feed == state->feeds.end()) return {};
  for (const Entry& e : feed->second)
    if (e.kind == "did") steps.push_back(e);
  if (steps.size() > 60) steps.erase(steps.begin(), steps.end() - 60);
  return steps;
}

std::vector<ModelChoice> App::tabModels() const {
  auto key = currentKey();
  if (!key) return {};
  std::string agent = key->substr(0, key->find('|'));
  std::lock_guard g(state->lock);
  auto it = state->models.find(agent);
  return it == state->models.end() ? std::vector<ModelChoice>{} : it->second;
}

void App::render() {
  grid.reset(width, height);
  const double t = clock_->monotonic() - started;
  std::vector<Chat> chats;
  std::vector<Ask> asks;
  std::vector<Team> teams;
  std::vector<Meter> meters;
  std::string presence;
  bool online, loaded;
  std::optional<Toast> shownToast;
  {
    std::lock_guard g(state->lock);
    chats = state->chats;
    asks = state->asks;
    teams = state->teams;
    meters = state->meters;
    presence = state->presence;
    online = state->online;
    loaded = state->loaded;
    shownToast = state->toast;
  }
  Mood mood = !online                                                                            ? Mood::offline
              : !asks.empty()                                                                    ? Mood::asking
              : std::any_of(chats.begin(), chats.end(), [](const Chat& c) { return c.working; }) ? Mood::working
                                                                                                 : Mood::idle;
  if (t < 1.6 || !loaded) {
    drawWelcome(loaded);
    flush();
    return;
  }
  if (width < 60 || height < 16) {
    if (height >= 2) put(1, 1, "Make the window a little bigger for vesk.", colour::secondary);
    flush();
    return;
  }
  sideWidth = !sidebar ? 0 : width < 140 ? 28 : std::min(width / 5, 34);
  sidebarHits.clear();
  tabHits.clear();
  teamHits.clear();
  if (sidebar) {
    // The sidebar's order: the chats of this folder first, as the selection counts them.
    std::vector<Chat> ordered;
    if (inProject()) {
      for (const Chat& c : chats)
        if (files::expandTilde(c.path, home) == here) ordered.push_back(c);
      for (const Chat& c : chats)
        if (files::expandTilde(c.path, home) != here) ordered.push_back(c);
    } else {
      ordered = chats;
    }
    drawSidebar(sideWidth, ordered, asks, teams, meters, mood, online);
  }
  drawMain(sideWidth, chats, t);
  drawFooter(presence);
  drawToast(shownToast);
  switch (overlay) {
    case Overlay::model:
      drawModelPicker();
      break;
    case Overlay::steps:
      drawStepsList();
      break;
    case Overlay::viewer:
      drawViewer();
      break;
    case Overlay::help:
      drawHelp();
      break;
    case Overlay::search:
      drawSearch();
      break;
    case Overlay::answer:
      // The question the overlay opened on, while it still waits.
      for (const Ask& a : asks)
        if (answerPinned && a.id == *answerPinned) {
          drawAnswer(a);
          break;
        }
      break;
    case Overlay::newChat:
      drawNewChat();
      break;
    case Overlay::none:
      break;
  }
  flush();
}

void App::drawWelcome(bool loaded) {
  const int bw = std::min(width - 4, 58);
  const int left = (width - bw) / 2;
  const int top = height - 7 >= 2 ? (height - 7) / 2 - 1 : 0;
  // Too narrow for a frame: the box keeps its text only.
  if (bw >= 2) {
    std::string edge;
    for (int i = 0; i < bw - 2; ++i) edge += "─";
    put(left, top, "╭" + edge + "╮", colour::welcomeFrame);
    for (int r = 1; r <= 5; ++r) {
      put(left, top + r, "│", colour::welcomeFrame);
      put(left + bw - 1, top + r, "│", colour::welcomeFrame);
    }
    put(left, top + 6, "╰" + edge + "╯", colour::welcomeFrame);
  }
  tinyVesk(left + 3, top + 1, loaded ? Mood::idle : Mood::working, colour::screen);
  put(left + 5, top + 1, "Welcome to Tarnwick", colour::bright, std::nullopt, true);
  put(left + 5, top + 3, veskText::clip("Your agents, in one terminal.", bw - 8), colour::secondary);
  put(left + 5, top + 4, veskText::clip("/ for commands · ? for keys", bw - 8), colour::secondary);
  std::string place =
      inProject() ? "in " + veskText::lastComponent(here) : "on " + (hostName.empty() ? "this Mac" : hostName);
  put(left + 5, top + 5, veskText::clip(place, bw - 8), colour::faint);
}

void App::drawFooter(const std::string& presence) {
  const int y = height - 1;
  fill(0, y, width, 1, colour::sidebar);
  static const std::pair<const char*, const char*> kHints[] = {
      {"^K", "search"},    {"^N", "new"},     {"Tab", ""},   {"^J", "answer"}, {"^O", "real CLI"},
      {"^X", "close tab"}, {"^B", "sidebar"}, {"?", "help"}, {"^Q", "quit"}};
  int x = 1;
  for (const auto& [key, fixed] : kHints) {
    std::string label = fixed;
    if (std::string_view(key) == "Tab") label = focus == Focus::sidebar ? "type" : "list";
    int k = charsOf(key), l = charsOf(label);
    if (x + k + l + 3 >= width - 16) break;
    put(x, y, key, colour::lime, colour::sidebar, true);
    put(x + k + 1, y, label, colour::secondary);
    x += k + 1 + l + 2;
  }
  std::string label = presence == "desk" ? "At desk" : presence == "away" ? "Away" : "Automatic";
  put(width - charsOf(label) - 6, y, "^D " + label, colour::secondary, colour::sidebar);
}

void App::drawToast(const std::optional<Toast>& shown) {
  if (!shown || clock_->monotonic() - shown->at >= 4.0) return;
  const int tw = std::min(charsOf(shown->text) + 4, width - 4);
  const int y = height - 3;
  fill(width - tw - 2, y, tw, 1, colour::panel);
  put(width - tw, y, veskText::clip(shown->text, tw - 2), colour::bright);
}

void App::drawModelPicker() {
  auto models = tabModels();
  const int n = static_cast<int>(models.size());
  auto [bx, by] = box("Model for this chat", 56, std::min(n + 5, 16));
  const int shown = std::min(n, 10);
  for (int i = 0; i < shown; ++i) {
    bool chosen = i == modelPick;
    put(bx + 3, by + 3 + i, (chosen ? "› " : "  ") + veskText::clip(models[static_cast<size_t>(i)].name, 48),
        chosen ? colour::lime : colour::bright, colour::panel, chosen);
  }
  put(bx + 3, by + 4 + shown, "↑↓ ⏎ pick · Esc cancel", colour::faint, colour::panel);
}

void App::drawStepsList() {
  auto steps = recentSteps();
  const int n = static_cast<int>(steps.size());
  const int W = std::min(width - 6, 100);
  auto [bx, by] = box("Steps · ↑↓ ⏎ opens · Esc closes", W, std::min(n + 4, height - 4));
  const int v = std::min(n, height - 8);
  const int f = std::max(0, std::min(n - v, stepPick - v + 1));
  for (int i = f, drawn = 0; drawn < v && i < n; ++i, ++drawn) {
    const Entry& step = steps[static_cast<size_t>(i)];
    const int y = by + 3 + (i - f);
    const bool chosen = i == stepPick;
    const RGB rowBg = chosen ? colour::highlight : colour::panel;
    fill(bx + 2, y, W - 4, 1, rowBg);
    std::string mark =
        (step.tool == "edit" || step.tool == "write" || step.text.starts_with("Edit") || step.text.starts_with("Wrote"))
            ? "✎"
        : step.tool == "run"  ? "$"
        : step.detail.empty() ? "·"
                              : "$";
    put(bx + 3, y, mark, mark == "✎" ? colour::lime : colour::secondary, rowBg, true);
    put(bx + 5, y, veskText::clip(step.text, W - 10), chosen ? colour::bright : colour::body, rowBg, chosen);
  }
}

void App::drawViewer() {
  const int W = width - 4, H = height - 3;
  // Only the lines in view are copied out: a step's output may wrap to a hundred thousand lines.
  std::string title;
  std::vector<std::pair<std::string, RGB>> shown;
  int total;
  {
    std::lock_guard g(state->lock);
    if (!state->viewer) return;
    title = state->viewer->title;
    const auto& lines = state->viewer->lines;
    total = static_cast<int>(lines.size());
    for (int k = 0; k < H - 4 && viewerScroll + k < total; ++k)
      shown.push_back(lines[static_cast<size_t>(viewerScroll + k)]);
  }
  auto [bx, by] = box(veskText::clip(title, W - 30), W, H);
  put(bx + W - 26, by + 1, "↑↓ PgUp PgDn · q closes", colour::faint, colour::panel);
  for (int k = 0; k < static_cast<int>(shown.size()); ++k) {
    const auto& [line, ink] = shown[static_cast<size_t>(k)];
    put(bx + 2, by + 3 + k, veskText::clip(line, W - 4), ink, colour::panel);
  }
  if (total > H - 4)
    put(bx + W - 14, by + H - 1, std::to_string(std::min(viewerScroll + H - 4, total)) + "/" + std::to_string(total),
        colour::faint, colour::panel);
}

}  // namespace tarnwick::tui
