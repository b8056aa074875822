#pragma once
// The developer's per-project task lists and the per-chat up-next queues, in one board kept in
// ~/.tarnwick/tasks.json. For a project in automatic mode the pass (`step`, every 4 seconds from the
// service pump) hands the open tasks one at a time to one chat of the project's agent and marks each
// done when the agent's turn is over; queued up-next messages are typed into their chat whenever its
// agent is idle, at most one every 20 seconds per chat.
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Actor.hpp"
#include "base/BoundedMap.hpp"
#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/Models.hpp"
#include "tools/EncodeMemo.hpp"
#include "tools/StateFile.hpp"

namespace tarnwick {

class ChatSending;
class ChatReading;

// One entry of the board: a project's task ("open", "working", "done") or a chat's queued up-next
// message ("next", with an empty project). Any other status is kept and matches no rule.
struct ListTask {
  std::string id;
  std::string project;
  std::string text;
  std::string status;
  std::optional<Agent> agent;
  std::optional<std::string> session;
  Date createdAt;
  std::optional<Date> startedAt;
  std::optional<Date> doneAt;
  std::optional<std::string> result;

  static constexpr auto jsonFields =
      json::fields(json::field("id", &ListTask::id), json::field("project", &ListTask::project),
                   json::field("text", &ListTask::text), json::field("status", &ListTask::status),
                   json::field("agent", &ListTask::agent), json::field("session", &ListTask::session),
                   json::field("createdAt", &ListTask::createdAt), json::field("startedAt", &ListTask::startedAt),
                   json::field("doneAt", &ListTask::doneAt), json::field("result", &ListTask::result));
  bool operator==(const ListTask&) const = default;
};

// The task-list settings of one project folder, keyed by its path compared exactly.
struct TaskProject {
  std::string path;
  bool automatic = false;  // "auto" on the wire
  Agent agent = Agent::codex;
  std::optional<std::string> session;

  static constexpr auto jsonFields =
      json::fields(json::field("path", &TaskProject::path), json::field("auto", &TaskProject::automatic),
                   json::field("agent", &TaskProject::agent), json::field("session", &TaskProject::session));
  bool operator==(const TaskProject&) const = default;
};

struct TaskBoard {
  std::vector<TaskProject> projects;
  std::vector<ListTask> tasks;

  static constexpr auto jsonFields =
      json::fields(json::field("projects", &TaskBoard::projects), json::field("tasks", &TaskBoard::tasks));
  bool operator==(const TaskBoard&) const = default;
};

// One chat's up-next queue as the routes answer it.
struct UpNext {
  std::vector<ListTask> next;

  static constexpr auto jsonFields = json::fields(json::field("next", &UpNext::next));
};

class TaskList : public Actor, public std::enable_shared_from_this<TaskList> {
 public:
  // Chats whose last up-next delivery is remembered; the oldest go first.
  static constexpr size_t kLastSentKept = 1024;

  // What a chat's newest page says: whether its agent is still at work, its last reply, and the
  // failure of its last turn.
  struct ChatState {
    bool working = false;
    std::optional<std::string> reply;
    std::optional<std::string> sendError;
  };
  // A notice for the developer's inbox.
  struct Notice {
    Agent agent = Agent::codex;
    std::string project;  // a folder, "~" allowed; empty for an up-next queue
    std::optional<std::string> session;
    std::string title;
    std::string detail;
  };
  // Starts a chat of the agent in the folder with the text as its first message; its id.
  using Starter = std::function<asio::awaitable<std::string>(Agent agent, std::string folder, std::string text)>;
  // Sends the text to an existing chat; throws busy, permissionPrompt or any other failure.
  using Prompter = std::function<asio::awaitable<void>(Agent agent, std::string session, std::string text)>;
  // The chat's state; nothing when it cannot tell. Never throws.
  using Checker = std::function<asio::awaitable<std::optional<ChatState>>(Agent agent, std::string session)>;
  // Puts a notice in the inbox. Never throws.
  using Notifier = std::function<asio::awaitable<void>(Notice notice)>;
  struct Functions {
    Starter starter;
    Prompter prompter;
    Checker checker;
    Notifier notify;
  };

  // Reads tasks.json (missing or unreadable: an empty board; undecodable: an empty board, and the
  // file is moved aside at the first save). Done tasks past their time or count (tools/Retention)
  // leave the board here and at every save; a file that loses some is written again at once.
  TaskList(Executor ex, std::filesystem::path home, Functions functions, std::shared_ptr<Clock> clock);
  // Removes what saves of tasks.json killed before their end left behind (last modified before
  // `before`). Touches only the file system: callable off the strand, as the service starts.
  void removeLeftoverTemporaries(std::chrono::system_clock::time_point before) const {
    file_.removeLeftoverTemporaries(before);
  }

  // The functions the service uses, over the chat service: new chats and messages in mode "auto"
  // with the unattended arguments (worked out on `blocking`, since they may run git), and the chat's
  // newest page for its state. `reading` also finds a chat's folder for its unattended arguments.
  static Functions over(std::shared_ptr<ChatSending> sending, std::shared_ptr<ChatReading> reading,
                        std::filesystem::path home, Executor blocking, std::shared_ptr<Clock> clock, Notifier notify);

  // The board as the file and the routes have it: its encoded JSON, shared, never changed once made.
  using Board = std::shared_ptr<const std::string>;

  // Every refusal below is badRequest; each change is saved before the answer.
  asio::awaitable<Board> get();
  // A new open task at the end: text trimmed, 1 to 4,000 characters; the project not empty.
  asio::awaitable<Board> add(std::string project, std::string text);
  // Removes the first entry with that id, unless it is working.
  asio::awaitable<Board> remove(std::string id);
  // Moves an open task before the first open task of its project (to the end when there is none).
  asio::awaitable<Board> first(std::string id);
  // Automatic mode of a project on or off, and its agent (codex for a new project without one); a
  // changed agent forgets the project's chat. The agent script is refused.
  asio::awaitable<Board> setAuto(std::string project, bool on, std::optional<Agent> agent);

  asio::awaitable<std::vector<ListTask>> upNext(Agent agent, std::string session);
  // Queues a message (trimmed, 1 to 8,000 characters) at the end of a chat's queue.
  asio::awaitable<std::vector<ListTask>> addUpNext(Agent agent, std::string session, std::string text);
  asio::awaitable<std::vector<ListTask>> removeUpNext(std::string id);
  asio::awaitable<std::vector<ListTask>> editUpNext(std::string id, std::string text);
  // Moves a queued message to `to` (clamped) in its queue; the chat's queue then stands at the end
  // of the board.
  asio::awaitable<std::vector<ListTask>> moveUpNext(std::string id, int64_t to);

  // One pass: due up-next messages first, then every project in automatic mode. Never throws.
  asio::awaitable<void> step(Date now);

  // The message that hands a task to the agent.
  static std::string taskMessage(const std::string& text);

 private:
  asio::awaitable<Board> getHere();
  asio::awaitable<Board> addHere(std::string project, std::string text);
  asio::awaitable<Board> removeHere(std::string id);
  asio::awaitable<Board> firstHere(std::string id);
  asio::awaitable<Board> setAutoHere(std::string project, bool on, std::optional<Agent> agent);
  asio::awaitable<std::vector<ListTask>> upNextHere(Agent agent, std::string session);
  asio::awaitable<std::vector<ListTask>> addUpNextHere(Agent agent, std::string session, std::string text);
  asio::awaitable<std::vector<ListTask>> removeUpNextHere(std::string id);
  asio::awaitable<std::vector<ListTask>> editUpNextHere(std::string id, std::string text);
  asio::awaitable<std::vector<ListTask>> moveUpNextHere(std::string id, int64_t to);
  asio::awaitable<void> stepHere(Date now);
  asio::awaitable<void> sendUpNext(Date now);
  asio::awaitable<void> feedProject(TaskProject project, Date now);

  std::vector<ListTask> queueOf(Agent agent, const std::string& session) const;
  ListTask* findTask(const std::string& id);
  ListTask* findQueued(const std::string& id);
  TaskProject* findProject(const std::string& path);
  void save();
  // Saves the board after one task was added at its end.
  void saveAppended();
  // The board and its encoding as a route's change found them.
  struct Kept {
    TaskBoard board;
    std::shared_ptr<std::string> encoded;
    bool current = false;
    size_t tasks = 0;
  };
  Kept keep() const { return Kept{board_, encoded_, encodedCurrent_, encodedTasks_}; }
  // Saves a route's change (appended: one task added at the end); when the write fails, the board is
  // put back as `before` and the failure goes to the caller, so nothing unsaved is acknowledged.
  void commit(Kept before, bool appended = false);
  // Saves a change of the background pass, whose effect (a message sent, a chat started) already
  // happened: the board keeps it whatever the disk says, and the next save writes it.
  void saveForPass();
  void encodeBoard();
  std::shared_ptr<std::string> takeBuffer();

  std::shared_ptr<Clock> clock_;
  StateFile file_;
  TaskBoard board_;
  Functions functions_;
  BoundedMap<std::string, Date> lastSent_{kLastSentKept};  // chat key -> last up-next delivery
  // The board's encoding as of the last change, and each task's, so a change re-encodes one task.
  std::shared_ptr<std::string> encoded_;
  // The encoding before it, whose space the next one reuses once no answer holds it any more.
  std::shared_ptr<std::string> spare_;
  EncodeMemo<ListTask> memo_;
  // Whether `encoded_` is the board as of the last change, and its number of tasks.
  bool encodedCurrent_ = false;
  size_t encodedTasks_ = 0;
};

}  // namespace tarnwick
