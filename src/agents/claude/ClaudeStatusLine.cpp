#include "agents/claude/ClaudeStatusLine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <vector>

#include "base/Files.hpp"
#include "base/JsonLenient.hpp"
#include "base/UniqueFd.hpp"

extern char** environ;

namespace tarnwick {

namespace {

constexpr std::string_view kOurEnding = " statusline claude";

std::optional<json::Value> readJson(const std::filesystem::path& path) {
  try {
    auto bytes = files::read(path);
    if (!bytes) return std::nullopt;
    return json::tryParse(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Deep equality with numbers compared by value, so 50 equals 50.0.
bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const auto& u = a.is_number_unsigned() ? a : b;
      const auto& i = a.is_number_unsigned() ? b : a;
      return i.get<int64_t>() >= 0 && static_cast<uint64_t>(i.get<int64_t>()) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sameValue(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Runs the developer's command through /bin/sh with the input on its standard input, and returns what
// it printed. Both pipes are pumped together: a command that prints a lot before it reads (or never
// reads) can never hold this process up, nor the other way round. The child starts with default
// signal handling, whatever this process ignores.
std::string runCommand(const std::string& command, std::string_view input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  UniqueFd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  UniqueFd outRead(out[0]), outWrite(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string shell = "/bin/sh", dashC = "-c", text = command;
  char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  inRead.reset();
  outWrite.reset();
  if (spawned != 0) return {};

  // A command that exits without reading makes our write fail with EPIPE; the signal that comes with
  // it is held on this thread and swallowed below.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
  if (input.empty()) inWrite.reset();
  std::string printed;
  size_t written = 0;
  char buffer[65536];
  while (outRead) {
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {inWrite ? inWrite.get() : -1, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inWrite && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inWrite.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A command that stops reading (or never reads) just gets no more input.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) inWrite.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
      if (n > 0) {
        printed.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        outRead.reset();
      }
    }
  }
  inWrite.reset();
  timespec zero{};
  while (sigtimedwait(&pipeSignal, nullptr, &zero) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return printed;
}

}  // namespace

std::string ClaudeStatusLine::run(std::string_view input, const std::filesystem::path& home, Date now) {
  try {
    record(input, home, now);
  } catch (const std::exception&) {
  }
  auto saved = readJson(home / ".tarnwick" / "claude-statusline.json");
  if (!saved || !saved->is_object()) return {};
  const json::Value* entry = json::objectOf(*saved, "statusLine");
  if (!entry) return {};
  // Never this program again through a saved copy of its own entry.
  if (isOurs(entry)) return {};
  const std::string* command = json::textOf(*entry, "command");
  if (!command || command->empty()) return {};
  try {
    return runCommand(*command, input);
  } catch (const std::exception&) {
    return {};
  }
}

void ClaudeStatusLine::record(std::string_view input, const std::filesystem::path& home, Date now) {
  const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
  record(input, home, now, dir ? std::optional<std::string>(dir) : std::nullopt);
}

void ClaudeStatusLine::record(std::string_view input, const std::filesystem::path& home, Date now,
                              const std::optional<std::string>& configDir) {
  auto value = json::tryParse(input);
  if (!value || !value->is_object()) return;
  const json::Value* limits = json::objectOf(*value, "rate_limits");
  if (!limits || limits->empty()) return;
  // An id that is no safe file name records nothing rather than another account's file.
  auto path = limitsFile(home, account(configDir));
  if (!path) return;
  int64_t at = now.floorSeconds();
  if (auto old = readJson(*path); old && old->is_object()) {
    json::Value before = json::Value::object();
    if (const json::Value* kept = json::objectOf(*old, "rate_limits")) before = *kept;
    if (sameValue(before, *limits)) {
      std::optional<double> oldAt = json::field<double>(*old, "at");
      if (oldAt && now.seconds() - *oldAt < 60) return;
    }
  }
  json::Value content = json::Value::object();
  content["at"] = at;
  content["rate_limits"] = *limits;
  std::string bytes;
  try {
    bytes = json::encode(content);
  } catch (const std::exception&) {
    return;
  }
  try {
    files::ensureFolder(path->parent_path(), 0700);
    files::atomicWrite(*path, bytes, 0600);
  } catch (const std::exception&) {
  }
}

std::string ClaudeStatusLine::account(const std::optional<std::string>& configDir) {
  if (!configDir || configDir->empty()) return "main";
  std::string path = *configDir;
  if (path[0] != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return "main";
    path = cwd.string() + "/" + path;
  }
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(files::standardize(path))) {
    if (part != "/" && !part.empty()) parts.push_back(part.string());
  }
  for (size_t i = parts.size(); i-- > 0;) {
    if (parts[i] != "claude") continue;
    if (i > 0 && parts[i - 1] == "accounts" && i + 1 < parts.size()) return parts[i + 1];
    return "main";
  }
  return "main";
}

std::optional<Date> ClaudeStatusLine::fullUntil(const std::filesystem::path& home, const std::string& account,
                                                Date now) {
  auto limits = saved(home, account);
  if (!limits) return std::nullopt;
  std::optional<Date> out;
  for (const auto& [name, w] : limits->windows) {
    if (w.used < 95 || !w.resets || !(*w.resets > now)) continue;
    if (!out || *out < *w.resets) out = w.resets;
  }
  return out;
}

bool ClaudeStatusLine::isOurs(const json::Value* entry) {
  if (!entry || !entry->is_object()) return false;
  const std::string* command = json::textOf(*entry, "command");
  if (!command) return false;
  const std::string& text = *command;
  if (!text.ends_with(kOurEnding)) return false;
  std::string_view program(text.data(), text.size() - kOurEnding.size());
  return program.starts_with("/") || program.starts_with("'/");
}

std::optional<std::filesystem::path> ClaudeStatusLine::limitsFile(const std::filesystem::path& home,
                                                                  const std::string& account) {
  if (account == "main") return home / ".tarnwick" / "claude-limits.json";
  // The id comes from accounts.json or a configuration folder's name: it never names another path.
  if (!files::safeName(account)) return std::nullopt;
  return home / ".tarnwick" / ("claude-limits-" + account + ".json");
}

std::optional<ClaudeStatusLine::Saved> ClaudeStatusLine::saved(const std::filesystem::path& home,
                                                               const std::string& account) {
  auto path = limitsFile(home, account);
  if (!path) return std::nullopt;
  std::optional<std::string> bytes;
  try {
    bytes = files::read(*path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  auto value = json::tryParse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* limits = json::objectOf(*value, "rate_limits");
  std::optional<double> at = json::field<double>(*value, "at");
  if (!limits || !at) return std::nullopt;
  Saved out;
  out.at = Date::fromSeconds(*at);
  for (auto it = limits->begin(); it != limits->end(); ++it) {
    const auto& window = it.value();
    if (!window.is_object()) continue;
    std::optional<double> used = json::field<double>(window, "used_percentage");
    if (!used) continue;
    Window w;
    w.used = *used;
    if (auto resets = json::field<double>(window, "resets_at")) w.resets = Date::fromSeconds(*resets);
    out.windows.emplace(it.key(), w);
  }
  return out;
}

}  // namespace tarnwick
