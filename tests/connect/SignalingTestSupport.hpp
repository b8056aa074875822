#pragma once
// What the signaling and account tests share: a running io_context and blocking pool, identities,
// signed envelopes, and reading a listen stream to its end.
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Actor.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Envelope.hpp"
#include "connect/ListenStream.hpp"

namespace tarnwick::test::connect {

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
