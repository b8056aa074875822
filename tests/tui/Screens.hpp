#pragma once
// Golden screens of the terminal client: a frame rendered in process at a fixed size on a manual clock
// from a State fixture, dumped as its text rows, then a letter per cell for the ink and one for the
// paper (named colours; bold ink in capitals), and compared with tests/tui/screens/<name>.txt.
// TARNWICK_UPDATE_SCREENS=1 writes the files instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/Config.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "tui/App.hpp"

namespace tarnwick::tui::screens {

inline char letterOf(const std::optional<RGB>& c) {
  if (!c) return ' ';
  static const std::pair<RGB, char> kNames[] = {
      {colour::screen, 'k'},       {colour::sidebar, 'n'}, {colour::panel, 'p'}, {colour::highlight, 'h'},
      {colour::divider, 'v'},      {colour::bright, 'w'},  {colour::body, 'b'},  {colour::secondary, 's'},
      {colour::faint, 'f'},        {colour::lime, 'l'},    {colour::amber, 'a'}, {colour::red, 'r'},
      {colour::welcomeFrame, 'e'}, {colour::claude, 'c'},  {colour::codex, 'x'}, {colour::questionBox, 'q'},
      {colour::frameFocused, 'o'}, {RGB{}, 'z'},
  };
  for (const auto& [rgb, letter] : kNames)
    if (rgb == *c) return letter;
  return '?';
}

inline std::string dump(const Grid& g) {
  std::string text, ink, paper;
  for (int y = 0; y < g.height(); ++y) {
    for (int x = 0; x < g.width(); ++x) {
      const Cell& c = g.at(x, y);
      text += c.ch;
      char f = c.continuation() ? '-' : letterOf(c.fg);
      if (c.bold && f >= 'a' && f <= 'z') f = static_cast<char>(f - 'a' + 'A');
      if (c.bold && f == ' ') f = '#';
      ink += f;
      paper += c.continuation() ? '-' : letterOf(c.bg);
    }
    // Trailing blanks of a text row are kept: the rows are as wide as the screen.
    text += "|\n";
    ink += "\n";
    paper += "\n";
  }
  return "# " + std::to_string(g.width()) + "x" + std::to_string(g.height()) + "\n" + text + "--- ink\n" + ink +
         "--- paper\n" + paper;
}

// Compares (or with TARNWICK_UPDATE_SCREENS=1 writes) the golden screen `name`.
inline void expectScreen(const std::string& name, const Grid& g) {
  const std::filesystem::path file = std::filesystem::path(TARNWICK_TEST_DATA) / "tui" / "screens" / (name + ".txt");
  const std::string now = dump(g);
  if (const char* update = std::getenv("TARNWICK_UPDATE_SCREENS"); update && std::string(update) == "1") {
    std::ofstream(file, std::ios::binary) << now;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "no golden screen " << file << " (TARNWICK_UPDATE_SCREENS=1 writes it)";
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), now) << "screen " << name << " differs";
}

// A client that draws into its grid only, on a manual clock, in a fixture HOME and project folder.
class Scene {
 public:
  Scene(int w, int h) {
    Config c;
    c.token = std::string(64, 'a');
    c.port = 1;
    app = std::make_unique<App>(ServiceClient(c), home.path(), clock, -1, -1);
    app->renderOnly = true;
    app->width = w;
    app->height = h;
    app->here = (home.path() / "proj").string();
    app->hostName = "Studio";
    std::lock_guard g(app->state->lock);
    app->state->loaded = true;
  }
  // Seconds since the client started.
  void at(double t) { clock->advance(t - (clock->monotonic() - app->started)); }
  Date now() const { return clock->now(); }
  const Grid& render() {
    app->render();
    return app->grid;
  }
  State& state() { return *app->state; }

  test::TempHome home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<App> app;
};

}  // namespace tarnwick::tui::screens
