#pragma once
// The notices a guard hands on, kept in order instead of stored and pushed; `failing` makes the
// hand-over throw as a full store would.
#include <asio/awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/Models.hpp"

namespace tarnwick::test {

struct Notices {
  std::vector<CreateRequest> made;
  bool failing = false;
};

inline asio::awaitable<void> record(std::shared_ptr<Notices> into, CreateRequest request) {
  if (into->failing) throw std::runtime_error("the store is full");
  into->made.push_back(std::move(request));
  co_return;
}

}  // namespace tarnwick::test
