#pragma once
// The chat service: one actor per service process that owns all chat state. It reads the agents'
// transcripts through the stateless readers of transcripts/, runs the agents and delivers messages.
// What it knows lives in its rooms, plain classes on its strand: TranscriptIndex (transcript files),
// ChatListing (the list), FeedCache (the feed's pages), LiveMatcher (live terminals), RunTable (runs).
// Its operations run on the strand, one caller at a time, on the service pool (never on a network
// thread): a file read inside them holds the actor, as the caches expect. Each group below says where
// its operations are documented: on the interface callers hold or on the room that does the work.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/AgentKind.hpp"
#include "agents/HeadlessRequest.hpp"
#include "base/Actor.hpp"
#include "base/AsyncLock.hpp"
#include "base/Date.hpp"
#include "chats/ChatLookups.hpp"
#include "chats/ChatMedia.hpp"
#include "chats/ChatReading.hpp"
#include "chats/CursorChats.hpp"
#include "chats/LiveChats.hpp"
#include "chats/RunRecords.hpp"
#include "chats/SessionsOptions.hpp"
#include "chats/SideRunControl.hpp"
#include "core/ChatSending.hpp"
#include "core/Models.hpp"
#include "transcripts/ChatRecords.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TurnMarks.hpp"
#include "usage/TokenUsage.hpp"

namespace tarnwick {

class Accounts;
class ChatListing;
class FeedCache;
class LiveMatcher;
class RunTable;
struct SideRun;
class TranscriptIndex;

class Sessions : public Actor,
                 public ChatSending,
                 public ChatReading,
                 public ChatLookups,
                 public LiveChats,
                 public SideRunControl,
                 public std::enable_shared_from_this<Sessions> {
 public:
  using Path = std::filesystem::path;
  using Options = SessionsOptions;

  // `listCacheSeconds` 0 or less turns the list and walk caches off. The clock is the one the caches
  // compare against; tests pass a manual one. `accounts` is the accounts store the composition built
  // (with its live terminals and programs); none: one over the accounts file alone.
  Sessions(Executor executor, Path home, double listCacheSeconds, std::shared_ptr<Clock> clock = Clock::system(),
           std::shared_ptr<Accounts> accounts = nullptr, Options options = {});
  ~Sessions() override;

  const Path& home() const { return home_; }
  // Removes what writes of the chat service's files killed before their end left behind (last
  // modified before `before`): the hidden, background and moved chats, the request and stop
  // receipts, the runs' input files and the terminal scripts. Touches only the file system.
  void removeLeftoverTemporaries(std::chrono::system_clock::time_point before) const;

  // The waits of starts, changed while the service runs: tests shorten or restore them between steps.
  void useChatPolls(Options::ChatPolls polls);
  void useStartPolls(Options::StartPolls polls);

  // --- transcript files, their rows and working state (TranscriptIndex) -----------------------------
  asio::awaitable<std::optional<Path>> file(Agent agent, std::string id) override;
  void files(std::vector<std::pair<Agent, std::string>> chats, FilesFound found) override;
  asio::awaitable<std::vector<transcriptFiles::LogFile>> logFiles(double within, Date now);
  asio::awaitable<std::optional<SessionSummary>> summary(Agent agent, Path file);
  // The row of a Cursor chat at `now`: working while a headless run of it goes on or its store
  // changed less than 8 seconds before `now`.
  asio::awaitable<SessionSummary> cursorSummary(CursorChats::Chat chat, Date now);
  asio::awaitable<bool> working(Agent agent, Path url, Date now);
  asio::awaitable<turnMarks::TurnState> turnProgress(Agent agent, Path url, Date now);

  // --- lookups (ChatLookups) ------------------------------------------------------------------------
  asio::awaitable<bool> recorded(Agent agent, std::string id, std::string marker, Date since) override;
  asio::awaitable<std::optional<Date>> lastActivity(Agent agent, std::string id) override;
  asio::awaitable<std::optional<std::string>> summaryProject(Agent agent, std::string id) override;
  asio::awaitable<std::optional<int64_t>> contextSize(Agent agent, std::string id) override;
  asio::awaitable<std::optional<TokenUse>> tokenUse(Agent agent, std::string id) override;

  // --- moves and copies (ChatListing; continuation and copies: TranscriptIndex) ---------------------
  asio::awaitable<std::optional<std::string>> movedTo(Agent agent, std::string id);
  // Also drops the listing caches.
  asio::awaitable<void> setMoved(Agent agent, std::string from, std::string to);
  asio::awaitable<std::optional<std::string>> continuation(Agent agent, std::string of, Date since);
  asio::awaitable<void> linkUnrecordedCopies(std::vector<std::pair<SessionSummary, Path>> list);
  asio::awaitable<std::optional<std::vector<ChatCopy>>> copies(Path file, Date now);

  // --- live terminals (LiveChats) -------------------------------------------------------------------
  asio::awaitable<std::optional<LiveRecord>> liveRecord(SessionSummary chat, std::vector<LiveRecord> running,
                                                        std::vector<SessionSummary> among = {}) override;
  asio::awaitable<std::optional<bool>> shows(SessionSummary chat, LiveRecord record,
                                             std::optional<std::vector<std::string>> snippets = std::nullopt) override;
  asio::awaitable<std::vector<std::string>> recentSnippets(SessionSummary chat) override;
  asio::awaitable<std::vector<SessionSummary>> recentForLive() override;
  asio::awaitable<std::optional<StreamedReply>> liveReply(SessionSummary chat, std::vector<FeedEntry> saved) override;
  asio::awaitable<std::optional<ScreenPrompt>> screenPrompt(SessionSummary chat) override;
  asio::awaitable<void> choose(Agent agent, std::string id, int option, std::string label) override;

  // --- the list (ChatReading; hidden, background and moved chats: ChatListing; the Codex filter:
  // TranscriptIndex). Hiding or showing a chat again drops the listing caches.
  asio::awaitable<std::vector<SessionSummary>> list(double within, Date now, size_t limit, bool everything) override;
  asio::awaitable<bool> isHidden(Agent agent, std::string id);
  asio::awaitable<void> setHidden(Agent agent, std::string id, bool hidden);
  asio::awaitable<bool> startedInBackground(Agent agent, std::string id);
  asio::awaitable<void> rememberBackground(Agent agent, std::string id);
  asio::awaitable<bool> hasCodexPrompt(Path file);
  asio::awaitable<bool> isExecRun(Path file);

  // --- one chat's page (ChatReading), and what runs leave for it (RunTable) -------------------------
  asio::awaitable<SessionFeed> feed(Agent agent, std::string id, std::optional<int64_t> after,
                                    std::optional<int64_t> before, Date now) override;
  asio::awaitable<ChatState> chatState(Agent agent, std::string id, Date now) override;
  // The same for a Cursor chat, whose cursors are the row ids of its message store.
  asio::awaitable<SessionFeed> cursorFeed(std::string id, std::optional<int64_t> after, std::optional<int64_t> before,
                                          Date now);
  asio::awaitable<void> setPreview(Agent agent, std::string id, std::optional<RunPreview> preview);
  asio::awaitable<std::optional<RunPreview>> preview(Agent agent, std::string id);
  asio::awaitable<void> setSendFailure(Agent agent, std::string id, std::optional<std::string> failure);
  asio::awaitable<CommandTrace> commandTrace(Agent agent, std::string id, int64_t offset, int64_t part) override;
  asio::awaitable<HTTPResponse> image(Agent agent, std::string id, int64_t offset, int64_t index) override;
  // Stores an image the phone uploads for a later message (ChatMedia::upload with the home folder).
  asio::awaitable<FeedImage> upload(std::string id, std::string mime, std::string data);

  // --- Antigravity and Cursor runs (SideRunControl) -------------------------------------------------
  asio::awaitable<void> agyRun(std::string key, std::vector<std::string> arguments, std::string cwd) override;
  asio::awaitable<void> agyFinished(std::string key, int32_t code, std::string detail) override;
  asio::awaitable<std::string> agyStart(std::string cwd, std::string message, std::vector<std::string> flags) override;
  asio::awaitable<void> cursorPrompt(std::string id, std::string text, std::optional<std::string> requestID,
                                     std::vector<std::string> flags) override;
  asio::awaitable<std::string> cursorStart(std::string cwd, std::optional<std::string> model, std::string message,
                                           std::vector<std::string> flags) override;
  asio::awaitable<void> cursorRun(std::string id, std::string cwd, std::optional<std::string> model,
                                  std::string message, std::vector<std::string> flags) override;
  asio::awaitable<void> cursorFinished(std::string key, int32_t code, std::string detail) override;

  // --- one chat's row, its project files, and opening it --------------------------------------------
  asio::awaitable<SessionSummary> chatSummary(Agent agent, std::string id) override;
  asio::awaitable<std::vector<std::string>> projectFiles(Agent agent, std::string id, std::string query) override;
  // Opens a Claude chat in the Claude app or a Codex chat in the ChatGPT app, on the blocking pool.
  // badRequest for other agents, chatSummary's failure for a chat that does not exist, and what
  // ClaudeDesktop's opening throws.
  asio::awaitable<void> openInApp(Agent agent, std::string id);
  // Opens the chat (or the chat it moved to) in a new terminal window, resumed in its agent's program.
  // startFailed when a live terminal with a window runs it, or the terminal does not open; badRequest
  // for a non-Codex id that is no UUID or an agent without a resume command.
  asio::awaitable<void> openOnMac(Agent agent, std::string id);

  // --- headless runs -------------------------------------------------------------------------------

  // One message for a headless run of Claude Code or Codex: what the program is asked (the chat it
  // resumes or copies, model, flags) and what the run keeps beside it.
  struct Launch : HeadlessRequest {
    Agent agent = Agent::claude;
    std::string key;      // run key: "<agent>|<chat id>", or a provisional "codex|new-<request id>"
    std::string message;  // empty: "Please look at these images."
    std::vector<std::string> imageIDs;
    std::string cwd;
    std::string receipt;  // the request id
    Path receiptURL;      // the chat receipt, written with `fingerprint` before the program starts
    std::string fingerprint;
    int64_t start = 0;  // copied into the new preview
  };

  // --- headless runs of Claude Code and Codex (RunTable) --------------------------------------------
  // Returns once the program runs and its output reader is on the pool.
  asio::awaitable<void> launch(Launch request);
  asio::awaitable<void> adopt(std::string receipt, std::string from, std::string id);
  asio::awaitable<void> preview(std::string key, std::string run, int64_t revision, std::vector<StreamedReply> replies);
  asio::awaitable<void> finished(RunFinish finish);
  asio::awaitable<void> stop(Agent agent, std::string id) override;
  asio::awaitable<bool> running(std::string key) override;
  asio::awaitable<std::optional<std::string>> failure(std::string key);
  asio::awaitable<std::optional<std::string>> adopted(std::string receipt);

  // --- sending and starting (ChatSending) -----------------------------------------------------------
  // One lock for every send, in arrival order, from its first check to its launch or live write (not
  // while it polls for a new chat): no two sends pass a busy check together. Reads never take it.
  AsyncLock& sendLock() { return sendLock_; }
  asio::awaitable<std::optional<std::string>> prompt(PromptRequest request) override;
  asio::awaitable<std::string> start(StartRequest request) override;
  asio::awaitable<StartOptions> startOptions() override;
  // The same folders with their paths expanded and standardised. Never fails.
  asio::awaitable<std::vector<StartOptions::Folder>> projectFolders();
  // Copies the Codex chat of the request into a new thread that gets its message, and answers the new
  // thread's id once Codex names it. The same checks and receipt rules as start; startFailed with the
  // run's failure text, or when no thread is named in time (the run then goes on, and is still adopted).
  asio::awaitable<std::string> forkCodex(ForkRequest request);

 private:
  // The chats' token totals, read on from where the last call for each log stopped; the transcript
  // index reads through it, so it is declared before the rooms.
  TokenUsage tokenUsage_;
  // The rooms, built in the constructor.
  std::unique_ptr<TranscriptIndex> index_;
  std::unique_ptr<ChatListing> listing_;
  std::unique_ptr<FeedCache> feeds_;
  std::unique_ptr<LiveMatcher> live_;
  std::unique_ptr<RunTable> runs_;
  const Path home_;
  const std::shared_ptr<Clock> clock_;
  std::shared_ptr<CustomChats> custom_;
  const std::optional<Executor> blocking_;  // Options::blocking
  const std::shared_ptr<const platform::Workspace> workspace_;
  AsyncLock sendLock_;
  Executor blockingExecutor() const;

  // What touches more than one room, on the strand. Dropping every room's listing caches makes the
  // next list walk again.
  void forgetListings();
  void setHiddenHere(Agent agent, const std::string& id, bool hidden);
  void setMovedHere(Agent agent, const std::string& from, const std::string& to);
  // The list's reads run in parallel off the strand under this list's own pass.
  asio::awaitable<std::vector<SessionSummary>> listBody(double within, Date now, size_t limit, bool everything);
  SessionSummary cursorSummaryHere(const CursorChats::Chat& chat, Date now);
  SessionSummary chatSummaryHere(Agent agent, const std::string& id);
  // The live terminals asked on the blocking pool, with the LiveMatcher room's choice and answers.
  asio::awaitable<std::optional<LiveRecord>> liveRecordBody(SessionSummary chat, std::vector<LiveRecord> running);
  asio::awaitable<std::optional<bool>> showsBody(SessionSummary chat, LiveRecord record,
                                                 std::optional<std::vector<std::string>> snippets);
  // The running live terminal of the chat, asked on the blocking pool.
  asio::awaitable<std::optional<LiveRecord>> feedTerminalBody(SessionSummary chat);
  asio::awaitable<std::optional<ScreenPrompt>> screenPromptBody(SessionSummary chat);
  asio::awaitable<std::optional<StreamedReply>> liveReplyBody(SessionSummary chat, std::vector<FeedEntry> saved);
  // A terminal's numbered prompt, and the reply it shows that `saved` does not hold, each asked on the
  // blocking pool.
  asio::awaitable<std::optional<ScreenPrompt>> promptOn(LiveRecord terminal);
  asio::awaitable<std::optional<StreamedReply>> replyOn(LiveRecord terminal, std::vector<FeedEntry> saved);
  // The feed: the page read on the strand, then what the chat's live terminal shows, asked on the
  // blocking pool (a terminal may take up to 5 seconds) with the strand free meanwhile.
  asio::awaitable<SessionFeed> feedBody(Agent agent, std::string id, std::optional<int64_t> after,
                                        std::optional<int64_t> before, Date now);
  // The feed's sending, working and time, from the transcript's row, the runs and the live terminal:
  // no page is read.
  asio::awaitable<ChatState> chatStateBody(Agent agent, std::string id, Date now);
  asio::awaitable<SessionFeed> cursorFeedBody(std::string id, std::optional<int64_t> after,
                                              std::optional<int64_t> before, Date now);
  // The FeedCache room reads the page; the feed adds what the other rooms know of the chat, all but
  // its live terminal. `parentPage`: whether a forked Codex chat's page starts with its parent's (off
  // for the parent's own page, so forks that name each other never recurse). `saved` receives the
  // page's own lines, which a reply on the screen is compared with.
  SessionFeed feedHere(Agent agent, const std::string& id, std::optional<int64_t> after, std::optional<int64_t> before,
                       Date now, bool parentPage, std::vector<FeedEntry>* saved = nullptr);
  SessionFeed cursorFeedHere(const std::string& id, std::optional<int64_t> after, std::optional<int64_t> before,
                             Date now);
  // `lookUpParent` and `throughFork` let a forked Codex chat's negative offset reach its parent, one
  // level only: the parent's own lookup runs without them.
  asio::awaitable<CommandTrace> commandTraceBody(Agent agent, std::string id, int64_t offset, int64_t part,
                                                 bool lookUpParent);
  // The image's record found on the strand (`throughFork` as above), then read and checked on the
  // blocking pool.
  asio::awaitable<HTTPResponse> imageBody(Agent agent, std::string id, int64_t offset, int64_t index);
  std::pair<Path, int64_t> imageRecord(Agent agent, const std::string& id, int64_t offset, bool throughFork);

  // Antigravity and Cursor runs (SessionsSideRuns.cpp): the run table registers them, the watch reports
  // their end. The starts call `launched` once their run is going (a chat start hands its lock in).
  std::shared_ptr<SideRun> startSideRun(Agent agent, const std::string& key, const Path& program,
                                        std::vector<std::string> arguments, const std::string& cwd);
  static asio::awaitable<void> watchSideRun(std::weak_ptr<Sessions> self, std::shared_ptr<SideRun> run);
  void agyRunHere(const std::string& key, std::vector<std::string> arguments, const std::string& cwd);
  void cursorRunHere(const std::string& id, const std::string& cwd, const std::optional<std::string>& model,
                     const std::string& message, const std::vector<std::string>& flags);
  asio::awaitable<std::string> agyStartBody(std::string cwd, std::string message, std::vector<std::string> flags,
                                            std::function<void()> launched = {});
  asio::awaitable<void> cursorPromptBody(std::string id, std::string text, std::optional<std::string> requestID,
                                         std::vector<std::string> flags);
  asio::awaitable<std::string> cursorStartBody(std::string cwd, std::optional<std::string> model, std::string message,
                                               std::vector<std::string> flags, std::function<void()> launched = {});

  // Headless runs (SessionsRuns.cpp): the run table starts them and keeps their state; the reader
  // reaches the strand only through adopt, preview posts and finished.
  struct Reader;
  static asio::awaitable<void> readRun(std::weak_ptr<Sessions> self, std::shared_ptr<Reader> reader);
  // `images`: the request's uploads, read and checked before by uploadedImages (ChatMedia::uploaded
  // on the blocking pool, in order; its failure is the first image's that fails).
  void launchHere(const Launch& request, std::vector<ChatMedia::Resolved> images);
  asio::awaitable<std::vector<ChatMedia::Resolved>> uploadedImages(std::vector<std::string> ids);
  asio::awaitable<void> stopBody(Agent agent, std::string id);
  // The headless part of stop: true when a running run of the chat took the interrupt (and has gone
  // by the return). A transcript unknown at the stop (a chat just started) is looked up and marked
  // once the run has gone.
  asio::awaitable<bool> stopRun(Agent agent, std::string id, std::optional<Path> transcript);

  // Delivery (SessionsDelivery.cpp), under the send lock its caller holds (a moved chat's redelivery
  // runs here again without taking it twice); the roads of chats the service reads transcripts of.
  struct Delivery;
  asio::awaitable<std::optional<std::string>> deliverLocked(Delivery d);
  asio::awaitable<std::optional<std::string>> deliverToTranscriptChat(Delivery d, AgentKind::SendRoad road,
                                                                      std::vector<std::string> flags);
  // Starts and forks (SessionsStart.cpp), run on the strand under the send lock, which `launched` gives
  // up once the new chat's program runs, so the lock is never held across the waits for its chat.
  template <class Request, class Body>
  asio::awaitable<std::string> untilLaunched(std::shared_ptr<Request> request, Body body);
  asio::awaitable<std::string> startBody(std::shared_ptr<StartRequest> request, std::function<void()> launched);
  asio::awaitable<std::string> forkBody(std::shared_ptr<ForkRequest> request, std::function<void()> launched);
};

}  // namespace tarnwick
