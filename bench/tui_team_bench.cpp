// The team pane's frame at 200 × 60: render and flush into /dev/null with a run of 2,000 messages
// against one of 10 (both laid out and kept, frames taken in turns, the median of 400 each), the frame
// after the run was stored again with one message more, and the first layout of the 2,000. Prints each
// figure in microseconds and the ratio.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

TeamMessage message(int i) {
  const char* agents[] = {"claude", "codex"};
  if (i % 7 == 3)
    return {"m" + std::to_string(i), "vesk", "", "event", "Task t" + std::to_string(i) + " reported", {}, {}};
  if (i % 5 == 0)
    return {"m" + std::to_string(i),
            "you",
            "",
            "message",
            "Keep going, and tell me when the tests pass on " + std::to_string(i) + " of them.",
            {},
            {}};
  TeamMessage m{"m" + std::to_string(i),
                "t1",
                agents[i % 2],
                i % 11 == 0 ? "question" : "message",
                "**Note** " + std::to_string(i) +
                    ": the member's report, with enough words to wrap once in the pane of a wide terminal, "
                    "and a `code` word.",
                {},
                {}};
  if (m.kind == "question") {
    m.options = {"Yes", "No", "Later"};
    m.answer = "Yes";
  }
  return m;
}

TeamRun run(int messages) {
  TeamRun r;
  r.goal = "Make the build twice as fast";
  r.status = "running";
  for (int i = 0; i < 5; ++i)
    r.tasks.push_back({"Task " + std::to_string(i), i % 2 ? "codex" : "claude",
                       i < 2    ? "done"
                       : i == 2 ? "working"
                                : "todo"});
  for (int i = 0; i < messages; ++i) r.messages.push_back(message(i));
  return r;
}

}  // namespace

struct Pane {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<App> app;
  Pane(int out, int messages) {
    Config c;
    c.token = std::string(64, 'a');
    c.port = 1;
    app = std::make_unique<App>(ServiceClient(c), "/nonexistent-home", clock, -1, out);
    app->width = 200;
    app->height = 60;
    app->here = "/";
    clock->advance(5);
    std::lock_guard g(app->state->lock);
    app->state->loaded = true;
    app->state->storeTeam("r", run(messages));
    app->tabs = {"team|r"};
  }
  // Each frame changes the cursor's blink, as the running client's frames do.
  void frame() {
    clock->advance(0.3);
    app->render();
  }
};

int main() {
  int out = ::open("/dev/null", O_WRONLY);
  Pane small(out, 10), big(out, 2000);
  small.frame();
  auto t = std::chrono::steady_clock::now();
  big.frame();
  const double first = since(t);
  // Taken in turns, so a change in the machine's load falls on both alike.
  std::vector<double> smallTimes, bigTimes;
  for (int i = 0; i < 400; ++i) {
    smallTimes.push_back(median(1, [&] { small.frame(); }));
    bigTimes.push_back(median(1, [&] { big.frame(); }));
  }
  std::sort(smallTimes.begin(), smallTimes.end());
  std::sort(bigTimes.begin(), bigTimes.end());
  const double a = smallTimes[smallTimes.size() / 2], b = bigTimes[bigTimes.size() / 2];
  {
    std::lock_guard g(big.app->state->lock);
    big.app->state->storeTeam("r", run(2001));
  }
  t = std::chrono::steady_clock::now();
  big.frame();
  const double stored = since(t);
  std::printf("team pane frame at 200x60, 10 messages: %.1f us\n", a);
  std::printf("team pane frame at 200x60, 2,000 messages: %.1f us\n", b);
  std::printf(
      "first layout of the 2,000 messages: %.1f us; the frame after the run came again with one more: %.1f us\n", first,
      stored);
  std::printf("2,000 against 10: %.2fx (target <= 1.5x)\n", b / a);
  ::close(out);
  return 0;
}
