#pragma once
// The store's private pieces shared by its files: a caller of Store::wait and a caller's change
// waiting for its group. Both live on the store's strand.
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/Store.hpp"

namespace tarnwick {

// One caller of Store::wait. It sleeps on its caller's side, on a strand of its own over the caller's
// executor, so that a thousand waiters of one item wake on the network threads in parallel rather
// than one after another on the store's strand. The store keeps it in its registry (touched only on
// the store's strand) and wakes it by posting the item as committed (no item when it left the store)
// to `home`; there the wake-up sets `woken` and emits `signal`, which also carries the caller's own
// cancellation (a connection that closed), so the sleep ends without a second timer or a race of two
// waits. All of the item's waiters wake with the same encoded bytes and none looks the item up again.
struct Store::Waiter {
  Waiter(Executor h, std::shared_ptr<asio::cancellation_signal> s) : home(std::move(h)), signal(std::move(s)) {}
  Executor home;
  std::shared_ptr<asio::cancellation_signal> signal;  // emitted only on home
  bool woken = false;                                 // touched only on home
  std::optional<Shared> changed;                      // touched only on home
  // Whether the registry holds this waiter; whoever clears it removes the entry (the store when it
  // wakes the waiter for the last time, else the waiter as it leaves), so it is removed once.
  std::atomic<bool> registered{false};
  std::multimap<std::string, std::shared_ptr<Waiter>>::iterator at;  // touched only on the store's strand
  void wake(const Shared& now) {
    woken = true;
    changed = now;
    signal->emit(asio::cancellation_type::terminal);
  }
};

// One caller's change: applied to its group's draft, then answered when the group is on disk. The
// timer is a flag the caller sleeps on; cancelling it is the answer.
struct Store::Change {
  explicit Change(const Strand& strand) : done(strand, asio::steady_timer::time_point::max()) {}
  std::function<void(Draft&)> apply;
  std::exception_ptr error;
  bool finished = false;
  asio::steady_timer done;
};

}  // namespace tarnwick
