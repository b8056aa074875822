#include "connect/Peer.hpp"

#include <array>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "base/Text.hpp"
#include "connect/ConnectError.hpp"
#include "connect/RtcContext.hpp"

namespace tarnwick::connect {

namespace {

constexpr int kDescriptionBuffer = 16384;
constexpr int kCandidateBuffer = 256;
constexpr int kLabelBuffer = 256;
constexpr auto kGatherPoll = std::chrono::milliseconds(30);

std::string upToZero(const char* buffer, size_t size) { return std::string(buffer, ::strnlen(buffer, size)); }

}  // namespace

Peer::State Peer::stateFrom(int number) {
  if (number < 0 || number > 5) return State::failed;
  return static_cast<State>(number);
}

std::string_view Peer::stateText(State s) {
  switch (s) {
    case State::newState:
      return "new";
    case State::connecting:
      return "connecting";
    case State::connected:
      return "connected";
    case State::disconnected:
      return "disconnected";
    case State::failed:
      return "failed";
    case State::closed:
      break;
  }
  return "closed";
}

Peer::Peer(std::shared_ptr<RtcContext> context, int pc) : context_(std::move(context)), pc_(pc) {}

std::shared_ptr<Peer> Peer::make(std::shared_ptr<RtcContext> context, const std::vector<std::string>& iceServers,
                                 std::optional<std::pair<uint16_t, uint16_t>> portRange, bool relayOnly) {
  RtcConfiguration config;
  config.iceServers = iceServers;
  if (relayOnly) config.iceTransportPolicy = RtcConfiguration::kRelayOnly;
  if (portRange) {
    config.portRangeBegin = portRange->first;
    config.portRangeEnd = portRange->second;
  }
  const int pc = context->rtc().createPeerConnection(config);
  if (pc < 0) throw ConnectError::peerFailed("could not create the peer connection (" + std::to_string(pc) + ")");
  std::shared_ptr<Peer> peer(new Peer(context, pc));
  // Registered before the callbacks are set, so every callback finds its peer.
  context->peers().add(pc, peer);
  RtcContext* c = context.get();  // outlives the callbacks: its end stops the back end first
  Rtc& rtc = context->rtc();
  rtc.setStateChangeCallback(pc, [c](int p, int state) { routeState(*c, p, state); });
  rtc.setGatheringStateChangeCallback(pc, [c](int p, int state) { routeGathering(*c, p, state); });
  rtc.setDataChannelCallback(pc, [c](int p, int dc) { routeChannel(*c, p, dc); });
  return peer;
}

Peer::~Peer() {
  context_->peers().remove(pc_, this);
  // The back end outlives the job: whoever ends it runs what the deleter holds first.
  Rtc* rtc = &context_->rtc();
  const int pc = pc_;
  // Only the delete, not a close: the delete ends the connection. The channels' deletes follow as the
  // map below lets go of them.
  context_->deleter().schedule([rtc, pc] { rtc->deletePeerConnection(pc); });
}

bool Peer::gathered() const {
  std::lock_guard guard(lock_);
  return gathered_;
}

asio::awaitable<void> Peer::setRemoteDescription(std::string sdp, std::string type) {
  auto self = shared_from_this();
  Rtc& rtc = context_->rtc();
  const int pc = pc_;
  auto applying = [&rtc, pc, &sdp, &type](auto handler) {
    // The library ends the call on a thread of its own: the waiter resumes on its own executor.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [held](int result) {
      auto ex = asio::get_associated_executor(*held);
      asio::post(ex, [held, result] { std::move (*held)(result); });
    };
    const int refused = rtc.setRemoteDescription(pc, sdp, type, resume);
    if (refused < 0) resume(refused);
  };
  auto applied =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(std::move(applying), asio::use_awaitable);
  const int result = co_await std::move(applied);
  if (result < 0) throw ConnectError::peerFailed("remote description rejected");
}

std::string Peer::currentDescription() {
  std::vector<char> buffer(kDescriptionBuffer, '\0');
  int r = context_->rtc().getLocalDescription(pc_, buffer.data(), kDescriptionBuffer);
  if (r == rtcError::tooSmall) {
    // A description past the fixed buffer: once more at the size the library asks for.
    int needed = context_->rtc().getLocalDescription(pc_, nullptr, 0);
    if (needed > 0) {
      buffer.assign(static_cast<size_t>(needed), '\0');
      r = context_->rtc().getLocalDescription(pc_, buffer.data(), needed);
    }
  }
  if (r < 0) throw ConnectError::peerFailed("no local description");
  return text::sanitizeUtf8(upToZero(buffer.data(), buffer.size()));
}

asio::awaitable<std::string> Peer::completeLocalDescription(std::chrono::milliseconds timeout, bool untilPublic) {
  auto self = shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    if (gathered()) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (untilPublic) {
      std::vector<char> buffer(kDescriptionBuffer, '\0');
      int r = context_->rtc().getLocalDescription(pc_, buffer.data(), kDescriptionBuffer);
      if (r >= 0 && upToZero(buffer.data(), buffer.size()).find(" typ srflx") != std::string::npos) break;
    }
    timer.expires_after(kGatherPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return currentDescription();
}

std::shared_ptr<DataChannel> Peer::createChannel(const std::string& label) {
  const int dc = context_->rtc().createDataChannel(pc_, label);
  if (dc < 0) throw ConnectError::peerFailed("could not open a channel (" + std::to_string(dc) + ")");
  auto channel = DataChannel::make(context_, dc, label);
  adopt(channel);
  return channel;
}

std::optional<std::pair<std::string, std::string>> Peer::selectedPair() {
  std::array<char, kCandidateBuffer> local{};
  std::array<char, kCandidateBuffer> remote{};
  if (context_->rtc().getSelectedCandidatePair(pc_, local.data(), kCandidateBuffer, remote.data(), kCandidateBuffer) <
      0)
    return std::nullopt;
  return std::make_pair(upToZero(local.data(), local.size()), upToZero(remote.data(), remote.size()));
}

ConnectionKind Peer::kind() {
  auto r = remoteCandidate();
  return r ? connectionKind::from(*r) : ConnectionKind::unknown;
}

std::optional<std::string> Peer::remoteCandidate() {
  auto pair = selectedPair();
  if (!pair) return std::nullopt;
  return pair->second;
}

void Peer::close() { context_->rtc().closePeerConnection(pc_); }

void Peer::setOnState(StateHandler h) {
  std::lock_guard guard(lock_);
  onState_ = std::move(h);
}

void Peer::setOnChannel(ChannelHandler h) {
  std::lock_guard guard(lock_);
  onChannel_ = std::move(h);
}

std::vector<std::shared_ptr<DataChannel>> Peer::channels() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<DataChannel>> out;
  for (const auto& [id, channel] : channels_) out.push_back(channel);
  return out;
}

void Peer::adopt(const std::shared_ptr<DataChannel>& channel) {
  channel->setPeer(weak_from_this());
  std::lock_guard guard(lock_);
  channels_[channel->id()] = channel;
}

void Peer::release(int id) {
  std::shared_ptr<DataChannel> gone;  // may be the last reference: dropped outside the lock
  std::lock_guard guard(lock_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  gone = std::move(it->second);
  channels_.erase(it);
}

void Peer::routeState(RtcContext& context, int pc, int number) {
  auto peer = context.peers().get(pc);
  if (!peer) return;
  const State s = stateFrom(number);
  StateHandler h;
  {
    std::lock_guard guard(peer->lock_);
    peer->state_.store(s);
    h = peer->onState_;
  }
  if (h) h(s);
}

void Peer::routeGathering(RtcContext& context, int pc, int state) {
  if (state != kRtcGatheringComplete) return;
  auto peer = context.peers().get(pc);
  if (!peer) return;
  std::lock_guard guard(peer->lock_);
  peer->gathered_ = true;
}

void Peer::routeChannel(RtcContext& context, int pc, int dc) {
  auto peer = context.peers().get(pc);
  if (!peer) {
    // A channel for a peer that is gone: freed, never handed to anyone.
    Rtc* rtc = &context.rtc();
    context.deleter().schedule([rtc, dc] { rtc->deleteDataChannel(dc); });
    return;
  }
  std::array<char, kLabelBuffer> label{};
  if (context.rtc().getDataChannelLabel(dc, label.data(), kLabelBuffer) < 0) label[0] = '\0';
  auto channel = DataChannel::make(peer->context_, dc, upToZero(label.data(), label.size()));
  peer->adopt(channel);
  ChannelHandler h;
  {
    std::lock_guard guard(peer->lock_);
    h = peer->onChannel_;
  }
  if (h) h(channel);
}

}  // namespace tarnwick::connect
