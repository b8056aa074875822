// The wrapper's control socket: one JSON request per connection, answered from the model of the
// agent's screen, or by typing into the agent.
//
// Connections are read side by side, each under one deadline for its whole request, so a client that
// never finishes its request holds up nobody else; requests are then answered one at a time. What a
// request types is queued whole (or refused whole when the queue is full, "full") and answered at
// once: an agent that has stopped reading holds up no answer. The queue writes it as the agent reads,
// with its pauses between keys, and the developer's keys that come while it is part-way follow it,
// so nothing lands between a paste (or the arrows of a choice) and its Enter.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "base/Actor.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Numbers.hpp"
#include "base/Text.hpp"
#include "platform/UnixSocket.hpp"
#include "terminal/LiveControl.hpp"
#include "terminal/LiveRecords.hpp"
#include "terminal/ScreenReading.hpp"
#include "transcripts/RecordFields.hpp"
#include "wrapper/LiveWrapper.hpp"

namespace tarnwick {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRequestDeadline = 3s;
constexpr auto kAnswerDeadline = 3s;
constexpr size_t kReadChunk = 65536;
constexpr size_t kRequestLimit = 200'000;
constexpr int kBacklog = 4;
// Connections being read at once; more are closed unanswered until one is done.
constexpr size_t kReadingLimit = 16;
// Replies are read from the last lines only.
constexpr size_t kReplyLines = 600;

constexpr auto kAfterPaste = 80ms;
constexpr auto kAfterArrow = 40ms;
constexpr auto kBeforeChoice = 60ms;
constexpr auto kFirstLook = 600ms;
constexpr auto kNextLook = 250ms;
constexpr auto kPanelLimit = 9s;
constexpr auto kKillAfterHangUp = 5s;

constexpr std::string_view kEnter = "\r";
constexpr std::string_view kEscape = "\x1b";
constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kUp = "\x1b[A";
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

const std::string kOk = R"({"ok":true})";
const std::string kBad = R"({"error":"bad"})";
const std::string kChanged = R"({"error":"changed"})";
const std::string kPermission = R"({"error":"permission"})";
const std::string kFull = R"({"error":"full"})";

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// An environment map: a JSON object whose members are all text.
std::optional<LiveWrapper::Environment> environmentOf(std::string_view text) {
  auto value = json::tryParse(text);
  if (!value || !value->is_object()) return std::nullopt;
  LiveWrapper::Environment out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

std::string withMember(const char* key, const json::Value& value) {
  json::Value answer = json::Value::object();
  answer[key] = value;
  try {
    return json::encode(answer);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string LiveWrapper::pasteable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = text::nextCodePoint(text, i);
    bool c0 = c < 0x20 && c != '\n' && c != '\t';
    bool c1 = c >= 0x80 && c <= 0x9F;
    if (c0 || c1) continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

bool LiveWrapper::openControlSocket() {
  try {
    files::ensureFolder(socketPath_.parent_path(), 0700);
  } catch (const std::exception&) {
    return false;
  }
  ::unlink(socketPath_.c_str());
  // The clients' limit too: a path they would not try is never announced.
  if (socketPath_.string().size() > platform::kUnixSocketPathLimit) return false;
  acceptor_ = std::make_unique<asio::local::stream_protocol::acceptor>(strand_);
  std::error_code ec;
  acceptor_->open(asio::local::stream_protocol(), ec);
  if (ec) return false;
  mode_t old = ::umask(077);
  acceptor_->bind(asio::local::stream_protocol::endpoint(socketPath_.string()), ec);
  ::umask(old);
  if (ec) return false;
  acceptor_->listen(kBacklog, ec);
  return !ec;
}

asio::awaitable<void> LiveWrapper::accept() {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    auto socket = std::make_shared<Socket>(strand_);
    co_await acceptor_->async_accept(*socket, token);
    if (ec) {
      // Out of descriptors, say: try again a little later rather than spin.
      co_await pause(std::chrono::milliseconds(50));
      continue;
    }
    // Only this user's programs may steer this user's agent; anyone else gets no answer at all.
    ucred peer{};
    socklen_t length = sizeof peer;
    std::error_code ignored;
    if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid() || reading_ >= kReadingLimit) {
      socket->close(ignored);
      continue;
    }
    asio::co_spawn(strand_, receive(socket), asio::detached);
  }
}

asio::awaitable<void> LiveWrapper::receive(std::shared_ptr<Socket> socket) {
  ++reading_;
  std::string bytes;
  try {
    // One deadline for the whole request, however it trickles in.
    asio::steady_timer deadline(strand_, kRequestDeadline);
    deadline.async_wait([socket](std::error_code ec) {
      std::error_code ignored;
      if (!ec) socket->cancel(ignored);
    });
    std::vector<char> chunk(kReadChunk);
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
      size_t n = co_await socket->async_read_some(asio::buffer(chunk), token);
      if (ec || n == 0) break;
      bytes.append(chunk.data(), n);
      if (bytes.size() >= kRequestLimit) break;
    }
    deadline.cancel();
  } catch (const std::exception&) {
  }
  --reading_;
  requests_.push_back(Request{socket, std::move(bytes)});
  if (!serving_) {
    serving_ = true;
    asio::co_spawn(strand_, serveRequests(), asio::detached);
  }
}

asio::awaitable<void> LiveWrapper::serveRequests() {
  while (!requests_.empty()) {
    Request request = std::move(requests_.front());
    requests_.pop_front();
    std::shared_ptr<Socket> socket = request.socket;
    std::optional<std::string> result;
    try {
      auto answered = co_await answer(std::move(request));
      result = std::move(answered);
    } catch (const std::exception&) {
      result = kBad;
    }
    if (result) send(socket, std::move(*result));
  }
  serving_ = false;
}

void LiveWrapper::send(std::shared_ptr<Socket> socket, std::string answer) {
  // Written on its own, under a deadline, so a client that does not read holds up no other request.
  auto deadline = std::make_shared<asio::steady_timer>(strand_, kAnswerDeadline);
  deadline->async_wait([socket](std::error_code ec) {
    std::error_code ignored;
    if (!ec) socket->close(ignored);
  });
  auto bytes = std::make_shared<std::string>(std::move(answer));
  asio::async_write(*socket, asio::buffer(*bytes), [this, socket, bytes, deadline](std::error_code ec, size_t) {
    std::error_code ignored;
    if (ec) {
      socket->close(ignored);
      return;
    }
    // A client still writing a request cut short would fail on its next write and could end before
    // it reads the answer: the rest is read and dropped until it is done, within the same deadline.
    socket->shutdown(asio::socket_base::shutdown_send, ignored);
    asio::co_spawn(strand_, drain(socket), [deadline](std::exception_ptr) { deadline->cancel(); });
  });
}

asio::awaitable<void> LiveWrapper::drain(std::shared_ptr<Socket> socket) {
  std::vector<char> chunk(kReadChunk);
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    size_t n = co_await socket->async_read_some(asio::buffer(chunk), token);
    if (ec || n == 0) break;
  }
  socket->close(ec);
}

asio::awaitable<std::optional<std::string>> LiveWrapper::answer(Request request) {
  auto value = json::tryParse(request.bytes);
  if (!value || !value->is_object()) co_return kBad;
  const json::Value& r = *value;

  if (auto snippets = json::field<std::string>(r, "shows")) {
    auto shown = co_await shows(std::move(*snippets));
    co_return shown;
  }
  if (json::field<std::string>(r, "reply") == "get") {
    if (currentPrompt()) co_return withMember("reply", nullptr);
    const auto& scrollback = screen_->scrollback();
    std::vector<std::string> lines(
        scrollback.size() > kReplyLines ? scrollback.end() - kReplyLines : scrollback.begin(), scrollback.end());
    for (auto& line : screen_->lines()) lines.push_back(std::move(line));
    auto reply = ScreenReading::liveReply(lines, screen_->cols());
    std::string out = reply ? withMember("reply", *reply) : withMember("reply", nullptr);
    co_return out.empty() ? withMember("reply", nullptr) : out;
  }
  if (json::field<std::string>(r, "prompt") == "get") {
    auto prompt = currentPrompt();
    std::string encoded = "null";
    if (prompt) {
      try {
        encoded = json::encode(*prompt);
      } catch (const std::exception&) {
      }
    }
    co_return R"({"prompt":)" + encoded + "}";
  }
  if (auto choice = json::field<std::string>(r, "choose")) {
    auto label = json::field<std::string>(r, "label");
    auto n = numbers::parseInt64(*choice);
    if (n && label) {
      auto prompt = currentPrompt();
      bool offered = false;
      if (prompt)
        for (const auto& o : prompt->options) offered = offered || (o.n == *n && o.label == *label);
      if (!offered) co_return kChanged;
      co_return choose(std::move(*prompt), *n);
    }
  }
  if (auto environment = json::field<std::string>(r, "switch"); environment && knownChat()) {
    if (auto parsed = environmentOf(*environment)) {
      switchAccount(std::move(*parsed));
      co_return kOk;
    }
  }
  if (auto name = json::field<std::string>(r, "panel"); name && (*name == "/usage" || *name == "/context")) {
    if (!permitted()) co_return kPermission;
    if (!paste(*name)) co_return kFull;
    std::string marker = *name == "/usage" ? "% used" : "Tokens";
    asio::co_spawn(strand_, panel(request.socket, *name, std::move(marker)), asio::detached);
    co_return std::nullopt;
  }
  if (json::field<std::string>(r, "key") == "escape") co_return key(kEscape) ? kOk : kFull;
  if (auto text = json::field<std::string>(r, "text")) {
    std::string clean = pasteable(*text);
    if (!clean.empty()) {
      if (!permitted()) co_return kPermission;
      co_return paste(clean) ? kOk : kFull;
    }
  }
  co_return kBad;
}

asio::awaitable<std::string> LiveWrapper::shows(std::string snippets) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= snippets.size()) {
    size_t end = snippets.find(LiveControl::snippetSeparator, start);
    if (end == std::string::npos) end = snippets.size();
    if (end > start) pieces.push_back(snippets.substr(start, end - start));
    start = end + LiveControl::snippetSeparator.size();
  }
  if (pieces.empty()) co_return R"({"shows":false})";
  if (squashedVersion_ != screenVersion_) {
    // A full scrollback takes a while to squash: that happens on the worker thread, from a copy,
    // while output and keys go on here. An unchanged screen reuses the last result.
    std::string text;
    for (const auto& line : screen_->scrollback()) text.append(line).push_back('\n');
    text += joinLines(screen_->lines());
    uint64_t version = screenVersion_;
    auto squash = [copy = std::move(text)] {
      return std::make_shared<const std::string>(ScreenReading::squashAll(copy));
    };
    auto squashed = co_await offload(worker_.executor(), std::move(squash));
    squashed_ = std::move(squashed);
    squashedVersion_ = version;
  }
  bool found = false;
  for (const auto& piece : pieces) found = found || squashed_->find(piece) != std::string::npos;
  co_return found ? R"({"shows":true})" : R"({"shows":false})";
}

std::string LiveWrapper::choose(ScreenPrompt prompt, int64_t n) {
  int64_t steps = n - prompt.selected;
  AgentInput::Unit unit;
  for (int64_t i = 0; i < (steps < 0 ? -steps : steps); ++i)
    unit.push_back({std::string(steps > 0 ? kDown : kUp), kAfterArrow});
  unit.push_back({std::string(), kBeforeChoice});
  unit.push_back({std::string(kEnter), {}});
  if (!type(std::move(unit))) return kFull;
  answered_ = std::move(prompt);
  return kOk;
}

bool LiveWrapper::paste(std::string_view text) {
  // The end sequence travels with the text in one step: a paste is never left open.
  std::string bytes;
  bytes.reserve(text.size() + kPasteStart.size() + kPasteEnd.size());
  bytes.append(kPasteStart).append(text).append(kPasteEnd);
  AgentInput::Unit unit;
  unit.push_back({std::move(bytes), kAfterPaste});
  unit.push_back({std::string(kEnter), {}});
  return type(std::move(unit));
}

asio::awaitable<void> LiveWrapper::panel(std::shared_ptr<Socket> socket, std::string, std::string marker) {
  auto start = std::chrono::steady_clock::now();
  co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(kFirstLook));
  std::string previous, text;
  int stable = 0;
  for (;;) {
    text = joinLines(screen_->lines());
    stable = text == previous ? stable + 1 : 0;
    previous = text;
    if (text.find(marker) != std::string::npos && stable >= 2) break;
    if (std::chrono::steady_clock::now() - start > kPanelLimit) break;
    co_await pause(std::chrono::duration_cast<std::chrono::milliseconds>(kNextLook));
  }
  // Escape closes the panel.
  key(kEscape);
  std::string out = withMember("panel", text);
  send(socket, out.empty() ? kBad : out);
}

void LiveWrapper::switchAccount(Environment environment) {
  pendingSwitch_ = std::move(environment);
  pid_t pid = agentPid_;
  ::kill(pid, SIGHUP);
  // An agent that ignores the hang-up is ended for sure a little later, unless it has been replaced.
  auto timer = std::make_shared<asio::steady_timer>(strand_, kKillAfterHangUp);
  timer->async_wait([this, timer, pid](std::error_code ec) {
    if (ec) return;
    if (agentPid_ == pid && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  });
}

std::optional<ScreenPrompt> LiveWrapper::currentPrompt() {
  auto p = ScreenReading::prompt(screen_->lines());
  if (!p) {
    answered_.reset();
    return std::nullopt;
  }
  // Answered already (at the keyboard or by a choice): not asked again while it stays on screen.
  if (answered_ && *answered_ == *p) return std::nullopt;
  return p;
}

bool LiveWrapper::permitted() {
  if (currentPrompt()) return false;
  if (answered_) return true;
  return !ScreenReading::showsPermissionPrompt(joinLines(screen_->lines()));
}

std::optional<std::string> LiveWrapper::knownChat() const {
  if (auto id = LiveRecords::followedID(recordPath_)) return id;
  return prepared_.chat;
}

bool LiveWrapper::key(std::string_view bytes) {
  AgentInput::Unit unit;
  unit.push_back({std::string(bytes), {}});
  return type(std::move(unit));
}

}  // namespace tarnwick
