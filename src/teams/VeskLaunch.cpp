// Approved runs at work: the members' folders and branches, their starts as their waits are met, and
// the run moving on to its merge once every task has reported.
#include <exception>
#include <filesystem>

#include "base/Text.hpp"
#include "core/ProjectGit.hpp"
#include "core/ServiceError.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr size_t kShortRun = 6;

// git's status, or none when git could not run at all.
std::optional<int> gitStatus(const std::vector<std::string>& arguments, const std::string& folder) {
  try {
    return ProjectGit::git(arguments, folder).status;
  } catch (const std::exception&) {  // expected: no git; the caller falls back to the project folder
    return std::nullopt;
  }
}

bool reported(const std::string& status) { return status == "done" || status == "failed" || status == "stopped"; }

}  // namespace

void Vesk::enqueue(Agent agent, const std::optional<std::string>& chat, std::string text) {
  if (!chat) return;
  outbox_[memberKey(agent, *chat)].push_back(std::move(text));
  saveOutbox();
}

void Vesk::prepareFolders(VeskRun& run, const fs::path& home) {
  const std::string project = VeskText::expand(run.project, home);
  auto inRepository = gitStatus({"rev-parse", "--show-toplevel"}, project);
  if (!inRepository || *inRepository != 0 || run.tasks.size() < 2) {
    for (auto& task : run.tasks) task.folder = run.project;
    return;
  }
  const std::string shortID = run.id.substr(0, kShortRun);
  const fs::path team = home / ".tarnwick" / "teams" / shortID;
  std::error_code ec;
  fs::create_directories(team, ec);  // a failure shows in the worktree commands, which fall back
  const std::string mergeBranch = "vesk/" + shortID;
  const std::string mergeFolder = (team / "merge").string();
  auto merge = gitStatus({"worktree", "add", "-b", mergeBranch, mergeFolder, "HEAD"}, project);
  if (merge && *merge == 0) {
    run.mergeFolder = mergeFolder;
    run.mergeBranch = mergeBranch;
  }
  for (auto& task : run.tasks) {
    const std::string branch = mergeBranch + "-" + task.id;
    const std::string folder = (team / task.id).string();
    auto made = gitStatus({"worktree", "add", "-b", branch, folder, "HEAD"}, project);
    if (made && *made == 0) {
      task.folder = folder;
      task.branch = branch;
    } else {
      task.folder = run.project;
      task.branch.reset();
    }
  }
}

asio::awaitable<void> Vesk::launchReady(std::string id) { return onStrand(launchReadyHere(std::move(id))); }

asio::awaitable<void> Vesk::launchReadyHere(std::string id) {
  auto found = runs_.find(id);
  if (found == runs_.end() || found->second.status != "running") co_return;
  // Readiness is judged on the tasks as they stand now; launches change the run meanwhile.
  const std::vector<VeskTask> tasks = found->second.tasks;
  auto statusOf = [&tasks](const std::string& taskID) -> const std::string* {
    for (const auto& t : tasks)
      if (t.id == taskID) return &t.status;
    return nullptr;
  };
  std::vector<std::string> ready;
  std::vector<std::pair<std::string, std::string>> blocked;  // task id, the unfinished task it waits for
  for (const auto& task : tasks) {
    if (task.status != "waiting") continue;
    bool allDone = true;
    std::optional<std::string> failedWait;
    for (const auto& wait : task.after) {
      const std::string* status = statusOf(wait);
      if (!status || *status != "done") allDone = false;
      if (status && (*status == "failed" || *status == "stopped") && !failedWait)
        failedWait = wait + ", which " + (*status == "failed" ? "failed" : "was stopped");
    }
    if (failedWait)
      blocked.emplace_back(task.id, *failedWait);
    else if (allDone)
      ready.push_back(task.id);
  }
  // A task that waits for one that failed or stopped can never start: it fails too, so the run can
  // still settle and the head decides what to do with it.
  if (!blocked.empty()) {
    VeskRun& run = found->second;
    for (const auto& [taskID, wait] : blocked)
      for (auto& task : run.tasks)
        if (task.id == taskID && task.status == "waiting") {
          failTask(run, task, "it waits for " + wait);
          break;
        }
    update(run);
    settleIfFinished(id);
  }
  for (const auto& taskID : ready) co_await launchHere(id, taskID);
}

void Vesk::failTask(VeskRun& run, VeskTask& task, const std::string& why) {
  task.status = "failed";
  const std::string name(VeskText::name(task.agent));
  VeskMessage note = message(task.id, task.agent, std::nullopt, "event", name + " couldn't start: " + why);
  note.task = task.id;
  run.messages.push_back(std::move(note));
  enqueue(run.head, run.headSession,
          "[Vesk] " + name + " couldn't start " + task.id + " (" + task.title +
              "). Decide: reassign it with vesk_say to the developer, or do it yourself.");
}

asio::awaitable<void> Vesk::launch(std::string id, std::string task) {
  return onStrand(launchHere(std::move(id), std::move(task)));
}

asio::awaitable<void> Vesk::launchHere(std::string id, std::string taskID) {
  auto found = runs_.find(id);
  // The run may have been stopped while an earlier member of the same pass started.
  if (found == runs_.end() || found->second.status != "running") co_return;
  VeskRun run = found->second;
  auto task = std::find_if(run.tasks.begin(), run.tasks.end(), [&](const VeskTask& t) { return t.id == taskID; });
  if (task == run.tasks.end() || task->status != "waiting") co_return;
  task->status = "working";
  update(run);
  std::optional<std::string> model = task->model;
  if (!model && task->agent == run.head) model = run.model;
  const std::string folder = task->folder.value_or(run.project);
  const Agent agent = task->agent;
  const std::string title = task->title;
  std::string prompt = VeskText::workerPrompt(run, *task, home_);

  std::optional<std::string> chat;
  std::exception_ptr failure;
  try {
    if (!functions_.starter) throw ServiceError::startFailed("No way to start chats.");
    auto started = co_await functions_.starter(agent, folder, model, std::move(prompt));
    chat = std::move(started);
  } catch (...) {  // expected: the task records why its member did not start
    failure = std::current_exception();
  }
  // Only this start's own change goes on the run as stored now.
  auto stored = runs_.find(id);
  if (stored == runs_.end()) co_return;
  VeskRun now = stored->second;
  auto same = std::find_if(now.tasks.begin(), now.tasks.end(), [&](const VeskTask& t) { return t.id == taskID; });
  if (same == now.tasks.end()) co_return;
  if (chat) {
    same->sessionID = *chat;
    const bool stoppedMeanwhile = same->status == "stopped";
    VeskMessage started = message(taskID, agent, std::nullopt, "event", "Started: " + title);
    started.task = taskID;
    now.messages.push_back(std::move(started));
    update(std::move(now));
    // The run was stopped while this member started, before its chat was known: it stops now.
    if (stoppedMeanwhile && functions_.stop) {
      try {
        co_await functions_.stop(agent, *chat);
      } catch (const std::exception&) {  // expected: its turn already ended
      }
    }
    co_return;
  }
  failTask(now, *same, failureText(failure));
  update(std::move(now));
  settleIfFinished(id);
}

void Vesk::settleIfFinished(const std::string& id) {
  auto found = runs_.find(id);
  if (found == runs_.end() || found->second.status != "running") return;
  for (const auto& task : found->second.tasks)
    if (!reported(task.status)) return;
  VeskRun run = found->second;
  run.status = "merging";
  run.messages.push_back(message("head", run.head, std::nullopt, "event", "All arms reported. Reviewing and merging."));
  update(run);
  std::vector<std::string> states;
  std::vector<std::string> branches;
  for (const auto& task : run.tasks) {
    states.push_back(task.id + " " + task.status);
    if (task.status == "done" && task.branch) branches.push_back(*task.branch);
  }
  std::string text = "[Vesk] Every task has reported (" + text::join(states, ", ") + ").\n";
  if (run.mergeFolder && run.mergeBranch)
    text += "Merge each finished branch (" + text::join(branches, ", ") + ") into " + *run.mergeBranch +
            " in the folder " + *run.mergeFolder +
            " (cd there; it is a separate worktree, so the developer's checkout is untouched; Tarnwick already "
            "committed each branch). Resolve conflicts and run the project's tests. If your tools can't write git "
            "data, say so in vesk_finish and Tarnwick's developer will merge from their phone. ";
  else
    text += "Review the changes in " + run.project +
            " and run the project's tests; don't commit (the developer reviews and commits). ";
  text += "Then call vesk_finish (run \"" + run.id +
          "\") with a short summary for the developer: what changed, the test result, and anything they should "
          "check.";
  enqueue(run.head, run.headSession, std::move(text));
}

}  // namespace tarnwick
