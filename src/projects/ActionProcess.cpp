// The process side of a run: the launch with its small fixed environment in a group of its own, the
// reading of its one output pipe, its end, and the late SIGKILL of a stop.
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/BootTimer.hpp"
#include "base/Caught.hpp"
#include "base/Process.hpp"
#include "core/ServiceError.hpp"
#include "projects/Actions.hpp"

namespace tarnwick {

namespace {

// How long a stopped run's group has for SIGTERM before SIGKILL.
constexpr double kStopGrace = 2;

}  // namespace

std::map<std::string, std::string> Actions::environmentOf(const SavedAction& action,
                                                          const std::filesystem::path& home) {
  std::string homeText = home.string();
  std::map<std::string, std::string> environment{
      {"HOME", homeText},
      {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:" + homeText + "/.local/bin"},
      {"LANG", "en_US.UTF-8"},
      {"TERM", "dumb"},
      {"NO_COLOR", "1"},
  };
  if (action.environment) {
    for (const auto& [key, value] : *action.environment) {
      if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
          value.find('\0') != std::string::npos)
        throw ServiceError::badRequest();
      environment[key] = value;
    }
  }
  return environment;
}

std::shared_ptr<process::Child> Actions::launch(const SavedAction& action) {
  process::Child::Spec spec;
  spec.program = action.executable;
  spec.args = action.arguments;
  spec.environment = environmentOf(action, home_);
  spec.cwd = action.directory;
  spec.pipe = process::Child::Pipe::combined;
  spec.ownGroup = true;
  spec.killGroupAtExit = true;
  try {
    return process::Child::start(executor_, spec);
  } catch (const process::Child::StartFailure& e) {
    throw ActionLaunchError(e.error);
  }
}

namespace {

// co_spawn starts its coroutine inline on a thread already running the pool, which here is the
// actor's strand: one post first, so the completion (a notice built from the output) runs off it.
asio::awaitable<void> leaveStrand(asio::awaitable<void> work) {
  co_await asio::post(asio::use_awaitable);
  co_await std::move(work);
}

}  // namespace

asio::awaitable<void> Actions::follow(std::weak_ptr<Actions> self, std::shared_ptr<process::Child> child,
                                      std::string runID) {
  try {
    auto& pipe = child->output();
    // Read here, on the strand, straight into the run's ring: no copy of a chunk and no hop between
    // threads per read; a wait only once the pipe is empty.
    pipe.non_blocking(true);
    const int fd = pipe.native_handle();
    for (;;) {
      Drained drained;
      if (auto actions = self.lock())
        drained = actions->drainHere(runID, fd);
      else
        drained = dropOutput(fd);
      if (drained == Drained::ended) break;
      if (drained == Drained::more) {
        // The strand's other callers get their turn between slices.
        co_await asio::post(asio::use_awaitable);
        continue;
      }
      std::error_code ec;
      co_await pipe.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    child->closeOutput();
    // The child's end was noticed, its group killed and the child reaped by its watch.
    co_await child->exited();
    auto ended = child->exit();
    int code = ended ? ended->shellCode() : -1;
    Completion completion;
    Executor executor;
    std::optional<asio::awaitable<std::optional<ActionRun>>> finishing;
    if (auto actions = self.lock()) {
      completion = actions->completion_;
      executor = actions->executor_;
      finishing.emplace(actions->finish(runID, code));
    }
    // Not held across the wait: the service owns the actor and outlives every run it resumes, and a
    // run still waiting when the service is torn down must not end the actor from inside its pools.
    if (finishing) {
      auto done = co_await std::move(*finishing);
      // The completion is awaited off the actor, so the actor serves others meanwhile.
      if (done && completion) {
        auto told = completion(std::move(*done));
        auto away = leaveStrand(std::move(told));
        co_await asio::co_spawn(executor, std::move(away), asio::use_awaitable);
      }
    }
  } catch (...) {
    logCaught("action run");
  }
}

asio::awaitable<void> Actions::escalate(std::weak_ptr<Actions> self, std::shared_ptr<process::Child> child,
                                        std::string runID, Executor executor) {
  try {
    BootTimer timer(executor);
    bool fired = co_await timer.wait(kStopGrace);
    if (!fired) co_return;
    if (auto actions = self.lock()) co_await actions->killLate(runID, child);
  } catch (...) {
    logCaught("action stop");
  }
}

asio::awaitable<void> Actions::killLate(std::string runID, std::shared_ptr<process::Child> child) {
  return onStrand(
      +[](Actions* self, const std::string& id, const std::shared_ptr<process::Child>& which) {
        auto process = self->processes_.find(id);
        // Refused once the child is reaped, so a group that reused the id is never reached.
        if (process != self->processes_.end() && process->second->child == which) which->signalGroup(SIGKILL);
      },
      this, std::move(runID), std::move(child));
}

}  // namespace tarnwick
