#include "remote/ScreenControl.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <limits>

#include "base/Actor.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick::remote {

namespace {

using platform::InputEvent;
using InKind = platform::InputEvent::Kind;

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

double clampTo(double v, double low, double high) { return std::min(std::max(v, low), high); }

bool onDisplay(const platform::InputPoint& p, const platform::InputDisplay& d) {
  return p.x >= d.x && p.x < d.x + d.width && p.y >= d.y && p.y < d.y + d.height;
}

}  // namespace

ScreenControl::ScreenControl(std::shared_ptr<platform::InputEvents> events, std::shared_ptr<Clock> clock,
                             std::shared_ptr<OwnInput> own, std::function<void()> announce)
    : events_(std::move(events)), clock_(std::move(clock)), own_(std::move(own)), announce_(std::move(announce)) {}

uint64_t ScreenControl::flags(const std::vector<std::string>& mods) {
  uint64_t out = 0;
  for (const auto& m : mods) {
    const auto name = lowerAscii(m);
    if (name == "cmd" || name == "command") out |= platform::inputFlags::command;
    if (name == "opt" || name == "option" || name == "alt") out |= platform::inputFlags::option;
    if (name == "ctrl" || name == "control") out |= platform::inputFlags::control;
    if (name == "shift") out |= platform::inputFlags::shift;
  }
  return out;
}

std::vector<int> ScreenControl::clickSequence(const std::string& kind, std::optional<int64_t> count) {
  const int n = int(std::clamp<int64_t>(count.value_or(1), 1, 3));
  if (kind == "tap") return {n};
  std::vector<int> out;
  for (int s = 1; s <= n; ++s) out.push_back(s);
  return out;
}

const std::map<std::string, uint16_t>& ScreenControl::keyCodes() {
  static const std::map<std::string, uint16_t> table = [] {
    std::map<std::string, uint16_t> t;
    const std::pair<const char*, uint16_t> named[] = {{"return", 36},  {"enter", 36},     {"tab", 48},
                                                      {"space", 49},   {"delete", 51},    {"backspace", 51},
                                                      {"esc", 53},     {"escape", 53},    {"forwarddelete", 117},
                                                      {"left", 123},   {"right", 124},    {"down", 125},
                                                      {"up", 126},     {"home", 115},     {"end", 119},
                                                      {"pageup", 116}, {"pagedown", 121}, {"f1", 122},
                                                      {"f2", 120},     {"f3", 99},        {"f4", 118},
                                                      {"f5", 96},      {"f6", 97},        {"f7", 98},
                                                      {"f8", 100},     {"f9", 101},       {"f10", 109},
                                                      {"f11", 103},    {"f12", 111}};
    for (const auto& [name, code] : named) t[name] = code;
    const std::pair<char, uint16_t> characters[] = {
        {'a', 0},   {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},  {'z', 6},  {'x', 7},   {'c', 8},  {'v', 9},
        {'b', 11},  {'q', 12}, {'w', 13}, {'e', 14}, {'r', 15}, {'y', 16}, {'t', 17}, {'1', 18},  {'2', 19}, {'3', 20},
        {'4', 21},  {'6', 22}, {'5', 23}, {'=', 24}, {'9', 25}, {'7', 26}, {'-', 27}, {'8', 28},  {'0', 29}, {']', 30},
        {'o', 31},  {'u', 32}, {'[', 33}, {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38}, {'\'', 39}, {'k', 40}, {';', 41},
        {'\\', 42}, {',', 43}, {'/', 44}, {'n', 45}, {'m', 46}, {'.', 47}, {'`', 50}};
    for (const auto& [c, code] : characters) t[std::string(1, c)] = code;
    return t;
  }();
  return table;
}

std::u16string ScreenControl::utf16(const std::string& utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    char32_t cp = 0xfffd;
    size_t n = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b >> 5) == 6) {
      n = 2;
      cp = b & 0x1f;
    } else if ((b >> 4) == 14) {
      n = 3;
      cp = b & 0x0f;
    } else if ((b >> 3) == 30) {
      n = 4;
      cp = b & 0x07;
    }
    if (n > 1) {
      if (i + n > utf8.size()) {
        cp = 0xfffd;
        n = 1;
      } else {
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
      }
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xd800 + (cp >> 10)));
      out.push_back(char16_t(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

std::vector<std::u16string> ScreenControl::pieces(const std::u16string& units) {
  std::vector<std::u16string> out;
  for (size_t at = 0; at < units.size();) {
    size_t end = std::min(units.size(), at + kTextPiece);
    // A cut between the halves of a surrogate pair moves back one unit.
    if (end < units.size() && end - at > 1 && units[end - 1] >= 0xd800 && units[end - 1] < 0xdc00) --end;
    out.push_back(units.substr(at, end - at));
    at = end;
  }
  return out;
}

int32_t ScreenControl::wheel(std::optional<double> pixels) {
  if (!pixels || !std::isfinite(*pixels)) return 0;
  const double r = std::round(*pixels);
  return int32_t(clampTo(r, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
}

platform::InputDisplay ScreenControl::displayFor(const std::vector<platform::InputDisplay>& displays,
                                                 std::optional<uint32_t> id) {
  if (id) {
    for (const auto& d : displays) {
      if (d.id == *id) return d;
    }
  }
  for (const auto& d : displays) {
    if (d.main) return d;
  }
  if (!displays.empty()) return displays.front();
  return platform::InputDisplay{.width = 1, .height = 1, .main = true};
}

std::vector<InputEvent> ScreenControl::plan(const ScreenInput& input, const platform::InputDisplay& d,
                                            std::optional<platform::InputPoint> pointer, bool held) {
  const double minX = d.x, minY = d.y, maxX = d.x + d.width, maxY = d.y + d.height;
  platform::InputPoint p = pointer.value_or(platform::InputPoint{d.x + d.width / 2, d.y + d.height / 2});
  if (input.x && input.y && std::isfinite(*input.x) && std::isfinite(*input.y)) {
    p.x = clampTo(minX + d.width * *input.x, minX, maxX - 1);
    p.y = clampTo(minY + d.height * *input.y, minY, maxY - 1);
  } else if (!onDisplay(p, d)) {
    p = {d.x + d.width / 2, d.y + d.height / 2};
  }
  const uint64_t f = flags(input.mods.value_or(std::vector<std::string>{}));
  auto event = [&](InKind kind) {
    InputEvent e;
    e.kind = kind;
    e.at = p;
    e.flags = f;
    return e;
  };
  std::vector<InputEvent> out;
  const auto& kind = input.kind;
  if (kind == "move" || kind == "moveBy") {
    if (kind == "moveBy") {
      const double stepX = d.width * input.dx.value_or(0), stepY = d.height * input.dy.value_or(0);
      if (std::isfinite(stepX)) p.x = clampTo(p.x + stepX, minX, maxX - 1);
      if (std::isfinite(stepY)) p.y = clampTo(p.y + stepY, minY, maxY - 1);
    }
    out.push_back(event(held ? InKind::dragged : InKind::moved));
  } else if (kind == "down") {
    out.push_back(event(InKind::moved));
    out.push_back(event(InKind::leftDown));
  } else if (kind == "up") {
    out.push_back(event(InKind::leftUp));
  } else if (kind == "click" || kind == "tap") {
    out.push_back(event(InKind::moved));
    for (int s : clickSequence(kind, input.count)) {
      auto down = event(InKind::leftDown), up = event(InKind::leftUp);
      down.clickState = up.clickState = s;
      // A tap of count n is one event of state n; where clicks are counted by the system, n presses.
      if (kind == "tap") down.presses = s;
      out.push_back(down);
      out.push_back(up);
    }
  } else if (kind == "rightClick") {
    out.push_back(event(InKind::moved));
    out.push_back(event(InKind::rightDown));
    out.push_back(event(InKind::rightUp));
  } else if (kind == "scroll") {
    if (input.x) out.push_back(event(InKind::moved));
    auto e = event(InKind::scroll);
    e.wheelY = wheel(input.dy);
    e.wheelX = wheel(input.dx);
    out.push_back(e);
  } else if (kind == "key") {
    if (!input.key) throw ServiceError::badRequest();
    auto it = keyCodes().find(lowerAscii(*input.key));
    if (it == keyCodes().end()) throw ServiceError::badRequest();
    auto down = event(InKind::keyDown), up = event(InKind::keyUp);
    down.code = up.code = it->second;
    out.push_back(down);
    out.push_back(up);
  } else if (kind == "text") {
    const auto units = utf16(input.text.value_or(std::string()));
    if (units.empty() || units.size() > kLongestText) throw ServiceError::badRequest();
    for (auto& piece : pieces(units)) {
      InputEvent down;
      down.kind = InKind::textDown;
      down.text = piece;
      InputEvent up = down;
      up.kind = InKind::textUp;
      out.push_back(std::move(down));
      out.push_back(std::move(up));
    }
  } else {
    throw ServiceError::badRequest();
  }
  return out;
}

bool ScreenControl::buttonDown() const {
  std::lock_guard lock(mu_);
  return buttonDown_;
}

asio::awaitable<void> ScreenControl::send(ScreenInput input) {
  auto performing =
      asio::co_spawn(events_->executor(), performInTurn(shared_from_this(), std::move(input)), asio::use_awaitable);
  co_await std::move(performing);
}

asio::awaitable<void> ScreenControl::performInTurn(std::shared_ptr<ScreenControl> self, ScreenInput input) {
  if (self->performing_) {
    auto turn = std::make_shared<asio::steady_timer>(self->events_->executor(), asio::steady_timer::time_point::max());
    self->waiting_.push_back(turn);
    std::error_code given;
    co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, given));
  }
  self->performing_ = true;
  std::exception_ptr failure;
  try {
    auto performing = self->perform(std::move(input));
    co_await std::move(performing);
  } catch (...) {
    failure = std::current_exception();  // passed on below, once the next input has its turn
  }
  self->passTurn();
  if (failure) std::rethrow_exception(failure);
}

void ScreenControl::passTurn() {
  if (waiting_.empty()) {
    performing_ = false;
    return;
  }
  // Still performing: the next one in line goes on without another input overtaking it.
  waiting_.front()->cancel();
  waiting_.pop_front();
}

asio::awaitable<bool> ScreenControl::trusted() {
  auto events = events_;
  auto job = [events] { return events->trusted(); };
  const bool trust = co_await offload(events_->executor(), std::move(job));
  co_return trust;
}

asio::awaitable<void> ScreenControl::perform(ScreenInput input) {
  if (!events_->trusted()) throw ServiceError::needsPermission();
  const auto display = displayFor(events_->displays(), input.display);
  const auto pointer = events_->pointer();
  own_->note(clock_->now());
  bool held = false;
  {
    std::lock_guard lock(mu_);
    held = buttonDown_;
  }
  std::vector<InputEvent> events;
  try {
    events = plan(input, display, pointer, held);
  } catch (const ServiceError&) {
    own_->note(clock_->now());
    throw;
  }
  auto posting = events_->post(std::move(events));
  co_await std::move(posting);
  if (input.kind == "down" || input.kind == "up") {
    std::lock_guard lock(mu_);
    buttonDown_ = input.kind == "down";
  }
  signalControl();
  own_->note(clock_->now());
}

void ScreenControl::signalControl() {
  {
    std::lock_guard lock(signalMu_);
    const double now = clock_->monotonic();
    if (!(now - lastSignal_ > kSignalGap)) return;
    lastSignal_ = now;
  }
  if (announce_) announce_();
}

}  // namespace tarnwick::remote
