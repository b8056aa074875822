#pragma once
// A terminal registry on a pool of its own, in a temporary home, with the helpers the terminal and
// run tests share: reading a terminal's output as text until something shows, typing, waiting.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "base/Base64.hpp"
#include "core/ServiceError.hpp"
#include "remote/Terminals.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {

// The kind of ServiceError `f` throws (a test failure when it throws none).
inline ServiceError::Kind failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ServiceError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no ServiceError";
  return ServiceError::Kind::startFailed;
}

struct TerminalsHarness {
  explicit TerminalsHarness(std::optional<std::string> shell = "/usr/bin/bash", remote::Terminals::Timing timing = {})
      : terminals(std::make_shared<remote::Terminals>(pool.get_executor(), home.path(), Clock::system(),
                                                      std::move(shell), timing)) {
    // zsh asks a new user to configure it when no start-up file exists, as a developer's never is.
    home.writeFile(".zshrc", "");
  }
  ~TerminalsHarness() {
    test::await(pool.get_executor(), terminals->closeAll());
    pool.stop();
    pool.join();
    terminals.reset();
  }

  remote::TerminalOutput output(const std::string& id, int64_t after, double wait,
                                int64_t most = std::numeric_limits<int64_t>::max()) {
    return test::await(pool.get_executor(), terminals->output(id, after, wait, most));
  }
  void type(const std::string& id, const std::string& bytes, bool secret = false) {
    test::await(pool.get_executor(), terminals->input(id, bytes, secret));
  }
  RunStatus wait(const std::string& run, double seconds) {
    return test::await(pool.get_executor(), terminals->wait(run, seconds));
  }

  // Everything the terminal printed from `from` on, read until `needle` shows (or the terminal
  // ended, or `limit` passed).
  std::string until(const std::string& id, const std::string& needle, double limit = 10, int64_t from = 0) {
    std::string seen;
    int64_t next = from;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (std::chrono::steady_clock::now() < end) {
      auto out = output(id, next, 0.5);
      seen += base64::decode(out.data).value_or("");
      next = out.next;
      if (seen.find(needle) != std::string::npos || !out.running) break;
    }
    return seen;
  }
  // The whole output of a terminal that ends by itself, and its exit code.
  std::pair<std::string, std::optional<int32_t>> finished(const std::string& id, double limit = 20) {
    std::string seen;
    int64_t next = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (std::chrono::steady_clock::now() < end) {
      auto out = output(id, next, 1);
      seen += base64::decode(out.data).value_or("");
      next = out.next;
      if (!out.running && !out.more.value_or(false)) return {seen, out.exitCode};
    }
    return {seen, std::nullopt};
  }

  TempHome home;
  asio::thread_pool pool{4};
  std::shared_ptr<remote::Terminals> terminals;
};

}  // namespace tarnwick::test
