#include "tools/CustomAgents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <csignal>
#include <limits>
#include <system_error>

#include "base/Caught.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "base/UniqueFd.hpp"
#include "base/Uuid.hpp"
#include "core/ProjectName.hpp"
#include "core/ServiceError.hpp"
#include "transcripts/AgentCommand.hpp"
#include "transcripts/TranscriptFiles.hpp"

namespace tarnwick::tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotSetUp = "That agent isn't set up on your Mac (~/.tarnwick/custom-agents.json).";
constexpr std::string_view kPlaceholder = "{prompt}";
constexpr size_t kLongestCustomPrompt = 32'000;
constexpr size_t kLongestTitle = 120;
constexpr size_t kReadChunk = 256 * 1024;

// "^[a-z0-9][a-z0-9_-]{0,31}$"
bool usableID(std::string_view id) {
  auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (id.empty() || id.size() > 32 || !plain(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return plain(c) || c == '_' || c == '-'; });
}

std::optional<CustomAgents::Line> decodeLine(std::string_view piece) {
  auto value = json::tryParse(piece);
  if (!value) return std::nullopt;
  try {
    return json::fromValue<CustomAgents::Line>(*value);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

// Every line of a log that decodes, with the byte offset it starts at. Pieces that do not decode (a
// blank line, a half-written last line) still move the offset on.
std::vector<std::pair<int64_t, CustomAgents::Line>> linesOf(const fs::path& path) {
  std::optional<std::string> bytes;
  try {
    bytes = files::read(path);
  } catch (const std::system_error&) {
  }
  std::vector<std::pair<int64_t, CustomAgents::Line>> out;
  if (!bytes) return out;
  std::string_view rest(*bytes);
  int64_t offset = 0;
  for (;;) {
    size_t end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    if (auto line = decodeLine(piece)) out.emplace_back(offset, std::move(*line));
    if (end == std::string_view::npos) break;
    offset += static_cast<int64_t>(piece.size()) + 1;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::string lowered(const std::string& id) { return text::asciiLower(id); }

std::map<std::string, std::string> environmentFor(const fs::path& home) {
  auto environment = process::currentEnvironment();
  environment["HOME"] = home.string();
  environment["PATH"] = text::join({(home / ".npm-global/bin").string(), (home / ".local/bin").string(),
                                    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"},
                                   ":");
  return environment;
}

std::string replaceAll(std::string s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

// The last kKeptOutput bytes written to it, in a buffer that never grows past that.
class Tail {
 public:
  Tail() : bytes_(CustomAgents::kKeptOutput) {}
  void add(const char* data, size_t size) {
    const size_t capacity = bytes_.size();
    if (size >= capacity) {
      std::copy(data + size - capacity, data + size, bytes_.begin());
      end_ = 0;
      full_ = true;
      return;
    }
    size_t first = std::min(size, capacity - end_);
    std::copy(data, data + first, bytes_.begin() + static_cast<ptrdiff_t>(end_));
    std::copy(data + first, data + size, bytes_.begin());
    if (end_ + size >= capacity) full_ = true;
    end_ = (end_ + size) % capacity;
  }
  std::string text() const {
    if (!full_) return std::string(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(end_));
    std::string out(bytes_.begin() + static_cast<ptrdiff_t>(end_), bytes_.end());
    out.append(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(end_));
    return out;
  }

 private:
  std::vector<char> bytes_;
  size_t end_ = 0;
  bool full_ = false;
};

}  // namespace

// --- records ------------------------------------------------------------------------------------------

// One running turn. Its fields past `child` are touched only on `strand`.
struct CustomAgents::Turn {
  Turn(asio::any_io_executor executor, std::string key, std::string name, Path log)
      : key(std::move(key)),
        name(std::move(name)),
        log(std::move(log)),
        strand(asio::make_strand(executor)),
        readEnded(strand, asio::steady_timer::time_point::max()) {}
  const std::string key;
  const std::string name;
  const Path log;
  std::shared_ptr<process::Child> child;
  std::optional<std::string> input;  // the prompt, when it travels on standard input
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer readEnded;  // cancelled when reading stops
  bool reading = true;
  Tail tail;
};

// A log's meta line and first prompt, read from its start and no further.
struct CustomAgents::Head {
  std::optional<Line> meta;
  std::optional<Line> you;
  static Head of(const Path& path) {
    Head head;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return head;
    std::string pending;
    std::vector<char> buffer(kReadChunk);
    auto take = [&head](std::string_view piece) {
      auto line = decodeLine(piece);
      if (!line) return;
      if (!head.meta && line->type == "meta")
        head.meta = std::move(line);
      else if (!head.you && line->type == "you")
        head.you = std::move(line);
    };
    for (;;) {
      ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(buffer.data(), static_cast<size_t>(got));
      size_t from = 0;
      for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', from)) {
        take(std::string_view(pending).substr(from, end - from));
        from = end + 1;
        if (head.meta && head.you) return head;
      }
      pending.erase(0, from);
    }
    take(pending);
    return head;
  }
};

// --- reading ------------------------------------------------------------------------------------------

CustomAgents::CustomAgents(asio::any_io_executor executor, std::filesystem::path home, std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), home_(std::move(home)), clock_(std::move(clock)) {}

CustomAgents::~CustomAgents() = default;

void CustomAgents::removeLeftoverTemporaries(std::chrono::system_clock::time_point before) const {
  auto log = [](std::string_view name) { return name.ends_with(".jsonl"); };
  files::removeLeftoverTemporaries(home_ / ".tarnwick" / "custom-chats", log, before);
}

std::vector<CustomAgents::Definition> CustomAgents::definitions() const {
  std::optional<std::string> bytes;
  try {
    bytes = files::read(home_ / ".tarnwick" / "custom-agents.json");
  } catch (const std::system_error&) {
  }
  if (!bytes) return {};
  std::vector<Definition> all;
  try {
    all = json::decode<std::vector<Definition>>(*bytes);
  } catch (const DecodeError&) {
    return {};
  }
  std::vector<Definition> usable;
  for (auto& d : all)
    if (usableID(d.id) && !d.name.empty() && !d.command.empty()) usable.push_back(std::move(d));
  return usable;
}

const CustomAgents::Definition* CustomAgents::definition(const std::vector<Definition>& all,
                                                         const std::string& id) const {
  for (const auto& d : all)
    if (d.id == id) return &d;
  return nullptr;
}

std::optional<CustomAgents::Path> CustomAgents::log(const std::string& id) const {
  if (!uuid::isValid(id)) return std::nullopt;
  return home_ / ".tarnwick" / "custom-chats" / (lowered(id) + ".jsonl");
}

bool CustomAgents::isRunning(const std::string& key) const {
  std::lock_guard held(lock_);
  return running_.count(key) > 0;
}

std::optional<SessionSummary> CustomAgents::summary(const Path& file) const {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  Head head = Head::of(file);
  if (!head.meta || !head.meta->cwd) return std::nullopt;
  SessionSummary s;
  s.id = file.stem().string();
  s.agent = Agent::script;
  s.project = ProjectName::of(*head.meta->cwd);
  s.path = files::tilde(*head.meta->cwd, home_);
  std::string title = head.you && head.you->text ? *head.you->text : std::string("Chat");
  s.title = text::prefix(title, kLongestTitle);
  s.updatedAt = Date::fromSeconds(static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
  s.working = isRunning(lowered(s.id));
  s.startedByMirrow = true;
  s.app = head.meta->name ? head.meta->name : head.meta->agent;
  return s;
}

std::vector<SessionSummary> CustomAgents::summaries(double within, Date now) const {
  std::vector<SessionSummary> out;
  std::error_code ec;
  // Stepped with an error code: a folder that fails half-way gives what was listed so far.
  for (fs::directory_iterator it(home_ / ".tarnwick" / "custom-chats", ec), end; !ec && it != end; it.increment(ec)) {
    const Path& file = it->path();
    if (file.extension() != ".jsonl") continue;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    double changed = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    // A time in the future counts as recent.
    if (!(now.seconds() - changed < within)) continue;
    if (auto s = summary(file)) out.push_back(std::move(*s));
  }
  return out;
}

SessionFeed CustomAgents::feed(const std::string& id, std::optional<int64_t> after) const {
  auto path = log(id);
  if (!path) throw ServiceError::notFound();
  // The one chat asked for: the others' logs are never opened.
  auto found = summary(*path);
  if (!found) throw ServiceError::notFound();
  SessionFeed page;
  page.session = std::move(*found);
  for (auto& [offset, line] : linesOf(*path)) {
    if (line.type == "meta" || !line.text) continue;
    if (after && offset <= *after) continue;
    FeedEntry e;
    e.n = offset;
    e.kind = line.type == "you" ? FeedEntry::Kind::you : FeedEntry::Kind::said;
    e.text = std::move(*line.text);
    e.t = line.t;
    page.entries.push_back(std::move(e));
  }
  page.sending = page.session.working;
  return page;
}

// --- writing ------------------------------------------------------------------------------------------

void CustomAgents::append(const Line& line, const Path& to) const {
  try {
    const std::string bytes = json::encode(line) + "\n";
    // A link planted in the chat folder is never written through.
    UniqueFd fd(::open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
      // Only a missing log is created; any other failure loses this line, never the log.
      if (errno != ENOENT) return;
      files::ensureFolder(to.parent_path(), 0700);
      files::atomicWrite(to, bytes, 0600);
      return;
    }
    std::string_view rest(bytes);
    while (!rest.empty()) {
      ssize_t wrote = ::write(fd.get(), rest.data(), rest.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return;
      rest.remove_prefix(static_cast<size_t>(wrote));
    }
  } catch (const std::exception&) {
    // The line is lost; the caller is not told.
  }
}

std::string CustomAgents::start(const std::string& agentID, const std::string& folder, const std::string& text) {
  const auto all = definitions();
  const Definition* chosen = definition(all, agentID);
  if (!chosen) throw ServiceError::startFailed(kNotSetUp);
  const std::string id = uuid::make();
  const Path path = *log(id);
  Line meta{"meta", std::nullopt, chosen->id, chosen->name, folder, clock_->now()};
  append(meta, path);
  run(id, *chosen, folder, text, path);
  return id;
}

void CustomAgents::send(const std::string& id, const std::string& text) {
  auto path = log(id);
  if (!path) throw ServiceError::notFound();
  Head head = Head::of(*path);
  if (!head.meta || !head.meta->cwd || !head.meta->agent) throw ServiceError::notFound();
  const auto all = definitions();
  const Definition* chosen = definition(all, *head.meta->agent);
  if (!chosen) throw ServiceError::notFound();
  if (isRunning(lowered(id))) throw ServiceError::busy();
  run(id, *chosen, *head.meta->cwd, text, *path);
}

asio::awaitable<void> CustomAgents::stop(std::string id) {
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard held(lock_);
    auto it = running_.find(lowered(id));
    if (it != running_.end()) turn = it->second;
  }
  if (!turn) co_return;
  // The whole group: what the program started hears it too, and the stop answers once all of it has
  // gone.
  process::Child::Escalation escalation{kStopGrace, kStopKill, kStopSettle};
  bool ended = co_await turn->child->stop(SIGINT, escalation);
  if (!ended) logLine("stop: processes of the custom agent chat " + turn->key + " are still there after SIGKILL");
}

// --- one turn -----------------------------------------------------------------------------------------

std::string CustomAgents::reply(std::string_view output, int status, const std::string& name) {
  std::string cleaned = AgentCommand::plain(text::sanitizeUtf8(output));
  cleaned = replaceAll(std::move(cleaned), "\r\n", "\n");
  std::replace(cleaned.begin(), cleaned.end(), '\r', '\n');
  cleaned = text::trimWhitespaceAndNewlines(cleaned);
  if (!cleaned.empty()) return cleaned;
  if (status == 0) return "Done.";
  return name + " stopped (exit " + std::to_string(status) + ").";
}

void CustomAgents::run(const std::string& id, const Definition& definition, const std::string& cwd,
                       const std::string& text, const Path& log) {
  const std::string prompt = text::trimWhitespaceAndNewlines(text);
  if (prompt.empty() || !text::withinLimit(prompt, kLongestCustomPrompt)) throw ServiceError::badRequest();
  const bool inArguments = std::any_of(definition.command.begin(), definition.command.end(),
                                       [](const std::string& a) { return a.find(kPlaceholder) != std::string::npos; });
  // An argument ends at its first NUL: the program would get another prompt than the one logged.
  if (inArguments && prompt.find('\0') != std::string::npos) throw ServiceError::badRequest();
  std::vector<std::string> arguments;
  for (const auto& a : definition.command) arguments.push_back(inArguments ? replaceAll(a, kPlaceholder, prompt) : a);

  process::Child::Spec spec;
  if (arguments[0].starts_with("/")) {
    spec.program = arguments[0];
    spec.args.assign(arguments.begin() + 1, arguments.end());
  } else {
    spec.program = "/usr/bin/env";
    spec.args = arguments;
  }
  spec.environment = environmentFor(home_);
  spec.cwd = cwd;
  spec.pipe = process::Child::Pipe::combined;
  spec.inputPipe = !inArguments;
  spec.ownGroup = true;

  Line you{"you", prompt, std::nullopt, std::nullopt, std::nullopt, clock_->now()};
  append(you, log);

  auto turn = std::make_shared<Turn>(executor_, lowered(id), definition.name, log);
  try {
    turn->child = process::Child::start(executor_, spec);
  } catch (const process::Child::StartFailure& failure) {
    Line said{"said",       definition.name + " couldn't start: " + std::system_category().message(failure.error),
              std::nullopt, std::nullopt,
              std::nullopt, clock_->now()};
    append(said, log);
    throw ServiceError::startFailed(definition.name +
                                    " couldn't start. Check the command in ~/.tarnwick/custom-agents.json.");
  }
  if (!inArguments) turn->input = prompt + "\n";
  {
    std::lock_guard held(lock_);
    running_[turn->key] = turn;
  }
  asio::co_spawn(turn->strand, watch(weak_from_this(), turn), asio::detached);
}

asio::awaitable<void> CustomAgents::readOutput(std::shared_ptr<Turn> turn) {
  std::vector<char> buffer(kReadChunk);
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    size_t got = co_await turn->child->output().async_read_some(asio::buffer(buffer), token);
    if (got > 0) turn->tail.add(buffer.data(), got);
    if (ec) break;
  }
  turn->reading = false;
  turn->readEnded.cancel();
}

asio::awaitable<void> CustomAgents::writeInput(std::shared_ptr<Turn> turn) {
  // A program that never reads leaves this pending; the end of the turn closes the pipe under it.
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_write(turn->child->input(), asio::buffer(*turn->input), token);
  turn->child->closeInput();
}

asio::awaitable<void> CustomAgents::watch(std::weak_ptr<CustomAgents> owner, std::shared_ptr<Turn> turn) {
  std::optional<std::string> said;
  try {
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    asio::co_spawn(turn->strand, readOutput(turn), asio::detached);
    if (turn->input) asio::co_spawn(turn->strand, writeInput(turn), asio::detached);
    int status = co_await turn->child->exited();
    if (turn->reading) {
      turn->readEnded.expires_after(std::chrono::milliseconds(static_cast<int>(kDrainSeconds * 1000)));
      co_await turn->readEnded.async_wait(token);
      if (turn->reading) turn->child->closeOutput();
      while (turn->reading) {
        turn->readEnded.expires_at(asio::steady_timer::time_point::max());
        co_await turn->readEnded.async_wait(token);
      }
    }
    turn->child->closeInput();
    said = reply(turn->tail.text(), status, turn->name);
  } catch (const std::exception&) {
    // Nothing to log; the chat must still become idle again.
  }
  if (auto self = owner.lock()) self->finished(said, turn);
}

void CustomAgents::finished(const std::optional<std::string>& said, const std::shared_ptr<Turn>& turn) {
  if (said) {
    Line line{"said", *said, std::nullopt, std::nullopt, std::nullopt, clock_->now()};
    append(line, turn->log);
  }
  std::lock_guard held(lock_);
  auto it = running_.find(turn->key);
  if (it != running_.end() && it->second == turn) running_.erase(it);
}

}  // namespace tarnwick::tools
