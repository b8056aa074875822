// The terminal client's frame at 200 × 60 with 100 chats: render and flush into /dev/null with an
// empty open chat, with a 10,000-line chat laid out and cached, and right after one new entry; and the
// first layout of the 10,000 lines. Prints each figure in microseconds and the ratios.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "FrameTiming.hpp"
#include "core/Config.hpp"
#include "tui/App.hpp"

using namespace tarnwick;
using namespace tarnwick::tui;
using tarnwick::bench::median;
using tarnwick::bench::since;

namespace {

std::string sentence(int i) {
  return "Line " + std::to_string(i) +
         " of the agent's long answer, with enough words to wrap once or twice in a "
         "pane of a wide terminal: the build, the tests and the notes all passed again.";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string foldFile = argc > 1 ? argv[1] : "";
  int out = ::open("/dev/null", O_WRONLY);
  Config c;
  c.token = std::string(64, 'a');
  c.port = 1;
  auto clock = std::make_shared<ManualClock>();
  App app(ServiceClient(c), "/nonexistent-home", clock, -1, out);
  app.width = 200;
  app.height = 60;
  app.here = "/";
  clock->advance(5);
  {
    std::lock_guard g(app.state->lock);
    app.state->loaded = true;
    for (int i = 0; i < 100; ++i) {
      Chat chat;
      chat.agent = i % 2 ? "codex" : "claude";
      chat.id = "c" + std::to_string(i);
      chat.title = "Chat number " + std::to_string(i);
      chat.project = "api";
      chat.updated = clock->now();
      app.state->chats.push_back(chat);
    }
    app.state->feeds["claude|c0"] = {Entry{1, 0, "agent", "Hello.", {}, "", ""}};
    app.state->feedVersions["claude|c0"] = 1;
    std::string text;
    for (int i = 0; i < 4000; ++i) {
      app.state->feeds["codex|c1"].push_back(Entry{i, 0, i % 5 == 0 ? "you" : "agent", sentence(i), {}, "", ""});
      text += sentence(i) + "\n";
    }
    app.state->feedVersions["codex|c1"] = 1;
    if (!foldFile.empty()) std::ofstream(foldFile) << text;
  }
  app.tabs = {"claude|c0", "codex|c1"};
  // Each frame changes the cursor's blink, as the running client's frames do.
  auto frame = [&] {
    clock->advance(0.3);
    app.render();
  };
  app.active = 0;
  frame();
  const double empty = median(200, frame);
  app.active = 1;
  auto t = std::chrono::steady_clock::now();
  frame();
  const double first = since(t);
  const double lines = static_cast<double>(app.lineCache ? app.lineCache->lines.size() : 0);
  const double cached = median(200, frame);
  const double added = median(50, [&] {
    {
      std::lock_guard g(app.state->lock);
      app.state->feeds["codex|c1"].push_back(Entry{0, 0, "agent", sentence(7), {}, "", ""});
      ++app.state->feedVersions["codex|c1"];
    }
    frame();
  });
  std::printf("feed lines: %.0f\n", lines);
  std::printf("frame, empty chat: %.1f us\n", empty);
  std::printf("frame, 10,000-line chat cached: %.1f us (%.2fx the empty chat; target <= 1.3x)\n", cached,
              cached / empty);
  std::printf("frame after one new entry: %.1f us (%.2fx a cached frame; target <= 2x)\n", added, added / cached);
  std::printf("first layout of the feed: %.1f us\n", first);
  ::close(out);
  return 0;
}
