#pragma once
// What the signaling and account tests share: a running io_context and blocking pool, identities,
// signed envelopes, and reading a listen stream to its end.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Actor.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Envelope.hpp"
#include "connect/ListenStream.hpp"
#include "support/Await.hpp"
#include "support/ConnectStandin.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test::connect {

// A temporary home, the stand-in, a blocking pool and the consumers' executor, run by a thread of its
// own: a listen stream's reader holds work on it for as long as the stream is open.
struct StandinFixture : ::testing::Test {
  test::TempHome home;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  BlockingPool pool{4};
  ConnectStandin standin;

  ~StandinFixture() override {
    work.reset();
    io.stop();
    runner.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return test::await(io.get_executor(), std::move(task));
  }
};

std::shared_ptr<const tarnwick::connect::DeviceIdentity> newIdentity();
tarnwick::connect::Envelope offer(const tarnwick::connect::DeviceIdentity& from, const std::string& to,
                                  const std::string& sdp = "v=0\r\n");

struct Drained {
  std::vector<tarnwick::connect::ListenStream::Pair> pairs;
  std::exception_ptr error;  // null when the stream ended without one
};
// Takes pairs until the stream ends (or `limit` pairs, then drops the stream).
asio::awaitable<Drained> drain(tarnwick::connect::ListenStream stream, size_t limit = SIZE_MAX);

// The message of a ConnectError::peerFailed thrown by `error`, or a description of what else it was.
std::string streamFailure(std::exception_ptr error);

// Milliseconds since 1970 by the wall clock, as the stand-in stamps its records.
int64_t wallMillis();

}  // namespace tarnwick::test::connect
