#include "setup/AgentConnector.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/JsonFields.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "platform/Workspace.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

// --- agents ----------------------------------------------------------------------------------------

std::optional<ConnectAgent> ConnectAgent::init(std::string_view rawValue) {
  for (Case c : allCases)
    if (ConnectAgent(c).rawValue() == rawValue) return ConnectAgent(c);
  return std::nullopt;
}

namespace {

struct AgentFacts {
  std::string_view raw, name, configFile;
};

// In the order of ConnectAgent::Case.
constexpr std::array<AgentFacts, 4> kAgentFacts{{{"claude", "Claude Code", ".claude.json"},
                                                 {"codex", "Codex", ".codex/config.toml"},
                                                 {"cursor", "Cursor", ".cursor/mcp.json"},
                                                 {"gemini", "Antigravity", ".gemini/settings.json"}}};

const AgentFacts& factsOf(ConnectAgent::Case c) { return kAgentFacts.at(static_cast<size_t>(c)); }

}  // namespace

std::string_view ConnectAgent::rawValue() const { return factsOf(case_).raw; }
std::string_view ConnectAgent::name() const { return factsOf(case_).name; }
std::string ConnectAgent::configFile() const { return std::string(factsOf(case_).configFile); }

namespace {
std::string skillFile(ConnectAgent agent, std::string_view folder) {
  return "." + std::string(agent.rawValue()) + "/skills/" + std::string(folder) + "/SKILL.md";
}
}  // namespace

std::string ConnectAgent::actionsSkillFile() const { return skillFile(*this, "tarnwick-actions"); }
std::string ConnectAgent::sitesSkillFile() const { return skillFile(*this, "tarnwick-sites"); }
std::string ConnectAgent::legacyActionsSkillFile() const { return skillFile(*this, "mirrow-actions"); }
std::string ConnectAgent::legacySitesSkillFile() const { return skillFile(*this, "mirrow-sites"); }

// --- records ---------------------------------------------------------------------------------------

void AgentStatus::toJson(json::Writer& w) const {
  w.set("id", std::string(id.rawValue()));
  w.set("name", name);
  w.set("installed", installed);
  w.set("connected", connected);
  w.set("instructionsReady", instructionsReady);
}

AgentStatus AgentStatus::fromJson(const json::Reader& r) {
  auto raw = r.req<std::string>("id");
  auto agent = ConnectAgent::init(raw);
  if (!agent) json::fail("id", "is no agent that can be connected");
  return AgentStatus{*agent, r.req<std::string>("name"), r.req<bool>("installed"), r.req<bool>("connected"),
                     r.req<bool>("instructionsReady")};
}

ConnectPlan ConnectPlan::fromJson(const json::Reader& r) {
  auto agent = ConnectAgent::init(r.req<std::string>("agent"));
  if (!agent) json::fail("agent", "is no agent that can be connected");
  return ConnectPlan{*agent, r.req<std::vector<ConnectChange>>("changes"), {}};
}

void ConnectPlan::toJson(json::Writer& w) const {
  w.set("agent", std::string(agent.rawValue()));
  w.set("changes", changes);
}

// --- the connector ---------------------------------------------------------------------------------

AgentConnector::Runner AgentConnector::defaultRunner(bool outputOnly) {
  return [outputOnly](const std::string& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment, double limit) {
    process::Options options;
    options.outputOnly = outputOnly;
    options.environment = environment;
    options.timeout = limit;
    // Never the developer's terminal: an agent program waiting on it would only be killed.
    options.input = std::string();
    return process::run(program, arguments, options);
  };
}

AgentConnector::AgentConnector(const fs::path& home, const fs::path& binary,
                               std::map<std::string, std::string> environment, fs::path applications, Runner runner,
                               std::shared_ptr<const Clock> clock, std::function<std::string()> makeUUID)
    : home_(files::standardize(home.string())),
      environment_(std::move(environment)),
      applications_(std::move(applications)),
      runner_(std::move(runner)),
      clock_(clock ? std::move(clock) : Clock::system()),
      makeUUID_(makeUUID ? std::move(makeUUID) : std::function<std::string()>(&uuid::make)) {
  std::error_code ec;
  fs::path resolved = fs::canonical(binary, ec);
  binary_ = files::standardize((ec ? binary : resolved).string());
}

AgentConnector AgentConnector::forProgram(const fs::path& home) {
  const char* applications = std::getenv("TARNWICK_APPLICATIONS");
  return AgentConnector(
      home, fs::path("/proc/self/exe"), process::currentEnvironment(),
      applications && *applications ? fs::path(applications) : fs::path(platform::Workspace::kApplications));
}

std::optional<fs::path> AgentConnector::executable(std::string_view name) const {
  auto found = environment_.find("PATH");
  if (found == environment_.end()) return std::nullopt;
  // Absolute folders only: a cloned repository's "node_modules/.bin" must not supply the agent program.
  auto program = process::find(std::string(name), process::absoluteFolders(found->second));
  if (!program) return std::nullopt;
  return fs::path(files::standardize(*program));
}

std::map<std::string, std::string> AgentConnector::pinnedEnvironment() const {
  auto environment = environment_;
  environment["HOME"] = home_.string();
  environment["XDG_CONFIG_HOME"] = (home_ / ".config").string();
  // Codex refuses to start when CODEX_HOME names a missing folder; with HOME pinned it uses that
  // folder anyway.
  struct stat info {};
  std::string codex = (home_ / ".codex").string();
  if (::lstat(codex.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    environment["CODEX_HOME"] = codex;
  } else {
    environment.erase("CODEX_HOME");
  }
  environment.erase("CLAUDE_CONFIG_DIR");
  return environment;
}

process::Result AgentConnector::run(const fs::path& program, const std::vector<std::string>& arguments,
                                    double limit) const {
  return runner_(program.string(), arguments, pinnedEnvironment(), limit);
}

// --- entries ---------------------------------------------------------------------------------------

namespace {

// A JSON string with "/" as it is.
std::string jsonString(const std::string& text) { return json::encodePretty(json::Value(text)); }

}  // namespace

std::string AgentConnector::tomlServer(const std::string& binaryPath) {
  return "[mcp_servers." + std::string(serverName) + "]\ncommand = " + jsonString(binaryPath) +
         "\nargs = [\"mcp\"]\ntool_timeout_sec = " + std::to_string(kToolTimeoutSeconds) + "\n";
}

json::Value AgentConnector::hook(std::string_view name, const std::string& binaryPath) {
  json::Value command = {{"type", "command"},
                         {"command", shellQuote(binaryPath) + " hook claude " + std::string(name)}};
  bool ask = name == "ask";
  if (ask) command["timeout"] = 1560;
  return {{"matcher", ask ? "AskUserQuestion" : ""}, {"hooks", json::Value::array({command})}};
}

json::Value AgentConnector::statusLine(const std::string& binaryPath) {
  return {{"type", "command"}, {"command", shellQuote(binaryPath) + " statusline claude"}};
}

std::string AgentConnector::shellQuote(std::string_view path) {
  bool plain = true;
  for (unsigned char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == '/';
    if (!ok) plain = false;
  }
  if (plain) return std::string(path);
  return process::shellWord(path);
}

// --- readers ---------------------------------------------------------------------------------------

std::optional<std::string> AgentConnector::read(const fs::path& file) const {
  return read(file, {"The plan belongs to another home. No files were changed.",
                     "An agent configuration uses a symbolic link. No files were changed."});
}

std::optional<std::string> AgentConnector::read(const fs::path& file, ReadRefusals refusals) const {
  std::string path = files::standardize(file.string());
  std::string prefix = home_.string() == "/" ? "/" : home_.string() + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) throw IntegrationError(std::string(refusals.outside));
  std::string walked = home_.string() == "/" ? "" : home_.string();
  std::string_view rest = std::string_view(path).substr(prefix.size());
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    walked += "/" + std::string(part);
    struct stat info {};
    if (::lstat(walked.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      throw IntegrationError(std::string(refusals.link));
  }
  const std::string unreadable = "Could not read an agent configuration. Check its permissions.";
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw IntegrationError(unreadable);
  }
  if (S_ISDIR(info.st_mode)) throw IntegrationError(unreadable);
  try {
    return files::read(path);
  } catch (const std::system_error&) {
    throw IntegrationError(unreadable);
  }
}

json::Value AgentConnector::object(const std::optional<std::string>& bytes) {
  if (!bytes) return json::Value::object();
  auto value = json::tryParse(*bytes);
  if (!value || !value->is_object())
    throw IntegrationError("An agent configuration is not a JSON object. Fix it before connecting Tarnwick.");
  return std::move(*value);
}

json::Value AgentConnector::map(const json::Value& object, std::string_view key) {
  const json::Value* value = json::member(object, key);
  if (!value) return json::Value::object();
  if (!value->is_object())
    throw IntegrationError("An agent configuration has an invalid " + std::string(key) +
                           " field. No files were changed.");
  return *value;
}

std::string AgentConnector::json(const json::Value& value) { return json::encodePretty(value) + "\n"; }

std::string AgentConnector::text(const std::optional<std::string>& bytes) {
  if (!bytes) return {};
  if (!text::isValidUtf8(*bytes))
    throw IntegrationError("An agent configuration is not UTF-8 text. No files were changed.");
  return *bytes;
}

}  // namespace tarnwick
