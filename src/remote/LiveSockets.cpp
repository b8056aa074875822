#include "remote/LiveSockets.hpp"

#include <vector>

namespace tarnwick::remote {

LiveSockets::LiveSockets(ScreenSocket::Services services, std::shared_ptr<Terminals> terminals)
    : services_(std::move(services)), terminals_(std::move(terminals)), tasks_(WaitGroup::make(services_.executor)) {}

std::function<void()> LiveSockets::forget(uint64_t id) {
  std::weak_ptr<LiveSockets> weak = weak_from_this();
  return [weak, id] {
    if (auto self = weak.lock()) {
      std::lock_guard l(self->mu_);
      self->sockets_.erase(id);
      self->terminalSockets_.erase(id);
    }
  };
}

void LiveSockets::acceptTerminal(std::shared_ptr<MessageStream> stream, websocket::Upgrade upgrade) {
  std::shared_ptr<TerminalSocket> socket;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !terminals_) {
      stream->stop();
      return;
    }
    uint64_t id = ++next_;
    socket = std::make_shared<TerminalSocket>(std::move(stream), terminals_, upgrade.terminalId, services_.executor,
                                              tasks_, forget(id));
    terminalSockets_[id] = socket;
  }
  socket->start(upgrade.after);
}

void LiveSockets::accept(std::shared_ptr<MessageStream> stream, websocket::Upgrade upgrade, HTTPRequest request) {
  (void)request;
  if (upgrade.kind == websocket::Upgrade::Kind::terminal) {
    acceptTerminal(std::move(stream), std::move(upgrade));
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
    socket = std::make_shared<ScreenSocket>(std::move(stream), services_, tasks_, forget(id));
    sockets_[id] = socket;
  }
  socket->start();
}

asio::awaitable<void> LiveSockets::stop() {
  std::vector<std::shared_ptr<ScreenSocket>> all;
  std::vector<std::shared_ptr<TerminalSocket>> terminals;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [id, socket] : sockets_) all.push_back(socket);
    for (auto& [id, socket] : terminalSockets_) terminals.push_back(socket);
  }
  for (auto& socket : all) socket->stop();
  for (auto& socket : terminals) socket->stop();
  all.clear();
  terminals.clear();
  auto draining = drained();
  co_await std::move(draining);
}

asio::awaitable<void> LiveSockets::drained() {
  auto waiting = tasks_->wait();
  co_await std::move(waiting);
}

size_t LiveSockets::open() const {
  std::lock_guard lock(mu_);
  return sockets_.size() + terminalSockets_.size();
}

}  // namespace tarnwick::remote
