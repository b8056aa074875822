#include "connect/SignalingTestSupport.hpp"

#include <chrono>

#include "base/Crypto.hpp"
#include "base/Date.hpp"
#include "base/Uuid.hpp"
#include "client/Outbound.hpp"
#include "connect/ConnectError.hpp"

namespace tarnwick::test::connect {

using tarnwick::connect::DeviceIdentity;
using tarnwick::connect::Envelope;

std::shared_ptr<const DeviceIdentity> newIdentity() {
  auto key = crypto::p256::PrivateKey::generateCompact();
  return std::make_shared<const DeviceIdentity>(DeviceIdentity::software(key.scalar()));
}

Envelope offer(const DeviceIdentity& from, const std::string& to, const std::string& sdp) {
  auto e = Envelope::make(Envelope::Kind::offer, from.id(), to, "session-1", sdp, from.publicKey(), std::nullopt,
                          Clock::system()->now(), "nonce-" + crypto::hex(crypto::randomBytes(8)));
  return e.signedBy(from);
}

asio::awaitable<Drained> drain(tarnwick::connect::ListenStream stream, size_t limit) {
  Drained out;
  try {
    while (out.pairs.size() < limit) {
      auto next = co_await stream.next();
      if (!next) break;
      out.pairs.push_back(std::move(*next));
    }
  } catch (...) {
    out.error = std::current_exception();  // what the stream ended with, for the test to look at
  }
  co_return out;
}

std::string streamFailure(std::exception_ptr error) {
  if (!error) return "(no failure)";
  try {
    std::rethrow_exception(error);
  } catch (const tarnwick::connect::ConnectError& e) {
    return e.kind() == tarnwick::connect::ConnectError::Case::peerFailed ? e.message() : "ConnectError " + e.text();
  } catch (const outbound::Error& e) {
    return std::string("outbound ") + (e.kind() == outbound::Error::Kind::idle ? "idle" : "other") + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarnwick::test::connect
