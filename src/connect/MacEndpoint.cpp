#include "connect/MacEndpoint.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

#include "base/Errors.hpp"
#include "connect/Candidates.hpp"
#include "connect/ConnectError.hpp"
#include "connect/ConnectionKind.hpp"
#include "connect/DataChannel.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/ListenStream.hpp"
#include "connect/PeerStore.hpp"
#include "connect/RtcContext.hpp"

namespace tarnwick::connect {

namespace {

constexpr std::string_view kProbe = "mirrow:pair?";
constexpr std::string_view kReply = "mirrow:pair=";

std::string failureText(const std::exception& e) {
  if (auto c = dynamic_cast<const ConnectError*>(&e)) return c->text();
  return e.what();
}

std::optional<uint16_t> portOf(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::shared_ptr<MacEndpoint> MacEndpoint::make(Parts parts) {
  return std::shared_ptr<MacEndpoint>(new MacEndpoint(std::move(parts)));
}

MacEndpoint::MacEndpoint(Parts parts)
    : context_(std::move(parts.context)),
      identity_(std::move(parts.identity)),
      signaling_(std::move(parts.signaling)),
      store_(std::move(parts.store)),
      forwardPort_(parts.forwardPort),
      pairing_(std::move(parts.pairing)),
      clock_(parts.clock ? std::move(parts.clock) : Clock::system()),
      verifier_(identity_->id(), kWindow),
      strand_(asio::make_strand(parts.io)),
      pipeStrand_(asio::make_strand(parts.io)),
      ice_(std::move(parts.iceServers)) {}

MacEndpoint::~MacEndpoint() = default;

void MacEndpoint::emit(Event::Kind kind, std::string phone, std::string detail, bool current) {
  if (onEvent_) onEvent_(Event{kind, std::move(phone), std::move(detail), current});
}

// --- the listen loop -----------------------------------------------------------------------------

void MacEndpoint::start() {
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    if (self->running_) return;
    self->running_ = true;
    self->done_ = std::make_shared<Done>(self->strand_, 1);
    auto done = self->done_;
    asio::co_spawn(self->strand_, self->run(),
                   asio::bind_cancellation_slot(self->cancelRun_.slot(), [self, done](std::exception_ptr) {
                     done->try_send(asio::error_code(), 1);
                   }));
  });
}

asio::awaitable<void> MacEndpoint::stop() {
  auto stopping = asio::co_spawn(strand_, stopHere(), asio::use_awaitable);
  co_await std::move(stopping);
}

asio::awaitable<void> MacEndpoint::stopHere() {
  auto self = shared_from_this();
  std::shared_ptr<Done> done = done_;
  if (done) {
    cancelRun_.emit(asio::cancellation_type::terminal);
    auto [ec, value] = co_await done->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)value;
    done_.reset();
  }
  std::map<std::string, std::shared_ptr<Peer>> peers;
  std::map<const Pipe*, std::shared_ptr<Pipe>> pipes;
  {
    std::lock_guard guard(lock_);
    peers.swap(sessions_);
    pipes.swap(pipes_);
  }
  for (auto& [id, peer] : peers) peer->close();
  // The pipes end on their own strand.
  auto released = asio::post(pipeStrand_, asio::use_awaitable);
  co_await std::move(released);
  pipes.clear();
  co_return;
}

asio::awaitable<MacEndpoint::Result> MacEndpoint::listenOnce() {
  Result result;
  try {
    auto executor = co_await asio::this_coro::executor;
    ListenStream stream = signaling_.listen(executor);
    for (;;) {
      auto item = co_await stream.next();
      if (!item) break;
      if (item->first.empty() && item->second.isReady()) {
        result.ready = true;
        continue;
      }
      auto handling = handle(std::move(item->first), std::move(item->second));
      co_await std::move(handling);
    }
  } catch (const std::exception&) {
    // The stream's failure only ends the attempt.
  }
  co_return result;
}

asio::awaitable<MacEndpoint::Result> MacEndpoint::triggerOnce(uint64_t generation) {
  bool woken = co_await reconnect_.wait(generation);
  co_return Result{woken, false};
}

asio::awaitable<bool> MacEndpoint::sleepOnce(double seconds) {
  bool slept = co_await clock_->nap(seconds);
  (void)slept;
  co_return false;
}

asio::awaitable<bool> MacEndpoint::waitOnce(uint64_t generation) {
  bool woken = co_await reconnect_.wait(generation);
  co_return woken;
}

asio::awaitable<MacEndpoint::Result> MacEndpoint::attempt(uint64_t generation) {
  auto executor = co_await asio::this_coro::executor;
  auto listening = asio::co_spawn(executor, listenOnce(), asio::experimental::deferred);
  auto triggered = asio::co_spawn(executor, triggerOnce(generation), asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(listening), std::move(triggered));
  auto raced = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  Result r = std::get<0>(raced)[0] == 0 ? std::get<2>(raced) : std::get<4>(raced);
  co_return r;
}

asio::awaitable<bool> MacEndpoint::pause(double seconds, uint64_t generation) {
  auto executor = co_await asio::this_coro::executor;
  auto sleeping = asio::co_spawn(executor, sleepOnce(seconds), asio::experimental::deferred);
  auto waiting = asio::co_spawn(executor, waitOnce(generation), asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(sleeping), std::move(waiting));
  auto raced = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  bool r = std::get<0>(raced)[0] == 0 ? std::get<2>(raced) : std::get<4>(raced);
  co_return r;
}

asio::awaitable<void> MacEndpoint::run() {
  auto self = shared_from_this();
  auto state = co_await asio::this_coro::cancellation_state;
  auto cancelled = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  // The children's own cancellations must not end the loop; only the loop's own does.
  co_await asio::this_coro::throw_if_cancelled(false);
  double backoff = 1;
  for (;;) {
    if (cancelled()) co_return;
    const uint64_t generation = reconnect_.current();
    Result r = co_await attempt(generation);
    if (cancelled()) co_return;
    if (r.wake || reconnect_.current() != generation) {
      backoff = 1;
      continue;
    }
    const double delay = r.ready ? 1 : backoff;
    const uint64_t waitGeneration = reconnect_.current();
    bool woken = co_await pause(delay, waitGeneration);
    if (!woken && reconnect_.current() == waitGeneration)
      backoff = std::min(delay * 2, kMaxBackoff);
    else
      backoff = 1;
  }
}

// --- envelopes -----------------------------------------------------------------------------------

asio::awaitable<void> MacEndpoint::handle(std::string relayedFrom, Envelope envelope) {
  const std::string sender = envelope.from;
  if (relayedFrom != sender) {
    emit(Event::Kind::rejected, sender, "sender mismatch");
    co_return;
  }
  std::optional<std::string> key = store_->key(sender);
  bool newlyPaired = false;
  if (!key) {
    // Only an offer that carries the key its sender id is made of can pair. Its signature, time and
    // nonce are checked with that key first, so a forged, stale or replayed offer never costs the
    // pairing code an attempt.
    if (envelope.kind != Envelope::Kind::offer || !envelope.publicKey ||
        DeviceIdentity::id(*envelope.publicKey) != sender) {
      emit(Event::Kind::rejected, sender, "not paired");
      co_return;
    }
    try {
      verifier_.verify(envelope, *envelope.publicKey, clock_->now().seconds());
    } catch (const ConnectError& e) {
      emit(Event::Kind::rejected, sender, e.text());
      co_return;
    }
    bool accepted = false;
    if (envelope.proof) {
      if (pairing_) {
        bool ok = co_await pairing_(*envelope.proof, *envelope.publicKey, envelope.nonce);
        accepted = ok;
      }
    } else if (accountPhone_) {
      bool ok = co_await accountPhone_(sender);
      accepted = ok;
    }
    if (!accepted) {
      emit(Event::Kind::rejected, sender, "not paired");
      co_return;
    }
    newlyPaired = true;
    try {
      store_->pin(*envelope.publicKey, "iPhone", std::nullopt);
    } catch (const std::exception&) {
      emit(Event::Kind::failed, sender, "could not save pairing");
      co_return;
    }
    emit(Event::Kind::paired, sender);
  } else {
    try {
      verifier_.verify(envelope, *key, clock_->now().seconds());
    } catch (const ConnectError& e) {
      emit(Event::Kind::rejected, sender, e.text());
      co_return;
    }
  }
  (void)newlyPaired;
  switch (envelope.kind) {
    case Envelope::Kind::offer: {
      auto answering = answer(std::move(envelope));
      co_await std::move(answering);
      break;
    }
    case Envelope::Kind::answer:
      emit(Event::Kind::rejected, sender, "unexpected answer");
      break;
    case Envelope::Kind::bye:
      closeSession(sender);
      emit(Event::Kind::closed, sender);
      break;
  }
  co_return;
}

void MacEndpoint::revoke(const std::string& deviceId) {
  store_->revoke(deviceId);
  closeSession(deviceId);
}

void MacEndpoint::closeSession(const std::string& deviceId) {
  std::shared_ptr<Peer> removed;
  {
    std::lock_guard guard(lock_);
    auto it = sessions_.find(deviceId);
    if (it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
    }
  }
  // Closed after the lock: closing calls into the library.
  if (removed) removed->close();
}

void MacEndpoint::setIceServers(std::vector<std::string> servers) {
  std::lock_guard guard(lock_);
  ice_ = std::move(servers);
}

std::shared_ptr<Peer> MacEndpoint::connection(const std::string& deviceId) const {
  std::lock_guard guard(lock_);
  auto it = sessions_.find(deviceId);
  return it == sessions_.end() ? nullptr : it->second;
}

size_t MacEndpoint::pipeCount() const {
  std::lock_guard guard(lock_);
  return pipes_.size();
}

// --- answers -------------------------------------------------------------------------------------

asio::awaitable<void> MacEndpoint::answer(Envelope offer) {
  const std::string phone = offer.from;
  std::vector<std::string> ice;
  {
    std::lock_guard guard(lock_);
    ice = ice_;
  }
  std::shared_ptr<Peer> peer;
  try {
    peer = Peer::make(context_, ice);
  } catch (const std::exception& e) {
    emit(Event::Kind::failed, phone, failureText(e));
    co_return;
  }
  std::weak_ptr<MacEndpoint> weakSelf = weak_from_this();
  std::weak_ptr<Peer> weakPeer = peer;
  Pipe::Strand strand = strand_;
  peer->setOnChannel([weakSelf, weakPeer, strand](std::shared_ptr<DataChannel> channel) {
    asio::post(strand, [weakSelf, weakPeer, channel] {
      if (auto self = weakSelf.lock()) self->bridge(channel, weakPeer);
    });
  });
  peer->setOnState([weakSelf, weakPeer, strand, phone](Peer::State state) {
    asio::post(strand, [weakSelf, weakPeer, phone, state] {
      if (auto self = weakSelf.lock()) self->onState(phone, weakPeer, state);
    });
  });
  std::shared_ptr<Peer> older;
  {
    std::lock_guard guard(lock_);
    auto& slot = sessions_[phone];
    older = std::move(slot);
    slot = peer;
  }
  if (older) older->close();

  std::string local;
  try {
    auto applying = peer->setRemoteDescription(offer.sdp.value_or(std::string()), "offer");
    co_await std::move(applying);
    local = co_await peer->completeLocalDescription(kGather, true);
  } catch (const std::exception& e) {
    emit(Event::Kind::failed, phone, failureText(e));
    co_return;
  }
  Envelope reply =
      Envelope::make(Envelope::Kind::answer, identity_->id(), phone, offer.session, candidates::removingOverlay(local),
                     std::nullopt, std::nullopt, clock_->now(), PhoneEndpoint::newId());
  try {
    reply.sign(*identity_);
  } catch (const std::exception& e) {
    emit(Event::Kind::failed, phone, failureText(e));
    co_return;
  }
  try {
    auto sending = signaling_.send(std::move(reply));
    co_await std::move(sending);
  } catch (const std::exception& e) {
    emit(Event::Kind::failed, phone, failureText(e));
  }
  co_return;
}

void MacEndpoint::onState(const std::string& phone, const std::weak_ptr<Peer>& weakPeer, Peer::State state) {
  auto peer = weakPeer.lock();
  if (!peer) return;
  if (state == Peer::State::connected) {
    auto pair = peer->selectedPair();
    std::string detail;
    if (pair) {
      detail = std::string(connectionKind::text(connectionKind::from(pair->second))) + " \u00B7 phone seen at " +
               candidates::summary(pair->second);
    } else {
      detail = "unknown \u00B7 phone seen at ?";
    }
    bool current;
    {
      std::lock_guard guard(lock_);
      auto it = sessions_.find(phone);
      current = it != sessions_.end() && it->second == peer;
    }
    emit(Event::Kind::connected, phone, std::move(detail), current);
  } else if (state == Peer::State::failed || state == Peer::State::closed) {
    bool current;
    {
      std::lock_guard guard(lock_);
      auto it = sessions_.find(phone);
      // Replaced by a newer peer of the same phone: its end leaves the successor alone.
      current = it == sessions_.end() || it->second == peer;
      if (it != sessions_.end() && it->second == peer) sessions_.erase(it);
    }
    emit(state == Peer::State::failed ? Event::Kind::failed : Event::Kind::closed, phone, {}, current);
  }
}

// --- channels ------------------------------------------------------------------------------------

void MacEndpoint::bridge(const std::shared_ptr<DataChannel>& channel, const std::weak_ptr<Peer>& weakPeer) {
  const std::string& label = channel->label();
  if (label == "ctl" || label == "echo") {
    std::weak_ptr<DataChannel> weakChannel = channel;
    const bool control = label == "ctl";
    Pipe::Strand strand = strand_;
    channel->setOnMessage([weakChannel, weakPeer, control, strand](std::string bytes) {
      asio::post(strand, [weakChannel, weakPeer, control, bytes = std::move(bytes)] {
        auto channel = weakChannel.lock();
        if (!channel) return;
        if (control && bytes == kProbe) {
          std::string reply(kReply);
          if (auto peer = weakPeer.lock()) {
            auto pair = peer->selectedPair();
            if (pair) reply += pair->second;
          }
          channel->send(reply);
          return;
        }
        channel->send(bytes);
      });
    });
    return;
  }
  if (label.starts_with("site:")) {
    auto port = portOf(std::string_view(label).substr(5));
    if (!port || *port == forwardPort_ || !allowSitePort_ || !allowSitePort_(*port)) {
      channel->close();
      return;
    }
    startPipe(channel, *port);
    return;
  }
  if (label.starts_with("tcp")) {
    startPipe(channel, forwardPort_);
    return;
  }
  channel->close();
}

void MacEndpoint::startPipe(const std::shared_ptr<DataChannel>& channel, uint16_t port) {
  asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  auto pipe = Pipe::connecting(pipeStrand_, channel, target);
  const Pipe* key = pipe.get();
  {
    std::lock_guard guard(lock_);
    pipes_[key] = pipe;
  }
  pipe->start();
  auto pipeClose = channel->onClose();
  std::weak_ptr<MacEndpoint> weakSelf = weak_from_this();
  channel->setOnClose([pipeClose, weakSelf, key] {
    if (pipeClose) pipeClose();
    if (auto self = weakSelf.lock()) {
      std::shared_ptr<Pipe> gone;
      {
        std::lock_guard guard(self->lock_);
        auto it = self->pipes_.find(key);
        if (it != self->pipes_.end()) {
          gone = std::move(it->second);
          self->pipes_.erase(it);
        }
      }
      // Let go of it on its own strand, never on the library's thread.
      if (gone) asio::post(self->pipeStrand_, [gone] {});
    }
  });
}

}  // namespace tarnwick::connect
