#include "teams/Vesk.hpp"

#include <algorithm>

#include "core/ProjectName.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "push/PushService.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

Vesk::Vesk(Executor ex, std::shared_ptr<Store> store, std::shared_ptr<PushService> push, fs::path home,
           std::shared_ptr<Clock> clock, StateFile::Log log)
    : Actor(std::move(ex)),
      store_(std::move(store)),
      push_(std::move(push)),
      home_(std::move(home)),
      clock_(std::move(clock)),
      file_(home_ / ".tarnwick" / "vesk.json", clock_, log),
      outboxFile_(home_ / ".tarnwick" / "vesk-outbox.json", clock_, log) {
  // The outbox never creates the state folder: the run file's first write does.
  outboxFile_.createFolder(false);
  // One bad run rejects the whole file: the map decodes as a whole.
  if (auto loaded = file_.load<Runs>()) runs_ = std::move(*loaded);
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
  if (run.messages.size() > kMessagesKept)
    run.messages.erase(run.messages.begin(), run.messages.end() - static_cast<std::ptrdiff_t>(kMessagesKept));
  std::string id = run.id;
  runs_.insert_or_assign(std::move(id), std::move(run));
  save();
}

void Vesk::save() { file_.save(runs_); }

void Vesk::saveOutbox() {
  if (outbox_ == savedOutbox_) return;
  if (outboxFile_.save(outbox_)) savedOutbox_ = outbox_;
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

}  // namespace tarnwick
