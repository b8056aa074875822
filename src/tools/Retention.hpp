#pragma once
// How long the work queues' state files keep what is over: finished entries older than the chat
// list's window go, and past a count the oldest finished ones go first. Nothing unfinished (an open
// or working task, a queued up-next message, a fan-out with a chat last seen starting or working) is
// ever dropped. The survivors stay in their order, so a pruned file is a fresh encode of them.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"

namespace tarnwick {

struct ListTask;
struct FanoutResult;

namespace retention {

// The chat list's window: an entry older than any chat the phone still lists has nothing to show.
inline constexpr double kFinishedWithin = 30 * 86'400.0;
// As many done tasks as the store keeps inbox items: a month of busy automatic mode, ~3 MB at most.
inline constexpr size_t kDoneTasks = 500;
// A fan-out holds up to four answers of 64,000 characters and is rewritten whole on each change.
inline constexpr size_t kFinishedFanouts = 100;

// Drops done tasks finished more than the window before `now`, then the oldest done ones past the
// count. Whether anything went.
bool pruneTasks(std::vector<ListTask>& tasks, Date now);
// The same for fan-outs whose chats all finished or failed, aged by their last change (`updatedAt`;
// one without it counts as changed now); the one under `spared`, just changed, stays.
bool pruneFanouts(std::map<std::string, FanoutResult>& fanouts, Date now, std::string_view spared = {});

}  // namespace retention
}  // namespace tarnwick
