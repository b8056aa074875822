// The head's plan, the developer's approval and the request for changes.
#include <algorithm>
#include <array>

#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "core/ServiceError.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick {

namespace {

constexpr size_t kMostPlanTasks = 8;
constexpr size_t kPlanTitle = 120;
constexpr size_t kPlanBrief = 8'000;
constexpr size_t kPlanWhy = 200;
constexpr size_t kPlanFiles = 300;
constexpr size_t kPlanRole = 30;
constexpr size_t kPlanModel = 60;
constexpr size_t kPlanSummary = 4'000;
constexpr size_t kLongestRevision = 8'000;

std::optional<std::string> cutOptional(const std::optional<std::string>& value, size_t characters) {
  if (!value) return std::nullopt;
  return text::prefix(*value, characters);
}

std::optional<std::string> planRole(const std::optional<std::string>& role) {
  if (!role) return std::nullopt;
  std::string cut = text::prefix(text::lower(text::trimSpaces(*role)), kPlanRole);
  if (cut.empty()) return std::nullopt;
  return cut;
}

// A model name the agent's command line can take: one word of at most 60 characters.
std::optional<std::string> planModel(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  std::string trimmed = text::trimSpaces(*model);
  if (trimmed.empty() || trimmed.find(' ') != std::string::npos || !text::withinLimit(trimmed, kPlanModel))
    return std::nullopt;
  return trimmed;
}

// The task an `after` entry names: the first whose id equals it, or whose title does ignoring case.
std::optional<std::string> named(const std::vector<VeskTask>& tasks, const std::string& entry) {
  const std::string folded = text::lower(entry);
  for (const auto& task : tasks)
    if (task.id == entry || text::lower(task.title) == folded) return task.id;
  return std::nullopt;
}

// The positions of the tasks that wait, through others, for themselves: none of them could ever start.
std::vector<size_t> inCycles(const std::vector<VeskTask>& tasks) {
  const size_t n = tasks.size();
  std::array<std::array<bool, kMostPlanTasks>, kMostPlanTasks> reaches{};
  for (size_t i = 0; i < n; ++i)
    for (const auto& id : tasks[i].after)
      for (size_t j = 0; j < n; ++j)
        if (tasks[j].id == id) reaches[i][j] = true;
  for (size_t k = 0; k < n; ++k)
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        if (reaches[i][k] && reaches[k][j]) reaches[i][j] = true;
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i)
    if (reaches[i][i]) out.push_back(i);
  return out;
}

}  // namespace

VeskMessage Vesk::message(std::string from, std::optional<Agent> agent, std::optional<std::string> to, std::string kind,
                          std::string text) const {
  VeskMessage m;
  m.id = uuid::make();
  m.at = clock_->now();
  m.from = std::move(from);
  m.agent = agent;
  m.to = std::move(to);
  m.kind = std::move(kind);
  m.text = std::move(text);
  return m;
}

asio::awaitable<std::string> Vesk::plan(std::string id, std::string summary, std::vector<VeskPlanTask> tasks) {
  return onStrand(planHere(std::move(id), std::move(summary), std::move(tasks)));
}

asio::awaitable<std::string> Vesk::planHere(std::string id, std::string summary, std::vector<VeskPlanTask> tasks) {
  auto found = runs_.find(id);
  if (found == runs_.end()) throw ServiceError::badRequest();
  if (found->second.status != "planning" && found->second.status != "review") throw ServiceError::badRequest();
  if (tasks.empty() || tasks.size() > kMostPlanTasks) throw ServiceError::badRequest();
  VeskRun run = found->second;

  std::vector<Agent> allowed = VeskText::unique(run.arms);
  allowed.push_back(run.head);
  std::vector<std::string> names;
  for (Agent a : VeskText::unique(allowed)) names.emplace_back(agentName(a));
  std::sort(names.begin(), names.end());
  const std::string refusal = "Each task needs a title, a brief, and an agent from: " + text::join(names, ", ") + ".";

  std::vector<VeskTask> made;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const VeskPlanTask& proposed = tasks[i];
    std::optional<Agent> agent = VeskText::agent(proposed.agent);
    bool allowedAgent = agent && std::find(allowed.begin(), allowed.end(), *agent) != allowed.end();
    if (!allowedAgent || text::trimSpaces(proposed.title).empty() || text::trimSpaces(proposed.brief).empty())
      throw ServiceError::startFailed(refusal);
    VeskTask task;
    task.id = "t" + std::to_string(i + 1);
    task.title = text::prefix(proposed.title, kPlanTitle);
    task.brief = text::prefix(proposed.brief, kPlanBrief);
    task.agent = *agent;
    task.why = cutOptional(proposed.why, kPlanWhy);
    task.files = cutOptional(proposed.files, kPlanFiles);
    task.status = "waiting";
    task.role = planRole(proposed.role);
    task.model = planModel(proposed.model);
    made.push_back(std::move(task));
  }
  for (size_t i = 0; i < made.size(); ++i) {
    if (!tasks[i].after) continue;
    std::vector<std::string> after;
    for (const auto& entry : *tasks[i].after)
      if (auto target = named(made, entry); target && *target != made[i].id) after.push_back(*target);
    made[i].after = std::move(after);
  }
  if (auto cycle = inCycles(made); !cycle.empty()) {
    std::vector<std::string> titles;
    for (size_t i : cycle) titles.push_back(made[i].title);
    throw ServiceError::startFailed("These tasks wait for each other: " + text::join(titles, ", ") +
                                    ". Plan again so each waits only for tasks that can finish first.");
  }

  const size_t count = made.size();
  run.tasks = std::move(made);
  run.plan = text::prefix(summary, kPlanSummary);
  run.status = "review";
  run.messages.push_back(message("head", run.head, std::nullopt, "plan", *run.plan));
  update(run);
  std::string detail = std::string(VeskText::name(run.head)) + " planned " + std::to_string(count) + " task" +
                       (count == 1 ? "" : "s") + " for: " + run.goal;
  co_await notify(run, "Vesk plan ready", std::move(detail));
  co_return "The plan is on the developer's phone. Stop now and wait: Tarnwick will send you a message here when "
            "they approve it or ask for changes.";
}

asio::awaitable<VeskRun> Vesk::approve(std::string id) { return onStrand(approveHere(std::move(id))); }

asio::awaitable<VeskRun> Vesk::approveHere(std::string id) {
  auto found = runs_.find(id);
  if (found == runs_.end() || found->second.status != "review" || found->second.tasks.empty())
    throw ServiceError::badRequest();
  VeskRun run = found->second;
  run.status = "running";
  run.messages.push_back(message("you", std::nullopt, std::nullopt, "event", "Approved the plan."));
  // Running from here on: a second approval is refused while the folders are made.
  update(std::move(run));
  // git may take minutes (a worktree per task): it runs on the blocking pool with the manager free.
  auto prepare = [run = runs_.at(id), home = home_]() mutable {
    prepareFolders(run, home);
    return run;
  };
  VeskRun prepared = co_await offload(blocking_, std::move(prepare));
  // The run may have changed, stopped, finished or gone meanwhile. One no longer running had its
  // worktrees tidied before these existed: they are removed again rather than left in the project.
  auto now = runs_.find(id);
  if (now == runs_.end() || now->second.status != "running") {
    std::string said = co_await tidy(prepared);
    auto left = runs_.find(id);
    if (left == runs_.end()) throw ServiceError::notFound();
    if (said.empty()) co_return left->second;
    VeskRun kept = left->second;
    kept.messages.push_back(message("you", std::nullopt, std::nullopt, "event", std::move(said)));
    update(std::move(kept));
    co_return runs_.at(id);
  }
  // Only the folders go on the run as stored now.
  VeskRun stored = now->second;
  stored.mergeFolder = prepared.mergeFolder;
  stored.mergeBranch = prepared.mergeBranch;
  for (auto& task : stored.tasks)
    for (const auto& made : prepared.tasks)
      if (made.id == task.id) {
        task.folder = made.folder;
        task.branch = made.branch;
      }
  update(std::move(stored));
  co_await launchReadyHere(id);
  auto after = runs_.find(id);
  if (after == runs_.end()) throw ServiceError::notFound();
  co_return after->second;
}

asio::awaitable<VeskRun> Vesk::revise(std::string id, std::string text) {
  return onStrand(&Vesk::reviseHere, std::move(id), std::move(text));
}

VeskRun Vesk::reviseHere(std::string id, std::string text) {
  auto found = runs_.find(id);
  if (found == runs_.end() || found->second.status != "review") throw ServiceError::badRequest();
  std::string trimmed = text::trimWhitespaceAndNewlines(text);
  if (trimmed.empty() || !text::withinLimit(trimmed, kLongestRevision)) throw ServiceError::badRequest();
  VeskRun run = found->second;
  run.status = "planning";
  run.messages.push_back(message("you", std::nullopt, "head", "text", trimmed));
  update(run);
  enqueue(run.head, run.headSession,
          "[Vesk] The developer wants changes to the plan:\n" + trimmed +
              "\n\nPlan again and call vesk_plan with the revised plan (run \"" + run.id + "\").");
  return runs_.at(id);
}

}  // namespace tarnwick
