#pragma once
// What waits to be typed into the agent, so that nothing on the wrapper's strand ever waits for the
// agent to read: the developer's keys, and the typing of control requests in units (a paste and its
// Enter, the arrows of a choice and their Enter, a lone key), each written whole with its pauses.
//
// The developer's keys are never dropped and go first: ahead of every unit not yet begun. Keys that
// come while a unit is part-way follow it at once, since inside a paste they would become pasted
// text. Units are taken whole or refused whole: their bytes not yet written stay within a bound, so
// a request is never answered as typed and then cut. The owner writes next() to the agent's terminal
// as it takes it and reports each write with wrote().
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

class AgentInput {
 public:
  struct Step {
    std::string bytes;
    // How long the agent is given after these bytes before the unit's next step.
    std::chrono::milliseconds pauseAfter{0};
  };
  using Unit = std::vector<Step>;

  // The requests' bytes not yet written, at most: enough for several long messages to an agent
  // that has stopped reading for a while.
  static constexpr size_t kUnitLimit = 256 * 1024;

  explicit AgentInput(size_t unitLimit = kUnitLimit) : unitLimit_(unitLimit) {}

  // The developer's keys: always taken.
  void keys(std::string_view bytes);
  // A request's typing: false, with nothing taken, when it would pass the bound. Empty steps are
  // left out (their pause goes to the step before).
  bool add(Unit unit);

  // What to write now: the rest of the part-way unit's step, else the keys, else the next unit's
  // first step; empty when nothing waits.
  std::string_view next() const;
  // `n` bytes of next() went to the agent: the pause due before writing more (a step ended with one).
  std::chrono::milliseconds wrote(size_t n);

  // Keys not yet written.
  size_t keysWaiting() const { return keys_.size() - keysDone_; }
  // Bytes of units not yet written.
  size_t unitBytes() const { return unitBytes_; }
  // Whether a unit is part-way.
  bool typing() const { return begun_; }
  bool empty() const { return keysWaiting() == 0 && units_.empty(); }

 private:
  const size_t unitLimit_;
  std::string keys_;
  size_t keysDone_ = 0;
  std::deque<Unit> units_;
  // Within the front unit: its step, and the bytes of that step written.
  size_t step_ = 0;
  size_t stepDone_ = 0;
  bool begun_ = false;
  size_t unitBytes_ = 0;
};

}  // namespace tarnwick
