#pragma once
// Live terminals: agents running under the live-terminal wrapper. Here, what their screens say: a
// question with choices, the reply so far, a permission prompt, whether the keys just typed answer a
// question, and the squashed form in which a transcript snippet is found on a screen. Pure functions
// on text; they never fail (a screen that does not match gives nothing or false).
//
// From the outside, each wrapper is a record file ~/.tarnwick/live/<pid>.json and a control socket
// that takes one JSON request and gives one JSON answer.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

// One running wrapper, as its record file holds it.
struct LiveRecord {
  int32_t pid = 0;    // the wrapper's own process (not the agent's); names the record file and socket
  std::string agent;  // the name the wrapper was started with: "claude", "codex", "agy", "agent", ...
  std::string cwd;
  Date startedAt;
  std::optional<std::string> sessionID;  // the chat the agent runs, when known
  std::string socket;                    // path of the control socket
  std::optional<std::string> account;

  static LiveRecord fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
  bool operator==(const LiveRecord&) const = default;
};

// Why a live terminal did not take a request.
struct LiveSendError : std::runtime_error {
  enum class Kind {
    permissionPrompt,  // the agent asks a question first: typed text and panels are refused
    gone,              // no usable answer: unreachable socket, a path too long, an answer that is no JSON
                       // object, or neither success nor a known refusal
    changed,           // the numbered question to answer is no longer on the screen
  };
  explicit LiveSendError(Kind kind);
  Kind kind;
};

struct LiveTerminals {
  // One choice line of a numbered question.
  struct Choice {
    bool marked = false;  // the agent's cursor is on it
    int n = 0;
    std::string label;
    bool operator==(const Choice&) const = default;
  };

  // A screen line with the frame characters and then spaces and tabs trimmed from both ends.
  static std::string clean(std::string_view line);
  // The numbered reading, else the unnumbered one, of the visible screen lines.
  static std::optional<ScreenPrompt> prompt(const std::vector<std::string>& lines);
  static std::optional<ScreenPrompt> numberedPrompt(const std::vector<std::string>& lines);
  // One cleaned line read as a choice.
  static std::optional<Choice> option(std::string_view cleaned);
  // The unnumbered reading (a trust or confirmation dialog) of the cleaned lines; `raw` are the
  // screen lines they were cleaned from.
  static std::optional<ScreenPrompt> unnumbered(const std::vector<std::string>& cleaned,
                                                const std::vector<std::string>& raw);
  // The agent's reply so far from the scrollback followed by the visible lines, the terminal's
  // wrapping undone for a screen `cols` wide.
  static std::optional<std::string> liveReply(const std::vector<std::string>& lines, int cols);
  // Whether the visible lines (joined with line feeds) show a permission prompt.
  static bool showsPermissionPrompt(std::string_view text);
  // Whether the bytes of one keyboard read answer a question (Enter, a lone Escape, a digit 1-9).
  static bool answersQuestion(std::string_view bytes);
  // Lower-cased letters, marks and digits only: the first 40, or all of them.
  static std::string squash(std::string_view text);
  static std::string squashAll(std::string_view text);

  // Wrappers and their control sockets. Blocking calls that never throw unless they say so; a
  // coroutine runs them through offload, unless it is an actor meant to wait for the terminal.

  // The running wrappers' records in ~/.tarnwick/live, in listing order. The record of a wrapper whose
  // process is gone is deleted together with its socket ~/.tarnwick/live/<pid>.sock (the file's own
  // name gives the path, never the record). A file that cannot be read or decoded, or whose `pid` or
  // `socket` disagrees with its name, is passed over and left where it is.
  static std::vector<LiveRecord> records(const std::filesystem::path& home);
  // One request on the record's control socket: the answer when it is one JSON object; nothing when
  // the socket cannot be reached (a path over 103 bytes is not tried), the answer is not a JSON
  // object, or it runs past 256 KiB. The exchange ends after `waitSeconds`.
  static std::optional<json::Value> exchange(const json::Value& request, const LiveRecord& with, double waitSeconds);

  // The running wrappers and the phone messages typed into live terminals so far (the lines of
  // ~/.tarnwick/live-sent.log; 0 when it cannot be read). Counting clears stale records.
  struct Summary {
    int64_t running = 0;
    int64_t phoneMessages = 0;
    bool operator==(const Summary&) const = default;
  };
  static Summary summary(const std::filesystem::path& home);
  // Notes one phone message typed into a live terminal: a line with the time to ~/.tarnwick/live-sent.log,
  // appended, or written as the whole file when there is none yet. Never fails; makes no folder.
  static void noteDelivered(const std::filesystem::path& home, Date now);

  // Requests that must succeed, 5 seconds each; they throw LiveSendError. `talk` sends `request`
  // and wants {"ok":true} ({"error":"permission"} is permissionPrompt, anything else gone).
  static void talk(const json::Value& request, const LiveRecord& to);
  // Types a message (a paste and Enter).
  static void send(const std::string& text, const LiveRecord& to);
  // Presses Escape.
  static void interrupt(const LiveRecord& record);
  // Restarts the agent under the account whose variables `environment` holds, beside the three
  // texts for the terminal's curtain (the keys below), which never reach the agent.
  static void switchAccount(const std::map<std::string, std::string>& environment, const LiveRecord& in);
  // Between the snippets of one "shows" request (U+001F), on both sides of the control socket.
  static constexpr std::string_view snippetSeparator = "\x1f";
  static constexpr std::string_view reasonKey = "TARNWICK_SWITCH_REASON";
  static constexpr std::string_view fromKey = "TARNWICK_SWITCH_FROM";
  static constexpr std::string_view toKey = "TARNWICK_SWITCH_TO";
  // Answers the numbered question on the screen with option `n`, which must still read `label`
  // ({"error":"changed"} is changed; anything but {"ok":true} is gone).
  static void choose(int n, const std::string& label, const LiveRecord& in);
  // Opens the agent's panel ("/usage", "/context") and gives its text; 14 seconds.
  static std::string panel(const std::string& name, const LiveRecord& in);

  // The account the wrapper's agent runs under, read from its environment: the last component of its
  // CODEX_HOME (codex) or CLAUDE_CONFIG_DIR (others) when that is an account folder
  // (<...>/accounts/<agent>/<id>), else "main". Nothing when the wrapper has no child or no child's
  // environment can be read.
  static std::optional<std::string> runningAccount(const LiveRecord& record);
  // The same, remembered per wrapper pid for the life of the process (nothing is not remembered).
  static std::optional<std::string> cachedRunningAccount(const LiveRecord& record);
  // Whether the process has a controlling terminal.
  static bool hasWindow(int32_t pid);
  // Ends a wrapper that has no window: SIGTERM, then up to 3 seconds for it to go and 0.6 seconds
  // more; at most 3.6 seconds in all. Blocking.
  static void endWindowless(const LiveRecord& record);
  // Whether the terminal shows text of a chat: each text is squashed and those keeping at least 12
  // letters, marks and digits are asked about together (joined by U+001F). Nothing when none is
  // long enough (no connection then), the terminal does not answer, or the answer has no boolean.
  static std::optional<bool> shows(const std::vector<std::string>& texts, const LiveRecord& in);
  // The agent's reply so far as the terminal reads it from its screen, and the numbered prompt the
  // screen shows: nothing when the terminal does not answer within 5 seconds or shows none.
  static std::optional<std::string> reply(const LiveRecord& of);
  static std::optional<ScreenPrompt> prompt(const LiveRecord& of);

  // Whether the transcript `copy` begins with a copy of `of`: at least half of the first 12 record ids
  // in its first 2 MiB occur somewhere in `of`. A file that cannot be read, or a copy without ids, is
  // no copy.
  static bool isFork(const std::filesystem::path& copy, const std::filesystem::path& of);
  // The same for two Claude chats by id: `id` is a copy of `of`, both in the first project folder
  // under ~/.claude/projects that holds `id`.
  static bool isFork(std::string_view of, std::string_view id, const std::filesystem::path& home);
  // The agent in the live terminal whose record is `recordPath` reports that it now runs chat
  // `sessionID` (a UUID, stored lower-cased). The record's "sessionID" changes; when a Claude chat
  // went on in a copy of the one before, the move is recorded and the copy pinned to the account of
  // the chat it continues. Nothing happens for a record outside ~/.tarnwick/live, a file that is no
  // .json, an id that is no UUID or a record that cannot be read; failures are silent.
  static void follow(std::string_view sessionID, const std::filesystem::path& recordPath,
                     const std::filesystem::path& home);

  // --- the wrapper's side: finding the agent, its arguments, and running it in a live terminal ---

  // The agent's program: `name` itself when it holds a "/" (and is an executable file), else the
  // first executable `name` in the folders of PATH ("/usr/bin:/bin" when unset) whose resolved path
  // is not `skipping` (this program itself, linked under the agent's name). The path as found, links
  // kept.
  static std::optional<std::filesystem::path> locate(std::string_view name, const std::filesystem::path& skipping);
  // Whether the agent runs directly, without a live terminal: standard input or output is no
  // terminal, or an argument asks for a non-interactive mode (printing, a subcommand, help, version).
  static bool passThrough(std::string_view agent, const std::vector<std::string>& arguments);
  // The arguments to start the agent with and the chat they name, when known before it starts; a new
  // Claude chat gets "--session-id" and a fresh id.
  struct Prepared {
    std::vector<std::string> arguments;
    std::optional<std::string> chat;
    bool operator==(const Prepared&) const = default;
  };
  static Prepared prepare(std::string_view agent, const std::vector<std::string>& arguments);
  // The arguments that start the agent again in chat `id`: Claude keeps its options (with their
  // values) and resumes `id`; Codex is "resume" and `id`.
  static std::vector<std::string> resumeArguments(std::string_view agent, const std::vector<std::string>& arguments,
                                                  std::string_view id);
  // The Claude Code options whose value is the next argument.
  static const std::vector<std::string_view>& claudeValueOptions();
  // Becomes the agent's program with the environment as it is (SIGPIPE back to its default first);
  // returns 127 only when that fails.
  static int execDirect(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

  // Runs the agent on a pseudo-terminal of its own behind the developer's terminal, with a record
  // file and a control socket through which the service reads and steers it. `helper` (this program,
  // whose pty-exec mode gives the agent its terminal) may be empty: the agent is then started
  // directly. Ends the process with the agent's status (or 129/143 on a hang-up or termination);
  // returns only when no terminal could be set up or the agent could not be started, after trying to
  // hand over to it directly.
  static int run(const std::string& agent, const std::filesystem::path& executable,
                 const std::vector<std::string>& arguments, const std::filesystem::path& helper,
                 const std::filesystem::path& home);
  // After a switch: the environment of the agent that runs (`running`) without its account
  // variables, and the one variable of the switch request (`request`) that points this agent at an
  // account folder of `home` (CLAUDE_CONFIG_DIR for claude, CODEX_HOME for codex, naming a folder
  // directly in ~/.tarnwick/accounts/<agent>/); every other pair of the request is left out. The
  // account is that folder's name, else "main".
  struct Switched {
    std::map<std::string, std::string> environment;
    std::string account = "main";
  };
  static Switched switchedEnvironment(std::string_view agent, const std::map<std::string, std::string>& running,
                                      const std::map<std::string, std::string>& request,
                                      const std::filesystem::path& home);
  // The account id a configuration folder names when it lies directly in ~/.tarnwick/accounts/<agent>/.
  static std::optional<std::string> switchedAccount(std::string_view agent, const std::string& folder,
                                                    const std::filesystem::path& home);
  // Stops Claude's background work for chat `id`: `executable stop <first 8 characters of id>`
  // without the wrapper's own variables and with no terminal, given 6 seconds (looked at every 0.1 s)
  // before it is terminated. Blocking; reports nothing.
  static void stopBackground(const std::filesystem::path& executable, std::string_view id,
                             const std::map<std::string, std::string>& environment);
  // The chat the record file at `record` names now (lower case), when it names one.
  static std::optional<std::string> followedID(const std::filesystem::path& record);
  // Writes all `bytes` to a descriptor that may be non-blocking, waiting up to 200 ms at a time for
  // it to take more (at most 50 times in a row); the rest is dropped silently on any other failure.
  static void writeAll(int fd, std::string_view bytes);
  // A message as it is typed into the agent: escape, the C1 controls and the C0 controls other than
  // line feed and tab removed, so nothing in it can end the bracketed paste or act as a key.
  static std::string pasteable(std::string_view text);
};

}  // namespace tarnwick
