#pragma once
// One caller of Store::wait. Its sleep is woken through the cancellation signal that also carries the
// caller's own cancellation (a connection that closed): a change to the item emits it with `woken`
// set, so the sleep ends without a second timer or a race of two waits. Lives on the store's strand.
#include <asio/cancellation_signal.hpp>
#include <memory>

#include "core/Store.hpp"

namespace tarnwick {

struct Store::Waiter {
  explicit Waiter(std::shared_ptr<asio::cancellation_signal> s) : signal(std::move(s)) {}
  std::shared_ptr<asio::cancellation_signal> signal;
  bool woken = false;
  void wake() {
    woken = true;
    signal->emit(asio::cancellation_type::terminal);
  }
};

}  // namespace tarnwick
