#pragma once
// The team-run manager: every team run in memory, mirrored whole to ~/.tarnwick/vesk.json after each
// change, and the texts still to be typed into members' chats, mirrored to
// ~/.tarnwick/vesk-outbox.json when they change. Both files are read once at construction and only
// written afterwards; an undecodable one is moved aside before the first write (tools/StateFile).
#include <asio/awaitable.hpp>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/Models.hpp"
#include "teams/VeskRecords.hpp"
#include "teams/VeskText.hpp"
#include "tools/EncodedMap.hpp"
#include "tools/StateFile.hpp"
#include "usage/TokenUsage.hpp"

namespace tarnwick {

class Store;
class PushService;
class ChatSending;
class ChatReading;
class ChatLookups;
class Accounts;
namespace usageMeters {
class Meters;
}

class Vesk : public Actor, public std::enable_shared_from_this<Vesk> {
 public:
  // Messages a run keeps (the oldest go first) and rows the list serves.
  static constexpr size_t kMessagesKept = 600;
  static constexpr size_t kListed = 30;

  // One member's token use, as the usage answer lists it; `member` is "head" or a task id.
  struct MemberUse {
    std::string member;
    Agent agent = Agent::claude;
    TokenUse use;

    static constexpr auto jsonFields =
        json::fields(json::field("member", &MemberUse::member), json::field("agent", &MemberUse::agent),
                     json::field("use", &MemberUse::use));
    bool operator==(const MemberUse&) const = default;
  };

  using Runs = std::map<std::string, VeskRun>;
  // Member key ("codex|<chat id>") -> texts queued for that chat, oldest first.
  using Outbox = std::map<std::string, std::vector<std::string>>;

  // What the manager asks of the chats and meters; the composition binds them to the chat service.
  // Starts a chat of the agent in the folder (as written, "~" allowed) with the text; its chat id.
  using Starter = std::function<asio::awaitable<std::string>(Agent agent, std::string folder,
                                                             std::optional<std::string> model, std::string text)>;
  // Sends the text to an existing chat.
  using Prompter = std::function<asio::awaitable<void>(Agent agent, std::string chat, std::string text)>;
  // The project folder a goal most likely belongs to; nothing when it cannot tell.
  using Guesser = std::function<asio::awaitable<std::optional<std::string>>(std::string goal)>;
  // The agents' usage meters (read off the strand).
  using UsageReader = std::function<asio::awaitable<std::vector<AgentUsage>>()>;
  // Agent wire name -> the model ids a new chat can be started with.
  using ModelsReader = std::function<asio::awaitable<VeskText::Models>()>;
  // What the watchers read of a chat: whether a message is being sent to it, whether its agent is
  // working, and when it last changed. Throws when the chat cannot be read.
  struct ChatState {
    bool sending = false;
    bool working = false;
    Date updatedAt;
  };
  using StateReader = std::function<asio::awaitable<ChatState>(Agent agent, std::string chat)>;
  // What the head watcher reads of the head's chat (its newest page): whether its turn still runs (a
  // message being sent or the agent working), and its last reply. Throws when the chat cannot be read.
  struct HeadReply {
    bool busy = false;
    std::optional<int64_t> n;  // the last reply's position in the chat; none without a reply
    std::string text;
    std::optional<Date> at;
  };
  using HeadReader = std::function<asio::awaitable<HeadReply>(Agent agent, std::string chat)>;
  // The account service's pending pause of a chat: whether it was moved to another account, else when
  // it carries on by itself.
  struct HeadPause {
    bool switched = false;
    Date until;
  };
  using PauseReader = std::function<std::optional<HeadPause>(Agent agent, std::string chat)>;
  // A time as the developer's clock shows it ("HH:mm" the same day, else "EEE HH:mm").
  using ClockText = std::function<std::string(Date date, Date now)>;
  // Interrupts the running turn of a chat; throws when it cannot (no such chat, no turn running).
  using Stopper = std::function<asio::awaitable<void>(Agent agent, std::string chat)>;
  // The transcript file of a chat, or none when the chat service knows no such chat.
  using TranscriptFinder =
      std::function<asio::awaitable<std::optional<std::filesystem::path>>(Agent agent, std::string chat)>;
  // The same for several chats at once, in their order, handed to `found` on the chat service's own
  // thread.
  using TranscriptsFound = std::function<void(std::vector<std::optional<std::filesystem::path>>)>;
  using TranscriptsFinder =
      std::function<void(std::vector<std::pair<Agent, std::string>> chats, TranscriptsFound found)>;
  struct Functions {
    Starter starter;
    Prompter prompter;
    Guesser guess;
    UsageReader usage;
    ModelsReader models;
    StateReader state;
    HeadReader head;
    PauseReader pause;
    ClockText clock;
    Stopper stop;
    TranscriptFinder transcript;
    // Used instead of `transcript` when set: one question for the whole run.
    TranscriptsFinder transcripts;
  };

  // The functions the service uses: heads and members started and prompted in mode "auto" with the
  // unattended arguments (worked out on `blocking` for the expanded folder), the usage meters read on
  // `blocking`, the models new chats offer, and the project guessed from the recent chats and the home
  // folder's folders (listed and tested on `blocking`).
  // The head watcher reads the accounts store's pauses and words times with its clock. Chats are
  // stopped through `sending` and their transcripts found through `lookups`.
  static Functions over(std::shared_ptr<ChatSending> sending, std::shared_ptr<ChatReading> reading,
                        std::shared_ptr<ChatLookups> lookups, std::shared_ptr<usageMeters::Meters> meters,
                        std::filesystem::path home, Executor blocking, std::shared_ptr<Clock> clock,
                        std::shared_ptr<Accounts> accounts);

  // Reads both files; writes nothing. `push` may be null (notices then stay in the inbox). Folder
  // tests run on `blocking`.
  Vesk(Executor ex, Executor blocking, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
       std::filesystem::path home, std::shared_ptr<Clock> clock, Functions functions,
       StateFile::Log log = StateFile::standardLog);

  // The 30 most recently updated runs, newest first.
  asio::awaitable<std::vector<VeskSummary>> list();
  // The run stored under exactly `id`; notFound otherwise.
  asio::awaitable<VeskRun> get(std::string id);

  // A new run for the goal with its head started on the planning prompt. The project "~" or empty
  // (or the home folder written out) is guessed; badRequest for an empty goal or one over 8,000
  // characters, a script head or member, more than 4 members (repeats counted) or a project that is
  // not a folder. A head that cannot start leaves the run "failed" with the reason, not a failure.
  asio::awaitable<VeskRun> start(std::string goal, std::string project, Agent head, std::optional<std::string> model,
                                 std::vector<Agent> arms);

  // The head's plan (at most 8 tasks of the run's agents) becomes the run's tasks, all waiting; the run
  // goes to review and the developer is told. The reply for the head. badRequest for a missing run, a
  // run not planning or in review, no tasks or more than 8; startFailed naming the allowed agents for a
  // task without a title, a brief or an allowed agent, and naming the tasks when waits form a cycle
  // (such tasks could never start). A refused plan changes nothing.
  asio::awaitable<std::string> plan(std::string id, std::string summary, std::vector<VeskPlanTask> tasks);
  // Approves a run in review: running (so a second approval is refused), working folders prepared (git
  // runs on the blocking pool, the manager answering meanwhile), the ready tasks launched. A run that
  // stopped or finished meanwhile gets no folders: the worktrees just made are removed again. The run
  // as stored after the launches; badRequest for a missing run, one not in review or without tasks;
  // notFound when the run was removed meanwhile.
  asio::awaitable<VeskRun> approve(std::string id);
  // Sends a run in review back to planning with the developer's text queued for the head; the plan
  // and tasks stay until the next plan. badRequest for a missing run, another status, an empty text
  // or one over 8,000 characters.
  asio::awaitable<VeskRun> revise(std::string id, std::string text);

  // The team chat. Each records one message and stores the run; texts meant for an agent are queued
  // for its chat. None looks at the run's status.
  // The developer writes to the head, or to the member of the task named by `to`. The run as stored;
  // notFound, or badRequest for a blank text or one over 8,000 characters.
  asio::awaitable<VeskRun> say(std::string id, std::string text, std::optional<std::string> to);
  // The developer answers a question once; the member who asked goes back to work. badRequest for a
  // missing run or question, a second answer, or a blank or over-long text.
  asio::awaitable<VeskRun> answer(std::string id, std::string messageID, std::string text);
  // The head or a member writes in the team chat; a member's note to the head that asks nothing is
  // held for its report. The reply for the agent; notFound or badRequest.
  asio::awaitable<std::string> agentSay(std::string id, std::optional<std::string> from, std::optional<std::string> to,
                                        std::string text);
  // The head or a member asks the developer, with up to four options, on the phone. The reply for the
  // agent; notFound, or badRequest for a blank question or one over 4,000 characters.
  asio::awaitable<std::string> ask(std::string id, std::optional<std::string> from, std::string question,
                                   std::optional<std::vector<std::string>> options);
  // A member reports its task: its worktree committed on its branch (git on the blocking pool; a
  // second report of the task meanwhile is refused), the outcome
  // ("succ…" in any case is a success) and summary recorded, the report and the notes it sent meanwhile
  // queued for the head, and the tasks that waited for it started. A successful report of a one-task
  // run ends the run. The reply for the member; badRequest for a missing run or task.
  asio::awaitable<std::string> done(std::string id, std::string task, std::string outcome, std::string summary,
                                    std::optional<std::vector<std::string>> files);
  // The head ends the run, whatever its status: done, working and quiet members done, the worktrees
  // tidied, the summary in the team chat and on the phone. The reply for the head; notFound.
  asio::awaitable<std::string> finish(std::string id, std::string summary);
  // The developer merges a finished run's result branch into the branch the project checkout is on,
  // without fast-forward; nothing is pushed. A checkout with uncommitted tracked changes is left alone
  // and a conflicting merge is aborted, each told in the run's event. git runs on the blocking pool,
  // the manager answering meanwhile. The run as stored; badRequest for a missing run, one not done,
  // already merged, without a merge branch or being merged now; the process helper's error when git
  // cannot be started (the run then unchanged); notFound when the run was removed meanwhile.
  asio::awaitable<VeskRun> merge(std::string id);
  // Ends a run in any status: the chats of its working and asking members interrupted one after the
  // other, then the head's (a chat that refuses is passed over), every task not done or failed
  // stopped, the run stopped with an event, its queued texts dropped and its worktrees tidied. The
  // changes go on the run as stored once the chats are stopped, so a report that arrived meanwhile
  // stays. The run as changed, still carrying the time it was stored before; notFound for a missing
  // run or one removed meanwhile.
  asio::awaitable<VeskRun> stop(std::string id);
  // Deletes a run: an active one is stopped first (its failure ends the removal), then its worktrees
  // are tidied, its queued texts dropped and both files written. notFound for a missing run.
  asio::awaitable<void> remove(std::string id);
  // The token use of the head and of every member that started a chat, in that order, each read from
  // its chat's transcript (on the blocking pool, each file read on from where the last count stopped).
  // A chat without a transcript has no row. notFound for a missing run.
  asio::awaitable<std::vector<MemberUse>> usage(std::string id);
  // What a merge did: the branch merged into, when it was, and the event.
  struct Merged {
    std::optional<std::string> into;
    std::string said;
  };
  // The merge's git commands in the project checkout, to their end on the calling thread. Throws the
  // process helper's error when git cannot be started.
  static Merged mergeProject(const VeskRun& run, const std::filesystem::path& home);
  // One pass of the team pump: every member's queued texts delivered as one message, the drop files
  // taken, then the members that stopped without reporting, the head's latest reply and the merging
  // heads that sit idle. Never throws.
  asio::awaitable<void> pump();
  // Delivery failures in a row that raise a notice, and that give the member's texts up.
  static constexpr int kNoticeAfter = 10;
  static constexpr int kGiveUpAfter = 75;

  // Run id "|" task id -> what the member told the head without asking, for its report.
  const std::map<std::string, std::vector<std::string>>& heldForHead() const { return heldForHead_; }

  // The member keys of a run: the head's chat and each task's chat that has started.
  static std::set<std::string> keys(const VeskRun& run);
  static std::string memberKey(Agent agent, const std::string& chat);

  // --- on the strand only (the operations of the team runs build on these) ---
  // Stores a copy of the run stamped now, keeping its newest 600 messages, and writes the run file.
  void update(VeskRun run);
  // Writes every run; failures are ignored (the next change writes again). With `changed`, only that
  // run changed (or was added) since the last save: its bytes alone are encoded again.
  void save();
  void save(const std::string& changed);
  // Writes the outbox when it differs from what was last read or written.
  void saveOutbox();
  // Raises an inbox notice about the run, from "Vesk" as the head, and pushes it. Never throws.
  asio::awaitable<void> notify(VeskRun run, std::string title, std::string detail);
  // Queues a text for a member's chat and saves the outbox; without a chat nothing is queued.
  void enqueue(Agent agent, const std::optional<std::string>& chat, std::string text);
  // Gives every task of a just-approved run its folder: in a git repository with two tasks or more, a
  // merge worktree and one worktree per task on their own branches under ~/.tarnwick/teams/<6>/, from
  // HEAD; otherwise (and for a worktree git refuses) the project as stored. Runs git to its end on the
  // calling thread (approval calls it on the blocking pool); touches nothing but the run given and
  // never fails. The caller stores the run.
  static void prepareFolders(VeskRun& run, const std::filesystem::path& home);
  // Starts, in plan order and one after another, every waiting task of a running run whose waits are
  // all done; a waiting task that waits for a failed one fails too, and the run may then settle.
  asio::awaitable<void> launchReady(std::string id);
  // Starts one task's member with the worker prompt; a start that fails fails the task and tells the
  // head. Never throws.
  asio::awaitable<void> launch(std::string id, std::string task);
  // Removes the run's worktrees that lie in the team folders (git refusing keeps one) and the emptied
  // team folder. Runs git to its end on the calling thread; touches nothing but those folders and never
  // fails. What was removed and kept, for the run's event; empty when nothing was.
  static std::string removeWorktrees(const VeskRun& run, const std::filesystem::path& home);
  // removeWorktrees on the blocking pool, the manager answering meanwhile. Stores nothing: the caller
  // looks the run up again and records the text.
  asio::awaitable<std::string> tidy(VeskRun run);
  // Moves a running run whose every task reported (done, failed or stopped) to merging and queues the
  // head its merge or review instructions. Never suspends, never throws.
  void settleIfFinished(const std::string& id);
  const Runs& runs() const { return runs_; }
  // Times a save (or the pump, for a save that put it off) handed freed memory back to the system.
  size_t memoryTrims() const { return memoryTrims_; }
  static constexpr double kTrimEvery = 1;
  Outbox& outbox() { return outbox_; }

 private:
  std::vector<VeskSummary> listHere();
  VeskRun getHere(std::string id);
  asio::awaitable<VeskRun> startHere(std::string goal, std::string project, Agent head,
                                     std::optional<std::string> model, std::vector<Agent> arms);
  VeskMessage event(Agent head, std::string text) const;
  VeskMessage message(std::string from, std::optional<Agent> agent, std::optional<std::string> to, std::string kind,
                      std::string text) const;
  asio::awaitable<std::string> planHere(std::string id, std::string summary, std::vector<VeskPlanTask> tasks);
  asio::awaitable<VeskRun> approveHere(std::string id);
  VeskRun reviseHere(std::string id, std::string text);
  asio::awaitable<void> launchReadyHere(std::string id);
  asio::awaitable<void> launchHere(std::string id, std::string task);
  asio::awaitable<std::string> doneHere(std::string id, std::string task, std::string outcome, std::string summary,
                                        std::optional<std::vector<std::string>> files);
  asio::awaitable<std::string> finishHere(std::string id, std::string summary);
  asio::awaitable<VeskRun> mergeHere(std::string id);
  asio::awaitable<VeskRun> stopHere(std::string id);
  asio::awaitable<void> removeHere(std::string id);
  // The usage answer, given once, from whichever thread ends the count.
  using UsageAnswer = std::function<void(std::exception_ptr, std::vector<MemberUse>)>;
  void usageHere(std::string id, UsageAnswer answer);
  // The members' transcripts asked one by one through `transcript`.
  asio::awaitable<std::vector<std::optional<std::filesystem::path>>> transcriptsHere(std::vector<MemberUse> members,
                                                                                     std::vector<std::string> chats);
  // Drops the outbox entries under the keys; the outbox file is left for the next save.
  void dropQueued(const std::set<std::string>& keys);
  // Ends a run already stored "done": its worktrees tidied off the strand, then the tidy event and the
  // head's result in the team chat, and the notice. A run removed meanwhile gets nothing.
  asio::awaitable<void> close(std::string id, VeskRun ended, std::string result);
  asio::awaitable<void> pumpHere();
  asio::awaitable<void> deliver();
  asio::awaitable<void> refreshWorking();
  asio::awaitable<void> nudgeIdleMerge();
  // The drop files of the active runs, each taken and applied like the matching call.
  asio::awaitable<void> collectDrops();

 public:
  // A drop file that parsed as an object, with the task of the folder it was found in.
  struct Drop {
    std::optional<std::string> task;
    json::Value body;
  };
  struct Taking {
    std::vector<Drop> drops;
    // The folders whose ".vesk" holds taken files, for `deleteTaken`.
    std::vector<std::string> taken;
  };
  // Takes the drop files of the (task, folder) pairs in order: only regular files under 200,000 bytes
  // are read; each is taken, by a rename out of the drop files' names, before it is handed back (a
  // file that does not parse and changed within 5 s of `now` stays for a later pass), entries that
  // are no regular file are unlinked unread, a ".vesk" that is a link is not touched, and a ".vesk"
  // left empty goes. Blocking; never throws.
  static Taking takeDrops(const std::vector<std::pair<std::optional<std::string>, std::string>>& folders, Date now);
  // Deletes the taken files in the folders' ".vesk" (never entering one that is a link), then each
  // ".vesk" once empty. Also before git looks at a worktree, so that they count as nobody's unsaved
  // work. Blocking.
  static void deleteTaken(const std::vector<std::string>& folders) noexcept;
  static void deleteTakenIn(const std::string& folder) noexcept;

 private:
  asio::awaitable<void> applyDrop(std::string id, Drop drop);
  // The head's latest reply copied into the team chat once; a usage-limit reply becomes an event that
  // says what happens next, with a notice.
  asio::awaitable<void> watchHead();
  // The limit event's text for the head's reply.
  std::string limitEvent(const VeskRun& run, const std::string& reply);
  // The chat's state, or none when it cannot be read.
  asio::awaitable<std::optional<ChatState>> readState(Agent agent, std::string chat);
  VeskRun sayHere(std::string id, std::string text, std::optional<std::string> to);
  VeskRun answerHere(std::string id, std::string messageID, std::string text);
  std::string agentSayHere(std::string id, std::optional<std::string> from, std::optional<std::string> to,
                           std::string text);
  asio::awaitable<std::string> askHere(std::string id, std::optional<std::string> from, std::string question,
                                       std::optional<std::vector<std::string>> options);
  // Fails, with an event, the task that can never start and asks the head to reassign it.
  void failTask(VeskRun& run, VeskTask& task, const std::string& why);
  asio::awaitable<std::vector<AgentUsage>> readUsage();

  Executor blocking_;
  Functions functions_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<PushService> push_;
  std::filesystem::path home_;
  std::shared_ptr<Clock> clock_;
  StateFile file_;
  StateFile outboxFile_;
  Runs runs_;
  Outbox outbox_;
  Outbox savedOutbox_;
  std::map<std::string, std::vector<std::string>> heldForHead_;
  // Run id "|" task id of the reports whose commit is under way.
  std::set<std::string> reporting_;
  // Runs whose merge is under way.
  std::set<std::string> merging_;
  // Member key -> deliveries failed in a row (not kept across restarts).
  std::map<std::string, int> deliveryFailures_;
  // Runs whose idle merging head was reminded once.
  std::set<std::string> nudged_;
  // The read positions of the members' transcripts, counted on the blocking pool.
  std::shared_ptr<TokenUsage> tokens_ = std::make_shared<TokenUsage>();
  // The last trim of freed memory and whether a save has put one off since.
  void trimMemory();
  Date lastTrim_;
  bool trimOwed_ = false;
  size_t memoryTrims_ = 0;
  StateFile::Log log_;
};

}  // namespace tarnwick
