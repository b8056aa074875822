// Ending a team run early, deleting one, and what each member's chat has spent. Chats are stopped
// and transcripts counted off the manager's strand; whatever changed the run meanwhile (a report, a
// message, a removal) is kept: the changes go on the run as stored once the waits are over.
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/InParallel.hpp"
#include "core/ServiceError.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Transcripts counted at the same time: a run has a head and at most eight members.
constexpr size_t kCountedTogether = 9;
// Unread bytes up to which the transcripts are counted one after another, in one job.
constexpr int64_t kReadAlone = 4 << 20;

bool finished(const std::string& status) {
  return status == "stopped" || status == "done" || status == "failed" || status == "merged";
}

// A chat that is still at work when its run is stopped.
bool atWork(const VeskTask& task) { return task.status == "working" || task.status == "asking"; }

}  // namespace

void Vesk::dropQueued(const std::set<std::string>& keys) {
  for (const auto& key : keys) {
    outbox_.erase(key);
    deliveryFailures_.erase(key);
  }
}

asio::awaitable<VeskRun> Vesk::stop(std::string id) { return onStrand(stopHere(std::move(id))); }

asio::awaitable<VeskRun> Vesk::stopHere(std::string id) {
  auto found = runs_.find(id);
  if (found == runs_.end()) throw ServiceError::notFound();
  // Members first, in task order, then the head. A member that starts work while the others are
  // being stopped (a report lets the tasks that waited for it start) is stopped in a further round.
  const VeskRun asked = found->second;
  std::set<std::string> interrupted;
  auto due = [&interrupted](const VeskRun& run) {
    std::vector<std::pair<Agent, std::string>> chats;
    for (const auto& task : run.tasks)
      if (atWork(task) && task.sessionID && !interrupted.contains(memberKey(task.agent, *task.sessionID)))
        chats.emplace_back(task.agent, *task.sessionID);
    return chats;
  };
  std::vector<std::pair<Agent, std::string>> chats = due(asked);
  if (asked.headSession) chats.emplace_back(asked.head, *asked.headSession);
  while (!chats.empty() && functions_.stop) {
    for (const auto& [agent, chat] : chats) {
      interrupted.insert(memberKey(agent, chat));
      try {
        co_await functions_.stop(agent, chat);
      } catch (const std::exception&) {  // expected: no turn running, or no such chat; the stop goes on
      }
    }
    auto stored = runs_.find(id);
    if (stored == runs_.end()) break;
    chats = due(stored->second);
  }

  // The run as stored now: a member that reported while its chat was being stopped keeps its report,
  // and a run removed meanwhile stays removed.
  auto now = runs_.find(id);
  if (now == runs_.end()) throw ServiceError::notFound();
  VeskRun run = now->second;
  const Date before = run.updatedAt;
  for (auto& task : run.tasks)
    if (task.status != "done" && task.status != "failed") task.status = "stopped";
  run.status = "stopped";
  run.messages.push_back(message("you", std::nullopt, std::nullopt, "event", "Stopped the Vesk."));
  std::set<std::string> queued = keys(asked);
  queued.merge(keys(run));
  dropQueued(queued);
  nudged_.erase(id);
  // Stored before the worktrees go (off the strand), so nothing launches or settles the run meanwhile.
  update(run);
  std::string said = co_await tidy(run);

  auto left = runs_.find(id);
  if (left == runs_.end()) throw ServiceError::notFound();
  if (!said.empty()) {
    VeskRun tidied = left->second;
    tidied.messages.push_back(message("you", std::nullopt, std::nullopt, "event", std::move(said)));
    update(std::move(tidied));
  }
  VeskRun answer = runs_.at(id);
  answer.updatedAt = before;
  co_return answer;
}

asio::awaitable<void> Vesk::remove(std::string id) { return onStrand(removeHere(std::move(id))); }

asio::awaitable<void> Vesk::removeHere(std::string id) {
  auto found = runs_.find(id);
  if (found == runs_.end()) throw ServiceError::notFound();
  if (!finished(found->second.status)) {
    auto stopped = co_await stopHere(id);
    (void)stopped;
  }
  auto now = runs_.find(id);
  if (now == runs_.end()) throw ServiceError::notFound();
  const VeskRun run = now->second;
  auto said = co_await tidy(run);
  (void)said;  // the run it would be told in is going

  std::set<std::string> queued = keys(run);
  if (auto left = runs_.find(id); left != runs_.end()) {
    queued.merge(keys(left->second));
    runs_.erase(left);
  }
  dropQueued(queued);
  std::erase_if(heldForHead_, [&](const auto& held) { return held.first.starts_with(id + "|"); });
  nudged_.erase(id);
  save();
  saveOutbox();
}

asio::awaitable<std::vector<Vesk::MemberUse>> Vesk::usage(std::string id) { return onStrand(usageHere(std::move(id))); }

asio::awaitable<std::vector<Vesk::MemberUse>> Vesk::usageHere(std::string id) {
  auto found = runs_.find(id);
  if (found == runs_.end()) throw ServiceError::notFound();
  // Read once: a change to the run during the lookups does not change this answer.
  std::vector<MemberUse> members;
  std::vector<std::string> chats;
  const VeskRun& run = found->second;
  if (run.headSession) {
    members.push_back(MemberUse{"head", run.head, {}});
    chats.push_back(*run.headSession);
  }
  for (const auto& task : run.tasks)
    if (task.sessionID) {
      members.push_back(MemberUse{task.id, task.agent, {}});
      chats.push_back(*task.sessionID);
    }

  std::vector<std::optional<fs::path>> files(members.size());
  if (functions_.transcripts) {
    std::vector<std::pair<Agent, std::string>> asked;
    for (size_t i = 0; i < members.size(); ++i) asked.emplace_back(members[i].agent, chats[i]);
    try {
      auto found = co_await functions_.transcripts(std::move(asked));
      if (found.size() == files.size()) files = std::move(found);
    } catch (const std::exception&) {  // expected: the chat service cannot answer; no rows
    }
  }
  for (size_t i = 0; i < members.size() && functions_.transcript && !functions_.transcripts; ++i) {
    try {
      auto file = co_await functions_.transcript(members[i].agent, chats[i]);
      files[i] = std::move(file);
    } catch (const std::exception&) {  // expected: a chat id the chat service refuses; no row
    }
  }
  // A transcript deleted after it was found has no row either, rather than one of zeros.
  auto count = [tokens = tokens_, members, files](size_t i) -> std::optional<TokenUse> {
    std::error_code ec;
    if (!files[i] || !fs::is_regular_file(*files[i], ec)) return std::nullopt;
    return tokens->of(members[i].agent, *files[i]);
  };
  // Long reads (a first count) go side by side; what is left after the last count (an append) is
  // read in one job, since each further pool thread costs more than its share of a small read.
  int64_t unread = 0;
  for (const auto& file : files)
    if (file) unread += tokens_->unread(*file);
  const size_t workers = unread <= kReadAlone ? 1 : kCountedTogether;
  auto counted = co_await inParallel<std::optional<TokenUse>>(blocking_, members.size(), workers, std::move(count));
  std::vector<MemberUse> rows;
  for (size_t i = 0; i < members.size(); ++i) {
    if (!counted[i] || !*counted[i]) continue;
    members[i].use = **counted[i];
    rows.push_back(std::move(members[i]));
  }
  co_return rows;
}

}  // namespace tarnwick
