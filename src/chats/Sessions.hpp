#pragma once
// The chat service: one actor per service process that owns all chat state. Its reading side finds
// the agents' transcripts (Claude Code, Codex, Antigravity), reads them in bounded slices of records
// tagged with their byte offsets, and turns each record into the short lines the phone shows, through
// the stateless readers of transcripts/, keeping what they found in its rooms (TranscriptIndex for the
// transcript files, ChatListing for the list, FeedCache for the feed's pages, LiveMatcher for live
// terminals). Its sending side (headless runs, previews, deliveries) keeps its state in the run table
// (RunTable).
//
// The static operations keep no state and may run on any thread; the others run on the actor's
// strand, one caller at a time, on the service pool (never on a network thread): a file read or a
// folder walk inside them holds the actor, as the caches they fill expect.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/AgentKind.hpp"
#include "base/Actor.hpp"
#include "base/AsyncLock.hpp"
#include "base/Date.hpp"
#include "base/Json.hpp"
#include "chats/ChatReading.hpp"
#include "chats/CursorChats.hpp"
#include "chats/CustomChats.hpp"
#include "chats/LiveTerminals.hpp"
#include "core/ChatSending.hpp"
#include "core/Models.hpp"
#include "http/HTTPResponse.hpp"
#include "transcripts/ChatRecords.hpp"
#include "transcripts/SessionTitles.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TurnMarks.hpp"
#include "usage/ClaudeDesktop.hpp"
#include "usage/TokenUsage.hpp"

namespace tarnwick {

class Accounts;
class ChatListing;
class FeedCache;
class HeadlessRun;
class LiveMatcher;
class RunTable;
struct SideRun;
class TranscriptIndex;

// Its sending side is ChatSending (core), what auto-continue, the work queues and the team runs use;
// its reading side as the routes and the work queues use it is ChatReading. The operations they
// declare are documented there.
class Sessions : public Actor, public ChatSending, public ChatReading, public std::enable_shared_from_this<Sessions> {
 public:
  using Path = std::filesystem::path;

  // The reply previews of one headless run (written by the run, read and acknowledged by the feed).
  struct Preview {
    std::string run;    // UUID
    int64_t start = 0;  // transcript offset at which the run began
    int64_t revision = 0;
    std::vector<StreamedReply> replies;
    std::vector<std::string> persisted;
    std::set<std::string> acknowledged;
  };

  // `listCacheSeconds` 0 or less turns the list and walk caches off. The clock is the one the caches
  // compare against; tests pass a manual one. `accounts` is the accounts store the composition built
  // (with its live terminals and programs); none: one over the accounts file alone.
  Sessions(Executor executor, Path home, double listCacheSeconds, std::shared_ptr<Clock> clock = Clock::system(),
           std::shared_ptr<Accounts> accounts = nullptr);
  ~Sessions() override;

  const Path& home() const { return home_; }

  // --- transcript files ----------------------------------------------------------------------------

  // The transcript of one chat, or nothing (an id that is no chat id finds nothing and walks nothing).
  // A chat found once stays found, even after 30 days, for as long as its file exists.
  asio::awaitable<std::optional<Path>> file(Agent agent, std::string id);
  // The transcripts changed within `within` seconds before `now`, in walk order; from the 3-second
  // walk cache when the list cache is on and `now` is the clock's time (within a second).
  asio::awaitable<std::vector<transcriptFiles::LogFile>> logFiles(double within, Date now);

  // --- titles and summaries ------------------------------------------------------------------------

  // The chat-list row of one transcript of Claude Code, Codex or Antigravity: its id, folder, title
  // and last activity (`working` false, the listing's marks absent). Nothing when the file has no
  // modification time, or when a Claude or Codex head names no working folder. The head of a file is
  // read once; afterwards only what a Claude transcript appended is read, and an unchanged file
  // costs one attribute read (four more for a Codex chat's title files).
  asio::awaitable<std::optional<SessionSummary>> summary(Agent agent, Path file);
  // The row of a Cursor chat at `now`: working while a headless run of it goes on or its store
  // changed less than 8 seconds before `now`.
  asio::awaitable<SessionSummary> cursorSummary(CursorChats::Chat chat, Date now);

  // --- working state -------------------------------------------------------------------------------

  // Whether the chat of this transcript is working at `now`: cached per transcript version until the
  // answer expires; a turn the developer stopped counts as ended until the transcript changes.
  asio::awaitable<bool> working(Agent agent, Path url, Date now);
  // Decides from the transcript's tail, read in growing windows until one decides.
  asio::awaitable<turnMarks::TurnState> turnProgress(Agent agent, Path url, Date now);
  // Where the receipt of a stopped turn of this transcript lies.
  Path stopReceipt(const Path& url) const;

  // --- transcript queries --------------------------------------------------------------------------

  // Whether a line near the end of the chat's transcript holds `marker` and a time no earlier than
  // five seconds before `since`; false when the chat has no transcript.
  asio::awaitable<bool> recorded(Agent agent, std::string id, std::string marker, Date since);
  // The transcript's modification time.
  asio::awaitable<std::optional<Date>> lastActivity(Agent agent, std::string id);
  // The project of the chat's summary row.
  asio::awaitable<std::optional<std::string>> summaryProject(Agent agent, std::string id);
  // Claude chats only: the context size in tokens.
  asio::awaitable<std::optional<int64_t>> contextSize(Agent agent, std::string id);
  // The chat's token totals.
  asio::awaitable<std::optional<TokenUse>> tokenUse(Agent agent, std::string id);

  // --- copies and continuations --------------------------------------------------------------------

  // The id under which a chat continues after moves (the head of its family), or nothing when it did
  // not move. Reads the moved-chats file again only when its modification time changed.
  asio::awaitable<std::optional<std::string>> movedTo(Agent agent, std::string id);
  // Records that chat `from` continues as `to`, and drops the listing caches.
  asio::awaitable<void> setMoved(Agent agent, std::string from, std::string to);
  // A Claude transcript in the chat's folder, created no earlier than a minute before `since`, that is
  // a copy of the chat: the latest written one's id. Nothing for other agents.
  asio::awaitable<std::optional<std::string>> continuation(Agent agent, std::string of, Date since);
  // Records moves between Claude chats of the listing's rows (row, transcript) that are copies of each
  // other without a recorded move; the listing calls the strand-side form before it hides moved chats.
  asio::awaitable<void> linkUnrecordedCopies(std::vector<std::pair<SessionSummary, Path>> list);
  // The newest readable line of each of two live branches of a Claude transcript (two running copies
  // of the agent appending to one chat), from its last 3 MiB; answered again for 20 seconds.
  asio::awaitable<std::optional<std::vector<ChatCopy>>> copies(Path file, Date now);

  // --- live terminals ------------------------------------------------------------------------------

  // The running wrapper (from `running`, in its order) that runs the chat, or nothing. A record naming
  // the chat settles it (Claude at once; other agents unless the terminal says it shows something
  // else); otherwise the first terminal whose screen shows the chat's recent text. `among`, the
  // recent chats, does not take part in the choice. The terminals are asked as `shows` asks them.
  asio::awaitable<std::optional<LiveRecord>> liveRecord(SessionSummary chat, std::vector<LiveRecord> running,
                                                        std::vector<SessionSummary> among = {});
  // Whether the record's terminal shows the chat (nothing: it did not answer). `snippets` default to
  // recentSnippets(chat). An answer serves again for 3 seconds while the chat's updatedAt stays.
  // The socket exchange (up to 5 seconds) runs on the blocking pool, the actor free meanwhile.
  asio::awaitable<std::optional<bool>> shows(SessionSummary chat, LiveRecord record,
                                             std::optional<std::vector<std::string>> snippets = std::nullopt);
  // At most two texts of the chat's end: the developer's last prompt, then the agent's last reply,
  // each the last one long enough to be found on a screen. Kept while the chat's updatedAt stays.
  asio::awaitable<std::vector<std::string>> recentSnippets(SessionSummary chat);

  // --- listing -------------------------------------------------------------------------------------

  asio::awaitable<std::vector<SessionSummary>> list(double within, Date now, size_t limit, bool everything) override;

  // Whether the developer hid the chat from the list; hiding or showing it again empties the list
  // caches so the next list already shows the change.
  asio::awaitable<bool> isHidden(Agent agent, std::string id);
  asio::awaitable<void> setHidden(Agent agent, std::string id, bool hidden);
  // Chats the service itself started without a terminal.
  asio::awaitable<bool> startedInBackground(Agent agent, std::string id);
  asio::awaitable<void> rememberBackground(Agent agent, std::string id);
  // The Codex filter: whether a rollout holds a prompt the developer typed, and whether it is an
  // unattended run ("codex exec").
  asio::awaitable<bool> hasCodexPrompt(Path file);
  asio::awaitable<bool> isExecRun(Path file);

  // --- one chat's feed ---------------------------------------------------------------------------

  asio::awaitable<SessionFeed> feed(Agent agent, std::string id, std::optional<int64_t> after,
                                    std::optional<int64_t> before, Date now) override;
  // The same for a Cursor chat, whose cursors are the row ids of its message store.
  asio::awaitable<SessionFeed> cursorFeed(std::string id, std::optional<int64_t> after, std::optional<int64_t> before,
                                          Date now);
  // The reply the chat's live terminal shows that `saved` (the page's lines) does not hold yet, and
  // the numbered prompt it shows. Each holds the actor for the terminal's answer (up to 5 seconds).
  asio::awaitable<std::optional<StreamedReply>> liveReply(SessionSummary chat, std::vector<FeedEntry> saved);
  asio::awaitable<std::optional<ScreenPrompt>> screenPrompt(SessionSummary chat);
  // The chats of the last day (at most 40) that live terminals are matched among; listed again at
  // most every 10 seconds.
  asio::awaitable<std::vector<SessionSummary>> recentForLive();
  // What a headless run of a chat records for the feed to show: its reply previews (none: the run
  // ended) and the failure of the chat's last delivery (none: it succeeded). The feed updates which
  // previews the transcript already holds.
  asio::awaitable<void> setPreview(Agent agent, std::string id, std::optional<Preview> preview);
  asio::awaitable<std::optional<Preview>> preview(Agent agent, std::string id);
  asio::awaitable<void> setSendFailure(Agent agent, std::string id, std::optional<std::string> failure);

  // --- Antigravity and Cursor runs ---------------------------------------------------------------

  // Both programs run without a terminal and without reading their output: the reply lands in the
  // agent's own files. Standard error is read while they run (its first 400 bytes kept for the
  // failure text); a run ends in agyFinished or cursorFinished on the actor, reached through a task
  // that holds the actor weakly. A stopped run leaves no failure text.

  // Starts `agy` with `arguments` in `cwd` and registers it under `key` (the key's old failure goes);
  // returns once it runs. notFound without the program; the start's own error passes on.
  asio::awaitable<void> agyRun(std::string key, std::vector<std::string> arguments, std::string cwd);
  // The end of an agy run: exit code and the start of its standard error.
  asio::awaitable<void> agyFinished(std::string key, int32_t code, std::string detail);
  // Starts a new Antigravity conversation in `cwd` and answers its id once its folder shows up in
  // ~/.gemini/antigravity-cli/brain; the run moves to the conversation's key. startFailed with the
  // run's failure when it ends first, or after the polls (the run then goes on).
  asio::awaitable<std::string> agyStart(std::string cwd, std::string message, std::vector<std::string> flags);

  // Delivers a message to a Cursor chat: through the live terminal that shows it, else one headless
  // run. A receipt for `requestID` is written once the message went out; the same request again is
  // answered by it, a different one under that id is badRequest. badRequest also for an empty or
  // overlong message, an unknown chat or a request id that is no UUID; busy while a run of the chat
  // goes on or the agent wrote its store less than 8 seconds ago; permissionPrompt or startFailed
  // from the live terminal; notFound without the program.
  asio::awaitable<void> cursorPrompt(std::string id, std::string text, std::optional<std::string> requestID,
                                     std::vector<std::string> flags);
  // Asks the agent for a new chat in `cwd`, sends it the first message and answers its id once the
  // chat shows a message (or the run is still going after the polls). badRequest for an empty
  // message or a missing program; startFailed when no chat comes or its first run fails.
  asio::awaitable<std::string> cursorStart(std::string cwd, std::optional<std::string> model, std::string message,
                                           std::vector<std::string> flags);
  // One headless run on chat `id`; returns once the process runs.
  asio::awaitable<void> cursorRun(std::string id, std::string cwd, std::optional<std::string> model,
                                  std::string message, std::vector<std::string> flags);
  asio::awaitable<void> cursorFinished(std::string key, int32_t code, std::string detail);

  // A message as one program argument: a message that starts with "-" gets one space in front, so
  // the program never reads it as an option.
  static std::string messageArgument(std::string_view message);
  // The arguments of a Cursor run, in the order the agent takes them.
  static std::vector<std::string> cursorArguments(const std::string& id, const std::string& cwd,
                                                  const std::optional<std::string>& model, std::string_view message,
                                                  const std::vector<std::string>& flags);
  // The failure text a run of `name` ("Antigravity", "Cursor") leaves from the start of its standard
  // error (at most 400 bytes, invalid UTF-8 replaced).
  static std::string sideRunFailure(std::string_view name, std::string_view stderrStart);
  // How often and how long agyStart and cursorStart look for their chat; set before the first start.
  struct StartPolls {
    int agyPolls = 120;
    double agyPause = 0.25;
    int cursorPolls = 80;
    double cursorPause = 0.15;
  };
  void useStartPolls(StartPolls polls);

  // --- command traces ------------------------------------------------------------------------------

  asio::awaitable<CommandTrace> commandTrace(Agent agent, std::string id, int64_t offset, int64_t part) override;

  // --- images --------------------------------------------------------------------------------------

  asio::awaitable<HTTPResponse> image(Agent agent, std::string id, int64_t offset, int64_t index) override;
  // Stores an image the phone uploads for a later message (ChatMedia::upload with the home folder).
  asio::awaitable<FeedImage> upload(std::string id, std::string mime, std::string data);

  // --- one chat's summary and opening it ---------------------------------------------------------

  asio::awaitable<SessionSummary> chatSummary(Agent agent, std::string id) override;
  // Opens a Claude chat in the Claude app or a Codex chat in the ChatGPT app. Throws ServiceError
  // badRequest for other agents, chatSummary's failure for a chat that does not exist, and what
  // ClaudeDesktop's opening throws. The check runs on the strand; the opening (up to the opener's
  // 10 seconds) runs on the blocking pool, so it never holds the actor.
  asio::awaitable<void> openInApp(Agent agent, std::string id);
  // The blocking pool the opening waits on and the desktop it goes through; set at composition,
  // before the first call. Until then the opening runs on the service pool beside the strand.
  void useDesktop(Executor blocking, std::shared_ptr<const platform::Workspace> workspace);
  // The accounts store of this home, shared with the routes and the other services; never empty.
  const std::shared_ptr<Accounts>& accounts() const { return accounts_; }
  // Replaces the source of developer-defined agents' chats; set before the first list.
  void useCustomChats(std::shared_ptr<CustomChats> custom);

  // --- the chat's project files and opening it in a terminal window ----------------------------

  asio::awaitable<std::vector<std::string>> projectFiles(Agent agent, std::string id, std::string query) override;
  // Opens the chat (or the chat it moved to) in a new terminal window, resumed in its agent's
  // program, through ~/.tarnwick/open/<agent>-<first 8 of the id>.command. A live terminal without a
  // window that runs the chat is ended first; one with a window is startFailed. badRequest for a
  // non-Codex id that is no UUID or an agent without a resume command; startFailed when the terminal
  // program cannot be started or fails within 2 seconds; file errors as thrown.
  asio::awaitable<void> openOnMac(Agent agent, std::string id);

  // --- headless runs -------------------------------------------------------------------------------

  // One message for a headless run of Claude Code or Codex.
  struct Launch {
    Agent agent = Agent::claude;
    std::string key;                    // run key: "<agent>|<chat id>", or a provisional "codex|new-<request id>"
    std::optional<std::string> resume;  // the chat to continue; none: a new chat
    std::optional<std::string> copy;    // Claude: the new chat's id, or with `resume` the fork's
    std::optional<std::string> model;
    std::string message;  // empty: "Please look at these images."
    std::vector<std::string> imageIDs;
    std::string cwd;
    std::string receipt;  // the request id
    Path receiptURL;      // the chat receipt, written with `fingerprint` before the program starts
    std::string fingerprint;
    int64_t start = 0;  // copied into the new preview
    std::vector<std::string> flags;
    bool forkCodex = false;
  };
  // Starts the run and registers it; returns once the program runs and its output reader is on the
  // pool. Throws the image's error, notFound for other agents, startFailed with the install advice
  // when the program is missing, and file or start errors (nothing is left registered or written).
  asio::awaitable<void> launch(Launch request);
  // Moves a run that learnt its Codex thread id from `from` to "codex|<id>" and records the id as
  // what request `receipt` created.
  asio::awaitable<void> adopt(std::string receipt, std::string from, std::string id);
  // A newer revision of a run's replies for its preview (ignored when the key's preview belongs to
  // another run or is already at that revision or later).
  asio::awaitable<void> preview(std::string key, std::string run, int64_t revision, std::vector<StreamedReply> replies);
  // How a run ended, from its output reader.
  struct Finish {
    std::string key;
    std::string run;
    int32_t code = 0;
    std::string diagnostic;
    Path receiptURL;
    bool rejectedBeforeStart = false;
    std::optional<std::string> limit;
    std::optional<Date> reset;
  };
  asio::awaitable<void> finished(Finish finish);
  asio::awaitable<void> stop(Agent agent, std::string id) override;
  // What the run tables hold for a key, and which thread a request created.
  asio::awaitable<bool> running(std::string key) override;
  asio::awaitable<std::optional<std::string>> failure(std::string key);
  asio::awaitable<std::optional<std::string>> adopted(std::string receipt);

  // The phone's mode ("plan", "edit", "auto") and effort ("low", "medium", "high") as program
  // arguments; badRequest for a value outside those (an effort only where the agent takes one).
  static std::vector<std::string> modeArguments(Agent agent, const std::optional<std::string>& mode,
                                                const std::optional<std::string>& effort);
  // Whether Claude Code's configuration (<configDir or home>/.claude.json) lists our MCP server.
  static bool claudeHasTarnwick(const std::optional<Path>& configDir, const Path& home);
  // Whether Codex's config.toml (<codexHome or home/.codex>) sets a sandbox itself.
  static bool codexConfigChoosesSandbox(const std::optional<Path>& codexHome, const Path& home);
  // Hands the message to the Codex app's queue for the thread; false on any problem. Blocking (up
  // to `limit` seconds): the output reader calls it on the blocking pool.
  static bool queueCodex(const Path& home, const std::string& id, const std::string& message, const std::string& cwd,
                         double limit = 20);
  // The failure text a run leaves (none for code 0).
  static std::optional<std::string> runFailure(int32_t code, std::string_view diagnostic, bool beganRun);
  // The agent's own error in a run's output bytes, else the output's end.
  static std::string promptDiagnostic(std::string_view output);
  // Whether a Codex error says another program holds the thread.
  static bool writerConflict(std::string_view text);
  // The program arguments of a run (before the environment-dependent ones), for tests and callers.
  static std::vector<std::string> claudeArguments(const Launch& request, const std::string& session);
  static std::vector<std::string> codexArguments(const Launch& request, const std::vector<Path>& images,
                                                 const std::string& message);

  // The waits of runs: the grace between a stop's interrupt and its termination, the limit of the
  // Codex queue command and the pkill used for the agent's children. Set before the first run.
  struct RunSettings {
    double stopGrace = 3;
    double queueLimit = 20;
    Path pkill = "/usr/bin/pkill";
  };
  void useRunSettings(RunSettings settings);

  // --- sending: the send lock and delivery ---------------------------------------------------------

  // One lock for every send (a message, a start, a fork), taken in arrival order: a send holds it
  // from its first check until its launch or live write, and lets it go only while it polls for a
  // new chat, so no two sends pass a busy check together. Reads (lists, feeds, health) never take
  // it. It is not the strand: a holder calls the actor's operations one by one and runs its blocking
  // steps (terminal sockets, agent programs, git) through offload, so the actor serves reads while a
  // send waits.
  AsyncLock& sendLock() { return sendLock_; }

  asio::awaitable<std::optional<std::string>> prompt(PromptRequest request) override;
  // Answers the numbered question the chat's live terminal shows with `option`, which must still read
  // `label`. notFound without the chat, notWaiting when no terminal takes the answer.
  asio::awaitable<void> choose(Agent agent, std::string id, int option, std::string label);
  // Whether `claude agents --json`, run with HOME set to `home`, lists the chat as a background
  // agent. False when the program is missing, fails, prints no list or runs past `limit` seconds
  // (then it is terminated). Blocking: run it through offload.
  static bool runsInBackground(const std::string& id, const Path& home, double limit = 4);

  // --- starting chats and Codex forks --------------------------------------------------------------

  asio::awaitable<std::string> start(StartRequest request) override;
  asio::awaitable<StartOptions> startOptions() override;
  // The same folders with their paths expanded and standardised. Never fails.
  asio::awaitable<std::vector<StartOptions::Folder>> projectFolders();
  // Copies the Codex chat of the request into a new thread that gets its message, and answers the new thread's
  // id once Codex names it. The same checks and receipt rules as start; startFailed with the run's
  // failure text, or when no thread is named in time (the run then goes on, and is still adopted).
  asio::awaitable<std::string> forkCodex(ForkRequest request);
  // A model name the agents may be given: a letter or digit, then at most 79 letters, digits, ".",
  // "_", "-", "[" or "]".
  static bool isModelName(std::string_view model);
  // A folder as a start takes it: a leading "~" replaced by the home folder, made absolute and
  // standardised.
  static std::string expandFolder(std::string_view folder, const Path& home);

  // How often and how long a Claude or Codex start and a Codex fork look for their chat; set before
  // the first start.
  struct ChatPolls {
    int startPolls = 60;
    double startPause = 0.15;
    int forkPolls = 80;
    double forkPause = 0.15;
  };
  void useChatPolls(ChatPolls polls);

 private:
  // Starting chats and forks (SessionsStart.cpp). `launched` is called once the new chat's program
  // runs (or the start ended before that), so the caller's send lock is never held across the waits.
  asio::awaitable<std::string> startBody(std::shared_ptr<StartRequest> request, std::function<void()> launched);
  asio::awaitable<std::string> forkBody(std::shared_ptr<ForkRequest> request, std::function<void()> launched);
  // Runs a start's or a fork's body on the strand under the send lock, which `launched` gives up.
  template <class Request>
  using NewChatBody = asio::awaitable<std::string> (Sessions::*)(std::shared_ptr<Request>, std::function<void()>);
  template <class Request>
  asio::awaitable<std::string> untilLaunched(std::shared_ptr<Request> request, NewChatBody<Request> body);
  asio::awaitable<std::vector<CustomChats::Definition>> definitionsBody();
  // The chat of an earlier request with this fingerprint from a receipt, or nothing when it cannot
  // be read; badRequest for a receipt with anything else in it.
  static std::optional<std::string> earlierChat(const Path& receipt, const std::string& fingerprint);
  // The receipt of a request that made its chat: the fingerprint and the chat id (failures ignored).
  static void completeReceipt(const Path& receipt, const std::string& fingerprint, const std::string& id);

 private:
  // How recently a Cursor chat's store must have changed for the chat to count as working.
  static constexpr double kCursorWritingSeconds = 8;

  // The rooms (plain classes on this strand): what is known about transcript files, and the chat
  // list's own state. Built in the constructor; the listing reads transcripts through the index.
  std::unique_ptr<TranscriptIndex> index_;
  std::unique_ptr<ChatListing> listing_;
  // Drops the listing caches of every room (lists, walks, the live terminals' recent chats), so the
  // next list walks again.
  void forgetListings();

  // On the strand: one-line forwards to the rooms, for the operations and the rest of Sessions.
  std::optional<Path> fileHere(Agent agent, const std::string& id);
  std::vector<transcriptFiles::LogFile> logFilesHere(double within, Date now);
  std::optional<SessionSummary> summaryHere(Agent agent, const Path& file);
  bool workingHere(Agent agent, const Path& url, Date now);
  turnMarks::TurnState turnProgressHere(Agent agent, const Path& url, Date now) const;
  std::optional<std::string> movedToHere(Agent agent, const std::string& id);
  void setMovedHere(Agent agent, const std::string& from, const std::string& to);
  void linkUnrecordedCopiesHere(const std::vector<std::pair<SessionSummary, Path>>& list);
  std::optional<std::vector<ChatCopy>> copiesHere(const Path& file, Date now);
  std::vector<SessionSummary> listHere(double within, Date now, size_t limit, bool everything);
  bool isHiddenHere(Agent agent, const std::string& id);
  void setHiddenHere(Agent agent, const std::string& id, bool hidden);
  bool startedInBackgroundHere(Agent agent, const std::string& id);
  void rememberBackgroundHere(Agent agent, const std::string& id);
  bool hasCodexPromptHere(const Path& file);
  bool isExecRunHere(const Path& file);

  // On the strand: Cursor rows.
  asio::awaitable<SessionSummary> cursorSummaryBody(CursorChats::Chat chat, Date now);
  SessionSummary cursorSummaryHere(const CursorChats::Chat& chat, Date now);
  // On the strand: transcript queries.
  asio::awaitable<bool> recordedBody(Agent agent, std::string id, std::string marker, Date since);
  asio::awaitable<std::optional<Date>> lastActivityBody(Agent agent, std::string id);
  asio::awaitable<std::optional<std::string>> summaryProjectBody(Agent agent, std::string id);
  asio::awaitable<std::optional<int64_t>> contextSizeBody(Agent agent, std::string id);
  asio::awaitable<std::optional<TokenUse>> tokenUseBody(Agent agent, std::string id);

  // On the strand: continuations.
  std::optional<std::string> continuationHere(Agent agent, const std::string& of, Date since);

  // On the strand: live terminals. The LiveMatcher room makes the choice and keeps the answers; these
  // bodies ask the terminals on the blocking pool (the room asks them holding the strand, as the
  // listing's own pass does).
  asio::awaitable<std::optional<LiveRecord>> liveRecordBody(SessionSummary chat, std::vector<LiveRecord> running);
  asio::awaitable<std::optional<bool>> showsBody(SessionSummary chat, LiveRecord record,
                                                 std::optional<std::vector<std::string>> snippets);
  // The public operations' forwards to the room.
  std::vector<std::string> recentSnippetsHere(const SessionSummary& chat);
  std::vector<SessionSummary> recentForLiveHere();
  std::optional<StreamedReply> liveReplyHere(const SessionSummary& chat, const std::vector<FeedEntry>& saved);
  std::optional<ScreenPrompt> screenPromptHere(const SessionSummary& chat);

  // On the strand: the list's reads, run in parallel off the strand under this list's own pass.
  asio::awaitable<std::vector<SessionSummary>> listBody(double within, Date now, size_t limit, bool everything);

  // On the strand: feeds. The FeedCache room reads the pages; feedHere adds what the other rooms know
  // of the chat.
  // `parentPage`: whether a forked Codex chat's page starts with its parent's (off for the parent's
  // own page, so forks that name each other never recurse).
  SessionFeed feedHere(Agent agent, const std::string& id, std::optional<int64_t> after, std::optional<int64_t> before,
                       Date now, bool parentPage);
  SessionFeed cursorFeedHere(const std::string& id, std::optional<int64_t> after, std::optional<int64_t> before,
                             Date now);
  // What the feed reads of the run table and the listing, in one place (SessionsFeed.cpp): a running
  // turn's preview, whether a headless run of the key goes on, the last send's failure, and the
  // developer-defined agents' chats.
  Preview* feedPreviewHere(const std::string& key);
  bool runningHere(const std::string& key) const;
  std::optional<std::string> sendFailureHere(const std::string& key) const;
  CustomChats& customChatsHere();

  // On the strand: command traces. `lookUpParent` is false for a forked chat's parent, which never
  // redirects again (two rollouts naming each other cannot loop).
  asio::awaitable<CommandTrace> commandTraceBody(Agent agent, std::string id, int64_t offset, int64_t part,
                                                 bool lookUpParent);

  // On the strand: images.
  asio::awaitable<HTTPResponse> imageBody(Agent agent, std::string id, int64_t offset, int64_t index);
  asio::awaitable<FeedImage> uploadBody(std::string id, std::string mime, std::string data);
  // `throughFork` lets a negative offset reach a forked Codex chat's parent; the parent's own lookup
  // runs without it, so no chain of forks is ever followed.
  HTTPResponse imageHere(Agent agent, const std::string& id, int64_t offset, int64_t index, bool throughFork);

  // On the strand: one chat's summary and opening it.
  asio::awaitable<SessionSummary> chatSummaryBody(Agent agent, std::string id);
  SessionSummary chatSummaryHere(Agent agent, const std::string& id);
  // On the strand: Antigravity and Cursor runs (SessionsSideRuns.cpp). The run table starts and
  // registers them; the watch reads each one on the pool and reports its end here. A run's key lives
  // in its SideRun and moves with it when a start learns the conversation's id.
  std::shared_ptr<SideRun> startSideRun(Agent agent, const std::string& key, const Path& program,
                                        std::vector<std::string> arguments, const std::string& cwd);
  static asio::awaitable<void> watchSideRun(std::weak_ptr<Sessions> self, std::shared_ptr<SideRun> run);
  void sideRunEndedHere(std::shared_ptr<SideRun> run, int32_t code, const std::string& detail);
  // A turn the developer stopped: the transcript's version at the end counts as not working, in the
  // cache and in its stop receipt (written quietly).
  void markStoppedHere(const Path& transcript);
  // The programs: agy's throws notFound when missing.
  Path agyProgram() const;
  std::optional<Path> cursorProgram() const;
  void agyRunHere(const std::string& key, std::vector<std::string> arguments, const std::string& cwd);
  void agyFinishedHere(const std::string& key, int32_t code, const std::string& detail);
  // The starts' bodies call `launched` once their run is going (a chat start hands its send lock in).
  asio::awaitable<std::string> agyStartBody(std::string cwd, std::string message, std::vector<std::string> flags,
                                            std::function<void()> launched = {});
  asio::awaitable<void> cursorPromptBody(std::string id, std::string text, std::optional<std::string> requestID,
                                         std::vector<std::string> flags);
  asio::awaitable<std::string> cursorStartBody(std::string cwd, std::optional<std::string> model, std::string message,
                                               std::vector<std::string> flags, std::function<void()> launched = {});
  void cursorRunHere(const std::string& id, const std::string& cwd, const std::optional<std::string>& model,
                     const std::string& message, const std::vector<std::string>& flags);
  void cursorFinishedHere(const std::string& key, int32_t code, const std::string& detail);
  // Where and through which desktop openInApp opens; fixed after composition.
  std::optional<Executor> desktopBlocking_;
  std::shared_ptr<const platform::Workspace> workspace_ = std::make_shared<platform::Workspace>();
  // The chats' token totals, read on from where the last call for each log stopped.
  TokenUsage tokenUsage_;

  // The state of the chat service, all in memory, touched only on the strand; caches are keyed by
  // transcript path or chat key and guarded by the file's LogVersion where they hold file contents.
  // What is known about transcript files is the transcript index's, the list's own state the listing
  // room's (above); command traces and developer-defined agents join this table with the operations
  // that fill them.
  const Path home_;
  const std::shared_ptr<Clock> clock_;
  // Sending side: the run table (runs, failures, previews, adopted threads, stops, run accounts).
  std::unique_ptr<RunTable> runs_;
  // The accounts store of this home.
  std::shared_ptr<Accounts> accounts_;
  // The developer-defined agents' chats.
  std::shared_ptr<CustomChats> custom_;
  // Headless runs (SessionsRuns.cpp): the run table starts them and keeps their state; these forward
  // to it on the strand. The reader owns its stream and tail and reaches the strand only through
  // adopt, preview posts and finished. (A body's own copy of the replies and previews moves on.)
  struct Reader;
  static asio::awaitable<void> readRun(std::weak_ptr<Sessions> self, std::shared_ptr<Reader> reader);
  void launchHere(const Launch& request);
  void adoptHere(const std::string& receipt, const std::string& from, const std::string& id);
  void updatePreviewHere(const std::string& key, const std::string& run, int64_t revision,
                         std::vector<StreamedReply>& replies);
  void finishedHere(const Finish& finish);
  bool runningHere(const std::string& key);
  std::optional<std::string> failureHere(const std::string& key);
  std::optional<std::string> adoptedHere(const std::string& receipt);
  void setPreviewHere(Agent agent, const std::string& id, std::optional<Preview>& preview);
  std::optional<Preview> previewHere(Agent agent, const std::string& id);
  void setSendFailureHere(Agent agent, const std::string& id, std::optional<std::string>& failure);
  asio::awaitable<void> stopBody(Agent agent, std::string id);
  // The headless part of stop: true when a running run of the key took the interrupt.
  asio::awaitable<bool> stopRun(std::string key, Path transcript);
  // Where blocking calls of runs go (pkill, the Codex queue).
  Executor blockingExecutor() const;

  // Rooms on the actor's strand: the feed's reading and what it keeps between reads (FeedCache), and
  // the matching of chats to live terminals (LiveMatcher).
  std::unique_ptr<FeedCache> feeds_;
  std::unique_ptr<LiveMatcher> live_;

  // --- sending: the send lock and delivery ---------------------------------------------------------

  AsyncLock sendLock_;
  // One delivery: the request as prompt takes it, and whether it already followed a moved chat to
  // the chat it continues as.
  struct Delivery : PromptRequest {
    bool followedMove = false;
  };
  // The delivery itself, under the send lock its caller holds (a moved chat's redelivery runs here
  // again without taking it twice).
  asio::awaitable<std::optional<std::string>> deliverLocked(Delivery d);
  // The roads of chats the service reads transcripts of: the live terminal that runs the chat, else
  // the agent's own run.
  asio::awaitable<std::optional<std::string>> deliverToTranscriptChat(Delivery d, AgentKind::SendRoad road,
                                                                      std::vector<std::string> flags);
  asio::awaitable<void> customSendBody(std::string id, std::string text);
  asio::awaitable<std::optional<SessionSummary>> chooseSummaryBody(Agent agent, std::string id);
};

}  // namespace tarnwick
