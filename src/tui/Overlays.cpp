// The panels drawn over the finished screen: the key list, the chat search, the answer panel and the
// new-chat form. They only draw; the keys that drive them are in Handling.cpp.
#include <algorithm>

#include "base/Text.hpp"
#include "tui/App.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {

namespace {

const std::pair<const char*, const char*> kHelpRows[] = {
    {"↑ ↓  Enter", "pick a chat, open it in this tab"},
    {"^T", "open it in a new tab"},
    {"← →  [ ]", "switch tabs"},
    {"^X", "close the tab"},
    {"Tab", "write to the open chat · back to the list"},
    {"⏎", "send"},
    {"^K  /", "search chats"},
    {"^N  n", "new chat"},
    {"^J  a", "answer the waiting question"},
    {"^O  /cli", "open the agent's own CLI on this chat"},
    {"^R  /steps", "what the agent did; ⏎ shows output or the change"},
    {"/diff", "everything changed in the project"},
    {"@", "mention a file; Tab inserts it"},
    {"Esc Esc", "stop the agent's turn"},
    {"⌥1 … ⌥9", "jump to a tab"},
    {"/model  /mode", "model and mode for this chat"},
    {"click", "chats, tabs and the box"},
    {"PgUp PgDn  wheel", "scroll the chat"},
    {"^D", "where questions reach you"},
    {"^B", "hide or show the sidebar"},
    {"^Q", "quit"},
};

// The last `n` characters of a text.
std::string lastCharacters(const std::string& s, int n) {
  auto characters = text::graphemes(s);
  std::string out;
  for (size_t i = characters.size() > static_cast<size_t>(n) ? characters.size() - static_cast<size_t>(n) : 0;
       i < characters.size(); ++i)
    out += characters[i];
  return out;
}

}  // namespace

void App::drawHelp() {
  constexpr int w = 64;
  auto [bx, by] = box("vesk · keys", w, 25);
  int k = 0;
  // Each text stays inside the panel.
  for (const auto& [key, description] : kHelpRows) {
    put(bx + 3, by + 3 + k, key, colour::lime, colour::panel, true, 18);
    put(bx + 22, by + 3 + k, description, colour::body, colour::panel, false, w - 23);
    ++k;
  }
}

void App::drawSearch() {
  auto hits = searchHits();
  const int n = static_cast<int>(hits.size());
  auto [bx, by] = box("Search chats", 70, std::min(n + 6, 18));
  put(bx + 3, by + 3, "› " + query, colour::bright, colour::panel, false, 64);
  const int caret = bx + 5 + static_cast<int>(text::graphemeCount(query));
  if (caret < bx + 67) put(caret, by + 3, "▏", colour::lime, colour::panel);
  for (int i = 0; i < std::min(n, 12); ++i) {
    const Chat& c = hits[static_cast<size_t>(i)];
    const int y = by + 5 + i;
    const RGB rowBg = i == selected ? colour::highlight : colour::panel;
    fill(bx + 2, y, 66, 1, rowBg);
    put(bx + 3, y, agentMark(c.agent), agentColour(c.agent), rowBg, true);
    put(bx + 5, y, veskText::clip(c.title, 40), colour::bright, rowBg, false, 41);
    put(bx + 47, y, veskText::clip(c.project, 20), colour::secondary, rowBg, false, 20);
  }
}

void App::drawAnswer(const Ask& ask) {
  constexpr int w = 72;
  const int n = static_cast<int>(ask.options.size());
  auto [bx, by] = box("", w, n + 9);
  put(bx + 2, by + 1, ask.agent + " needs you · " + ask.project, colour::bright, colour::panel, true, w - 4);
  auto lines = veskText::wrap(ask.title, 66);
  for (size_t i = 0; i < lines.size() && i < 2; ++i)
    put(bx + 3, by + 3 + static_cast<int>(i), lines[i], colour::bright, colour::panel, true, 66);
  for (int i = 0; i < n; ++i) {
    const bool chosen = i == 0;
    const RGB bg = chosen ? colour::lime : colour::highlight;
    fill(bx + 3, by + 6 + i, 40, 1, bg);
    put(bx + 4, by + 6 + i, std::to_string(i + 1) + "  " + veskText::clip(ask.options[static_cast<size_t>(i)], 34),
        chosen ? colour::onLime : colour::bright, bg, true, 39);
  }
  const std::string last =
      ask.isRun ? "Runs a command as you. 1 runs it in Terminal." : "or type a reply: " + lastCharacters(draft, 48);
  put(bx + 3, by + n + 7, last, colour::secondary, colour::panel, false, w - 5);
}

void App::drawNewChat() {
  auto [bx, by] = box("New chat", 70, 16);
  put(bx + 3, by + 3, "Agent  ←→", colour::secondary, colour::panel);
  int column = bx + 15;
  for (size_t i = 0; i < newChat.agents.size(); ++i) {
    const std::string& agent = newChat.agents[i];
    Chat named;
    named.agent = agent;
    const std::string chip = " " + std::string(agentMark(agent)) + " " + named.name() + " ";
    const bool chosen = static_cast<int>(i) == newChat.agent;
    put(column, by + 3, chip, chosen ? colour::onLime : colour::bright, chosen ? colour::lime : colour::highlight,
        chosen);
    column += static_cast<int>(text::columns(chip)) + 1;
  }
  put(bx + 3, by + 5, "Project ↑↓", colour::secondary, colour::panel);
  const int first = std::max(0, newChat.folder - 3);
  for (int i = first, row = 0; i < static_cast<int>(newChat.folders.size()) && row < 5; ++i, ++row) {
    const bool chosen = i == newChat.folder;
    put(bx + 15, by + 5 + row,
        (chosen ? "› " : "  ") + veskText::clip(newChat.folders[static_cast<size_t>(i)].first, 48),
        chosen ? colour::lime : colour::body, colour::panel, chosen);
  }
  put(bx + 3, by + 11, "Task", colour::secondary, colour::panel);
  put(bx + 15, by + 11, lastCharacters(draft, 50) + "▏", colour::bright, colour::panel);
  put(bx + 3, by + 13, "⏎ start · Esc cancel", colour::faint, colour::panel);
}

}  // namespace tarnwick::tui
