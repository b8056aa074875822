// The terminal client's git work, on repositories bench/tui_git.sh makes:
//   diff <repo>: "/diff" until the viewer is filled, in milliseconds, and the process's peak RSS;
//   mention <repo> <smaller repo>: the first mention in <repo> (its files listed by git), in
//   milliseconds, and a frame while "@src/ma" is typed over <smaller repo>'s files against a frame with
//   the same draft and no mention, in microseconds.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "FrameTiming.hpp"
#include "ProcStatus.hpp"
#include "core/Config.hpp"
#include "tui/App.hpp"

using namespace tarnwick;
using namespace tarnwick::tui;
using tarnwick::bench::median;
using tarnwick::bench::since;

namespace {

std::unique_ptr<App> clientOn(const std::string& folder, int out) {
  Config c;
  c.token = std::string(64, 'a');
  c.port = 1;
  // Past the welcome the first moments show.
  auto clock = std::make_shared<ManualClock>();
  auto app = std::make_unique<App>(ServiceClient(c), "/nonexistent-home", clock, -1, out);
  clock->advance(5);
  app->width = 150;
  app->height = 40;
  app->here = "/";
  Chat chat;
  chat.agent = "claude";
  chat.id = "c1";
  chat.title = "Work";
  chat.project = "proj";
  chat.path = folder;
  {
    std::lock_guard g(app->state->lock);
    app->state->loaded = true;
    app->state->chats = {chat};
  }
  app->tabs = {"claude|c1"};
  app->active = 0;
  app->focus = Focus::composer;
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int out = ::open("/dev/null", O_WRONLY);
  if (mode == "diff" && argc == 3) {
    auto app = clientOn(argv[2], out);
    const auto t = std::chrono::steady_clock::now();
    app->openDiff();
    const double ms = since(t) / 1000;
    size_t lines = 0;
    {
      std::lock_guard g(app->state->lock);
      if (app->state->viewer) lines = app->state->viewer->lines.size();
    }
    std::printf("diff viewer: %.1f ms, %zu lines, peak RSS %.1f MiB\n", ms, lines,
                static_cast<double>(bench::statusKiB("VmHWM")) / 1024);
    return lines > 0 ? 0 : 1;
  }
  if (mode == "mention" && argc == 4) {
    auto big = clientOn(argv[2], out);
    big->draft = "@fi";
    big->cursor = 3;
    const auto t = std::chrono::steady_clock::now();
    const auto hits = big->mentionHits();
    std::printf("first mention: %.1f ms, %zu hits\n", since(t) / 1000, hits.size());

    auto app = clientOn(argv[3], out);
    app->draft = "@s";
    app->cursor = 2;
    app->mentionHits();  // the folder's files, listed once
    std::printf("files listed: %zu\n", app->projectFiles.begin()->second.paths.size());
    // The same drafts with and without the "@": each frame draws the composer with its hits. Typing:
    // one frame for each character of "@src/ma" after the "@" (the first of them matches over all
    // the files); steady: frames with the whole of it, as they come between keystrokes.
    const std::string typed = "@src/ma";
    auto frame = [&](const std::string& draft) {
      app->draft = draft;
      app->cursor = static_cast<int>(draft.size());
      app->render();
    };
    auto typing = [&](bool mention) {
      return median(101,
                    [&] {
                      for (size_t n = 2; n <= typed.size(); ++n)
                        frame(mention ? typed.substr(0, n) : typed.substr(1, n - 1));
                    }) /
             static_cast<double>(typed.size() - 1);
    };
    auto steady = [&](bool mention) { return median(201, [&] { frame(mention ? typed : typed.substr(1)); }); };
    typing(true);
    const double typedWithout = typing(false), typedWith = typing(true);
    const double without = steady(false), with = steady(true);
    app->draft = typed;
    app->cursor = static_cast<int>(typed.size());
    bool drawn = false;
    for (const auto& line : app->grid.lines()) drawn = drawn || line.find("Tab inserts") != std::string::npos;
    std::printf("frame without a mention: %.1f us; while typing \"src/ma\": %.1f us a keystroke\n", without,
                typedWithout);
    std::printf("frame with @src/ma: %.1f us; while typing \"@src/ma\": %.1f us a keystroke (%zu hits%s)\n", with,
                typedWith, app->mentionHits().size(), drawn ? ", listed" : ", NOT LISTED");
    std::printf("mention frames against plain frames: %.2fx steady, %.2fx while typing (target <= 1.5x)\n",
                with / without, typedWith / typedWithout);
    return 0;
  }
  std::fprintf(stderr, "usage: %s diff <repo> | mention <repo> <smaller repo>\n", argv[0]);
  return 2;
}
