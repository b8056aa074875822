#include "server/HTTPServer.hpp"

#include <sched.h>
#include <sys/socket.h>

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

namespace {

// The processors this process may run on, which its affinity can make fewer than the machine has:
// network threads beyond them only take turns on the same processors, each turn a switch.
size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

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
  // Every network thread listens on a socket of its own, all bound to the one port (SO_REUSEPORT):
  // the kernel deals the connections out, so the threads neither queue on one accept lock nor all
  // wake for each connection, and a connection starts on the thread that accepted it. Each acceptor
  // is touched only on its own thread.
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
  uint16_t port;
  std::shared_ptr<const HTTPConnection::Context> context;
  // The open connections, a shard per network thread: a thread takes only its own shard's lock for
  // its connections (stopping takes them all).
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<HTTPConnection>> connections;
    uint64_t nextId = 0;
  };
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<bool> stopped{false};
  std::atomic<size_t> open{0};
  // Accept loops still running and connection objects not yet destroyed (an upgraded one lasts until
  // its stream has finished): all of them hold the network contexts, which must outlive them.
  std::shared_ptr<WaitGroup> alive;

  State(uint16_t p, std::shared_ptr<const HTTPConnection::Context> ctx, Executor ex)
      : port(p), context(std::move(ctx)), alive(WaitGroup::make(std::move(ex))) {}

  void closed(size_t shard, uint64_t id) {
    std::lock_guard lock(shards[shard]->mu);
    if (shards[shard]->connections.erase(id) > 0) --open;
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
        Shard& shard = *shards[index];
        std::lock_guard lock(shard.mu);
        if (stopped) co_return;
        uint64_t id = shard.nextId++;
        connection = std::make_shared<HTTPConnection>(std::move(socket), context, [weak, index, id] {
          if (auto s = weak.lock()) s->closed(index, id);
        });
        shard.connections.emplace(id, connection);
        ++open;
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
    std::vector<std::shared_ptr<HTTPConnection>> all;
    for (auto& shard : shards) {
      std::lock_guard lock(shard->mu);
      for (auto& [id, c] : shard->connections) all.push_back(std::move(c));
      open -= shard->connections.size();
      shard->connections.clear();
    }
    for (auto& c : all) c->stop();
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
  context->memory = std::make_shared<MemoryReturn>(options.trimmer.value_or(executor));
  size_t threads = options.networkThreads;
  if (threads == 0) threads = std::clamp<size_t>(usableProcessors(), 1, 8);
  executor_ = executor;
  state_ = std::make_shared<State>(port, std::move(context), executor);
  for (size_t i = 0; i < threads; ++i) {
    network_.push_back(std::make_unique<Network>());
    state_->acceptors.push_back(std::make_unique<asio::ip::tcp::acceptor>(network_.back()->context));
    state_->shards.push_back(std::make_unique<State::Shard>());
  }
  // The sockets exist from here on; binding waits for start(), so a port in use fails there.
  for (auto& a : state_->acceptors) a->open(asio::ip::tcp::v4());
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
  // A stop posted to an acceptor's thread may never have run (a server whose start failed has no
  // accept loop to wait for), and such a handler holds the state: the acceptors go now, while their
  // contexts exist, not when the last context destroys that handler after the others are gone.
  state_->acceptors.clear();
  // Pending handlers hold the state; drop ours before the contexts go.
  state_.reset();
}

uint16_t HTTPServer::start() {
  auto loopback = asio::ip::address_v4::loopback();
  // A group of SO_REUSEPORT listeners would also let a second listener of the same user join it, so
  // the port is claimed first by a socket without that option: when anything listens there already
  // (a second service), this fails as a plain bind does. Port 0 gets a free port here.
  uint16_t bound;
  {
    asio::ip::tcp::acceptor claim(network_.front()->context);
    claim.open(asio::ip::tcp::v4());
    claim.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    claim.bind(asio::ip::tcp::endpoint(loopback, state_->port));
    bound = claim.local_endpoint().port();
  }
  for (auto& a : state_->acceptors) {
    a->set_option(asio::ip::tcp::acceptor::reuse_address(true));
    int one = 1;
    if (::setsockopt(a->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      throw std::system_error(errno, std::generic_category(), "SO_REUSEPORT");
    a->bind(asio::ip::tcp::endpoint(loopback, bound));
    a->listen(asio::socket_base::max_listen_connections);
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
  // Every stream has finished; what the sink still runs over them ends now.
  auto sink = state_->context->upgrades;
  if (sink && !sinkStopped_) {
    sinkStopped_ = true;
    auto stopping = sink->stop();
    co_await std::move(stopping);
  }
  drained_ = true;
}

size_t HTTPServer::connectionCount() const { return state_->open.load(); }

}  // namespace tarnwick
