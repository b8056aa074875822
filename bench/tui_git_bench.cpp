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
  auto app = std::make_unique<App>(ServiceClient(c), "/nonexistent-home", Clock::system(), -1, out);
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
    big->draft = "@ma";
    big->cursor = 3;
    const auto t = std::chrono::steady_clock::now();
    const auto hits = big->mentionHits();
    std::printf("first mention: %.1f ms, %zu hits\n", since(t) / 1000, hits.size());

    auto app = clientOn(argv[3], out);
    app->draft = "@s";
    app->cursor = 2;
    app->mentionHits();  // the folder's files, listed once
    std::printf("files listed: %zu\n", app->projectFiles.begin()->second.paths.size());
    // The same draft with and without the "@": each frame draws the composer with its hits.
    const std::string typed = "@src/ma";
    auto frames = [&](bool mention) {
      return median(201, [&] {
        app->draft = mention ? typed : typed.substr(1);
        app->cursor = static_cast<int>(app->draft.size());
        app->render();
      });
    };
    frames(true);
    const double without = frames(false), with = frames(true);
    std::printf("frame without a mention: %.1f us\nframe while typing @src/ma: %.1f us (%zu hits)\n", without, with,
                app->mentionHits().size());
    std::printf("mention frame against plain frame: %.2fx (target <= 1.5x)\n", with / without);
    return 0;
  }
  std::fprintf(stderr, "usage: %s diff <repo> | mention <repo> <smaller repo>\n", argv[0]);
  return 2;
}
