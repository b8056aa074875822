// The sidebar: mascot, name, place and status; the chats (two rows each), the team runs and the
// usage limits; and where each row landed for the clicks.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "tui/App.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {

namespace {}  // namespace

void App::tinyVesk(int x, int y, Mood mood, RGB bg) {
  static const std::vector<std::string_view> kWorking{"ᗣ", "ᗢ", "ᗣ", "ᗤ"};
  static const std::vector<std::string_view> kAsking{"ᗣ", "ᗢ"};
  static const std::vector<std::string_view> kIdle{"ᗣ", "ᗣ", "ᗢ", "ᗣ"};
  const double elapsed = clock_->monotonic() - started;
  const auto& frames = mood == Mood::working ? kWorking : mood == Mood::asking ? kAsking : kIdle;
  const double rate = mood == Mood::working ? 4.5 : 2.4;
  const long long step = static_cast<long long>(std::floor(std::max(0.0, elapsed) * rate));
  RGB ink = colour::lime;
  if (mood == Mood::offline)
    ink = RGB{(bg.r - ink.r) * 0.5 + ink.r, (bg.g - ink.g) * 0.5 + ink.g, (bg.b - ink.b) * 0.5 + ink.b};
  put(x, y, frames[static_cast<size_t>(step % static_cast<long long>(frames.size()))], ink, bg, true);
  if (mood == Mood::asking) put(x + 2, y, "!", colour::amber, bg, true);
}

void App::drawSidebar(int w, const std::vector<Chat>& chats, const std::vector<Ask>& asks,
                      const std::vector<Team>& teams, const std::vector<Meter>& meters, Mood mood, bool online) {
  const int bottom = height - 1;  // the footer's row
  fill(0, 0, std::min(w, width), bottom, colour::sidebar);
  for (int y = 0; y < bottom; ++y) put(w - 1, y, "│", colour::divider, colour::sidebar);
  tinyVesk(2, 1, mood, colour::sidebar);
  if (height >= 2) put(mood == Mood::asking ? 6 : 4, 1, "Tarnwick", colour::bright, std::nullopt, true);
  if (height >= 3) {
    std::string place =
        inProject() ? veskText::lastComponent(here) : (hostName.empty() ? std::string("This Mac") : hostName);
    put(4, 2, veskText::clip(place, w - 5), colour::secondary);
  }
  if (height >= 4) {
    int working = static_cast<int>(std::count_if(chats.begin(), chats.end(), [](const Chat& c) { return c.working; }));
    if (!online)
      put(4, 3, "Not running", colour::red);
    else if (!asks.empty())
      put(4, 3, "● " + std::to_string(asks.size()) + " question" + (asks.size() == 1 ? "" : "s"), colour::amber,
          std::nullopt, true);
    else if (working > 0)
      put(4, 3, "● " + std::to_string(working) + " working", colour::lime);
    else
      put(4, 3, "All quiet", colour::secondary);
  }
  int row = 5;
  auto header = [&](std::string_view title) {
    if (row >= 0 && row < bottom) {
      int len = static_cast<int>(text::columns(title));
      put(1, row, title, colour::faint, std::nullopt, true);
      put(len + 2, row, veskText::repeated("─", std::max(0, w - len - 4)), colour::divider);
    }
    ++row;
  };
  header("CHATS");

  const int nChats = static_cast<int>(chats.size());
  const int teamRows = teams.empty() ? 0 : static_cast<int>(teams.size()) + 2;
  const int limitRows = meters.empty() ? 0 : std::min(static_cast<int>(meters.size()), 4) + 2;
  const int room = (height - 1) - row - teamRows - limitRows;
  // At least one chat shows; the sections below start after it when the rows run short.
  const int shown = std::max(1, room / 2);
  const int first = std::max(0, std::min(nChats - shown, selected - shown + 1));
  const auto open = currentKey();
  const int inner = std::min(w - 1, width);
  for (int i = first; i < nChats && i < first + shown; ++i, row += 2) {
    const Chat& c = chats[static_cast<size_t>(i)];
    const int y = row;
    sidebarHits.emplace_back(y, i);
    const bool isSelected = i == selected && focus == Focus::sidebar;
    const bool isOpen = open && *open == c.agent + "|" + c.id;
    const RGB bg = isSelected ? colour::panel : colour::sidebar;
    fill(0, y, inner, 2, bg);
    put(1, y, agentMark(c.agent), agentColour(c.agent), std::nullopt, true);
    // Clipped by characters, then held to the row's columns: wide characters take two.
    put(3, y, veskText::clip(c.title, w - 8), isOpen ? colour::lime : colour::bright, std::nullopt,
        isOpen || isSelected, w - 8);
    const std::string name = text::lower(c.name());
    const bool needsYou = std::any_of(
        asks.begin(), asks.end(), [&](const Ask& a) { return a.project == c.project && text::lower(a.agent) == name; });
    std::string word = needsYou ? "needs you" : c.working ? "working" : "idle";
    if (needsYou)
      put(w - 3, y, "●", colour::amber);
    else if (c.working)
      put(w - 3, y, "●", colour::lime);
    const bool isHere = inProject() && files::expandTilde(c.path, home) == here;
    long long seconds = std::max<long long>(0, (clock_->now().micros() - c.updated.micros()) / 1000000);
    std::string detail = (isHere ? std::string("here") : c.project) + " · " + word + " · " + veskText::age(seconds);
    put(3, y + 1, veskText::clip(detail, w - 5), isHere ? colour::secondary : colour::faint, std::nullopt, false,
        w - 5);
  }
  if (nChats == 0) put(2, row++, "No chats yet. ^N starts one.", colour::secondary);

  row = std::max(row, bottom - teamRows - limitRows);
  if (!teams.empty()) {
    ++row;
    header("TEAMS");
    for (size_t k = 0; k < teams.size() && row < bottom; ++k, ++row) {
      const Team& team = teams[k];
      const int y = row;
      const int index = nChats + static_cast<int>(k);
      teamHits.emplace_back(y, index);
      const bool isSelected = index == selected && focus == Focus::sidebar;
      const bool isOpen = open && *open == std::string(kTeamPrefix) + team.id;
      fill(0, y, inner, 1, isSelected ? colour::panel : colour::sidebar);
      if (team.asking)
        put(1, y, "●", colour::amber);
      else if (team.status == "done" || team.status == "merged" || team.status == "finished")
        put(1, y, "✓", colour::lime);
      else
        put(1, y, "◐", colour::lime);
      put(3, y, veskText::clip(team.goal, w - 11), isOpen ? colour::lime : colour::body, std::nullopt,
          isOpen || isSelected);
      put(w - 7, y, std::to_string(team.done) + "/" + std::to_string(team.total), colour::faint);
    }
  }
  if (!meters.empty()) {
    ++row;
    header("LIMITS");
    for (size_t k = 0; k < meters.size() && k < 4 && row < bottom; ++k, ++row) {
      const Meter& m = meters[k];
      std::string label = veskText::clip(m.label, 11);
      const int pad = 11 - static_cast<int>(text::columns(label));
      if (pad > 0) label += std::string(static_cast<size_t>(pad), ' ');
      put(1, row, label, colour::secondary, std::nullopt, false, 11);
      const int bar = std::max(4, w - 19);
      // A fraction outside 0…1 fills none or all of the bar; a limited meter is full.
      const double fraction = m.limited ? 1.0 : std::clamp(std::isfinite(m.used) ? m.used : 0.0, 0.0, 1.0);
      const int filled = static_cast<int>(bar * fraction);
      const RGB ink = !m.limited && m.used < 0.8 ? colour::lime : colour::amber;
      put(13, row, veskText::repeated("━", filled), ink);
      put(13 + filled, row, veskText::repeated("━", bar - filled), colour::divider);
      std::string figure = "full";
      if (!m.limited) {
        char buf[16];
        double percent = std::clamp(std::isfinite(m.used) ? m.used * 100.0 : 0.0, 0.0, 999.0);
        std::snprintf(buf, sizeof buf, "%3d%%", static_cast<int>(percent));
        figure = buf;
      }
      put(w - 5, row, figure, colour::secondary);
    }
  }
}

}  // namespace tarnwick::tui
