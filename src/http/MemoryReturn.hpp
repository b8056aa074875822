#pragma once
// Gives the allocator's free pages back to the system after large one-off messages. A request body
// near the limit, an image checked at upload or a big answer leaves megabytes of small blocks freed
// inside the allocator's heaps (JSON values, decoded bytes), and glibc keeps them: only a trim of
// every heap returns them. A trim walks all heaps, so it runs at most once per gap, on the given
// executor (never on a network thread), and once more after the last large message of a burst.
//
//   MemoryReturn memory(pool.executor());
//   memory.noted(bytesRead, bytesWritten);   // when a connection ends
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/Actor.hpp"

namespace tarnwick {

// When to trim: the rule alone, with the time passed in.
class TrimSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TrimSchedule(Clock::duration gap) : gap_(gap) {}

  // A large message has ended at `now`: the wait before the trim it asks for, or nothing when a trim
  // is already due (that one also covers this message, since it runs later).
  std::optional<Clock::duration> large(Clock::time_point now);
  // The due trim ran at `now`.
  void ran(Clock::time_point now);

 private:
  Clock::duration gap_;
  std::optional<Clock::time_point> last_;
  bool due_ = false;
};

class MemoryReturn {
 public:
  struct Options {
    // A message of at least this many bytes (received or sent) counts as large.
    size_t large = 512 * 1024;
    // The least time between two trims.
    std::chrono::milliseconds gap{1000};
    // What a trim does; malloc_trim(0) when empty.
    std::function<void()> trim;
  };

  explicit MemoryReturn(Executor executor);
  MemoryReturn(Executor executor, Options options);
  // A due trim that has not run yet is dropped.
  ~MemoryReturn();
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  // A connection has ended after reading `received` and writing `sent` bytes; its buffers are freed.
  // Safe from any thread.
  void noted(size_t received, size_t sent);

  // Trims run so far.
  size_t trims() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick
