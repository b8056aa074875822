#include <unistd.h>

#include <chrono>
#include <cstdio>
// Ending a team run early, deleting one, and what each member's chat has spent. Chats are stopped
// and transcripts counted off the manager's strand; whatever changed the run meanwhile (a report, a
// message, a removal) is kept: the changes go on the run as stored once the waits are over.
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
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

// Counts the members' transcripts (on a thread of `blocking`) and gives `answer` the rows of those
// counted. A transcript deleted after it was found has no row either, rather than one of zeros.
template <class Answer>
void countUsage(Executor blocking, std::shared_ptr<TokenUsage> tokens, std::vector<Vesk::MemberUse> found,
                std::vector<std::optional<fs::path>> transcripts, Answer answer) {
  // Long reads (a first count) go side by side; what is left after the last count (an append) is
  // read here, in one job, since each further pool thread costs more than its share of a small read.
  int64_t unread = 0;
  for (const auto& file : transcripts)
    if (file) unread += tokens->unread(*file);
  auto members = std::make_shared<std::vector<Vesk::MemberUse>>(std::move(found));
  auto files = std::make_shared<std::vector<std::optional<fs::path>>>(std::move(transcripts));
  auto count = [tokens, members, files](size_t i) -> std::optional<TokenUse> {
    std::error_code ec;
    const auto& file = (*files)[i];
    if (!file || !fs::is_regular_file(*file, ec)) return std::nullopt;
    return tokens->of((*members)[i].agent, *file);
  };
  auto rows = [members, answer](std::vector<std::optional<std::optional<TokenUse>>> counted) {
    std::vector<Vesk::MemberUse> out;
    for (size_t i = 0; i < members->size(); ++i) {
      if (!counted[i] || !*counted[i]) continue;
      (*members)[i].use = **counted[i];
      out.push_back(std::move((*members)[i]));
    }
    answer(nullptr, std::move(out));
  };
  if (unread > kReadAlone) {
    inParallelThen<std::optional<TokenUse>>(std::move(blocking), members->size(), kCountedTogether, std::move(count),
                                            std::move(rows));
    return;
  }
  std::vector<std::optional<std::optional<TokenUse>>> counted(members->size());
  for (size_t i = 0; i < members->size(); ++i) {
    try {
      counted[i].emplace(count(i));
    } catch (const std::exception&) {  // expected: a count that fails gives no row, as side by side
    }
  }
  rows(std::move(counted));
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

asio::awaitable<std::vector<Vesk::MemberUse>> Vesk::usage(std::string id) {
  // The run is read on the strand and its transcripts found on the chat service's; the counts run on
  // the blocking pool, whose thread hands the rows straight back to the caller: no step passes back
  // through a thread it came from.
  using Rows = std::vector<MemberUse>;
  auto start = [self = shared_from_this()](auto handler, std::string runID) {
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    UsageAnswer answer = [waiting](std::exception_ptr e, Rows rows) {
      auto ex = asio::get_associated_executor(*waiting);
      asio::dispatch(ex, [waiting, e, rows = std::move(rows)]() mutable { std::move (*waiting)(e, std::move(rows)); });
    };
    asio::dispatch(self->strand(), [self, runID = std::move(runID), answer = std::move(answer)]() mutable {
      try {
        self->usageHere(std::move(runID), answer);
      } catch (const std::exception&) {  // expected: notFound and the like, thrown on in the caller
        answer(std::current_exception(), {});
      }
    });
  };
  auto rows = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Rows)>(
      start, asio::use_awaitable, std::move(id));
  co_return rows;
}

void Vesk::usageHere(std::string id, UsageAnswer answer) {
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

  const size_t n = members.size();
  auto count = [blocking = blocking_, tokens = tokens_, members, answer](std::vector<std::optional<fs::path>> files) {
    // Files for other chats than asked (a lookup that failed): no rows.
    if (files.size() != members.size()) files.assign(members.size(), std::nullopt);
    auto job = [blocking, tokens, members, answer, files = std::move(files)]() mutable {
      countUsage(blocking, tokens, std::move(members), std::move(files), answer);
    };
    asio::post(blocking, std::move(job));
  };
  if (functions_.transcripts) {
    std::vector<std::pair<Agent, std::string>> asked;
    for (size_t i = 0; i < n; ++i) asked.emplace_back(members[i].agent, chats[i]);
    functions_.transcripts(std::move(asked), std::move(count));
  } else if (functions_.transcript) {
    auto counted = [count](std::exception_ptr, std::vector<std::optional<fs::path>> files) { count(std::move(files)); };
    asio::co_spawn(strand(), transcriptsHere(std::move(members), std::move(chats)), std::move(counted));
  } else {
    count({});
  }
}

asio::awaitable<std::vector<std::optional<fs::path>>> Vesk::transcriptsHere(std::vector<MemberUse> members,
                                                                            std::vector<std::string> chats) {
  std::vector<std::optional<fs::path>> files(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    try {
      auto file = co_await functions_.transcript(members[i].agent, chats[i]);
      files[i] = std::move(file);
    } catch (const std::exception&) {  // expected: a chat id the chat service refuses; no row
    }
  }
  co_return files;
}

}  // namespace tarnwick
