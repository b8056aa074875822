#include "cli/CLIArguments.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "agents/AgentKind.hpp"
#include "base/Files.hpp"
#include "base/Numbers.hpp"
#include "base/Text.hpp"
#include "core/ProjectName.hpp"

namespace tarnwick {

namespace {

using Command = CLIArguments::Command;

constexpr std::array<std::pair<Command, std::string_view>, CLIArguments::kCommandCount> kWords{{
    {Command::serve, "serve"},
    {Command::ask, "ask"},
    {Command::notify, "notify"},
    {Command::status, "status"},
    {Command::devices, "devices"},
    {Command::pair, "pair"},
    {Command::publish, "publish"},
    {Command::mcp, "mcp"},
    {Command::help, "help"},
    {Command::agents, "agents"},
    {Command::actions, "actions"},
    {Command::sites, "sites"},
    {Command::connect, "connect"},
    {Command::disconnect, "disconnect"},
    {Command::hook, "hook"},
    {Command::wait, "wait"},
    {Command::running, "running"},
    {Command::run, "run"},
    {Command::saveSites, "save-sites"},
    {Command::saveActions, "save-actions"},
    {Command::setupStatus, "setup-status"},
    {Command::buildsURL, "builds-url"},
    {Command::screenAccess, "screen-access"},
    {Command::phoneInstall, "phone-install"},
    {Command::phoneApprovals, "phone-approvals"},
    {Command::testPush, "test-push"},
    {Command::installService, "install-service"},
    {Command::uninstallService, "uninstall-service"},
}};

const std::string kNoArguments = "This command does not accept arguments.";
const std::string kTitle = "Provide a title.";
const std::string kRunCommand = "Give the command to run, in quotes.";
const std::string kWaitFor = "Choose who to wait for: claude, codex, cursor or gemini.";
const std::string kBadOption = "Unknown, repeated, or incomplete option: ";
const std::string kFrom = "Choose --from claude, codex, cursor, gemini, or script.";
const std::string kOptions = "Provide comma-separated, nonempty options.";
const std::string kTimeoutAdvice = "Provide a positive timeout such as 30m, 2h, or 60s.";

[[noreturn]] void failUsage() { throw CLIError::usage(CLIArguments::usage()); }
[[noreturn]] void failWith(const std::string& sentence) {
  throw CLIError::usage(sentence + "\n" + CLIArguments::usage());
}
[[noreturn]] void fail(const std::string& message) { throw CLIError::usage(message); }

bool startsWithDashes(std::string_view s) { return s.starts_with("--"); }
bool blank(std::string_view s) { return text::trimWhitespaceAndNewlines(s).empty(); }

std::optional<Agent> connectAgentNamed(std::string_view word) {
  auto a = agentFromName(word);
  if (!a || !isConnectAgent(*a)) return std::nullopt;
  return a;
}

Agent fromAgent(const std::map<std::string, std::string>& pairs) {
  auto it = pairs.find("--from");
  if (it == pairs.end()) return Agent::script;
  auto a = agentFromName(it->second);
  if (!a) fail(kFrom);
  return *a;
}

std::optional<std::string> value(const std::map<std::string, std::string>& pairs, const std::string& name) {
  auto it = pairs.find(name);
  if (it == pairs.end()) return std::nullopt;
  return it->second;
}

enum class PairRules { standard, valuesMayStartWithDashes, publish };

// Name-value pairs from index 2 on; the first failing pair decides.
std::map<std::string, std::string> readPairs(const std::vector<std::string>& a, const std::set<std::string>& names,
                                             PairRules rules) {
  std::map<std::string, std::string> out;
  for (size_t i = 2; i < a.size(); i += 2) {
    const std::string& name = a[i];
    bool bad = !names.count(name) || i + 1 >= a.size() || out.count(name);
    if (!bad && rules != PairRules::valuesMayStartWithDashes && startsWithDashes(a[i + 1])) bad = true;
    if (!bad && rules == PairRules::publish && a[i + 1].empty()) bad = true;
    if (bad) {
      if (rules == PairRules::publish) failUsage();
      fail(kBadOption + name);
    }
    out.emplace(name, a[i + 1]);
  }
  return out;
}

std::string absolute(const std::string& path, const std::string& currentDirectory) {
  if (path.starts_with("/")) return files::standardize(path);
  return files::standardize(currentDirectory + "/" + path);
}

void noArguments(const std::vector<std::string>& a) {
  if (a.size() > 1) failWith(kNoArguments);
}

void parseAskOrNotify(CLIArguments& out, const std::vector<std::string>& a, const std::string& cwd, bool ask) {
  if (a.size() < 2 || startsWithDashes(a[1]) || blank(a[1])) failWith(kTitle);
  std::set<std::string> names{"--detail", "--from", "--name", "--project"};
  if (ask) names.insert({"--options", "--timeout"});
  auto pairs = readPairs(a, names, PairRules::standard);
  Agent agent = fromAgent(pairs);
  std::string name = value(pairs, "--name").value_or(std::string(agentNames(agent).menu));
  std::string project = value(pairs, "--project").value_or(ProjectName::of(cwd));

  std::optional<std::vector<std::string>> options;
  if (auto raw = value(pairs, "--options")) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      size_t comma = raw->find(',', start);
      std::string piece = text::trimSpaces(
          std::string_view(*raw).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (piece.empty()) fail(kOptions);
      pieces.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    options = std::move(pieces);
  }
  std::optional<double> timeout;
  if (auto raw = value(pairs, "--timeout")) timeout = CLIArguments::duration(*raw);

  CreateRequest r;
  r.title = a[1];
  r.detail = value(pairs, "--detail");
  r.options = std::move(options);
  r.from = From{agent, std::move(name), std::move(project), std::nullopt};
  r.timeoutSec = timeout;
  out.request = std::move(r);
}

void parseWait(CLIArguments& out, const std::vector<std::string>& a, const std::string& cwd) {
  std::optional<Agent> agent = a.size() >= 2 ? connectAgentNamed(a[1]) : std::nullopt;
  if (!agent) failWith(kWaitFor);
  out.waitFor = agent;
  auto pairs = readPairs(a, {"--project", "--timeout", "--from", "--name"}, PairRules::standard);
  out.waitProject = value(pairs, "--project");
  if (auto raw = value(pairs, "--timeout")) out.waitTimeout = CLIArguments::duration(*raw);
  if (pairs.count("--from")) {
    Agent from = fromAgent(pairs);
    std::string name = value(pairs, "--name").value_or(std::string(agentProductName(from)));
    out.waiter = From{from, std::move(name), ProjectName::of(cwd), std::nullopt};
  }
}

void parseRun(CLIArguments& out, const std::vector<std::string>& a, const std::string& cwd) {
  if (a.size() < 2 || startsWithDashes(a[1]) || blank(a[1])) failWith(kRunCommand);
  out.runCommand = a[1];
  auto pairs = readPairs(a, {"--why", "--cwd", "--from", "--name", "--timeout"}, PairRules::valuesMayStartWithDashes);
  out.runWhy = value(pairs, "--why");
  if (auto dir = value(pairs, "--cwd"))
    out.runCwd = absolute(*dir, cwd);
  else
    out.runCwd = cwd;
  if (auto raw = value(pairs, "--timeout")) out.runTimeout = CLIArguments::duration(*raw);
  Agent agent = fromAgent(pairs);
  std::string name =
      value(pairs, "--name")
          .value_or(agent == Agent::script ? std::string("A script") : std::string(connectAgentName(agent)));
  out.runFrom = From{agent, std::move(name), ProjectName::of(*out.runCwd), std::nullopt};
}

void parsePublish(CLIArguments& out, const std::vector<std::string>& a, const std::string& cwd) {
  if (a.size() < 2 || startsWithDashes(a[1])) failUsage();
  auto pairs = readPairs(a, {"--name", "--bundle-id", "--version", "--icon", "--notes"}, PairRules::publish);
  auto name = value(pairs, "--name");
  auto bundle = value(pairs, "--bundle-id");
  auto version = value(pairs, "--version");
  if (!name || !bundle || !version) failUsage();
  PublishRequest p;
  p.path = absolute(a[1], cwd);
  p.name = *name;
  p.bundleID = *bundle;
  p.version = *version;
  if (auto icon = value(pairs, "--icon")) p.icon = absolute(*icon, cwd);
  p.notes = value(pairs, "--notes");
  out.publish = std::move(p);
}

void parseConnect(CLIArguments& out, const std::vector<std::string>& a, bool disconnect) {
  std::optional<Agent> agent = a.size() >= 2 ? connectAgentNamed(a[1]) : std::nullopt;
  if (!agent) failUsage();
  out.agent = agent;
  std::vector<std::string> rest(a.begin() + 2, a.end());
  if (disconnect) {
    if (!rest.empty()) failUsage();
    return;
  }
  if (rest == std::vector<std::string>{"--apply"}) {
    out.apply = true;
    return;
  }
  std::set<std::string> seen;
  for (const auto& w : rest) {
    if ((w != "--plan" && w != "--json") || !seen.insert(w).second) failUsage();
  }
  if (!seen.count("--plan")) failUsage();
  out.json = seen.count("--json") > 0;
}

void parsePhoneApprovals(CLIArguments& out, const std::vector<std::string>& a) {
  bool json = false;
  std::optional<std::string> mode;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (w == "--json") {
      if (json) failUsage();
      json = true;
    } else if (w == "on" || w == "off" || w == "status") {
      if (mode) failUsage();
      mode = w;
    } else {
      failUsage();
    }
  }
  out.json = json;
  out.phoneApprovalsMode = mode.value_or("status");
}

}  // namespace

std::string_view connectAgentName(Agent a) { return agentProductName(a); }

// An agent with a program of its own to hook up; the developer's own agents name theirs.
bool isConnectAgent(Agent a) { return !AgentKind::of(a).programNames().empty(); }

std::string_view CLIArguments::word(Command c) {
  for (const auto& [command, word] : kWords)
    if (command == c) return word;
  return {};
}

std::optional<CLIArguments::Command> CLIArguments::commandFor(std::string_view w) {
  for (const auto& [command, word] : kWords)
    if (word == w) return command;
  return std::nullopt;
}

const std::string& CLIArguments::usage() {
  static const std::string text = [] {
    static constexpr std::string_view entries[] = {
        "Usage: tarnwick (every agent at a glance)",
        "sessions [--json]",
        "session <agent> <id> [--before <offset>] [--json]",
        "start <claude|codex|cursor> \"task\" [--in <folder>] [--model <id>]",
        "answer <agent> [<n>]",
        "stop <agent>",
        "stats [--today]",
        "serve",
        "ask <title>",
        "notify <title>",
        "status",
        "running [--json]",
        "wait <claude|codex|cursor|gemini> [--project P] [--timeout 2h] [--from <agent>] [--name <name>]",
        "run <command> [--why <reason>] [--cwd <dir>] [--from <agent>] [--name <name>] [--timeout 30m]",
        "setup-status [--json]",
        "agents [--json]",
        "phone-approvals [on|off|status] [--json]",
        "actions",
        "save-actions (JSON on stdin)",
        "sites",
        "save-sites (JSON on stdin)",
        "connect <claude|codex|cursor|gemini> --plan [--json]",
        "connect <agent> --apply",
        "disconnect <agent>",
        "devices [remove <name or id>]",
        "test-push",
        "pair [--code-only|--json]",
        "publish <App.ipa> --name <App> --bundle-id <id> --version <v> [--icon <png>] [--notes <text>]",
        "builds-url",
        "phone-install [App.ipa]",
        "screen-access [--ask] [--json]",
        "install-service",
        "uninstall-service",
        "mcp",
    };
    std::string out;
    for (size_t i = 0; i < std::size(entries); ++i) {
      if (i) out += '|';
      out += entries[i];
    }
    out +=
        "\nAsk and notify options: --detail, --from, --name, --project. Ask also accepts --options and --timeout "
        "(for example 30m).";
    return out;
  }();
  return text;
}

double CLIArguments::duration(std::string_view text) {
  double factor = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        factor = 1;
        text.remove_suffix(1);
        break;
      case 'm':
        factor = 60;
        text.remove_suffix(1);
        break;
      case 'h':
        factor = 3600;
        text.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  std::optional<double> n = numbers::parseDouble(text);
  if (!n || !std::isfinite(*n) || !(*n > 0)) fail(kTimeoutAdvice);
  double seconds = *n * factor;
  if (!std::isfinite(seconds)) fail(kTimeoutAdvice);
  return std::min(seconds, 86400.0);
}

CLIArguments CLIArguments::parse(const std::vector<std::string>& a, const std::string& cwd) {
  CLIArguments out;
  if (a.empty()) return out;  // help
  if (a.size() == 1 && (a[0] == "-h" || a[0] == "--help")) return out;
  std::optional<Command> command = commandFor(a[0]);
  if (!command) failUsage();
  out.command = *command;

  if (out.command == Command::phoneApprovals) {
    parsePhoneApprovals(out, a);
    return out;
  }
  switch (out.command) {
    case Command::agents:
    case Command::setupStatus:
    case Command::pair:
    case Command::running:
    case Command::devices:
      if (a.size() == 2 && a[1] == "--json") {
        out.json = true;
        return out;
      }
      break;
    default:
      break;
  }

  switch (out.command) {
    case Command::serve:
    case Command::status:
    case Command::mcp:
    case Command::help:
    case Command::agents:
    case Command::actions:
    case Command::sites:
    case Command::running:
    case Command::saveSites:
    case Command::saveActions:
    case Command::setupStatus:
    case Command::buildsURL:
    case Command::testPush:
    case Command::installService:
    case Command::uninstallService:
      noArguments(a);
      break;
    case Command::ask:
    case Command::notify:
      parseAskOrNotify(out, a, cwd, out.command == Command::ask);
      break;
    case Command::wait:
      parseWait(out, a, cwd);
      break;
    case Command::run:
      parseRun(out, a, cwd);
      break;
    case Command::publish:
      parsePublish(out, a, cwd);
      break;
    case Command::devices:
      if (a.size() == 3 && a[1] == "remove" && !a[2].empty())
        out.removePhone = a[2];
      else
        noArguments(a);
      break;
    case Command::pair:
      if (a.size() == 2 && a[1] == "--code-only")
        out.codeOnly = true;
      else
        noArguments(a);
      break;
    case Command::connect:
    case Command::disconnect:
      parseConnect(out, a, out.command == Command::disconnect);
      break;
    case Command::hook:
      if (a.size() != 3 || a[1] != "claude" ||
          (a[2] != "notification" && a[2] != "stop" && a[2] != "start" && a[2] != "permission"))
        failUsage();
      out.agent = Agent::claude;
      out.hookEvent = a[2];
      break;
    case Command::screenAccess: {
      std::set<std::string> seen;
      for (size_t i = 1; i < a.size(); ++i)
        if ((a[i] != "--ask" && a[i] != "--json") || !seen.insert(a[i]).second) failUsage();
      out.askAccess = seen.count("--ask") > 0;
      out.json = seen.count("--json") > 0;
      break;
    }
    case Command::phoneInstall:
      if (a.size() == 2 && !startsWithDashes(a[1]))
        out.phoneInstallPath = absolute(a[1], cwd);
      else if (a.size() != 1)
        failUsage();
      break;
    case Command::phoneApprovals:
      break;
  }
  return out;
}

}  // namespace tarnwick
