#include "tools/Retention.hpp"

#include <algorithm>
#include <utility>

#include "tools/Fanout.hpp"
#include "tools/TaskList.hpp"

namespace tarnwick::retention {

namespace {

// The finished entries by age, oldest first (ties in their order); which of them go: those older
// than the window and, past `keep`, the oldest of the rest.
template <class Key>
std::vector<Key> leaving(std::vector<std::pair<Date, Key>> finished, Date now, size_t keep) {
  std::stable_sort(finished.begin(), finished.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const Date oldest = now.addingSeconds(-kFinishedWithin);
  size_t cut = 0;
  while (cut < finished.size() && finished[cut].first < oldest) ++cut;
  if (finished.size() - cut > keep) cut = finished.size() - keep;
  std::vector<Key> out;
  out.reserve(cut);
  for (size_t i = 0; i < cut; ++i) out.push_back(std::move(finished[i].second));
  return out;
}

constexpr std::string_view kDone = "done";

bool over(const FanoutResult& fanout) {
  return std::all_of(fanout.chats.begin(), fanout.chats.end(),
                     [](const FanoutChat& c) { return c.status == "finished" || c.status == "failed"; });
}

}  // namespace

bool pruneTasks(std::vector<ListTask>& tasks, Date now) {
  // Every save asks: the common case, nothing old and not too many, costs one pass and no allocation.
  const Date oldest = now.addingSeconds(-kFinishedWithin);
  size_t count = 0;
  bool old = false;
  for (const auto& t : tasks) {
    if (t.status != kDone) continue;
    ++count;
    old = old || t.doneAt.value_or(t.createdAt) < oldest;
  }
  if (!old && count <= kDoneTasks) return false;
  std::vector<std::pair<Date, size_t>> done;
  done.reserve(count);
  for (size_t i = 0; i < tasks.size(); ++i)
    if (tasks[i].status == kDone) done.emplace_back(tasks[i].doneAt.value_or(tasks[i].createdAt), i);
  std::vector<size_t> gone = leaving(std::move(done), now, kDoneTasks);
  if (gone.empty()) return false;
  std::vector<bool> drop(tasks.size(), false);
  for (size_t i : gone) drop[i] = true;
  size_t kept = 0;
  for (size_t i = 0; i < tasks.size(); ++i)
    if (!drop[i]) {
      if (kept != i) tasks[kept] = std::move(tasks[i]);
      ++kept;
    }
  tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(kept), tasks.end());
  return true;
}

bool pruneFanouts(std::map<std::string, FanoutResult>& fanouts, Date now, std::string_view spared) {
  std::vector<std::pair<Date, std::string>> finished;
  for (const auto& [id, fanout] : fanouts)
    if (id != spared && over(fanout)) finished.emplace_back(fanout.updatedAt.value_or(now), id);
  std::vector<std::string> gone = leaving(std::move(finished), now, kFinishedFanouts);
  for (const auto& id : gone) fanouts.erase(id);
  return !gone.empty();
}

}  // namespace tarnwick::retention
