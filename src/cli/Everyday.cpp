#include "cli/Everyday.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <optional>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "core/Config.hpp"
#include "core/Models.hpp"
#include "transcripts/RecordFields.hpp"
#include "tui/VeskTUI.hpp"

namespace tarnwick::everyday {

namespace {

constexpr std::array<std::string_view, 11> kCommands{"tui",      "glance",  "start",    "answer",  "stop",    "stats",
                                                     "sessions", "session", "requests", "respond", "presence"};

bool onlyJsonFlags(const std::vector<std::string>& rest) {
  return std::all_of(rest.begin(), rest.end(), [](const std::string& w) { return w == "--json"; });
}

std::string painted(std::string_view code, std::string_view text) {
  if (!tty()) return std::string(text);
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

int dispatch(const std::vector<std::string>& args, const fs::path& home) {
  Config config = Config::load(home);
  ServiceClient client(config);

  if (args.empty()) {
    const char* term = std::getenv("TERM");
    bool interactive = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) && !(term && std::string_view(term) == "dumb");
    if (interactive) return tui::run(home, {});
    overview(client);
    return exitStatus::success;
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());

  if (word == "tui") return tui::run(home, rest);
  if (word == "glance") {
    overview(client);
    return exitStatus::success;
  }
  if (word == "sessions") {
    if (!onlyJsonFlags(rest)) throw Problem("Usage: tarnwick sessions [--json]");
    report::out(client.request("GET", "/v1/sessions", std::nullopt, 20));
    return exitStatus::success;
  }
  if (word == "session") {
    readSession(rest, client);
    return exitStatus::success;
  }
  if (word == "requests") {
    if (!onlyJsonFlags(rest)) throw Problem("Usage: tarnwick requests [--json]");
    report::out(client.request("GET", "/v1/items?limit=100", std::nullopt, 130));
    return exitStatus::success;
  }
  if (word == "respond") {
    respond(rest, client);
    return exitStatus::success;
  }
  if (word == "presence") {
    if (rest.empty() || (rest.size() == 1 && rest[0] == "--json")) {
      report::out(client.request("GET", "/v1/presence", std::nullopt, 130));
      return exitStatus::success;
    }
    std::optional<PresenceMode> mode;
    if (rest.size() == 1) mode = json::enumFromName<PresenceMode>(rest[0]);
    if (!mode) throw Problem("Usage: tarnwick presence [automatic|desk|away|--json]");
    json::Writer body;
    body.set("mode", *mode);
    report::out(client.request("POST", "/v1/presence", json::encode(body.take()), 130));
    return exitStatus::success;
  }
  if (word == "start") {
    start(rest, client, home);
    return exitStatus::success;
  }
  if (word == "answer") {
    answer(rest, client);
    return exitStatus::success;
  }
  if (word == "stop") {
    stop(rest, client);
    return exitStatus::success;
  }
  if (word == "stats") {
    stats(rest, home);
    return exitStatus::success;
  }
  return exitStatus::usage;
}

}  // namespace

bool isCommand(std::string_view word) { return std::find(kCommands.begin(), kCommands.end(), word) != kCommands.end(); }

int run(const std::vector<std::string>& args, const fs::path& home) {
  try {
    return dispatch(args, home);
  } catch (const Problem& p) {
    report::err(p.what());
  } catch (const ClientError& e) {
    // A refusal says what the service refused (an unknown or already answered request, a cursor it
    // does not take); only an unreachable service or a garbled answer means it is not running.
    report::err(e.kind() == ClientError::Kind::response ? std::string_view(e.what()) : kNotRunning);
  } catch (...) {  // expected: anything else reads as a service not running
    report::err(kNotRunning);
  }
  return exitStatus::failure;
}

// --- shared pieces ---------------------------------------------------------------------------------

bool tty() {
  static const bool isTerminal = ::isatty(STDOUT_FILENO) == 1;
  return isTerminal;
}

std::string dim(std::string_view text) { return painted("2", text); }
std::string green(std::string_view text) { return painted("32", text); }
std::string yellow(std::string_view text) { return painted("33", text); }

std::string names(std::string_view agent) {
  if (auto known = agentFromName(agent))
    if (auto display = agentNames(*known).display) return std::string(*display);
  return text::capitalizedWords(agent);
}

std::string ago(Date time, Date now) {
  // Whole seconds, the fraction dropped toward zero.
  int64_t seconds = (now.micros() - time.micros()) / 1000000;
  if (seconds < 60) return "now";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

Date date(const json::Value& chat) {
  std::string_view updated = fields::textOr(chat, "updatedAt");
  if (auto d = Date::parseInternet(updated, Date::Fractions::required)) return *d;
  if (auto d = Date::parseInternet(updated, Date::Fractions::refused)) return *d;
  return Date::distantPast();
}

std::optional<json::Value> feed(const json::Value* chat, const ServiceClient& client) {
  if (!chat) return std::nullopt;
  const std::string* agent = fields::textOf(*chat, "agent");
  const std::string* id = fields::textOf(*chat, "id");
  if (!agent || !id) return std::nullopt;
  try {
    std::string body = client.request("GET", "/v1/sessions/" + *agent + "/" + *id, std::nullopt, 20);
    auto parsed = json::tryParse(body);
    if (parsed && parsed->is_object()) return std::move(*parsed);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::vector<json::Value> chatList(const ServiceClient& client) {
  std::string body = client.request("GET", "/v1/sessions", std::nullopt, 20);
  json::Value list = json::parse(body);
  std::vector<json::Value> out;
  if (!fields::isListOfObjects(&list)) return out;
  for (auto& chat : list) out.push_back(std::move(chat));
  return out;
}

std::string againstHere(const std::string& typed, const std::string& here) {
  if (typed.starts_with("~") || typed.starts_with("/")) return typed;
  return files::standardize(here + "/" + typed);
}

std::optional<int64_t> wholeNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the smallest value too.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    int digit = text[i] - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

void refused(const ClientError& e, const std::string& ownText) {
  if (e.kind() != ClientError::Kind::response) throw e;
  if (e.status() == 403) throw Problem(std::string(kNotConfirmed));
  throw Problem(ownText);
}

}  // namespace tarnwick::everyday
