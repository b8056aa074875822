#include "server/HTTPServer.hpp"

#include <asio/redirect_error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <unordered_map>

#include "server/ExecutableWatch.hpp"

namespace tarnwick {

// Shared with the accept coroutine and the connections' close actions, so none of them outlives
// what it touches.
struct HTTPServer::State : std::enable_shared_from_this<State> {
  // "dev.mirrow.http": the network thread; the listener and the connection map live there.
  Executor network;
  asio::ip::tcp::acceptor acceptor;
  uint16_t port;
  std::shared_ptr<const HTTPConnection::Context> context;
  std::unordered_map<uint64_t, std::shared_ptr<HTTPConnection>> connections;
  uint64_t nextId = 0;
  std::atomic<bool> stopped{false};
  std::atomic<size_t> open{0};

  State(Executor net, uint16_t p, std::shared_ptr<const HTTPConnection::Context> ctx)
      : network(net), acceptor(net), port(p), context(std::move(ctx)) {}

  void closeHere(uint64_t id) {
    connections.erase(id);
    open = connections.size();
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      std::error_code ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (stopped) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors or a connection reset before accept: wait a little instead of spinning.
        asio::steady_timer pause(network, std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      uint64_t id = nextId++;
      std::weak_ptr<State> weak = self;
      // Runs on the network thread, like everything of a connection.
      auto connection = std::make_shared<HTTPConnection>(std::move(socket), context, [weak, id] {
        if (auto s = weak.lock()) s->closeHere(id);
      });
      connections.emplace(id, connection);
      open = connections.size();
      connection->start();
    }
  }

  void stopHere() {
    std::error_code ec;
    acceptor.close(ec);
    auto all = std::move(connections);
    connections.clear();
    open = 0;
    for (auto& [id, c] : all) c->stop();
  }
};

HTTPServer::HTTPServer(Executor executor, std::shared_ptr<HTTPHandler> handler, std::shared_ptr<UpgradeSink> upgrades,
                       Authenticate authenticate, uint16_t port)
    : HTTPServer(std::move(executor), std::move(handler), std::move(upgrades), std::move(authenticate), port, Options{}) {}

HTTPServer::HTTPServer(Executor executor, std::shared_ptr<HTTPHandler> handler, std::shared_ptr<UpgradeSink> upgrades,
                       Authenticate authenticate, uint16_t port, Options options) {
  auto context = std::make_shared<HTTPConnection::Context>();
  context->handler = std::move(handler);
  context->upgrades = std::move(upgrades);
  context->authenticate = std::move(authenticate);
  context->terminalExists = std::move(options.terminalExists);
  context->deadline = options.requestDeadline;
  state_ = std::make_shared<State>(network_.get_executor(), port, std::move(context));
  state_->acceptor.open(asio::ip::tcp::v4());
  networkThread_ = std::thread([this] { network_.run(); });
  loops_ = std::make_unique<BackgroundLoops>(executor, options.clock);
  loops_->declare(loops::expiration, 1);
  loops_->declare(loops::pump, 4);
  loops_->declare(loops::appWatch, executable::watchPeriod, true);
  loops_->declare(loops::ciPolling, 120);
}

HTTPServer::~HTTPServer() {
  stop();
  // Let the network thread close what is open, then end it; handlers still pending are dropped.
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(network_, [&closed] { closed.set_value(); });
  done.wait_for(std::chrono::seconds(2));
  networkWork_.reset();
  network_.stop();
  if (networkThread_.joinable()) networkThread_.join();
}

uint16_t HTTPServer::start() {
  // The loops start before the listener is ready and keep running when it fails.
  loops_->start();
  auto& a = state_->acceptor;
  a.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  a.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), state_->port));
  a.listen(asio::socket_base::max_listen_connections);
  uint16_t bound = a.local_endpoint().port();
  auto s = state_;
  asio::co_spawn(s->network, s->acceptLoop(), asio::detached);
  return bound;
}

void HTTPServer::stop() {
  if (state_->stopped.exchange(true)) return;
  loops_->stop();
  asio::post(state_->network, [s = state_] { s->stopHere(); });
}

size_t HTTPServer::connectionCount() const { return state_->open.load(); }

}  // namespace tarnwick
