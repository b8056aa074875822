#include "teams/VeskRecords.hpp"

#include <algorithm>

namespace tarnwick {

bool VeskRun::active() const {
  return status == "planning" || status == "review" || status == "running" || status == "merging";
}

VeskSummary VeskSummary::of(const VeskRun& run) {
  VeskSummary row;
  row.id = run.id;
  row.goal = run.goal;
  row.project = run.project;
  row.head = run.head;
  row.status = run.status;
  row.updatedAt = run.updatedAt;
  row.agents.push_back(run.head);
  for (const auto& task : run.tasks) {
    if (std::find(row.agents.begin(), row.agents.end(), task.agent) == row.agents.end())
      row.agents.push_back(task.agent);
    if (task.status == "done") ++row.done;
  }
  row.total = static_cast<int64_t>(run.tasks.size());
  row.asking = run.active() && std::any_of(run.messages.begin(), run.messages.end(),
                                           [](const VeskMessage& m) { return m.kind == "question" && !m.answer; });
  return row;
}

}  // namespace tarnwick
