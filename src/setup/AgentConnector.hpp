#pragma once
// Hooking coding agents up to the service and undoing it: the MCP server entry, Claude Code's hooks
// and status line, the skills and the marked instruction blocks. Everything goes through one
// AgentConnector, which sees the home folder, the program's own executable, the environment the agent
// programs are found and run in, and the way they are run. Planning reads files and asks the agents'
// programs but writes nothing; applying first checks that every planned file still holds the bytes
// read when planning. Synchronous, for the command line.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "base/JsonFields.hpp"
#include "base/Process.hpp"

namespace tarnwick {

// The agents that can be hooked up, in listing order.
class ConnectAgent {
 public:
  enum class Case { claude, codex, cursor, gemini };
  constexpr ConnectAgent(Case c) : case_(c) {}  // NOLINT: a case is an agent

  // Exactly one of the four raw names, case-sensitive; none for anything else ("script" included).
  static std::optional<ConnectAgent> init(std::string_view rawValue);
  static constexpr std::array<Case, 4> allCases{Case::claude, Case::codex, Case::cursor, Case::gemini};

  Case value() const { return case_; }
  std::string_view rawValue() const;  // "claude", "codex", "cursor", "gemini"
  std::string_view name() const;      // "Claude Code", "Codex", "Cursor", "Antigravity"
  // Files under home.
  std::string configFile() const;
  std::string actionsSkillFile() const;
  std::string sitesSkillFile() const;
  std::string legacyActionsSkillFile() const;
  std::string legacySitesSkillFile() const;

  friend bool operator==(ConnectAgent, ConnectAgent) = default;

 private:
  Case case_;
};

// One agent's hookup as the listing shows it.
struct AgentStatus {
  ConnectAgent id = ConnectAgent::Case::claude;
  std::string name;
  bool installed = false;
  bool connected = false;
  bool instructionsReady = false;

  void toJson(json::Writer& w) const;
  static AgentStatus fromJson(const json::Reader& r);
};

// One planned change as the developer sees it.
struct ConnectChange {
  std::string file;    // "~/" + the path under home
  std::string action;  // "create", "delete" or "edit"
  std::string summary;
  std::string preview;

  static constexpr auto jsonFields =
      json::fields(json::field("file", &ConnectChange::file), json::field("action", &ConnectChange::action),
                   json::field("summary", &ConnectChange::summary), json::field("preview", &ConnectChange::preview));
};

// One exact step of a plan; never leaves the process.
struct ConnectOperation {
  // What the step does besides the plain write or run.
  enum class Kind {
    file,     // write `replacement`, or delete when it is absent
    command,  // run `executable` with `arguments`
    // Codex's own add leaves its table with the command and arguments only: after the commands, the
    // table gets the tool time-out again (and the approval line it had), on the file as the commands
    // left it.
    codexTableAfterCommands,
  };
  std::filesystem::path file;
  std::optional<std::string> original;
  std::optional<std::string> replacement;
  std::optional<std::filesystem::path> executable;
  std::vector<std::string> arguments;
  Kind kind = Kind::file;
};

struct ConnectPlan {
  ConnectAgent agent = ConnectAgent::Case::claude;
  std::vector<ConnectChange> changes;
  std::vector<ConnectOperation> operations;

  // "agent" and "changes" only; read back, a plan has no operations.
  void toJson(json::Writer& w) const;
  static ConnectPlan fromJson(const json::Reader& r);
};

class AgentConnector {
 public:
  // How an outside program is run and waited for: program, arguments, the whole environment and the
  // time limit in seconds. Throws IntegrationError when the program cannot be started.
  using Runner = std::function<process::Result(const std::string& program, const std::vector<std::string>& arguments,
                                               const std::map<std::string, std::string>& environment, double limit)>;
  // The process helper with empty standard input; with `outputOnly`, the result holds standard output
  // alone (standard error goes to the null device).
  static Runner defaultRunner(bool outputOnly = false);

  // A listing asks an agent program for at most this long; planning and applying wait longer, since
  // a busy machine takes seconds to start Claude Code, and a killed query must never read as "not
  // there".
  static constexpr double kQueryLimit = 5;
  static constexpr double kChangeLimit = 30;

  // `binary` is stored with its symbolic links resolved (when it exists). `applications` is the folder
  // of desktop apps ("<name>.app").
  AgentConnector(const std::filesystem::path& home, const std::filesystem::path& binary,
                 std::map<std::string, std::string> environment, std::filesystem::path applications,
                 Runner runner = defaultRunner(), std::shared_ptr<const Clock> clock = nullptr,
                 std::function<std::string()> makeUUID = nullptr);

  // The connector of the command line: this program's own executable, this process's environment and
  // the desktop's apps folder.
  static AgentConnector forProgram(const std::filesystem::path& home);

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& binary() const { return binary_; }
  // The folder of desktop apps ("<name>.app").
  const std::filesystem::path& applications() const { return applications_; }

  // --- programs ------------------------------------------------------------------------------------
  // The first executable file `name` in an absolute folder of the environment's PATH, standardized.
  std::optional<std::filesystem::path> executable(std::string_view name) const;
  // Runs an agent program pinned to the folders under home (HOME, XDG_CONFIG_HOME, CODEX_HOME when
  // ~/.codex is a folder; no CLAUDE_CONFIG_DIR). A non-zero status is no error here.
  process::Result run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      double limit = kQueryLimit) const;
  // The environment run() gives the program.
  std::map<std::string, std::string> pinnedEnvironment() const;

  // --- entries -------------------------------------------------------------------------------------
  static constexpr std::string_view serverName = "tarnwick";
  static constexpr std::string_view legacyServerName = "mirrow";
  // The MCP tool time-out the agents give the server's calls: a question may wait up to 1,440 minutes
  // and a command run as the developer up to 100,800 seconds, far past the agents' defaults.
  static constexpr int kToolTimeoutSeconds = 100'800;
  static std::string tomlServer(const std::string& binaryPath);
  static json::Value hook(std::string_view name, const std::string& binaryPath);
  static json::Value statusLine(const std::string& binaryPath);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> claudeHooks{
      {{"Notification", "notification"},
       {"Stop", "stop"},
       {"UserPromptSubmit", "start"},
       {"PreToolUse", "ask"},
       {"PermissionRequest", "permission"}}};
  static std::string shellQuote(std::string_view path);
  std::string binaryPath() const { return binary_.string(); }

  // --- readers -------------------------------------------------------------------------------------
  std::optional<std::string> read(const std::filesystem::path& file) const;
  // The same walk with another caller's refusals: a path outside home, a symbolic link on the way.
  struct ReadRefusals {
    std::string_view outside;
    std::string_view link;
  };
  std::optional<std::string> read(const std::filesystem::path& file, ReadRefusals refusals) const;
  static json::Value object(const std::optional<std::string>& bytes);
  static json::Value map(const json::Value& object, std::string_view key);
  static std::string json(const json::Value& value);
  static std::string text(const std::optional<std::string>& bytes);

  // --- text edits ----------------------------------------------------------------------------------
  static std::pair<std::string, bool> tomlWithout(std::string_view text, std::string_view server);
  // The lines tomlWithout removes (the server's tables), as they are.
  static std::string tomlTables(std::string_view text, std::string_view server);
  // The numbers (from 0) of the lines that are table headers at the top level, outside strings and
  // brackets, as tomlWithout sees them. Throws on an unfinished value, as it does.
  static std::vector<size_t> tomlHeaderLines(std::string_view text);
  static std::pair<std::string, bool> withoutMarkedBlock(std::string text, std::string_view start,
                                                         std::string_view end);
  static std::string withActionsBlock(const std::string& text);

  // --- checks --------------------------------------------------------------------------------------
  struct CliServer {
    bool present = false;
    bool current = false;
  };
  // What the agents' programs said during one check, so each question is asked once.
  using Answers = std::map<std::string, CliServer>;
  CliServer cliServer(ConnectAgent agent, std::string_view name, Answers* answers = nullptr) const;
  bool hasMCP(ConnectAgent agent, Answers* answers = nullptr) const;
  bool mcpUpToDate(ConnectAgent agent, Answers* answers = nullptr) const;
  bool isConnected(ConnectAgent agent, Answers* answers = nullptr) const;
  bool instructionsReady(ConnectAgent agent, Answers* answers = nullptr) const;
  bool installed(ConnectAgent agent) const;
  static std::vector<const json::Value*> hookEntries(const json::Value& hooks, std::string_view event);
  static bool isMirrowHook(const json::Value& hook, std::string_view name);
  static bool hasMirrowHook(const json::Value& hooks, std::string_view event, std::string_view name);
  bool hookIsCurrent(const json::Value& hooks, std::string_view event, std::string_view name) const;
  static bool isOwnedClaudeSkill(const std::optional<std::string>& bytes);
  static bool isOwnedActionsSkill(const std::optional<std::string>& bytes);
  static bool isOwnedSitesSkill(const std::optional<std::string>& bytes);
  static bool sameText(const std::optional<std::string>& bytes, std::string_view text);
  // Every agent's status, in listing order; the agents are checked at once, each on its own thread.
  std::vector<AgentStatus> statuses() const;

  // --- planning and applying -----------------------------------------------------------------------
  ConnectPlan plan(ConnectAgent agent, bool disconnect) const;
  void apply(const ConnectPlan& plan) const;
  // Replaces one file the way apply does: a copy of it as it was goes to the backups first (when it
  // `existed`), its folder is made, and it is replaced atomically keeping its permissions (0600 for a
  // new file). Throws the system's file error.
  void replaceFile(const std::filesystem::path& file, const std::string& bytes, bool existed) const;

 private:
  friend class ConnectPlanner;
  std::filesystem::path under(std::string_view relative) const { return home_ / std::string(relative); }
  // The agent program of `claude` and `codex`, when the PATH has it.
  std::optional<std::filesystem::path> agentProgram(ConnectAgent agent) const;
  // The agent program's answer about one server; none when the program did not answer within `limit`.
  std::optional<CliServer> askProgram(ConnectAgent agent, std::string_view name, double limit) const;
  void backup(const std::filesystem::path& file) const;
  void runCodexTableAfterCommands(const ConnectOperation& operation) const;

  std::filesystem::path home_;
  std::filesystem::path binary_;
  std::map<std::string, std::string> environment_;
  std::filesystem::path applications_;
  Runner runner_;
  std::shared_ptr<const Clock> clock_;
  std::function<std::string()> makeUUID_;
};

}  // namespace tarnwick
