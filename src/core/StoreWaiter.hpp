#pragma once
// The store's private pieces shared by its files: a caller of Store::wait and a caller's change
// waiting for its group. Both live on the store's strand.
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/Store.hpp"

namespace tarnwick {

// One caller of Store::wait. Its sleep is woken through the cancellation signal that also carries the
// caller's own cancellation (a connection that closed): a change to the item emits it with `woken`
// set, so the sleep ends without a second timer or a race of two waits. The change hands over the
// item as committed (no item when it left the store), so a thousand waiters of one item wake with
// the same encoded bytes and none of them looks the item up again.
struct Store::Waiter {
  explicit Waiter(std::shared_ptr<asio::cancellation_signal> s) : signal(std::move(s)) {}
  std::shared_ptr<asio::cancellation_signal> signal;
  bool woken = false;
  std::optional<Shared> changed;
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
