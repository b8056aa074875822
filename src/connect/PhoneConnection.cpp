#include "connect/PhoneConnection.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/Text.hpp"
#include "connect/ConnectError.hpp"
#include "connect/DataChannel.hpp"
#include "connect/LocalListener.hpp"
#include "connect/Peer.hpp"
#include "connect/PhoneEndpoint.hpp"

namespace tarnwick::connect {

namespace {

constexpr std::string_view kPairAsk = "mirrow:pair?";
constexpr std::string_view kPairReply = "mirrow:pair=";
constexpr auto kRoutePoll = std::chrono::milliseconds(5);
constexpr auto kPingPoll = std::chrono::milliseconds(2);

// One result carried from a channel handler (the library's thread) to the probe that polls for it.
template <class T>
struct ProbeBox {
  std::mutex lock;
  std::optional<T> stored;

  void put(T value) {
    std::lock_guard guard(lock);
    stored = std::move(value);
  }
  std::optional<T> take() {
    std::lock_guard guard(lock);
    return stored;
  }
};

}  // namespace

PhoneConnection::PhoneConnection(std::shared_ptr<Peer> peer, std::shared_ptr<DataChannel> control,
                                 std::vector<std::string> offered, Pipe::Strand strand)
    : peer_(std::move(peer)), control_(std::move(control)), offered_(std::move(offered)), strand_(std::move(strand)) {}

std::shared_ptr<PhoneConnection> PhoneConnection::serve(std::shared_ptr<Peer> peer,
                                                        std::shared_ptr<DataChannel> control,
                                                        std::vector<std::string> offered, Pipe::Strand strand) {
  auto owner = std::make_shared<OwnerBox>();
  auto listener = LocalListener::open(
      strand, peer, [](uint64_t n) { return "tcp-" + std::to_string(n); }, owner);
  std::shared_ptr<PhoneConnection> c(
      new PhoneConnection(std::move(peer), std::move(control), std::move(offered), std::move(strand)));
  c->listener_ = listener;
  // The Mac's control channel speaks only when asked; a probe sets the handler that listens.
  c->control_->setOnMessage([](std::string) {});
  c->port_ = listener->port();
  // From here the listener's connections are served; one that came before was closed.
  owner->set(c);
  return c;
}

PhoneConnection::~PhoneConnection() { close(); }

ConnectionKind PhoneConnection::kind() { return peer_->kind(); }

bool PhoneConnection::isConnected() { return peer_->state() == Peer::State::connected; }

asio::awaitable<PhoneConnection::Route> PhoneConnection::route(std::chrono::milliseconds timeout) {
  auto box = std::make_shared<ProbeBox<std::string>>();
  control_->setOnMessage([box](std::string bytes) {
    std::string text = text::sanitizeUtf8(bytes);
    if (text.starts_with(kPairReply)) box->put(text.substr(kPairReply.size()));
  });
  Route out;
  out.mac = peer_->remoteCandidate();
  if (control_->send(kPairAsk)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!box->take() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(kRoutePoll);
      asio::error_code ignored;  // a cancelled sleep does not end the wait
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  auto reply = box->take();
  if (reply && !reply->empty()) out.phone = *reply;
  out.kind = out.mac ? connectionKind::combined(*out.mac, out.phone) : ConnectionKind::unknown;
  co_return out;
}

asio::awaitable<std::chrono::steady_clock::duration> PhoneConnection::ping(std::chrono::milliseconds timeout) {
  const std::string token = PhoneEndpoint::newId();
  const auto start = std::chrono::steady_clock::now();
  auto box = std::make_shared<ProbeBox<bool>>();
  control_->setOnMessage([box, token](std::string bytes) {
    if (text::sanitizeUtf8(bytes) == token) box->put(true);
  });
  if (!control_->send(token)) throw ConnectError(ConnectError::Case::closed);
  const auto deadline = start + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (box->take()) co_return std::chrono::steady_clock::now() - start;
    if (std::chrono::steady_clock::now() > deadline) throw ConnectError(ConnectError::Case::timeout);
    timer.expires_after(kPingPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void PhoneConnection::close() {
  if (listener_) listener_->cancel();
  std::map<uint16_t, std::shared_ptr<LocalListener>> sites;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    sites.swap(sites_);
  }
  for (auto& [port, listener] : sites) listener->cancel();
  peer_->close();
}

uint16_t PhoneConnection::localPort(uint16_t site) {
  {
    std::lock_guard guard(lock_);
    auto found = sites_.find(site);
    if (found != sites_.end()) return found->second->port();
    if (closed_ || !strand_) throw ConnectError(ConnectError::Case::closed);
  }
  auto owner = std::make_shared<OwnerBox>();
  owner->set(shared_from_this());
  const std::string label = "site:" + std::to_string(site);
  auto listener = LocalListener::open(
      *strand_, peer_, [label](uint64_t) { return label; }, owner);
  std::lock_guard guard(lock_);
  if (closed_) {
    listener->cancel();
    throw ConnectError(ConnectError::Case::closed);
  }
  sites_[site] = listener;
  return listener->port();
}

size_t PhoneConnection::pipeCount() {
  std::lock_guard guard(lock_);
  return pipes_.size();
}

void PhoneConnection::keep(const std::shared_ptr<Pipe>& pipe) {
  std::lock_guard guard(lock_);
  pipes_[pipe.get()] = pipe;
}

void PhoneConnection::forget(const Pipe* pipe) {
  std::lock_guard guard(lock_);
  pipes_.erase(pipe);
}

}  // namespace tarnwick::connect
