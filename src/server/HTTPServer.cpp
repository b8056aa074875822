#include "server/HTTPServer.hpp"

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace tarnwick {

// One single-threaded context: a serial queue for the connections placed on it.
struct HTTPServer::Network {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
  Network() : thread([this] { context.run(); }) {}
};

// Shared with the accept coroutines and the connections' close actions, so none of them outlives
// what it touches.
struct HTTPServer::State : std::enable_shared_from_this<State> {
  // Every network thread accepts on the same listening socket (the first acceptor; the others hold
  // duplicates of its descriptor), so a new connection starts on the thread that accepted it.
  // Each acceptor is touched only on its own thread.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
  uint16_t port;
  std::shared_ptr<const HTTPConnection::Context> context;
  // Touched by every network thread.
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<HTTPConnection>> connections;
  uint64_t nextId = 0;
  std::atomic<bool> stopped{false};
  std::atomic<size_t> open{0};
  // Accept loops still running and connection objects not yet destroyed (handed-off ones excluded):
  // all of them hold the network contexts, which must outlive them.
  std::shared_ptr<WaitGroup> alive;

  State(uint16_t p, std::shared_ptr<const HTTPConnection::Context> ctx, Executor ex)
      : port(p), context(std::move(ctx)), alive(WaitGroup::make(std::move(ex))) {}

  void closed(uint64_t id) {
    std::lock_guard lock(mu);
    connections.erase(id);
    open = connections.size();
  }

  asio::awaitable<void> acceptLoop(size_t index) {
    auto self = shared_from_this();
    auto& acceptor = *acceptors[index];
    for (;;) {
      std::error_code ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (stopped) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors or a connection reset before accept: wait a little instead of spinning.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      std::weak_ptr<State> weak = self;
      std::shared_ptr<HTTPConnection> connection;
      {
        // Checked under the lock that stopHere takes: a connection is either stopped there or never
        // started.
        std::lock_guard lock(mu);
        if (stopped) co_return;
        uint64_t id = nextId++;
        connection = std::make_shared<HTTPConnection>(std::move(socket), context, [weak, id] {
          if (auto s = weak.lock()) s->closed(id);
        });
        connections.emplace(id, connection);
        open = connections.size();
        alive->add();
      }
      connection->lifetime = std::shared_ptr<void>(nullptr, [alive = alive](void*) { alive->done(); });
      connection->start();
    }
  }

  void stopHere() {
    for (auto& a : acceptors)
      asio::post(a->get_executor(), [a = a.get(), self = shared_from_this()] {
        std::error_code ec;
        a->close(ec);
      });
    std::unordered_map<uint64_t, std::shared_ptr<HTTPConnection>> all;
    {
      std::lock_guard lock(mu);
      all = std::move(connections);
      connections.clear();
      open = 0;
    }
    for (auto& [id, c] : all) c->stop();
  }
};

HTTPServer::HTTPServer(Executor executor, std::shared_ptr<HTTPHandler> handler, std::shared_ptr<UpgradeSink> upgrades,
                       uint16_t port)
    : HTTPServer(std::move(executor), std::move(handler), std::move(upgrades), port, Options{}) {}

HTTPServer::HTTPServer(Executor executor, std::shared_ptr<HTTPHandler> handler, std::shared_ptr<UpgradeSink> upgrades,
                       uint16_t port, Options options) {
  auto context = std::make_shared<HTTPConnection::Context>();
  context->handler = std::move(handler);
  context->upgrades = std::move(upgrades);
  context->deadline = options.requestDeadline;
  size_t threads = options.networkThreads;
  if (threads == 0) threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  executor_ = executor;
  state_ = std::make_shared<State>(port, std::move(context), executor);
  for (size_t i = 0; i < threads; ++i) {
    network_.push_back(std::make_unique<Network>());
    state_->acceptors.push_back(std::make_unique<asio::ip::tcp::acceptor>(network_.back()->context));
  }
  // The socket exists from here on; binding waits for start(), so a port in use fails there.
  state_->acceptors.front()->open(asio::ip::tcp::v4());
}

HTTPServer::~HTTPServer() {
  stop();
  if (!drained_) {
    // A handler still awaiting a service resumes on its network thread, so those threads must run
    // until every connection has ended.
    auto done = asio::co_spawn(executor_, drained(), asio::use_future);
    done.get();
  }
  for (auto& n : network_) {
    n->work.reset();
    n->context.stop();
  }
  for (auto& n : network_)
    if (n->thread.joinable()) n->thread.join();
  // Pending handlers hold the state; drop ours before the contexts go.
  state_.reset();
}

uint16_t HTTPServer::start() {
  auto& first = *state_->acceptors.front();
  first.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  first.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), state_->port));
  first.listen(asio::socket_base::max_listen_connections);
  uint16_t bound = first.local_endpoint().port();
  for (size_t i = 1; i < state_->acceptors.size(); ++i) {
    int fd = ::dup(first.native_handle());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
    state_->acceptors[i]->assign(asio::ip::tcp::v4(), fd);
  }
  auto s = state_;
  for (size_t i = 0; i < s->acceptors.size(); ++i) {
    s->alive->add();
    asio::co_spawn(s->acceptors[i]->get_executor(), s->acceptLoop(i),
                   [alive = s->alive](std::exception_ptr) { alive->done(); });
  }
  return bound;
}

void HTTPServer::stop() {
  if (state_->stopped.exchange(true)) return;
  auto s = state_;
  asio::post(s->acceptors.front()->get_executor(), [s] { s->stopHere(); });
}

asio::awaitable<void> HTTPServer::drained() {
  auto alive = state_->alive;
  co_await alive->wait();
  drained_ = true;
}

size_t HTTPServer::connectionCount() const { return state_->open.load(); }

}  // namespace tarnwick
