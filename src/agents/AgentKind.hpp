#pragma once
// One adapter per agent. What differs between Claude Code, Codex, Cursor, Antigravity and the
// developer's own command-line agents is answered here, so the rest of the code asks the agent's
// adapter instead of branching on the agent. The adapters hold no state: `of` hands out one shared,
// constant instance per agent.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/HeadlessRequest.hpp"
#include "core/Models.hpp"
#include "transcripts/AgentCommand.hpp"

namespace tarnwick {

struct TranscriptFormat;

class AgentKind {
 public:
  using Path = std::filesystem::path;

  virtual ~AgentKind() = default;
  static const AgentKind& of(Agent agent);
  // The adapter of a wire name ("claude", ...), or none for a name that is no agent.
  static const AgentKind* named(std::string_view wire);
  // The adapter of a name a program was started under: a wire name or one of an agent's program names
  // ("agy", "agent"), as live terminals record it; none for any other program.
  static const AgentKind* ofProgram(std::string_view name);

  virtual Agent agent() const = 0;
  const AgentNames& names() const { return agentNames(agent()); }

  // --- its transcripts ----------------------------------------------------------------------------

  // Where the agent keeps its transcripts and how they read; none for agents without transcripts here.
  const TranscriptFormat* transcripts() const;

  // Where the agent's chats are read: its transcripts here, Cursor's own chat store, or the developer's
  // definitions of their agents (whose tools hold the chats).
  enum class ChatStore { transcripts, cursorStore, definitions };
  virtual ChatStore chatStore() const { return ChatStore::transcripts; }
  // Whether a chat may go on in a copy under a new id (Claude Code's forks and resumed copies), which
  // the listing and the feed link to the chat it copies.
  virtual bool continuesInCopies() const { return false; }

  // --- its program ---------------------------------------------------------------------------------

  // The program's file names, in the order they are looked for; none for the developer's own agents,
  // whose programs their definitions name.
  virtual std::span<const std::string_view> programNames() const { return {}; }
  // The file names its running program shows in the process table: its programs' names, less a name as
  // common as Cursor's "agent", and older names still installed (Antigravity's "gemini").
  virtual std::span<const std::string_view> processNames() const { return {}; }
  // The folder names, in order, in the path of a Node script of the agent's own package; none for an
  // agent that is no Node package.
  virtual std::span<const std::string_view> nodePackage() const { return {}; }
  // The first of them found in the fixed folders (agentPrograms::locate).
  std::optional<Path> program(const Path& home) const;
  // The shell command that resumes a chat in the agent's program; none when the agent has none.
  virtual std::optional<std::string> resumeCommand(std::string_view id) const {
    (void)id;
    return std::nullopt;
  }
  // The environment variable that points the program at one account's configuration folder; none
  // for agents without accounts here.
  virtual std::optional<std::string_view> accountVariable() const { return std::nullopt; }
  // The desktop app that opens the agent's chats: Claude's for Claude Code's, ChatGPT's for Codex's;
  // none for the others.
  enum class DesktopApp { none, claude, chatGPT };
  virtual DesktopApp desktopApp() const { return DesktopApp::none; }
  // Every agent's account variable: a program started for one account has the others' cleared.
  static std::vector<std::string> accountVariables();

  // --- its chats' commands ------------------------------------------------------------------------

  // The slash commands a chat of the agent offers the phone, in the order the phone shows them; a
  // developer-defined agent has none.
  virtual std::span<const AgentCommand> slashCommands() const { return {}; }
  // How the service answers the agent's report commands: from the usage meters' record (Codex's
  // /status), through the program's own subcommand of the same name (Cursor, Antigravity), or through
  // Claude Code itself (its live terminal's panel or a print-mode run).
  enum class ReportRoad { usageMeters, programCommand, claudeCode };
  virtual ReportRoad reportRoad() const { return ReportRoad::programCommand; }

  // --- sending -------------------------------------------------------------------------------------

  // How a message reaches one of the agent's chats: through the developer's definition of the agent,
  // through a Cursor run (which finds the chat's live terminal itself), or, when no live terminal
  // runs the chat, through an Antigravity run or a headless run of the program on the chat.
  enum class SendRoad { definition, cursorRun, antigravityRun, headlessRun };
  virtual SendRoad sendRoad() const = 0;
  // Whether forking a chat copies it here into a new chat id handed to the run (Claude Code); other
  // agents fork in their own way, or not at all.
  virtual bool forksByCopy() const { return false; }
  // Whether a new chat's id is chosen here and handed to the program (Claude Code's --session-id);
  // the others name a new chat once they run, and a headless run learns the id from their output.
  virtual bool takesChatID() const { return false; }
  // Whether the program forks a chat itself into a new chat its run names (Codex's `exec fork`): a
  // fork request starts that run and answers with the new chat.
  virtual bool forksThroughRun() const { return false; }
  // Whether the program runs chats as background agents of its own, which a message must not start a
  // second run beside (Claude Code's `claude agents`).
  virtual bool hasBackgroundAgents() const { return false; }

  // --- running the program -------------------------------------------------------------------------

  // The phone's mode ("plan", "edit", "auto") and effort ("low", "medium", "high") as the program's
  // arguments; badRequest for a value outside those (an effort only where the agent takes one).
  std::vector<std::string> modeArguments(const std::optional<std::string>& mode,
                                         const std::optional<std::string>& effort) const;
  // A message as one program argument: a message that starts with "-" gets one space in front, so
  // the program never reads it as an option.
  static std::string messageArgument(std::string_view message);

  // A headless run of the program on one message (sendRoad() headlessRun: Claude Code, Codex): its
  // arguments, and the bytes it reads on standard input (none: it reads none).
  struct HeadlessStart {
    std::vector<std::string> arguments;
    std::optional<std::string> input;
  };
  // One image of the message: its type and bytes, and the file that holds them.
  struct HeadlessImage {
    std::string_view mime;
    std::string_view data;
    Path file;
  };
  // The run of `request` with `message` (never empty) and its images, under the run's environment
  // (where the agent's account variable names the account's configuration folder). Only agents whose
  // send road is a headless run are asked.
  virtual HeadlessStart headlessStart(const HeadlessRequest& request, std::string_view message,
                                      std::span<const HeadlessImage> images, const Path& home,
                                      const std::map<std::string, std::string>& environment) const {
    (void)request;
    (void)message;
    (void)images;
    (void)home;
    (void)environment;
    return {};
  }
  // What a headless run fails with when the program is missing: how to install it.
  virtual std::string_view notInstalled() const { return {}; }

  // --- accounts ------------------------------------------------------------------------------------

  // How the accounts of an agent with accounts here (Claude Code, Codex) are kept and signed in.
  struct AccountRules {
    std::string_view accountName;  // "Claude account": the main account's name, others' before a number
    std::string_view shortName;    // "Claude", as sign-in scripts and out-of-usage messages say it
    // The default installation's folder under the home folder, the folders created in it first and
    // the items of it that every account folder links to (its chats, settings and instructions).
    std::string_view defaultFolder;
    std::vector<std::string_view> createdItems;
    std::vector<std::string_view> sharedItems;
    // The program's arguments that sign out and that the refresh reads the sign-in with; the words a
    // sign-in script types after the program to sign in and to show the sign-in.
    std::vector<std::string> logout, check;
    std::string_view login, status;
    // Whether the agent's status line records the account's usage windows (Claude Code's does).
    bool statusLineLimits = false;
  };
  virtual const AccountRules* accountRules() const { return nullptr; }
  // What the refresh's check printed (exit status and output): signed in or not, the e-mail and the plan.
  struct SignIn {
    bool signedIn = false;
    std::optional<std::string> email, plan;
  };
  virtual SignIn signIn(int32_t status, std::string_view output) const {
    (void)status;
    (void)output;
    return {};
  }
  // Sets up what the program needs of its own in a new account folder, after the shared items are
  // linked; and brings the folder up to date before the program runs under it. File errors pass on
  // from the first; the second never fails.
  virtual void prepareAccountFolder(const Path& home, const Path& folder) const {
    (void)home;
    (void)folder;
  }
  virtual void refreshAccountFolder(const Path& home, const Path& folder) const {
    (void)home;
    (void)folder;
  }

 protected:
  enum class Mode { plan, edit, automatic };
  // The program's arguments for a mode; none where the agent offers no such choice.
  virtual std::vector<std::string> modeFlags(Mode mode) const {
    (void)mode;
    return {};
  }
  // Whether the program takes a reasoning effort, and its arguments for one ("low", "medium", "high").
  virtual bool takesEffort() const { return false; }
  virtual std::vector<std::string> effortFlags(const std::string& effort) const {
    (void)effort;
    return {};
  }
  // The detail of the /compact command, which Claude Code and Codex share.
  static constexpr std::string_view kCompactDetail = "Summarize the chat so far to free up context";
};

}  // namespace tarnwick
