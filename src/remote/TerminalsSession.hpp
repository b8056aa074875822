#pragma once
// The registry's own records of one terminal and of one output wait; only Terminals' files see them.
#include <sys/types.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/AsyncLock.hpp"
#include "base/UniqueFd.hpp"
#include "remote/Terminals.hpp"
#include "terminal/OutputRing.hpp"

namespace tarnwick::remote {

// A long poll's wake-up: at most one pending, so a burst of output wakes it once. Touched only on
// the strand; its timer is also the poll's deadline.
struct Terminals::Waiter {
  explicit Waiter(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool pending = false;
  bool finished = false;
};

struct Terminals::Session {
  Session() : ring(kRetained) {}
  std::string id, title, cwd;
  Date createdAt;
  uint64_t seq = 0;
  std::optional<std::string> runID;
  pid_t pid = -1;

  // Under the registry's lock.
  OutputRing ring;
  bool running = true;
  bool reaped = false;
  std::optional<int32_t> exitCode;
  std::map<uint64_t, std::shared_ptr<Waiter>> listeners;
  uint64_t nextListener = 0;
  std::chrono::steady_clock::time_point lastOutput;
  std::optional<std::string> asked;
  // Writes, window sizes and the echo test; gone once the terminal has ended.
  std::shared_ptr<UniqueFd> master;

  // On the strand only.
  std::unique_ptr<asio::posix::stream_descriptor> reader;
  std::chrono::steady_clock::time_point checkAt;
  bool checking = false;
  // Inputs one at a time.
  AsyncLock typing;
};

}  // namespace tarnwick::remote
