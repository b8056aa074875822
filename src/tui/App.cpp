#include "tui/App.hpp"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "core/Config.hpp"
#include "platform/UserDefaults.hpp"
#include "tui/Picture.hpp"
#include "tui/Readers.hpp"
#include "tui/Refresh.hpp"

namespace tarnwick::tui {

App::App(ServiceClient c, std::filesystem::path h, std::shared_ptr<Clock> clock, int in, int out,
         std::string gitProgram)
    : client(std::move(c)),
      home(std::move(h)),
      gitProgram(std::move(gitProgram)),
      started(clock->monotonic()),
      clock_(std::move(clock)),
      in_(in),
      out_(out),
      session_(in, out),
      parent_(::getppid()) {
  hostName = Config::defaultName("/etc/machine-info", "");
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  here = ec ? std::string() : cwd.string();
  platform::UserDefaults defaults(kDefaultsSuite, home);
  if (auto stored = defaults.strings(kTabsKey)) tabs = std::move(*stored);
}

App::~App() { session_.leave(); }

bool App::inProject() const {
  if (here == "/") return false;
  return files::standardize(here) != files::standardize(home.string());
}

std::optional<std::string> App::currentKey() const {
  if (active < 0 || static_cast<size_t>(active) >= tabs.size()) return std::nullopt;
  return tabs[static_cast<size_t>(active)];
}

void App::put(int x, int y, std::string_view text, std::optional<RGB> fg, std::optional<RGB> bg, bool bold,
              std::optional<int> max) {
  grid.put(x, y, text, fg, bg, bold, max);
}

void App::fill(int x, int y, int w, int h, RGB bg) { grid.fill(x, y, w, h, bg); }

std::pair<int, int> App::box(std::string_view title, int w, int h) { return grid.box(title, w, h); }

void App::flush() {
  if (renderOnly) return;
  std::string bytes = grid.frame(lastFrame);
  write(bytes);
}

void App::write(std::string_view bytes) {
  int error = terminal::writeAll(out_, bytes);
  if (error == 0) return;
  // What the terminal did not take is not known: the next frame sends every line.
  lastFrame.clear();
  if (terminal::gone(error)) terminalGone = true;
}

void App::enterTerminal() {
  int error = session_.enter();
  if (error != 0 && terminal::gone(error)) terminalGone = true;
  lastFrame.clear();
}

void App::readSize() {
  auto size = terminal::windowSize(out_);
  if (!size) return;
  int w = std::min(size->first, Grid::kMaxWidth), h = std::min(size->second, Grid::kMaxHeight);
  if (w == width && h == height) return;
  width = w;
  height = h;
  lastFrame.clear();
}

std::vector<Key> App::readKeys() {
  std::vector<Key> out;
  char buf[65536];
  size_t taken = 0;
  for (;;) {
    ssize_t n = ::read(in_, buf, sizeof buf);
    if (n == 0) {
      terminalGone = true;
      break;
    }
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) terminalGone = true;
      break;
    }
    taken += static_cast<size_t>(n);
    auto more = decoder_.feed(std::string_view(buf, static_cast<size_t>(n)), clock_->monotonic());
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    if (taken >= kLargestTurnRead) break;
    // Read on only while more is there right now: never O_NONBLOCK on a terminal others share.
    pollfd p{in_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
  }
  return out;
}

void App::spawn(Tasks::Lane lane, Work work) {
  tasks_.start(lane, [client = client, state = state, work = std::move(work)](const CancelToken& cancel) {
    work(client, *state, cancel);
  });
}

void App::saveTabs() {
  platform::UserDefaults defaults(kDefaultsSuite, home);
  defaults.setStrings(kTabsKey, tabs);
}

int App::loop() {
  if (const char* path = std::getenv("VESK_SNAPSHOT")) return snapshot(path);
  // SIGTERM, SIGHUP and SIGINT end the loop like a quit key, so the tabs are kept.
  terminal::SignalPipe signals;
  enterTerminal();
  poll();
  loadOptions();
  if (startTask) startChat(startAgent, here, *startTask);
  lastRefresh_ = clock_->monotonic();
  lastFeed_.reset();
  lastRender_.reset();

  while (!quit) {
    readSize();
    double now = clock_->monotonic();
    double wait = kInputWait;
    if (decoder_.waiting()) wait = std::clamp(decoder_.deadline() - now + 0.001, 0.0, kInputWait);
    pollfd fds[2] = {{in_, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(wait * 1000));
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      signals.drain();
      // Ended from outside: no further frame, since a terminal going away may no longer read it.
      quit = true;
      break;
    }
    bool input = ready > 0 && fds[0].revents != 0;
    if (input) {
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) || terminalGone) break;
      handle(readKeys());
    } else {
      auto late = decoder_.expire(clock_->monotonic());
      if (!late.empty()) handle(late);
    }
    if (terminalGone) break;
    // The terminal's owner is gone when the parent changed (or is the first process) and standard
    // input is no terminal any more.
    pid_t parent = ::getppid();
    if ((parent != parent_ || parent == 1) && ::isatty(in_) != 1) break;

    now = clock_->monotonic();
    if (now - *lastRefresh_ > kRefreshEvery) {
      bool polling;
      {
        std::lock_guard g(state->lock);
        polling = state->polling;
      }
      if (!polling) {
        poll();
        lastRefresh_ = now;
      }
    }
    auto key = currentKey();
    bool busy = false;
    if (key) {
      std::lock_guard g(state->lock);
      busy = state->sending.count(*key) > 0 || std::any_of(state->chats.begin(), state->chats.end(),
                                                           [&](const Chat& c) { return c.working && c.key() == *key; });
    }
    if (!lastFeed_ || now - *lastFeed_ > (busy ? kBusyFeedEvery : kQuietFeedEvery)) {
      bool fetching;
      {
        std::lock_guard g(state->lock);
        fetching = state->fetching;
      }
      if (!fetching && key) {
        fetchFeed(*key);
        lastFeed_ = now;
      }
    }
    std::optional<std::string> pending;
    {
      std::lock_guard g(state->lock);
      pending = state->pendingOpen;
      if (pending &&
          std::none_of(state->chats.begin(), state->chats.end(), [&](const Chat& c) { return c.key() == *pending; }))
        pending.reset();
    }
    if (pending) {
      open(*pending, true);
      focus = Focus::composer;
      std::lock_guard g(state->lock);
      state->pendingOpen.reset();
    }
    // A paste still coming in changes nothing on the screen: its frame comes once it is whole.
    if (!decoder_.pasting() && (ready > 0 || !lastRender_ || now - *lastRender_ > kRenderEvery)) {
      render();
      lastRender_ = now;
    }
  }

  saveTabs();
  session_.leave();
  tasks_.stop(1.0);
  return 0;
}

void App::poll() {
  bool extras;
  {
    std::lock_guard g(state->lock);
    state->polling = true;
    double now = clock_->monotonic();
    extras = !state->lastExtras || now - *state->lastExtras > refresh::kExtrasEvery;
    if (extras) state->lastExtras = now;
  }
  spawn(Tasks::Lane::refresh,
        [extras](const ServiceClient& c, State& s, const CancelToken& cancel) { refresh::pass(c, s, extras, cancel); });
}

void App::fetchFeed(const std::string& key) {
  if (key.starts_with(kTeamPrefix)) {
    fetchTeam(key.substr(kTeamPrefix.size()));
    return;
  }
  auto chat = chatKey(key);
  if (!chat) return;
  {
    std::lock_guard g(state->lock);
    state->fetching = true;
  }
  spawn(Tasks::Lane::refresh,
        [agent = chat->agent, id = chat->id, key](const ServiceClient& c, State& s, const CancelToken& cancel) {
          refresh::feed(c, s, agent, id, key, cancel);
        });
}

void App::fetchTeam(const std::string& runId) {
  {
    std::lock_guard g(state->lock);
    state->fetching = true;
  }
  spawn(Tasks::Lane::refresh,
        [runId](const ServiceClient& c, State& s, const CancelToken& cancel) { refresh::team(c, s, runId, cancel); });
}

TeamRun App::teamRun(const json::Value& object) { return readers::teamRun(object); }

size_t App::running() const { return tasks_.running(Tasks::Lane::refresh) + tasks_.running(Tasks::Lane::action); }

namespace {

// The keys the snapshot mode's names stand for.
std::optional<Key> namedKey(std::string_view name) {
  if (name == "down") return keys::Down{};
  if (name == "up") return keys::Up{};
  if (name == "enter") return keys::Enter{};
  if (name == "tab") return keys::Tab{};
  if (name == "help") return keys::Char{"?"};
  if (name == "search") return keys::Ctrl{'k'};
  if (name == "new") return keys::Ctrl{'n'};
  if (name == "answer") return keys::Ctrl{'j'};
  if (name == "right") return keys::Right{};
  if (name == "steps") return keys::Ctrl{'r'};
  if (name == "esc") return keys::Esc{};
  return std::nullopt;
}

std::vector<std::string> namesOf(const char* value) {
  std::vector<std::string> out;
  std::string_view v = value ? value : "";
  while (!v.empty()) {
    size_t comma = v.find(',');
    if (comma != 0) out.emplace_back(v.substr(0, comma));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

void App::waitFor(double seconds) {
  const double from = clock_->monotonic();
  while (clock_->monotonic() - from < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int App::snapshot(const std::string& path) {
  auto [w, h] = terminal::snapshotSize(std::getenv("VESK_SIZE"));
  width = w;
  height = h;
  // Nothing reaches a terminal, from the keys' actions either.
  renderOnly = true;
  poll();
  waitFor(2.5);
  for (const auto& name : namesOf(std::getenv("VESK_KEYS"))) {
    if (name == "wait")
      waitFor(2.5);
    else if (auto key = namedKey(name))
      handle({*key});
  }
  if (const char* typed = std::getenv("VESK_TYPE"))
    for (std::string_view g : text::graphemes(typed)) {
      if (g == "|")
        handle({keys::Newline{}});
      else
        handle({keys::Char{std::string(g)}});
    }
  for (const auto& name : namesOf(std::getenv("VESK_AFTER")))
    if (auto key = namedKey(name)) handle({*key});
  if (auto key = currentKey()) fetchFeed(*key);
  waitFor(2.0);
  started = clock_->monotonic() - (std::getenv("VESK_SPLASH") ? 0.6 : 5.0);
  lastFrame.clear();
  render();
  // Nothing is reported either way: a picture that cannot be made leaves no file.
  paintPicture(grid, path);
  return 0;
}

}  // namespace tarnwick::tui
