#include "tools/TaskList.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "base/Caught.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "chats/ChatReading.hpp"
#include "core/ChatSending.hpp"
#include "core/ServiceError.hpp"
#include "tools/Retention.hpp"
#include "tools/Unattended.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLongestTask = 4'000;
constexpr size_t kLongestUpNext = 8'000;
constexpr size_t kLongestResult = 600;
// A project is a folder's path, a chat id is short: each is bounded in bytes like any text kept.
constexpr size_t kLongestTaskKey = 4096;
// A handed-over task is first checked after this many seconds; a chat gets at most one up-next
// message in this many.
constexpr double kFreshTask = 15;
constexpr double kUpNextGap = 20;
// The chats the prompter looks a chat's folder up in: changed in the last 30 days, the 40 newest.
constexpr double kRecentWithin = 2'592'000;
constexpr size_t kRecentChats = 40;

const char* const kOpen = "open";
const char* const kWorking = "working";
const char* const kDone = "done";
const char* const kNext = "next";

std::string chatKey(Agent agent, const std::string& session) { return std::string(agentName(agent)) + "|" + session; }

// A folder as given ("~" allowed) expanded against `home` and standardised.
std::string fullPath(const fs::path& home, const std::string& folder) {
  return files::standardize(files::expandTilde(folder, home));
}

bool waitsOn(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ServiceError& e) {
    return e.kind() == ServiceError::Kind::busy || e.kind() == ServiceError::Kind::permissionPrompt;
  } catch (...) {  // expected: anything else is no reason to wait
    return false;
  }
}

// --- the functions over the chat services --------------------------------------------------------

asio::awaitable<std::vector<std::string>> unattendedOn(Executor blocking, Agent agent,
                                                       std::optional<std::string> folder) {
  auto work = [agent, folder] { return vesk::unattended(agent, folder); };
  auto extra = co_await offload(blocking, std::move(work));
  co_return extra;
}

// New chats and messages run in mode "auto", with the unattended arguments.
asio::awaitable<std::string> startChat(std::shared_ptr<ChatSending> sending, fs::path home, Executor blocking,
                                       Agent agent, std::string folder, std::string text) {
  std::optional<std::string> full = fullPath(home, folder);
  auto extra = co_await unattendedOn(blocking, agent, full);
  StartRequest request;
  request.agent = agent;
  request.folder = std::move(folder);
  request.text = std::move(text);
  request.mode = "auto";
  request.extra = std::move(extra);
  auto id = co_await sending->start(std::move(request));
  co_return id;
}

asio::awaitable<void> promptChat(std::shared_ptr<ChatSending> sending, std::shared_ptr<ChatReading> reading,
                                 fs::path home, Executor blocking, std::shared_ptr<Clock> clock, Agent agent,
                                 std::string id, std::string text) {
  auto recent = co_await reading->list(kRecentWithin, clock->now(), kRecentChats, true);
  std::optional<std::string> folder;
  for (const auto& chat : recent) {
    if (chat.id != id) continue;
    folder = fullPath(home, chat.path);
    break;
  }
  auto extra = co_await unattendedOn(blocking, agent, folder);
  PromptRequest request;
  request.agent = agent;
  request.id = std::move(id);
  request.text = std::move(text);
  request.mode = "auto";
  request.extra = std::move(extra);
  auto ignored = co_await sending->prompt(std::move(request));
  (void)ignored;
}

asio::awaitable<std::optional<TaskList::ChatState>> checkChat(std::shared_ptr<ChatReading> reading,
                                                              std::shared_ptr<Clock> clock, Agent agent,
                                                              std::string id) {
  std::optional<SessionFeed> feed;
  try {
    auto page = co_await reading->feed(agent, id, std::nullopt, std::nullopt, clock->now());
    feed = std::move(page);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  TaskList::ChatState state;
  state.working = feed->sending || feed->session.working;
  for (auto it = feed->entries.rbegin(); it != feed->entries.rend(); ++it) {
    if (it->kind != FeedEntry::Kind::said) continue;
    state.reply = it->text;
    break;
  }
  state.sendError = feed->sendError;
  co_return state;
}

}  // namespace

// --- records -------------------------------------------------------------------------------------

// --- the actor -----------------------------------------------------------------------------------

TaskList::TaskList(Executor ex, fs::path home, Functions functions, std::shared_ptr<Clock> clock)
    : Actor(std::move(ex)),
      clock_(std::move(clock)),
      file_(home / ".tarnwick" / "tasks.json", clock_),
      functions_(std::move(functions)) {
  if (auto loaded = file_.load<TaskBoard>()) board_ = std::move(*loaded);
  // Only a file that loses tasks is written again; the rest keeps its bytes.
  if (retention::pruneTasks(board_.tasks, clock_->now())) saveForPass();
}

TaskList::Functions TaskList::over(std::shared_ptr<ChatSending> sending, std::shared_ptr<ChatReading> reading,
                                   fs::path home, Executor blocking, std::shared_ptr<Clock> clock, Notifier notify) {
  Functions f;
  // Each function only starts a coroutine that owns copies of what it uses.
  f.starter = [sending, home, blocking](Agent agent, std::string folder, std::string text) {
    return startChat(sending, home, blocking, agent, std::move(folder), std::move(text));
  };
  f.prompter = [sending, reading, home, blocking, clock](Agent agent, std::string id, std::string text) {
    return promptChat(sending, reading, home, blocking, clock, agent, std::move(id), std::move(text));
  };
  f.checker = [reading, clock](Agent agent, std::string id) { return checkChat(reading, clock, agent, std::move(id)); };
  f.notify = std::move(notify);
  return f;
}

std::string TaskList::taskMessage(const std::string& text) {
  return "[Tarnwick task list] Next task from the developer's list for this project:\n" + text +
         "\n\nWork on it now and finish your turn when it's done.";
}

void TaskList::save() {
  retention::pruneTasks(board_.tasks, clock_->now());
  encodeBoard();
  if (encoded_) file_.write(*encoded_);
}

void TaskList::saveAppended() {
  // Every change is saved at once, so the last encoding is the board just before this task came: the
  // task is joined on to it rather than every task looked at again.
  if (!encoded_ || !encodedCurrent_ || board_.tasks.size() != encodedTasks_ + 1) return save();
  // Done tasks past their time or count go with this save: then the board is encoded whole.
  if (retention::pruneTasks(board_.tasks, clock_->now())) return save();
  std::string task;
  try {
    task = json::encode(board_.tasks.back());
  } catch (const std::exception&) {
    encodedCurrent_ = false;
    return;  // the last encoding stays; the next change encodes the whole board
  }
  const std::string& last = *encoded_;
  auto buffer = takeBuffer();
  std::string& bytes = *buffer;
  bytes.reserve(last.size() + task.size() + 1);
  bytes.append(last, 0, last.size() - 2);  // all but the closing "]}"
  if (encodedTasks_ > 0) bytes += ',';
  bytes += task;
  bytes += "]}";
  spare_ = std::move(encoded_);
  encoded_ = std::move(buffer);
  encodedTasks_ = board_.tasks.size();
  file_.write(*encoded_);
}

void TaskList::commit(Kept before, bool appended) {
  try {
    if (appended)
      saveAppended();
    else
      save();
  } catch (...) {
    board_ = std::move(before.board);
    encoded_ = std::move(before.encoded);
    encodedCurrent_ = before.current;
    encodedTasks_ = before.tasks;
    throw;
  }
}

void TaskList::saveForPass() {
  try {
    save();
  } catch (...) {
    logCaught("task list");
  }
}

std::shared_ptr<std::string> TaskList::takeBuffer() {
  if (spare_ && spare_.use_count() == 1) {
    auto buffer = std::move(spare_);
    buffer->clear();
    return buffer;
  }
  auto buffer = std::make_shared<std::string>();
  buffer->reserve(encoded_ ? encoded_->size() + 4096 : 4096);
  return buffer;
}

void TaskList::encodeBoard() {
  auto buffer = takeBuffer();
  std::string& bytes = *buffer;
  memo_.begin();
  try {
    bytes += "{\"projects\":";
    bytes += json::encode(board_.projects);
    bytes += ",\"tasks\":[";
    for (size_t i = 0; i < board_.tasks.size(); ++i) {
      if (i) bytes += ',';
      bytes += memo_.encode(board_.tasks[i].id, board_.tasks[i]);
    }
    bytes += "]}";
  } catch (const std::exception&) {
    memo_.end();
    encodedCurrent_ = false;
    return;  // the last encoding stays; the next change tries again
  }
  memo_.end();
  spare_ = std::move(encoded_);
  encoded_ = std::move(buffer);
  encodedCurrent_ = true;
  encodedTasks_ = board_.tasks.size();
}

ListTask* TaskList::findTask(const std::string& id) {
  auto it = std::find_if(board_.tasks.begin(), board_.tasks.end(), [&](const ListTask& t) { return t.id == id; });
  return it == board_.tasks.end() ? nullptr : &*it;
}

ListTask* TaskList::findQueued(const std::string& id) {
  auto it = std::find_if(board_.tasks.begin(), board_.tasks.end(),
                         [&](const ListTask& t) { return t.id == id && t.status == kNext; });
  return it == board_.tasks.end() ? nullptr : &*it;
}

TaskProject* TaskList::findProject(const std::string& path) {
  auto it = std::find_if(board_.projects.begin(), board_.projects.end(),
                         [&](const TaskProject& p) { return p.path == path; });
  return it == board_.projects.end() ? nullptr : &*it;
}

std::vector<ListTask> TaskList::queueOf(Agent agent, const std::string& session) const {
  std::vector<ListTask> out;
  for (const auto& t : board_.tasks)
    if (t.status == kNext && t.agent == agent && t.session == session) out.push_back(t);
  return out;
}

// --- the list ------------------------------------------------------------------------------------

asio::awaitable<TaskList::Board> TaskList::get() { return onStrand(getHere()); }
asio::awaitable<TaskList::Board> TaskList::add(std::string project, std::string text) {
  return onStrand(addHere(std::move(project), std::move(text)));
}
asio::awaitable<TaskList::Board> TaskList::remove(std::string id) { return onStrand(removeHere(std::move(id))); }
asio::awaitable<TaskList::Board> TaskList::first(std::string id) { return onStrand(firstHere(std::move(id))); }
asio::awaitable<TaskList::Board> TaskList::setAuto(std::string project, bool on, std::optional<Agent> agent) {
  return onStrand(setAutoHere(std::move(project), on, agent));
}

asio::awaitable<TaskList::Board> TaskList::getHere() {
  if (!encoded_) encodeBoard();
  co_return encoded_;
}

asio::awaitable<TaskList::Board> TaskList::addHere(std::string project, std::string text) {
  text = text::trimWhitespaceAndNewlines(text);
  if (text.empty() || !text::withinLimit(text, kLongestTask) || project.empty() || project.size() > kLongestTaskKey)
    throw ServiceError::badRequest();
  Kept before = keep();
  ListTask task;
  task.id = uuid::make();
  task.project = std::move(project);
  task.text = std::move(text);
  task.status = kOpen;
  task.createdAt = clock_->now();
  board_.tasks.push_back(std::move(task));
  commit(std::move(before), true);
  co_return encoded_;
}

asio::awaitable<TaskList::Board> TaskList::removeHere(std::string id) {
  auto it = std::find_if(board_.tasks.begin(), board_.tasks.end(), [&](const ListTask& t) { return t.id == id; });
  if (it == board_.tasks.end() || it->status == kWorking) throw ServiceError::badRequest();
  Kept before = keep();
  board_.tasks.erase(it);
  commit(std::move(before));
  co_return encoded_;
}

asio::awaitable<TaskList::Board> TaskList::firstHere(std::string id) {
  auto it = std::find_if(board_.tasks.begin(), board_.tasks.end(), [&](const ListTask& t) { return t.id == id; });
  if (it == board_.tasks.end() || it->status != kOpen) throw ServiceError::badRequest();
  Kept before = keep();
  ListTask task = std::move(*it);
  board_.tasks.erase(it);
  auto place = std::find_if(board_.tasks.begin(), board_.tasks.end(),
                            [&](const ListTask& t) { return t.project == task.project && t.status == kOpen; });
  board_.tasks.insert(place, std::move(task));
  commit(std::move(before));
  co_return encoded_;
}

asio::awaitable<TaskList::Board> TaskList::setAutoHere(std::string project, bool on, std::optional<Agent> agent) {
  if (project.empty() || project.size() > kLongestTaskKey || agent == Agent::script) throw ServiceError::badRequest();
  Kept before = keep();
  if (TaskProject* entry = findProject(project)) {
    entry->automatic = on;
    if (agent && *agent != entry->agent) {
      entry->agent = *agent;
      entry->session.reset();
    }
  } else {
    board_.projects.push_back(TaskProject{std::move(project), on, agent.value_or(Agent::codex), std::nullopt});
  }
  commit(std::move(before));
  co_return encoded_;
}

// --- up-next queues ------------------------------------------------------------------------------

asio::awaitable<std::vector<ListTask>> TaskList::upNext(Agent agent, std::string session) {
  return onStrand(upNextHere(agent, std::move(session)));
}
asio::awaitable<std::vector<ListTask>> TaskList::addUpNext(Agent agent, std::string session, std::string text) {
  return onStrand(addUpNextHere(agent, std::move(session), std::move(text)));
}
asio::awaitable<std::vector<ListTask>> TaskList::removeUpNext(std::string id) {
  return onStrand(removeUpNextHere(std::move(id)));
}
asio::awaitable<std::vector<ListTask>> TaskList::editUpNext(std::string id, std::string text) {
  return onStrand(editUpNextHere(std::move(id), std::move(text)));
}
asio::awaitable<std::vector<ListTask>> TaskList::moveUpNext(std::string id, int64_t to) {
  return onStrand(moveUpNextHere(std::move(id), to));
}

asio::awaitable<std::vector<ListTask>> TaskList::upNextHere(Agent agent, std::string session) {
  co_return queueOf(agent, session);
}

asio::awaitable<std::vector<ListTask>> TaskList::addUpNextHere(Agent agent, std::string session, std::string text) {
  text = text::trimWhitespaceAndNewlines(text);
  if (text.empty() || !text::withinLimit(text, kLongestUpNext) || session.empty() || session.size() > kLongestTaskKey ||
      agent == Agent::script)
    throw ServiceError::badRequest();
  Kept before = keep();
  ListTask entry;
  entry.id = uuid::make();
  entry.text = std::move(text);
  entry.status = kNext;
  entry.agent = agent;
  entry.session = session;
  entry.createdAt = clock_->now();
  board_.tasks.push_back(std::move(entry));
  commit(std::move(before), true);
  co_return queueOf(agent, session);
}

asio::awaitable<std::vector<ListTask>> TaskList::removeUpNextHere(std::string id) {
  ListTask* entry = findQueued(id);
  if (!entry || !entry->agent || !entry->session) throw ServiceError::badRequest();
  Agent agent = *entry->agent;
  std::string session = *entry->session;
  Kept before = keep();
  board_.tasks.erase(board_.tasks.begin() + (entry - board_.tasks.data()));
  commit(std::move(before));
  co_return queueOf(agent, session);
}

asio::awaitable<std::vector<ListTask>> TaskList::editUpNextHere(std::string id, std::string text) {
  text = text::trimWhitespaceAndNewlines(text);
  if (text.empty() || !text::withinLimit(text, kLongestUpNext)) throw ServiceError::badRequest();
  ListTask* entry = findQueued(id);
  if (!entry || !entry->agent || !entry->session) throw ServiceError::badRequest();
  Kept before = keep();
  entry->text = std::move(text);
  Agent agent = *entry->agent;
  std::string session = *entry->session;
  commit(std::move(before));
  co_return queueOf(agent, session);
}

asio::awaitable<std::vector<ListTask>> TaskList::moveUpNextHere(std::string id, int64_t to) {
  ListTask* entry = findQueued(id);
  if (!entry || !entry->agent || !entry->session) throw ServiceError::badRequest();
  Agent agent = *entry->agent;
  std::string session = *entry->session;
  auto queue = queueOf(agent, session);
  auto at = std::find_if(queue.begin(), queue.end(), [&](const ListTask& t) { return t.id == id; });
  if (at == queue.end()) throw ServiceError::badRequest();
  ListTask moved = std::move(*at);
  queue.erase(at);
  int64_t place = std::clamp<int64_t>(to, 0, static_cast<int64_t>(queue.size()));
  queue.insert(queue.begin() + place, std::move(moved));
  Kept before = keep();
  std::vector<ListTask> rebuilt;
  rebuilt.reserve(board_.tasks.size());
  for (auto& t : board_.tasks)
    if (!(t.status == kNext && t.agent == agent && t.session == session)) rebuilt.push_back(std::move(t));
  for (auto& t : queue) rebuilt.push_back(std::move(t));
  board_.tasks = std::move(rebuilt);
  commit(std::move(before));
  co_return queueOf(agent, session);
}

// --- the pass ------------------------------------------------------------------------------------

asio::awaitable<void> TaskList::step(Date now) { return onStrand(stepHere(now)); }

asio::awaitable<void> TaskList::stepHere(Date now) {
  try {
    co_await sendUpNext(now);
  } catch (...) {
    logCaught("task list");
  }
  // The projects as they were when the pass began; everything else is read afresh after each wait.
  std::vector<TaskProject> projects = board_.projects;
  for (auto& project : projects) {
    if (!project.automatic) continue;
    try {
      co_await feedProject(project, now);
    } catch (...) {
      logCaught("task list");
    }
  }
}

asio::awaitable<void> TaskList::sendUpNext(Date now) {
  std::vector<ListTask> snapshot = board_.tasks;
  std::set<std::string> considered;
  for (const auto& queued : snapshot) {
    if (queued.status != kNext || !queued.agent || !queued.session) continue;
    Agent agent = *queued.agent;
    std::string session = *queued.session;
    std::string key = chatKey(agent, session);
    if (!considered.insert(key).second) continue;
    if (auto last = lastSent_.find(key); last != lastSent_.end() && now.secondsSince(last->second) < kUpNextGap)
      continue;
    auto state = co_await functions_.checker(agent, session);
    if (!state || state->working) continue;
    // The entry as it is now: removed meanwhile, it is not sent; edited, its new text is.
    ListTask* current = findQueued(queued.id);
    if (!current) continue;
    std::string text = current->text;
    std::exception_ptr failure;
    try {
      co_await functions_.prompter(agent, session, text);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      if (ListTask* sent = findQueued(queued.id))
        board_.tasks.erase(board_.tasks.begin() + (sent - board_.tasks.data()));
      lastSent_.put(key, now);
      saveForPass();
      continue;
    }
    if (waitsOn(failure)) continue;
    // The chat cannot take messages any more: its whole queue goes, and the developer is told what.
    std::vector<std::string> dropped;
    std::erase_if(board_.tasks, [&](const ListTask& t) {
      bool mine = t.status == kNext && t.agent == agent && t.session == session;
      if (mine) dropped.push_back(t.text);
      return mine;
    });
    saveForPass();
    if (!functions_.notify) continue;
    std::string detail = "Sending to the chat failed: " + failureText(failure) + "\n\nDropped:";
    for (const auto& text : dropped) detail += "\n- " + text;
    Notice notice{agent, "", session, "Up-next messages dropped", std::move(detail)};
    co_await functions_.notify(std::move(notice));
  }
}

asio::awaitable<void> TaskList::feedProject(TaskProject project, Date now) {
  auto working = std::find_if(board_.tasks.begin(), board_.tasks.end(),
                              [&](const ListTask& t) { return t.project == project.path && t.status == kWorking; });
  if (working != board_.tasks.end()) {
    if (!working->agent || !working->session) co_return;
    Date started = working->startedAt.value_or(now);
    if (now.secondsSince(started) <= kFreshTask) co_return;
    std::string id = working->id;
    Agent agent = *working->agent;
    std::string session = *working->session;
    auto state = co_await functions_.checker(agent, session);
    if (!state || state->working) co_return;
    // Found again by its id: the list may have been reordered or edited while the checker ran.
    ListTask* task = findTask(id);
    if (task && task->status == kWorking && state->sendError) {
      // The turn failed: the task is open again, automatic mode goes off until the developer looks.
      task->status = kOpen;
      task->result = text::prefix(*state->sendError, kLongestResult);
      task->agent.reset();
      task->session.reset();
      task->startedAt.reset();
      if (TaskProject* entry = findProject(project.path)) entry->automatic = false;
      saveForPass();
      if (functions_.notify) {
        Notice notice{agent, project.path, session, "Task list paused",
                      "The agent's turn failed: " + *state->sendError +
                          "\n\nThe task is open again and automatic mode is off for " + project.path + "."};
        co_await functions_.notify(std::move(notice));
      }
      co_return;
    }
    if (task && task->status == kWorking) {
      task->status = kDone;
      task->doneAt = now;
      if (state->reply) task->result = text::prefix(*state->reply, kLongestResult);
      saveForPass();
    }
  }

  auto open = std::find_if(board_.tasks.begin(), board_.tasks.end(),
                           [&](const ListTask& t) { return t.project == project.path && t.status == kOpen; });
  if (open == board_.tasks.end()) co_return;
  std::string id = open->id;
  std::string message = taskMessage(open->text);
  std::string chat;
  std::exception_ptr failure;
  try {
    if (project.session) {
      co_await functions_.prompter(project.agent, *project.session, message);
      chat = *project.session;
    } else {
      auto started = co_await functions_.starter(project.agent, project.path, message);
      chat = std::move(started);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    ListTask* task = findTask(id);
    if (!task) co_return;
    task->status = kWorking;
    task->agent = project.agent;
    task->session = chat;
    task->startedAt = now;
    if (TaskProject* entry = findProject(project.path)) entry->session = chat;
    saveForPass();
    co_return;
  }
  // A busy chat, or one that shows a permission prompt, is still the project's: the task waits. Any
  // other failure forgets the chat, so the next pass starts a new one.
  if (waitsOn(failure)) co_return;
  if (TaskProject* entry = findProject(project.path)) entry->session.reset();
  saveForPass();
}

}  // namespace tarnwick
