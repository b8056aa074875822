// The end of a team run: each member's report (its work committed on its branch), the head's finish,
// and the tidying of the run's worktrees. git runs on the blocking pool with the manager answering
// meanwhile; a report being committed is marked, so a second one for its task is refused.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "core/ProjectGit.hpp"
#include "core/ServiceError.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReportSummary = 2'000;
constexpr size_t kReportFilesKept = 200;
constexpr size_t kReportFilesNamed = 30;
constexpr size_t kReportNoteCut = 600;
constexpr size_t kFinalSummary = 4'000;
constexpr size_t kMergeGoal = 60;
// git's own words on a failed merge: its last lines, where it says why.
constexpr size_t kMergeOutput = 1'000;

// git's result, or none when it could not run at all.
std::optional<ProjectGit::Result> reportGit(const std::vector<std::string>& arguments, const std::string& folder) {
  try {
    return ProjectGit::git(arguments, folder);
  } catch (const std::exception&) {  // expected: no git; each caller says what that means
    return std::nullopt;
  }
}

// Commits everything but the drop-file folder on the member's branch. Every failure is silent: the
// report goes on without a commit.
void commitMemberWork(const VeskTask& task, const std::string& folder) {
  auto status = reportGit({"status", "--porcelain"}, folder);
  if (!status || text::trimWhitespaceAndNewlines(status->output).empty()) return;
  auto added = reportGit({"add", "-A", "--", ".", ":(exclude).vesk"}, folder);
  if (!added || added->status != 0) return;
  reportGit(
      {"commit", "-q", "-m", task.title + " (Vesk " + task.id + ", " + std::string(VeskText::name(task.agent)) + ")"},
      folder);
}

// Whether the path lies inside one of the folders the team runs own (only those are ever removed).
bool teamOwned(const std::string& path, const fs::path& home) {
  for (const char* root : {".tarnwick/teams/", ".tarnwick/vesk/"}) {
    const std::string prefix = files::standardize((home / root).string()) + "/";
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string Vesk::removeWorktrees(const VeskRun& run, const fs::path& home) {
  const std::string project = VeskText::expand(run.project, home);
  std::vector<std::string> candidates;
  for (const auto& task : run.tasks)
    if (task.folder) candidates.push_back(VeskText::expand(*task.folder, home));
  if (run.mergeFolder) candidates.push_back(VeskText::expand(*run.mergeFolder, home));
  size_t removed = 0;
  std::vector<std::string> kept;
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!teamOwned(path, home) || !fs::exists(path, ec)) continue;
    deleteTakenIn(path);
    auto result = reportGit({"worktree", "remove", path}, project);
    if (result && result->status == 0)
      ++removed;
    else
      kept.push_back(path);
  }
  // The team folder goes once empty; the test above keeps the project's own parent out of reach.
  auto first = std::find_if(run.tasks.begin(), run.tasks.end(), [](const VeskTask& t) { return bool(t.folder); });
  if (first != run.tasks.end()) {
    const std::string parent = fs::path(VeskText::expand(*first->folder, home)).parent_path().string();
    std::error_code ec;
    if (teamOwned(parent, home) && fs::is_directory(parent, ec) && fs::is_empty(parent, ec) && !ec)
      fs::remove(parent, ec);
  }
  std::vector<std::string> said;
  if (removed > 0)
    said.push_back("Removed the team's " + std::to_string(removed) + " working cop" + (removed == 1 ? "y" : "ies") +
                   "; its branches stay in the project.");
  if (!kept.empty())
    said.push_back("Kept " + (kept.size() == 1 ? std::string("one") : std::to_string(kept.size())) +
                   " with unsaved changes: " + text::join(kept, ", ") + ".");
  return text::join(said, " ");
}

asio::awaitable<std::string> Vesk::tidy(VeskRun run) {
  auto remove = [run = std::move(run), home = home_] { return removeWorktrees(run, home); };
  std::string said = co_await offload(blocking_, std::move(remove));
  co_return said;
}

asio::awaitable<std::string> Vesk::done(std::string id, std::string task, std::string outcome, std::string summary,
                                        std::optional<std::vector<std::string>> files) {
  return onStrand(doneHere(std::move(id), std::move(task), std::move(outcome), std::move(summary), std::move(files)));
}

asio::awaitable<std::string> Vesk::doneHere(std::string id, std::string taskID, std::string outcome,
                                            std::string summary, std::optional<std::vector<std::string>> files) {
  auto isAsked = [&](const VeskTask& t) { return t.id == taskID; };
  auto found = runs_.find(id);
  if (found == runs_.end()) throw ServiceError::badRequest();
  const auto& tasks = found->second.tasks;
  auto asked = std::find_if(tasks.begin(), tasks.end(), isAsked);
  if (asked == tasks.end()) throw ServiceError::badRequest();
  if (asked->status == "done") co_return "This task already reported.";
  const std::string key = id + "|" + taskID;
  if (reporting_.contains(key))
    co_return "This task's report is still being saved. Wait for its answer before reporting again.";
  const bool success = text::lower(outcome).starts_with("succ");

  // The commit runs the project's hooks and may take long: off the strand, the report marked meanwhile.
  std::optional<std::string> folder;
  if (asked->branch && asked->folder) folder = VeskText::expand(*asked->folder, home_);
  auto commit = [member = *asked, folder]() noexcept {
    if (!folder) return;
    deleteTakenIn(*folder);
    try {
      commitMemberWork(member, *folder);
    } catch (const std::exception&) {  // expected: out of memory; the report goes on without a commit
    }
  };
  reporting_.insert(key);
  co_await offload(blocking_, std::move(commit));
  reporting_.erase(key);

  // The run may have changed meanwhile: the report goes on it as stored now.
  auto now = runs_.find(id);
  if (now == runs_.end()) throw ServiceError::badRequest();
  VeskRun run = now->second;
  auto task = std::find_if(run.tasks.begin(), run.tasks.end(), isAsked);
  if (task == run.tasks.end()) throw ServiceError::badRequest();
  if (task->status == "done") co_return "This task already reported.";
  task->status = success ? "done" : "failed";
  task->summary = text::prefix(summary, kReportSummary);
  if (files) {
    if (files->size() > kReportFilesKept) files->resize(kReportFilesKept);
    task->changed = std::move(*files);
  } else {
    task->changed.reset();
  }
  VeskMessage report = message(task->id, task->agent, std::nullopt, "done", *task->summary);
  report.task = task->id;
  run.messages.push_back(std::move(report));
  const VeskTask member = *task;
  // A one-task run ends with its member's success: there is nothing for the head to merge.
  const bool ends = success && run.tasks.size() == 1;
  if (ends) run.status = "done";
  update(run);

  const std::string name(VeskText::name(member.agent));
  std::string text = "[Vesk] " + name + (success ? " finished " : " could not finish ") + member.id + " (" +
                     member.title + "):\n" + *member.summary;
  if (member.branch) text += "\nBranch: " + *member.branch + " (folder " + member.folder.value_or(run.project) + ")";
  if (member.changed && !member.changed->empty()) {
    std::vector<std::string> named(
        member.changed->begin(),
        member.changed->begin() + static_cast<std::ptrdiff_t>(std::min(kReportFilesNamed, member.changed->size())));
    text += "\nChanged: " + text::join(named, ", ");
  }
  auto held = heldForHead_.find(run.id + "|" + member.id);
  if (held != heldForHead_.end()) {
    if (!held->second.empty()) {
      text += "\nNotes it sent along the way:";
      for (const auto& note : held->second) text += "\n- " + text::prefix(note, kReportNoteCut);
    }
    heldForHead_.erase(held);
  }

  if (ends) {
    VeskRun ended = runs_.at(id);
    std::string result = *member.summary;
    co_await close(id, std::move(ended), std::move(result));
    co_return "Done: the developer has your summary. Your task is finished: stop now.";
  }
  enqueue(run.head, run.headSession, std::move(text));
  co_await launchReadyHere(id);
  settleIfFinished(id);
  co_return "Reported to the head. Your task is finished: stop now.";
}

asio::awaitable<std::string> Vesk::finish(std::string id, std::string summary) {
  return onStrand(finishHere(std::move(id), std::move(summary)));
}

asio::awaitable<std::string> Vesk::finishHere(std::string id, std::string summary) {
  auto found = runs_.find(id);
  if (found == runs_.end()) throw ServiceError::notFound();
  VeskRun run = found->second;
  run.status = "done";
  for (auto& task : run.tasks)
    if (task.status == "working" || task.status == "quiet") task.status = "done";
  update(run);
  std::string result = text::prefix(summary, kFinalSummary);
  co_await close(id, std::move(run), std::move(result));
  co_return "The result is on the developer's phone. You're done.";
}

asio::awaitable<void> Vesk::close(std::string id, VeskRun ended, std::string result) {
  // Done before the worktrees go (off the strand), so nothing settles or finishes the run meanwhile.
  std::string said = co_await tidy(std::move(ended));
  auto left = runs_.find(id);
  if (left == runs_.end()) co_return;
  VeskRun run = left->second;
  if (!said.empty()) run.messages.push_back(message("you", std::nullopt, std::nullopt, "event", std::move(said)));
  run.messages.push_back(message("head", run.head, std::nullopt, "result", std::move(result)));
  update(run);
  co_await notify(run, "Vesk finished", run.goal);
}

}  // namespace tarnwick

namespace tarnwick {

Vesk::Merged Vesk::mergeProject(const VeskRun& run, const fs::path& home) {
  const std::string project = VeskText::expand(run.project, home);
  const std::string branch = run.mergeBranch.value_or("");
  // Files git does not track do not stop a merge; git that cannot start ends it (thrown on).
  auto status = ProjectGit::git({"status", "--porcelain", "--untracked-files=no"}, project);
  auto head = ProjectGit::git({"rev-parse", "--abbrev-ref", "HEAD"}, project);
  const std::string current = text::trimWhitespaceAndNewlines(head.output);
  if (status.status != 0 || !text::trimWhitespaceAndNewlines(status.output).empty())
    return {std::nullopt, "Couldn't merge: " + fs::path(project).filename().string() +
                              " has uncommitted changes. Commit or put them aside on your Mac, then try again."};
  auto merged =
      ProjectGit::git({"merge", "--no-ff", "-m", "Merge Vesk: " + text::prefix(run.goal, kMergeGoal), branch}, project);
  if (merged.status == 0) return {current, "Merged " + branch + " into " + current + ". Nothing was pushed."};
  // A refusing hook leaves MERGE_HEAD too, so a conflict is told by git's word or by unmerged paths.
  auto pending = reportGit({"rev-parse", "-q", "--verify", "MERGE_HEAD"}, project);
  const bool started = pending && pending->status == 0;
  auto unmerged = started ? reportGit({"ls-files", "-u"}, project) : std::nullopt;
  const bool conflict =
      merged.output.find("CONFLICT") != std::string::npos ||
      (unmerged && unmerged->status == 0 && !text::trimWhitespaceAndNewlines(unmerged->output).empty());
  bool undone = true;
  if (started) {
    auto aborted = reportGit({"merge", "--abort"}, project);
    undone = aborted && aborted->status == 0;
  }
  if (conflict && undone)
    return {std::nullopt, "Couldn't merge into " + current + ": the changes conflict. Nothing was changed; merge " +
                              branch + " on your Mac, or ask the head to rebase it."};
  std::string said = text::suffix(text::trimWhitespaceAndNewlines(merged.output), kMergeOutput);
  if (said.empty()) said = "git stopped with status " + std::to_string(merged.status) + ".";
  std::string reply = "Couldn't merge " + branch + " into " + current + ": " + said;
  if (!undone) reply += "\nThe half-done merge could not be backed out; the project may need a look on your Mac.";
  return {std::nullopt, std::move(reply)};
}

asio::awaitable<VeskRun> Vesk::merge(std::string id) { return onStrand(mergeHere(std::move(id))); }

asio::awaitable<VeskRun> Vesk::mergeHere(std::string id) {
  auto found = runs_.find(id);
  if (found == runs_.end()) throw ServiceError::badRequest();
  const VeskRun& asked = found->second;
  if (asked.status != "done" || asked.mergedInto || !asked.mergeBranch || merging_.contains(id))
    throw ServiceError::badRequest();
  // The merge runs the project's hooks and may take long: off the strand, the run marked meanwhile.
  auto attempt = [run = asked, home = home_] { return mergeProject(run, home); };
  merging_.insert(id);
  Merged merged;
  try {
    Merged got = co_await offload(blocking_, std::move(attempt));
    merged = std::move(got);
  } catch (...) {
    merging_.erase(id);
    throw;
  }
  merging_.erase(id);
  auto now = runs_.find(id);
  if (now == runs_.end()) throw ServiceError::notFound();
  VeskRun run = now->second;
  if (merged.into) run.mergedInto = merged.into;
  run.messages.push_back(message("you", std::nullopt, std::nullopt, "event", std::move(merged.said)));
  update(run);
  co_return runs_.at(id);
}

}  // namespace tarnwick
