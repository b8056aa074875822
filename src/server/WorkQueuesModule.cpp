#include "api/WorkQueueRoutes.hpp"
#include "base/Files.hpp"
#include "chats/Sessions.hpp"
#include "core/ProjectName.hpp"
#include "server/Modules.hpp"
#include "tools/Fanout.hpp"
#include "tools/TaskList.hpp"

namespace tarnwick::modules {

namespace {

// A notice of the task list in the inbox, pushed to the phones.
asio::awaitable<void> taskNotice(std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                                 std::shared_ptr<Clock> clock, std::filesystem::path home, TaskList::Notice notice) {
  std::string folder = files::expandTilde(notice.project, home);
  From from = From::make(notice.agent, "Task list", ProjectName::of(folder), notice.session);
  CreateRequest request = CreateRequest::make(notice.title, notice.detail, std::nullopt, std::move(from));
  co_await notifyPhones(std::move(store), std::move(push), std::move(clock), std::move(request), "task notice");
}

}  // namespace

WorkQueuesBuilt buildWorkQueues(const Ground& ground, std::shared_ptr<Sessions> sessions, std::shared_ptr<Store> store,
                                std::shared_ptr<PushService> push) {
  WorkQueuesBuilt built;
  built.fanout = std::make_shared<Fanout>(ground.executor, sessions, sessions, ground.home, ground.clock);
  TaskList::Notifier notify = [store, push, clock = ground.clock, home = ground.home](TaskList::Notice notice) {
    return taskNotice(store, push, clock, home, std::move(notice));
  };
  built.tasks = std::make_shared<TaskList>(
      ground.executor, ground.home,
      TaskList::over(sessions, sessions, ground.home, ground.blocking, ground.clock, std::move(notify)), ground.clock);
  // Only this service writes the two files: whatever a killed one left before the start goes.
  built.fanout->removeLeftoverTemporaries(ground.started);
  built.tasks->removeLeftoverTemporaries(ground.started);
  built.module.install<WorkQueueRoutes>(built.tasks, built.fanout);
  built.module.add(loops::pump, [tasks = built.tasks](Date now) { return tasks->step(now); });
  return built;
}

}  // namespace tarnwick::modules
