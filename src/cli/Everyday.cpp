#include "cli/Everyday.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "base/Json.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "cli/Seams.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"
#include "core/Models.hpp"

namespace tarnwick::everyday {

namespace {

constexpr std::array<std::string_view, 11> kCommands{"tui",      "glance",  "start",    "answer",  "stop",    "stats",
                                                     "sessions", "session", "requests", "respond", "presence"};

bool onlyJsonFlags(const std::vector<std::string>& rest) {
  return std::all_of(rest.begin(), rest.end(), [](const std::string& w) { return w == "--json"; });
}

// The everyday operations whose subsystems are not in this build yet (the glance, chat reading and
// steering, local statistics, the terminal client).
[[noreturn]] void missing() { throw Problem(std::string(seams::kNotAvailable)); }

int dispatch(const std::vector<std::string>& args, const std::filesystem::path& home) {
  Config config = Config::load(home);
  ServiceClient client(config);

  if (args.empty()) {
    const char* term = std::getenv("TERM");
    bool interactive = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) && !(term && std::string_view(term) == "dumb");
    (void)interactive;  // the terminal client when interactive, the glance otherwise
    missing();
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());

  if (word == "tui" || word == "glance" || word == "session" || word == "respond" || word == "start" ||
      word == "answer" || word == "stop" || word == "stats")
    missing();
  if (word == "sessions") {
    if (!onlyJsonFlags(rest)) throw Problem("Usage: tarnwick sessions [--json]");
    report::out(client.request("GET", "/v1/sessions", std::nullopt, 20));
    return exitStatus::success;
  }
  if (word == "requests") {
    if (!onlyJsonFlags(rest)) throw Problem("Usage: tarnwick requests [--json]");
    report::out(client.request("GET", "/v1/items?limit=100", std::nullopt, 130));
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
  return exitStatus::usage;
}

}  // namespace

bool isCommand(std::string_view word) { return std::find(kCommands.begin(), kCommands.end(), word) != kCommands.end(); }

int run(const std::vector<std::string>& args, const std::filesystem::path& home) {
  try {
    return dispatch(args, home);
  } catch (const Problem& p) {
    report::err(p.what());
  } catch (...) {
    report::err(kNotRunning);
  }
  return exitStatus::failure;
}

}  // namespace tarnwick::everyday
