// The outside of the live-terminal wrappers: their record files and the client side of their
// control sockets.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "agents/AgentKind.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "chats/LiveTerminals.hpp"
#include "platform/UnixSocket.hpp"

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

// Answers beyond this are refused: a screen question never needs more.
constexpr size_t kAnswerLimit = 262'144;
constexpr double kShowsWait = 5;
constexpr double kScreenWait = 5;
constexpr double kTalkWait = 5;
// A panel is looked at for up to 9 seconds after its Enter before the terminal answers.
constexpr double kPanelWait = 14;
// Ending a wrapper without a window: probes of whether it is gone, the pause after each, and the
// pause after the last.
constexpr int kEndProbes = 30;
constexpr auto kEndProbePause = std::chrono::milliseconds(100);
constexpr auto kEndSettle = std::chrono::milliseconds(600);
// A squashed snippet needs at least this many letters, marks and digits to say anything.
constexpr size_t kSnippetMinimum = 12;

// Whether the wrapper's process still exists. Lacking the permission to signal it still means it
// runs (another user's wrapper). Zero and negative ids name process groups, never one wrapper.
bool running(int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// A decimal number that fills the whole text.
template <class T>
std::optional<T> decimal(std::string_view s) {
  T value{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat after the command name (which may hold spaces and parentheses):
// state, parent, process group, session, controlling terminal, ...
std::optional<std::vector<std::string_view>> statFields(const std::string& stat) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> out;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    size_t end = rest.find_first_of(" \n", start);
    out.push_back(rest.substr(start, end - start));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end);
  }
  return out;
}

std::optional<std::string> readProc(const fs::path& file) {
  try {
    return files::read(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The processes whose parent is `pid`, lowest id first.
std::vector<int32_t> childrenOf(int32_t pid) {
  std::vector<int32_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto child = decimal<int32_t>(it->path().filename().string());
    if (!child) continue;
    auto stat = readProc(it->path() / "stat");
    if (!stat) continue;
    auto fields = statFields(*stat);
    if (!fields || fields->size() < 2) continue;
    if (decimal<int32_t>((*fields)[1]) == pid) out.push_back(*child);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The account a configuration folder stands for: an account folder is <...>/accounts/<agent>/<id>.
std::string accountOfFolder(std::string_view value) {
  std::string path(value);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  fs::path p(path);
  if (p.parent_path().parent_path().filename() == "accounts" && !p.filename().empty()) return p.filename().string();
  return "main";
}

// An answer of {"ok":true}.
bool saysOk(const json::Value& answer) {
  auto it = answer.find("ok");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// An answer whose "error" member is `what`.
bool saysError(const json::Value& answer, std::string_view what) {
  auto it = answer.find("error");
  return it != answer.end() && it->is_string() && it->get<std::string>() == what;
}

json::Value exchangeOrGone(const json::Value& request, const LiveRecord& with, double waitSeconds) {
  auto answer = LiveTerminals::exchange(request, with, waitSeconds);
  if (!answer) throw LiveSendError(LiveSendError::Kind::gone);
  return std::move(*answer);
}

json::Value oneMember(std::string_view key, std::string value) {
  json::Value request = json::Value::object();
  request[std::string(key)] = std::move(value);
  return request;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) text::nextCodePoint(s, i);
  return n;
}

}  // namespace

LiveRecord LiveRecord::fromJson(const json::Reader& r) {
  LiveRecord x;
  x.pid = r.req<int32_t>("pid");
  x.agent = r.req<std::string>("agent");
  x.cwd = r.req<std::string>("cwd");
  x.startedAt = r.req<Date>("startedAt");
  x.sessionID = r.opt<std::string>("sessionID");
  x.socket = r.req<std::string>("socket");
  x.account = r.opt<std::string>("account");
  return x;
}

void LiveRecord::toJson(json::Writer& w) const {
  w.set("pid", pid)
      .set("agent", agent)
      .set("cwd", cwd)
      .set("startedAt", startedAt)
      .set("sessionID", sessionID)
      .set("socket", socket)
      .set("account", account);
}

std::vector<LiveRecord> LiveTerminals::records(const fs::path& home) {
  std::vector<LiveRecord> out;
  std::error_code ec;
  fs::directory_iterator it(home / ".tarnwick" / "live", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& file = it->path();
    if (!file.filename().string().ends_with(".json")) continue;
    std::optional<std::string> bytes;
    try {
      bytes = files::read(file);
    } catch (const std::exception&) {
      continue;
    }
    if (!bytes) continue;
    auto value = json::tryParse(*bytes);
    if (!value) continue;
    LiveRecord record;
    try {
      record = json::fromValue<LiveRecord>(*value);
    } catch (const DecodeError&) {
      continue;
    }
    // A wrapper names its record and its socket after its own pid; a record that says otherwise
    // is not one of ours: its socket is never connected to and nothing it names is removed.
    const std::string pid = std::to_string(record.pid);
    if (file.filename().string() != pid + ".json") continue;
    const fs::path socket = file.parent_path() / (pid + ".sock");
    if (fs::path(record.socket).lexically_normal() != socket.lexically_normal()) continue;
    if (!running(record.pid)) {
      // The wrapper died without cleaning up (killed): its files go with it.
      std::error_code ignored;
      fs::remove(file, ignored);
      fs::remove(socket, ignored);
      continue;
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::optional<json::Value> LiveTerminals::exchange(const json::Value& request, const LiveRecord& with,
                                                   double waitSeconds) {
  std::string line = json::encode(request) + "\n";
  auto answer = platform::unixExchange(with.socket, line, kAnswerLimit, waitSeconds);
  if (!answer) return std::nullopt;
  auto value = json::tryParse(*answer);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

LiveSendError::LiveSendError(Kind kind)
    : std::runtime_error(kind == Kind::permissionPrompt ? "the agent asks a question first"
                         : kind == Kind::changed        ? "the question on the screen changed"
                                                        : "the live terminal did not answer"),
      kind(kind) {}

LiveTerminals::Summary LiveTerminals::summary(const fs::path& home) {
  Summary out;
  out.running = static_cast<int64_t>(records(home).size());
  auto log = readProc(home / ".tarnwick" / "live-sent.log");
  if (!log || !text::isValidUtf8(*log)) return out;
  std::string_view rest = *log;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    if (end != 0) ++out.phoneMessages;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

void LiveTerminals::noteDelivered(const fs::path& home, Date now) {
  // One write on an append descriptor: deliveries at the same moment never lose each other's line.
  try {
    files::append(home / ".tarnwick" / "live-sent.log", now.iso() + "\n");
  } catch (const std::exception&) {
  }
}

void LiveTerminals::talk(const json::Value& request, const LiveRecord& to) {
  json::Value answer = exchangeOrGone(request, to, kTalkWait);
  if (saysError(answer, "permission")) throw LiveSendError(LiveSendError::Kind::permissionPrompt);
  if (!saysOk(answer)) throw LiveSendError(LiveSendError::Kind::gone);
}

void LiveTerminals::send(const std::string& text, const LiveRecord& to) { talk(oneMember("text", text), to); }

void LiveTerminals::interrupt(const LiveRecord& record) { talk(oneMember("key", "escape"), record); }

void LiveTerminals::switchAccount(const std::map<std::string, std::string>& environment, const LiveRecord& in) {
  talk(oneMember("switch", json::encode(json::toValue(environment))), in);
}

void LiveTerminals::choose(int n, const std::string& label, const LiveRecord& in) {
  json::Value request = oneMember("choose", std::to_string(n));
  request["label"] = label;
  json::Value answer = exchangeOrGone(request, in, kTalkWait);
  if (saysError(answer, "changed")) throw LiveSendError(LiveSendError::Kind::changed);
  if (!saysOk(answer)) throw LiveSendError(LiveSendError::Kind::gone);
}

std::string LiveTerminals::panel(const std::string& name, const LiveRecord& in) {
  json::Value answer = exchangeOrGone(oneMember("panel", name), in, kPanelWait);
  if (saysError(answer, "permission")) throw LiveSendError(LiveSendError::Kind::permissionPrompt);
  auto it = answer.find("panel");
  if (it == answer.end() || !it->is_string()) throw LiveSendError(LiveSendError::Kind::gone);
  return it->get<std::string>();
}

std::optional<std::string> LiveTerminals::runningAccount(const LiveRecord& record) {
  if (record.pid <= 0) return std::nullopt;
  // The agent is the wrapper's child; its environment says which configuration folder it uses.
  // An agent without accounts here is looked at through Claude Code's variable, which it never sets.
  const AgentKind* kind = AgentKind::ofProgram(record.agent);
  auto name = kind ? kind->accountVariable() : std::nullopt;
  const std::string variable = std::string(name.value_or(*AgentKind::of(Agent::claude).accountVariable())) + "=";
  bool read = false;
  for (int32_t child : childrenOf(record.pid)) {
    // Empty while the child is between fork and exec's new image (or a zombie): no answer yet, so
    // the default account is never remembered for a terminal whose agent is still starting.
    auto environ = readProc(fs::path("/proc") / std::to_string(child) / "environ");
    if (!environ || environ->empty()) continue;
    read = true;
    std::string_view rest = *environ;
    while (!rest.empty()) {
      size_t end = rest.find('\0');
      std::string_view entry = rest.substr(0, end);
      if (entry.starts_with(variable)) return accountOfFolder(entry.substr(variable.size()));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (!read) return std::nullopt;
  return "main";
}

std::optional<std::string> LiveTerminals::cachedRunningAccount(const LiveRecord& record) {
  // Entries are never removed: a wrapper's agent keeps its account until the wrapper restarts it,
  // and the record then names the new one itself.
  static std::mutex knownLock;
  static std::map<int32_t, std::string> known;
  {
    std::lock_guard lock(knownLock);
    if (auto it = known.find(record.pid); it != known.end()) return it->second;
  }
  auto found = runningAccount(record);
  if (!found) return std::nullopt;
  std::lock_guard lock(knownLock);
  known[record.pid] = *found;
  return found;
}

bool LiveTerminals::hasWindow(int32_t pid) {
  if (pid <= 0) return false;
  auto stat = readProc(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return false;
  auto fields = statFields(*stat);
  // state, parent, group, session, terminal: 0 is none.
  if (!fields || fields->size() < 5) return false;
  auto tty = decimal<int64_t>((*fields)[4]);
  return tty && *tty != 0;
}

void LiveTerminals::endWindowless(const LiveRecord& record) {
  // Zero and negative ids name process groups, never one wrapper.
  if (record.pid <= 0) return;
  ::kill(record.pid, SIGTERM);
  for (int i = 0; i < kEndProbes && running(record.pid); ++i) std::this_thread::sleep_for(kEndProbePause);
  std::this_thread::sleep_for(kEndSettle);
}

std::optional<bool> LiveTerminals::shows(const std::vector<std::string>& texts, const LiveRecord& in) {
  std::string joined;
  bool any = false;
  for (const auto& t : texts) {
    std::string squashed = squash(t);
    if (codePoints(squashed) < kSnippetMinimum) continue;
    if (any) joined += LiveTerminals::snippetSeparator;
    joined += squashed;
    any = true;
  }
  if (!any) return std::nullopt;
  json::Value request = json::Value::object();
  request["shows"] = joined;
  auto answer = exchange(request, in, kShowsWait);
  if (!answer) return std::nullopt;
  auto it = answer->find("shows");
  if (it == answer->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> LiveTerminals::reply(const LiveRecord& of) {
  json::Value request = json::Value::object();
  request["reply"] = "get";
  auto answer = exchange(request, of, kScreenWait);
  if (!answer) return std::nullopt;
  auto it = answer->find("reply");
  if (it == answer->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<ScreenPrompt> LiveTerminals::prompt(const LiveRecord& of) {
  json::Value request = json::Value::object();
  request["prompt"] = "get";
  auto answer = exchange(request, of, kScreenWait);
  if (!answer) return std::nullopt;
  auto it = answer->find("prompt");
  if (it == answer->end() || !it->is_object()) return std::nullopt;
  try {
    return json::fromValue<ScreenPrompt>(*it);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace tarnwick
