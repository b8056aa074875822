#include "connect/PhoneEndpoint.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>

#include "base/Date.hpp"
#include "base/Uuid.hpp"
#include "connect/Candidates.hpp"
#include "connect/ConnectError.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/EnvelopeVerifier.hpp"
#include "connect/PairingProof.hpp"
#include "connect/Peer.hpp"
#include "connect/SignalingClient.hpp"

namespace tarnwick::connect {

namespace {

constexpr double kAnswerWindow = 60;
constexpr auto kOpenPoll = std::chrono::milliseconds(10);

// The first answer of this session that the Mac signed and that passes the verifier; anything else
// (a bye, another session, another key) is skipped. The stream's end is `closed`.
asio::awaitable<Envelope> phoneAwaitAnswer(ListenStream* stream, std::string session, PhoneEndpoint::Mac mac,
                                           EnvelopeVerifier* verifier) {
  for (;;) {
    auto item = co_await stream->next();
    if (!item) throw ConnectError(ConnectError::Case::closed);
    const Envelope& e = item->second;
    if (e.kind != Envelope::Kind::answer || e.session != session || e.from != mac.id) continue;
    try {
      verifier->verify(e, mac.publicKey, Clock::system()->now().seconds());
    } catch (const ConnectError&) {
      continue;
    }
    co_return e;
  }
}

asio::awaitable<void> phoneAnswerDeadline(std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

PhoneEndpoint::Signaling PhoneEndpoint::Signaling::of(std::shared_ptr<const SignalingClient> client) {
  Signaling s;
  s.listen = [client](Executor consumer) { return client->listen(std::move(consumer)); };
  s.send = [client](Envelope e) { return client->send(std::move(e)); };
  return s;
}

PhoneEndpoint::PhoneEndpoint(std::shared_ptr<RtcContext> context, std::shared_ptr<const DeviceIdentity> identity,
                             Signaling signaling, Mac mac, std::vector<std::string> iceServers, Executor io)
    : context_(std::move(context)),
      identity_(std::move(identity)),
      signaling_(std::move(signaling)),
      mac_(std::move(mac)),
      iceServers_(std::move(iceServers)),
      strand_(asio::make_strand(std::move(io))) {}

std::string PhoneEndpoint::newId() {
  std::string id = uuid::make();
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

asio::awaitable<std::shared_ptr<PhoneConnection>> PhoneEndpoint::connect(Dial dial) {
  // The channel exists before the offer is made, so the offer carries the data-channel transport.
  std::shared_ptr<Peer> peer = Peer::make(context_, iceServers_, std::nullopt, dial.relayOnly);
  std::shared_ptr<DataChannel> control = peer->createChannel("ctl");
  const std::string session = newId();

  auto executor = co_await asio::this_coro::executor;
  ListenStream stream = signaling_.listen(executor);
  auto first = co_await stream.next();
  if (!first || !first->first.empty() || !first->second.isReady())
    throw ConnectError::peerFailed("signaling unavailable");

  std::string local = co_await peer->completeLocalDescription(dial.gather, dial.quick);
  std::string sdp = candidates::removingOverlay(local);
  if (dial.ipv4Only) sdp = candidates::removingIPv6(sdp);

  const std::string nonce = newId();
  std::optional<std::string> key;
  std::optional<std::string> proof;
  if (dial.pairingCode) {
    key = identity_->publicKey();
    proof = pairingProof::make(pairingProof::codeHash(*dial.pairingCode), identity_->publicKey(), mac_.id, nonce);
  } else if (dial.introduce) {
    key = identity_->publicKey();
  }
  Envelope offer = Envelope::make(Envelope::Kind::offer, identity_->id(), mac_.id, session, sdp, key, proof,
                                  Clock::system()->now(), nonce);
  offer.sign(*identity_);
  auto sending = signaling_.send(std::move(offer));
  co_await std::move(sending);

  EnvelopeVerifier verifier(identity_->id(), kAnswerWindow);
  // Whichever ends first decides; the other is cancelled and awaited.
  auto waiter = phoneAwaitAnswer(&stream, session, mac_, &verifier);
  auto expiry = phoneAnswerDeadline(dial.timeout);
  auto answerTask = asio::co_spawn(executor, std::move(waiter), asio::experimental::deferred);
  auto deadlineTask = asio::co_spawn(executor, std::move(expiry), asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(answerTask), std::move(deadlineTask));
  auto raced = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto& order = std::get<0>(raced);
  if (order[0] == 0) {
    if (std::get<1>(raced)) std::rethrow_exception(std::get<1>(raced));
  } else {
    if (std::get<3>(raced)) std::rethrow_exception(std::get<3>(raced));
    throw ConnectError(ConnectError::Case::timeout);
  }
  const Envelope answer = std::get<2>(raced);
  stream.cancel();

  std::string remote = answer.sdp.value_or(std::string());
  if (dial.ipv4Only) remote = candidates::removingIPv6(remote);
  auto applying = peer->setRemoteDescription(std::move(remote), "answer");
  co_await std::move(applying);

  const auto deadline = std::chrono::steady_clock::now() + dial.timeout;
  asio::steady_timer timer(executor);
  for (;;) {
    if (control->isOpen()) break;
    auto state = peer->state();
    if (state == Peer::State::failed || state == Peer::State::closed)
      throw ConnectError::peerFailed("no route between the devices (ICE/DTLS failed)");
    if (std::chrono::steady_clock::now() >= deadline) {
      peer->close();
      throw ConnectError(ConnectError::Case::timeout);
    }
    timer.expires_after(kOpenPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return PhoneConnection::serve(std::move(peer), std::move(control), candidates::list(sdp), strand_);
}

}  // namespace tarnwick::connect
