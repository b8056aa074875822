#include "remote/LiveSockets.hpp"

#include <vector>

namespace tarnwick::remote {

LiveSockets::LiveSockets(ScreenSocket::Services services)
    : services_(std::move(services)), tasks_(WaitGroup::make(services_.executor)) {}

void LiveSockets::accept(std::shared_ptr<MessageStream> stream, websocket::Upgrade upgrade, HTTPRequest request) {
  (void)request;
  if (upgrade.kind != websocket::Upgrade::Kind::screen) {
    // No phone terminal is served here.
    stream->stop();
    return;
  }
  std::shared_ptr<ScreenSocket> socket;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      stream->stop();
      return;
    }
    uint64_t id = ++next_;
    std::weak_ptr<LiveSockets> weak = weak_from_this();
    auto onClose = [weak, id] {
      if (auto self = weak.lock()) {
        std::lock_guard l(self->mu_);
        self->sockets_.erase(id);
      }
    };
    socket = std::make_shared<ScreenSocket>(std::move(stream), services_, tasks_, std::move(onClose));
    sockets_[id] = socket;
  }
  socket->start();
}

asio::awaitable<void> LiveSockets::stop() {
  std::vector<std::shared_ptr<ScreenSocket>> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [id, socket] : sockets_) all.push_back(socket);
  }
  for (auto& socket : all) socket->stop();
  all.clear();
  auto draining = drained();
  co_await std::move(draining);
}

asio::awaitable<void> LiveSockets::drained() {
  auto waiting = tasks_->wait();
  co_await std::move(waiting);
}

size_t LiveSockets::open() const {
  std::lock_guard lock(mu_);
  return sockets_.size();
}

}  // namespace tarnwick::remote
