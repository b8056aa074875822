#include "teams/Vesk.hpp"

#include <malloc.h>

#include <algorithm>
#include <exception>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "core/ProjectName.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "push/PushService.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

Vesk::Vesk(Executor ex, Executor blocking, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
           fs::path home, std::shared_ptr<Clock> clock, Functions functions, StateFile::Log log)
    : Actor(std::move(ex)),
      blocking_(std::move(blocking)),
      functions_(std::move(functions)),
      store_(std::move(store)),
      push_(std::move(push)),
      home_(std::move(home)),
      clock_(std::move(clock)),
      file_(home_ / ".tarnwick" / "vesk.json", clock_, log),
      outboxFile_(home_ / ".tarnwick" / "vesk-outbox.json", clock_, log),
      log_(log) {
  // The outbox never creates the state folder: the run file's first write does.
  outboxFile_.createFolder(false);
  // One bad run rejects the whole file: the map decodes as a whole.
  if (auto loaded = file_.load<Runs>()) runs_ = std::move(*loaded);
  // Decoding went through a document several times the file's size; glibc keeps its freed pages
  // unless asked, and a full run file is tens of megabytes. Once, at start-up.
  if (!runs_.empty()) ::malloc_trim(0);
  if (auto loaded = outboxFile_.load<Outbox>()) outbox_ = std::move(*loaded);
  savedOutbox_ = outbox_;
}

std::string Vesk::memberKey(Agent agent, const std::string& chat) { return std::string(agentName(agent)) + "|" + chat; }

std::set<std::string> Vesk::keys(const VeskRun& run) {
  std::set<std::string> out;
  if (run.headSession) out.insert(memberKey(run.head, *run.headSession));
  for (const auto& task : run.tasks)
    if (task.sessionID) out.insert(memberKey(task.agent, *task.sessionID));
  return out;
}

asio::awaitable<std::vector<VeskSummary>> Vesk::list() { return onStrand(&Vesk::listHere); }

std::vector<VeskSummary> Vesk::listHere() {
  std::vector<const VeskRun*> order;
  order.reserve(runs_.size());
  for (const auto& [id, run] : runs_) order.push_back(&run);
  std::stable_sort(order.begin(), order.end(),
                   [](const VeskRun* a, const VeskRun* b) { return b->updatedAt < a->updatedAt; });
  if (order.size() > kListed) order.resize(kListed);
  std::vector<VeskSummary> rows;
  rows.reserve(order.size());
  for (const VeskRun* run : order) rows.push_back(VeskSummary::of(*run));
  return rows;
}

asio::awaitable<VeskRun> Vesk::get(std::string id) { return onStrand(&Vesk::getHere, std::move(id)); }

VeskRun Vesk::getHere(std::string id) {
  auto it = runs_.find(id);
  if (it == runs_.end()) throw ServiceError::notFound();
  return it->second;
}

void Vesk::update(VeskRun run) {
  run.updatedAt = clock_->now();
  if (run.messages.size() > kMessagesKept) run.messages.dropOldest(run.messages.size() - kMessagesKept);
  std::string id = run.id;
  runs_.insert_or_assign(id, std::move(run));
  save(id);
}

void Vesk::save() {
  try {
    file_.writePieces([this](const files::PieceWriter& write) { EncodedMap<VeskRun>::encodeAll(runs_, write); });
  } catch (const std::exception&) {  // expected: an unencodable run; the next change writes again
  }
}

// The runs hold their messages encoded, so encoding the whole file is mostly copying those bytes; a
// kept encoding of the file (to re-encode only the changed run) would double the runs' memory.
void Vesk::save(const std::string&) {
  save();
  trimMemory();
}

void Vesk::trimMemory() {
  // Each save passes a whole run (hundreds of messages) through the encoder on whichever pool thread
  // holds the strand, and glibc keeps what each thread's arena freed: tens of megabytes across the
  // pool once every thread has saved. A trim walks every arena under its lock, so it runs at most once
  // a second; one put off is owed, and the pump's next pass pays it.
  const Date now = clock_->now();
  if (memoryTrims_ > 0 && now >= lastTrim_ && now.secondsSince(lastTrim_) < kTrimEvery) {
    trimOwed_ = true;
    return;
  }
  ::malloc_trim(0);
  lastTrim_ = now;
  trimOwed_ = false;
  ++memoryTrims_;
}

void Vesk::saveOutbox() {
  if (outbox_ == savedOutbox_) return;
  try {
    outboxFile_.save(outbox_);
    savedOutbox_ = outbox_;
  } catch (const std::exception&) {  // expected: a full disk; the next call writes again
  }
}

asio::awaitable<void> Vesk::notify(VeskRun run, std::string title, std::string detail) {
  // The store tidies the sender's name: "Vesk" stays for a script head, others show the agent's name.
  CreateRequest request =
      CreateRequest::make(std::move(title), std::move(detail), std::nullopt,
                          From::make(run.head, "Vesk", ProjectName::of(run.project), "vesk:" + run.id));
  Date now = clock_->now();
  std::optional<Item> item;
  try {
    Item made = co_await store_->create(std::move(request), Item::Kind::notify, now);
    item = std::move(made);
  } catch (const std::exception&) {
    co_return;  // the notice is dropped; nobody waits on it
  }
  if (push_) co_await push_->enqueue(std::move(*item), false);
}

namespace {

constexpr size_t kLongestGoal = 8'000;
constexpr size_t kMostMembers = 4;
// A head past this share of its 5-hour window is warned about.
constexpr int64_t kHeadWarning = 90;

bool isFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

VeskMessage Vesk::event(Agent head, std::string text) const {
  VeskMessage m;
  m.id = uuid::make();
  m.at = clock_->now();
  m.from = "head";
  m.agent = head;
  m.kind = "event";
  m.text = std::move(text);
  return m;
}

asio::awaitable<std::vector<AgentUsage>> Vesk::readUsage() {
  if (!functions_.usage) co_return std::vector<AgentUsage>{};
  auto usage = co_await functions_.usage();
  co_return usage;
}

asio::awaitable<VeskRun> Vesk::start(std::string goal, std::string project, Agent head,
                                     std::optional<std::string> model, std::vector<Agent> arms) {
  return onStrand(startHere(std::move(goal), std::move(project), head, std::move(model), std::move(arms)));
}

asio::awaitable<VeskRun> Vesk::startHere(std::string goal, std::string project, Agent head,
                                         std::optional<std::string> model, std::vector<Agent> arms) {
  goal = text::trimWhitespaceAndNewlines(goal);
  project = text::trimWhitespaceAndNewlines(project);
  const std::string homePath = files::standardize(home_.string());
  bool guessed = false;
  if (project.empty() || VeskText::expand(project, home_) == homePath) {
    std::optional<std::string> guess;
    if (functions_.guess) {
      auto found = co_await functions_.guess(goal);
      guess = std::move(found);
    }
    if (guess) {
      project = guess->empty() ? "~" : *guess;
      guessed = true;
    } else if (project.empty()) {
      project = "~";
    }
  }
  const std::string folder = VeskText::expand(project, home_);
  if (goal.empty() || text::graphemeCount(goal) > kLongestGoal || head == Agent::script ||
      std::find(arms.begin(), arms.end(), Agent::script) != arms.end() || arms.size() > kMostMembers)
    throw ServiceError::badRequest();
  auto test = [folder] { return isFolder(folder); };
  bool folderThere = co_await offload(blocking_, std::move(test));
  if (!folderThere) throw ServiceError::badRequest();

  VeskRun run;
  run.id = uuid::make();
  run.goal = goal;
  run.project = project;
  run.head = head;
  run.model = model;
  for (Agent a : VeskText::unique(arms))
    if (a != head) run.arms.push_back(a);
  run.status = "planning";
  run.createdAt = clock_->now();
  run.updatedAt = run.createdAt;
  VeskMessage opening;
  opening.id = uuid::make();
  opening.at = clock_->now();
  opening.from = "you";
  opening.kind = "text";
  opening.text = goal;
  run.messages.push_back(std::move(opening));
  if (guessed)
    run.messages.push_back(event(head, "Working in " + project +
                                           ": where your recent chats about this goal were. If it's the wrong "
                                           "place, say which project in a message."));
  if (folder == homePath)
    run.messages.push_back(event(head,
                                 "This team works in your whole home folder, not one project. For a better plan, "
                                 "start it from the project's folder."));
  std::vector<AgentUsage> usage = co_await readUsage();
  if (auto used = VeskText::fiveHourUsed(head, usage); used && *used >= kHeadWarning) {
    std::vector<std::string> others;
    for (Agent a : {Agent::codex, Agent::claude, Agent::gemini}) {
      if (a == head) continue;
      if (auto share = VeskText::fiveHourUsed(a, usage))
        others.push_back(std::string(VeskText::name(a)) + " " + std::to_string(*share) + "%");
    }
    std::string warning = std::string(VeskText::name(head)) + " has used " + std::to_string(*used) +
                          "% of its 5-hour limit and may stop soon";
    if (!others.empty()) warning += " (" + text::join(others, ", ") + " used)";
    warning += ". A head with more room left keeps the team moving.";
    run.messages.push_back(event(head, std::move(warning)));
  }
  runs_.insert_or_assign(run.id, run);
  save(run.id);

  VeskText::Models models;
  if (functions_.models) {
    auto offered = co_await functions_.models();
    models = std::move(offered);
  }
  std::string prompt = VeskText::headPrompt(run, models, usage, home_);
  std::optional<std::string> chat;
  std::exception_ptr failure;
  try {
    if (!functions_.starter) throw ServiceError::startFailed("No way to start chats.");
    auto started = co_await functions_.starter(head, project, model, std::move(prompt));
    chat = std::move(started);
  } catch (...) {  // expected: the run records why its head did not start
    failure = std::current_exception();
  }
  // Only the start's own change goes on the run as stored now: a plan that arrived meanwhile stays,
  // and a run removed meanwhile is not brought back.
  auto apply = [&](VeskRun& r) {
    if (chat) {
      r.headSession = *chat;
    } else {
      r.status = "failed";
      r.messages.push_back(event(head, std::string(VeskText::name(head)) + " couldn't start: " + failureText(failure)));
    }
  };
  auto stored = runs_.find(run.id);
  if (stored == runs_.end()) {
    apply(run);
    co_return run;
  }
  apply(stored->second);
  save(run.id);
  co_return stored->second;
}

}  // namespace tarnwick
