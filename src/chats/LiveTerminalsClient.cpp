// The outside of the live-terminal wrappers: their record files and the client side of their
// control sockets.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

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
// A squashed snippet needs at least this many letters, marks and digits to say anything.
constexpr size_t kSnippetMinimum = 12;
constexpr std::string_view kSnippetSeparator = "\x1f";

// Whether the wrapper's process still exists. Lacking the permission to signal it still means it
// runs (another user's wrapper). Zero and negative ids name process groups, never one wrapper.
bool running(int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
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
    // is not one of ours, and its socket is never connected to.
    const std::string pid = std::to_string(record.pid);
    if (file.filename().string() != pid + ".json") continue;
    if (record.socket != (home / ".tarnwick" / "live" / (pid + ".sock")).string()) continue;
    // The record of a wrapper that died stays for whoever cleans up after wrappers.
    if (!running(record.pid)) continue;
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

std::optional<bool> LiveTerminals::shows(const std::vector<std::string>& texts, const LiveRecord& in) {
  std::string joined;
  bool any = false;
  for (const auto& t : texts) {
    std::string squashed = squash(t);
    if (codePoints(squashed) < kSnippetMinimum) continue;
    if (any) joined += kSnippetSeparator;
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
