// The team pump: queued texts typed into the members' chats, and the watchers that keep runs moving
// when a member stops without reporting or a merging head sits idle.
#include <algorithm>
#include <exception>

#include "base/Text.hpp"
#include "core/ServiceError.hpp"
#include "teams/Vesk.hpp"
#include "tools/Fanout.hpp"

namespace tarnwick {

namespace {

// A member that has not changed for longer than this stopped; a merging head idle this long is reminded.
constexpr double kMemberQuiet = 120;
constexpr double kHeadIdle = 180;
const std::string kDeliverySeparator = "\n\n---\n\n";

struct MemberRef {
  std::string run;
  std::string task;
  Agent agent = Agent::claude;
  std::string chat;
};

}  // namespace

asio::awaitable<void> Vesk::pump() { return onStrand(pumpHere()); }

asio::awaitable<void> Vesk::pumpHere() {
  // Each step catches its own failures; the pass goes on with the next.
  try {
    co_await deliver();
  } catch (const std::exception&) {  // expected: none; a failed pass is tried again in 4 s
  }
  saveOutbox();
  try {
    co_await collectDrops();
  } catch (const std::exception&) {  // expected: as above
  }
  try {
    co_await refreshWorking();
  } catch (const std::exception&) {  // expected: as above
  }
  try {
    co_await watchHead();
  } catch (const std::exception&) {  // expected: as above
  }
  try {
    co_await nudgeIdleMerge();
  } catch (const std::exception&) {  // expected: as above
  }
  if (trimOwed_) trimMemory();
}

asio::awaitable<void> Vesk::deliver() {
  // Keys queued while a delivery is awaited wait for the next pass.
  std::vector<std::string> pending;
  for (const auto& [key, texts] : outbox_) pending.push_back(key);
  for (const auto& key : pending) {
    auto entry = outbox_.find(key);
    if (entry == outbox_.end() || entry->second.empty()) continue;
    const size_t bar = key.find('|');
    std::optional<Agent> agent;
    if (bar != std::string::npos && bar > 0 && bar + 1 < key.size()) agent = agentFromName(key.substr(0, bar));
    if (!agent) {
      outbox_.erase(entry);
      continue;
    }
    const std::string chat = key.substr(bar + 1);
    const size_t sent = entry->second.size();
    std::string joined = text::join(entry->second, kDeliverySeparator);
    std::exception_ptr failure;
    try {
      if (!functions_.prompter) throw ServiceError::startFailed("No way to reach chats.");
      co_await functions_.prompter(*agent, chat, std::move(joined));
    } catch (...) {  // expected: the chat is busy or unreachable; counted below
      failure = std::current_exception();
    }
    if (!failure) {
      // Only what was sent goes: texts queued meanwhile stay for the next pass.
      if (auto now = outbox_.find(key); now != outbox_.end()) {
        auto& texts = now->second;
        texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(sent, texts.size())));
        if (texts.empty()) outbox_.erase(now);
      }
      deliveryFailures_.erase(key);
      continue;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const ServiceError& e) {
      if (e.kind() == ServiceError::Kind::busy) continue;
    } catch (...) {  // expected: any other failure is counted
    }
    const int count = ++deliveryFailures_[key];
    const std::string error = Fanout::describe(failure);
    if (log_) log_("Vesk: couldn't deliver to " + key + " (try " + std::to_string(count) + "): " + error);
    if (count == kNoticeAfter) {
      std::optional<std::string> holder;
      for (const auto& [id, run] : runs_)
        if (Vesk::keys(run).contains(key)) {
          holder = id;
          break;
        }
      if (holder) {
        VeskRun run = runs_.at(*holder);
        std::string name = run.headSession && memberKey(run.head, *run.headSession) == key
                               ? "the head (" + std::string(VeskText::name(run.head)) + ")"
                               : std::string(VeskText::name(*agent));
        run.messages.push_back(
            message("you", std::nullopt, std::nullopt, "event",
                    "Tarnwick can't reach " + name + ": " + error + ". It keeps trying for a few minutes."));
        update(run);
        co_await notify(run, "A team member can't be reached", name + ": " + error);
      }
    }
    if (count >= kGiveUpAfter) {
      outbox_.erase(key);
      deliveryFailures_.erase(key);
    }
  }
}

asio::awaitable<std::optional<Vesk::ChatState>> Vesk::readState(Agent agent, std::string chat) {
  if (!functions_.state) co_return std::nullopt;
  try {
    auto state = co_await functions_.state(agent, std::move(chat));
    co_return state;
  } catch (...) {  // expected: a chat that cannot be read is tried at the next pass
  }
  co_return std::nullopt;
}

asio::awaitable<void> Vesk::refreshWorking() {
  // Runs change while feeds are read: walk a snapshot of ids and look each up again afterwards.
  std::vector<MemberRef> members;
  for (const auto& [id, run] : runs_) {
    if (run.status != "running") continue;
    for (const auto& task : run.tasks)
      if (task.status == "working" && task.sessionID) members.push_back({id, task.id, task.agent, *task.sessionID});
  }
  for (const auto& member : members) {
    if (outbox_.contains(memberKey(member.agent, member.chat))) continue;
    auto state = co_await readState(member.agent, member.chat);
    if (!state || state->sending || state->working) continue;
    const Date now = clock_->now();
    if (!(now.secondsSince(state->updatedAt) > kMemberQuiet)) continue;
    auto found = runs_.find(member.run);
    if (found == runs_.end()) continue;
    VeskRun run = found->second;
    auto task =
        std::find_if(run.tasks.begin(), run.tasks.end(), [&](const VeskTask& t) { return t.id == member.task; });
    if (task == run.tasks.end() || task->status != "working") continue;
    task->status = "quiet";
    const std::string name(VeskText::name(task->agent));
    run.messages.push_back(message(task->id, task->agent, std::nullopt, "event",
                                   name + " stopped without reporting. The head will check it."));
    enqueue(run.head, run.headSession,
            "[Vesk] " + name + " stopped working on " + task->id + " (" + task->title +
                ") without calling vesk_done. Check its folder " + task->folder.value_or(run.project) +
                ": if the work is complete, merge it as done; otherwise tell the developer with vesk_ask.");
    update(std::move(run));
  }
}

asio::awaitable<void> Vesk::nudgeIdleMerge() {
  std::vector<MemberRef> heads;
  for (const auto& [id, run] : runs_)
    if (run.status == "merging" && !nudged_.contains(id) && run.headSession)
      heads.push_back({id, "head", run.head, *run.headSession});
  for (const auto& head : heads) {
    if (outbox_.contains(memberKey(head.agent, head.chat))) continue;
    auto state = co_await readState(head.agent, head.chat);
    if (!state || state->sending || state->working) continue;
    if (!(clock_->now().secondsSince(state->updatedAt) > kHeadIdle)) continue;
    auto found = runs_.find(head.run);
    if (found == runs_.end() || found->second.status != "merging" || nudged_.contains(head.run)) continue;
    nudged_.insert(head.run);
    enqueue(found->second.head, found->second.headSession,
            "[Vesk] Every member has reported (see the team chat). Please merge their branches now, run the "
            "project's tests once, and call vesk_finish with the result.");
  }
}

}  // namespace tarnwick
