#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/Process.hpp"
#include "base/UniqueFd.hpp"
#include "base/WaitGroup.hpp"
#include "server/HTTPServer.hpp"
#include "server/IOPool.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"
#include "support/WebSocketClient.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Larger than what the kernel holds for a slow reader, so part of it waits in the server's sending
// queue while the client reads.
constexpr size_t kBig = 8 << 20;

// Answers GET /v1/health, "/big" and (after 300 ms) "/later", echoes the size of a POST body, holds "/slow" until
// cancelled, and accepts a WebSocket upgrade of "/ws" (read as the live screen's) or "/term" (as a phone terminal's)
// that carries "Bearer ok".
class FakeHandler : public HTTPHandler {
 public:
  std::atomic<int> calls{0};
  std::atomic<bool> slowStarted{false};
  std::atomic<bool> slowCancelled{false};
  // "/slow" requests waiting now.
  std::atomic<int> slowWaiting{0};
  // What "/file" sends from its descriptor.
  std::filesystem::path file;

  asio::awaitable<Reply> handle(HTTPRequest request) override {
    ++calls;
    if (websocket::asksForWebSocket(request) && (request.target == "/ws" || request.target == "/term")) {
      auto key = request.header("sec-websocket-key");
      if (!key || request.header("authorization") != "Bearer ok")
        co_return Reply::answer(HTTPResponse::error(ServiceError::unauthorized()));
      auto kind = request.target == "/ws" ? websocket::Upgrade::Kind::screen : websocket::Upgrade::Kind::terminal;
      websocket::Upgrade up{kind, *key, "", 0};
      co_return Reply::upgradeTo(std::move(up), std::move(request));
    }
    HTTPResponse response = co_await answer(std::move(request));
    co_return Reply::answer(std::move(response));
  }

  asio::awaitable<HTTPResponse> answer(HTTPRequest request) {
    if (request.target == "/slow") {
      slowStarted = true;
      ++slowWaiting;
      asio::steady_timer t(co_await asio::this_coro::executor, 60s);
      std::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      --slowWaiting;
      if (ec) slowCancelled = true;
      throw Cancelled();
    }
    if (request.target == "/later") {
      // Answers after a moment, so the answer comes after whatever the client did meanwhile.
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      std::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw Cancelled();
      co_return HTTPResponse::json(200, std::map<std::string, bool>{{"later", true}});
    }
    if (request.target == "/big") co_return HTTPResponse(std::string(kBig, 'z'), "text/plain", 200);
    if (request.target == "/file") {
      HTTPResponse out("", "application/octet-stream", 200);
      out.file = std::make_shared<HTTPResponse::File>();
      out.file->fd = UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      out.file->length = std::filesystem::file_size(file);
      co_return out;
    }
    if (request.method == "POST")
      co_return HTTPResponse::json(200, std::map<std::string, size_t>{{"length", request.body.size()}});
    if (request.target == "/v1/health") co_return HTTPResponse::json(200, std::map<std::string, bool>{{"ok", true}});
    co_return HTTPResponse::error(ServiceError::notFound());
  }
};

// Echoes every message of a WebSocket client through its stream, on the service pool; a text
// "close-me" makes it close the stream from this side (status 4000, reason "bye"). Records how each
// stream ended, and when the server stopped it.
class EchoSink : public UpgradeSink, public std::enable_shared_from_this<EchoSink> {
 public:
  explicit EchoSink(Executor ex) : executor_(ex), running_(WaitGroup::make(ex)) {}

  std::atomic<int> accepted{0};
  websocket::Upgrade last;
  std::mutex mu;
  // How each stream ended, as seen by its echo task, and how long our own closes took.
  std::vector<MessageStream::End> ends;
  std::vector<double> closeSeconds;
  // Set by stop(): the echo tasks still running when it was called.
  std::atomic<int> stops{0};
  std::atomic<size_t> runningAtStop{0};

  size_t running() const { return running_->count(); }
  std::vector<MessageStream::End> endsSoFar() {
    std::lock_guard lock(mu);
    return ends;
  }

  void accept(std::shared_ptr<MessageStream> stream, websocket::Upgrade upgrade, HTTPRequest) override {
    {
      std::lock_guard lock(mu);
      last = upgrade;
    }
    ++accepted;
    running_->add();
    asio::co_spawn(executor_, echo(std::move(stream), shared_from_this()),
                   [running = running_](std::exception_ptr) { running->done(); });
  }

  asio::awaitable<void> stop() override {
    ++stops;
    runningAtStop = running_->count();
    auto running = running_;
    co_await running->wait();
  }

 private:
  void ended(MessageStream::End end, std::optional<double> closing = std::nullopt) {
    std::lock_guard lock(mu);
    ends.push_back(std::move(end));
    if (closing) closeSeconds.push_back(*closing);
  }

  static asio::awaitable<void> echo(std::shared_ptr<MessageStream> stream, std::shared_ptr<EchoSink> self) {
    for (;;) {
      auto received = co_await stream->receive();
      if (auto* end = std::get_if<MessageStream::End>(&received)) {
        self->ended(*end);
        co_return;
      }
      auto message = std::get<MessageStream::Message>(std::move(received));
      if (message.kind == MessageStream::Kind::text && message.data == "close-me") {
        auto begin = std::chrono::steady_clock::now();
        auto closing = stream->close(uint16_t{4000}, std::string("bye"));
        co_await std::move(closing);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        auto after = co_await stream->receive();
        self->ended(std::get<MessageStream::End>(after), took);
        co_return;
      }
      try {
        auto sending = stream->send(std::move(message));
        co_await std::move(sending);
      } catch (const MessageStream::Ended& e) {
        self->ended(e.end);
        co_return;
      }
    }
  }

  Executor executor_;
  std::shared_ptr<WaitGroup> running_;
};

// A blocking client on a plain socket: sends, optionally ends its sending side, reads until the
// server closes (or `limit` passes).
struct Exchange {
  std::string received;
  bool closedByServer = false;
  double seconds = 0;
};

int connectTo(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Exchange talk(int port, const std::string& bytes, bool halfClose = false, std::chrono::milliseconds limit = 5000ms) {
  Exchange ex;
  int fd = connectTo("127.0.0.1", port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return ex;
  auto begin = std::chrono::steady_clock::now();
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ex.closedByServer = true;
      break;
    }
    ex.received.append(buf, static_cast<size_t>(n));
  }
  ex.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ::close(fd);
  return ex;
}

std::string wireOf(const HTTPResponse& r) { return r.wire(); }
std::string errorWire(ServiceError e) { return HTTPResponse::error(e).wire(); }

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";

class HTTPServerTest : public ::testing::Test {
 protected:
  test::TempHome home;
  // Before the pool and the server: whatever the server keeps on it is gone before it is.
  asio::io_context trimmer;
  IOPool pool{4};
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::shared_ptr<EchoSink> sink = std::make_shared<EchoSink>(pool.executor());
  std::unique_ptr<HTTPServer> server;
  int port = 0;

  void startServer(std::chrono::milliseconds deadline = 15s, std::optional<Executor> trimmer = std::nullopt) {
    HTTPServer::Options options;
    options.requestDeadline = deadline;
    options.trimmer = std::move(trimmer);
    server = std::make_unique<HTTPServer>(pool.executor(), handler, sink, 0, options);
    port = server->start();
    ASSERT_GT(port, 0);
  }

  void TearDown() override {
    if (server) server->stop();
  }

  // Waits (briefly, in real time) until the server has forgotten every connection.
  bool drained() {
    for (int i = 0; i < 1000 && server->connectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
    return server->connectionCount() == 0;
  }
};

TEST_F(HTTPServerTest, AnswersOneRequestWithExactBytesAndCloses) {
  startServer();
  auto ex = talk(port, "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(ex.received,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}");
  EXPECT_TRUE(ex.closedByServer);
  EXPECT_TRUE(drained());
}

// A file body is sent from its descriptor, never held in memory: it asks for no trim, while an
// answer of the same size in memory does.
TEST_F(HTTPServerTest, AFileBodyAsksForNoMemoryTrim) {
  startServer(15s, trimmer.get_executor());
  handler->file = home.path() / "body.bin";
  home.writeFile("body.bin", std::string(kBig, 'f'));
  auto ex = talk(port, "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(ex.received.size() > kBig ? ex.received.substr(ex.received.size() - kBig) : "", std::string(kBig, 'f'));
  ASSERT_TRUE(drained());
  // The connection notes its bytes as it ends, which can come just after the count drops: give it time,
  // and look at the trimmer without waiting on it (with no work, running it returns at once).
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(trimmer.poll(), 0u);
  trimmer.restart();
  ex = talk(port, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_GT(ex.received.size(), kBig);
  ASSERT_TRUE(drained());
  EXPECT_TRUE(test::eventually(
      [&] {
        trimmer.restart();
        return trimmer.poll() > 0;
      },
      5s));
}

TEST_F(HTTPServerTest, RequestsAndTheirAnswers) {
  startServer();
  auto badRequest = errorWire(ServiceError::badRequest());
  auto health = wireOf(HTTPResponse::json(200, std::map<std::string, bool>{{"ok", true}}));
  auto length = [](size_t n) { return wireOf(HTTPResponse::json(200, std::map<std::string, size_t>{{"length", n}})); };
  struct Row {
    const char* name;
    std::string bytes;
    bool halfClose;
    std::string expected;
  };
  std::vector<Row> rows = {
      {"HTTP/1.0 without host", "GET /v1/health HTTP/1.0\r\n\r\n", false, health},
      {"body delivered", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", false, length(5)},
      {"malformed request line", "get /v1/health HTTP/1.1\r\nHost: h\r\n\r\n", false, badRequest},
      {"transfer-encoding", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", false, badRequest},
      {"half a request, then the peer ends", "GET /v1/health HTTP/1.1\r\nHost:", true, badRequest},
      {"body cut short by the peer", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", true, badRequest},
      {"nothing, then the peer ends", "", true, badRequest},
      // Refused as soon as the head arrives: the body is never waited for.
      {"body over the limit", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n", false, badRequest},
      // The client sends on regardless; the answer still reaches it.
      {"body over the limit, sent anyway",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3000000\r\n\r\n" + std::string(3'000'000, 'x'), false,
       badRequest},
      {"a head without end", "GET /v1/health HTTP/1.1\r\nX-Big: " + std::string(200'000, 'y'), false, badRequest},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto ex = talk(port, row.bytes, row.halfClose);
    EXPECT_EQ(ex.received, row.expected);
    EXPECT_TRUE(ex.closedByServer);
  }
  EXPECT_EQ(sink->accepted, 0);
  EXPECT_TRUE(drained());
}

TEST_F(HTTPServerTest, TwoRequestsBackToBackGetOneAnswer) {
  startServer();
  std::string one = "GET /v1/health HTTP/1.1\r\nHost: h\r\n\r\n";
  auto ex = talk(port, one + "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(ex.received, wireOf(HTTPResponse::json(200, std::map<std::string, bool>{{"ok", true}})));
  EXPECT_TRUE(ex.closedByServer);
  EXPECT_EQ(handler->calls, 1);
}

// After its answer a connection ends at once when the peer sent its request alone and has taken the
// whole answer; when bytes came after the request, the server lingers (reading and discarding) so
// that closing cannot reset the connection, until the peer ends or the short linger is over.
TEST_F(HTTPServerTest, AnAnsweredConnectionLingersOnlyWhenThePeerSentMore) {
  startServer();
  std::string one = "GET /v1/health HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Row {
    const char* name;
    std::string bytes;
    bool lingers;
  };
  std::vector<Row> rows = {{"the request alone", one, false}, {"a second request behind it", one + one, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = connectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, row.bytes.data(), row.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(row.bytes.size()));
    // Read the answer to its end, but keep this side open.
    std::string received;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 5000), 0);
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, wireOf(HTTPResponse::json(200, std::map<std::string, bool>{{"ok", true}})));
    auto begin = std::chrono::steady_clock::now();
    while (server->connectionCount() > 0 && std::chrono::steady_clock::now() - begin < 5s)
      std::this_thread::sleep_for(10ms);
    double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(server->connectionCount(), 0u);
    if (row.lingers) {
      EXPECT_GE(held, 1.5);
    } else {
      EXPECT_LT(held, 0.5);
    }
    ::close(fd);
  }
}

// A client that sends more than its request (a pipelined request, a body longer than its
// Content-Length) after the server has read it, and reads the answer slowly: closing with those bytes
// unread would reset the connection and drop the part of the answer still queued.
TEST_F(HTTPServerTest, BytesAfterTheRequestDoNotCostTheAnswer) {
  startServer();
  const std::string big = wireOf(HTTPResponse(std::string(kBig, 'z'), "text/plain", 200));
  struct Row {
    const char* name;
    std::string request;
    std::string after;
  };
  std::vector<Row> rows = {
      {"a pipelining client", "GET /big HTTP/1.1\r\nHost: h\r\n\r\n", "GET /v1/health HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"a body longer than its length", "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi",
       std::string(100'000, 'x')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, row.request.data(), row.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(row.request.size()));
    // Sent once the server has taken the request in, so the bytes sit unread on its side.
    std::this_thread::sleep_for(200ms);
    ::send(fd, row.after.data(), row.after.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(200ms);
    std::string received;
    int error = 0;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) error = errno;
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(received.size(), big.size());
    EXPECT_TRUE(received == big);
  }
  EXPECT_TRUE(drained());
}

TEST_F(HTTPServerTest, ASilentClientIsClosedAtTheDeadlineWithoutAnAnswer) {
  startServer(300ms);
  for (std::string bytes : {std::string(), std::string("GET /v1/health HTTP/1.1\r\n")}) {
    SCOPED_TRACE(bytes);
    // The upper bound only tells a close from a hang, with room for a loaded machine.
    auto ex = talk(port, bytes, false, 15000ms);
    EXPECT_TRUE(ex.closedByServer);
    EXPECT_EQ(ex.received, "");
    EXPECT_GE(ex.seconds, 0.25);
    EXPECT_LT(ex.seconds, 10.0);
  }
  EXPECT_EQ(handler->calls, 0);
  EXPECT_TRUE(drained());
}

TEST_F(HTTPServerTest, TheDeadlineDoesNotLimitARunningHandler) {
  startServer(200ms);
  int fd = connectTo("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  for (int i = 0; i < 200 && !handler->slowStarted; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handler->slowStarted);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(handler->slowCancelled);
  EXPECT_EQ(server->connectionCount(), 1u);

  // Stopping the server cancels the handler and drops its answer.
  server->stop();
  char c;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
  for (int i = 0; i < 200 && !handler->slowCancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handler->slowCancelled);
  EXPECT_EQ(server->connectionCount(), 0u);
  // No new connections after stop.
  for (int i = 0; i < 100; ++i) {
    int again = connectTo("127.0.0.1", port);
    if (again < 0) break;
    ::close(again);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(connectTo("127.0.0.1", port), 0);
}

TEST_F(HTTPServerTest, AClientThatHangsUpCancelsItsHandler) {
  startServer();
  struct Row {
    const char* name;
    std::string after;  // sent after the request
    int hangUp;         // how the client then ends: SHUT_RDWR resets, -1 keeps the connection
    bool cancelled;
  } rows[] = {
      {"the client resets the connection", "", SHUT_RDWR, true},
      // Last: its handler is never cancelled.
      {"bytes after the request, connection kept", "GET /v1/health HTTP/1.1\r\n\r\n", -1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    handler->slowStarted = false;
    handler->slowCancelled = false;
    int fd = connectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    std::string req = "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    for (int i = 0; i < 200 && !handler->slowStarted; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(handler->slowStarted);
    if (!row.after.empty()) ::send(fd, row.after.data(), row.after.size(), MSG_NOSIGNAL);
    if (row.hangUp == SHUT_RDWR) {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
      fd = -1;
    } else if (row.hangUp >= 0) {
      ::shutdown(fd, row.hangUp);
    }
    for (int i = 0; i < 200 && !handler->slowCancelled; ++i) std::this_thread::sleep_for(10ms);
    if (!row.cancelled) std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handler->slowCancelled, row.cancelled);
    EXPECT_EQ(server->connectionCount(), row.cancelled ? 0u : 1u);
    // The last row's handler runs on until the server stops.
    if (row.cancelled) EXPECT_TRUE(drained());
    if (fd >= 0) ::close(fd);
  }
}

// The end of what a client sends (socat, nc -N, some proxies) means no more requests: the handler
// runs on and the answer arrives whole.
TEST_F(HTTPServerTest, AClientThatEndsItsSendingSideGetsItsAnswer) {
  startServer();
  for (const std::string target : {"/later", "/v1/health"}) {
    SCOPED_TRACE(target);
    auto ex = talk(port, "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n", true);
    EXPECT_TRUE(ex.closedByServer);
    EXPECT_EQ(ex.received.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    std::string body = target == "/later" ? R"({"later":true})" : R"({"ok":true})";
    ASSERT_GE(ex.received.size(), body.size());
    EXPECT_EQ(ex.received.substr(ex.received.size() - body.size()), body);
  }
  auto ex = talk(port, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", true);
  EXPECT_EQ(ex.received.substr(ex.received.size() - 12), R"({"length":3})");
  EXPECT_TRUE(drained());
}

TEST_F(HTTPServerTest, ListensOnTheIPv4LoopbackAddressOnly) {
  startServer();
  int fd = connectTo("127.0.0.2", port);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST_F(HTTPServerTest, APortInUseFailsStartNotConstruction) {
  startServer();
  std::unique_ptr<HTTPServer> second;
  ASSERT_NO_THROW(second = std::make_unique<HTTPServer>(pool.executor(), handler, sink, static_cast<uint16_t>(port)));
  EXPECT_THROW(second->start(), std::system_error);
  second->stop();
  second.reset();
  // A failed server torn down at once, again and again, leaves nothing behind that outlives its threads.
  for (int i = 0; i < 30; ++i) {
    HTTPServer failed(pool.executor(), handler, sink, static_cast<uint16_t>(port));
    EXPECT_THROW(failed.start(), std::system_error);
    failed.stop();
  }
  // The first server still answers.
  EXPECT_EQ(talk(port, "GET /v1/health HTTP/1.0\r\n\r\n").received.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HTTPServerTest, CurlWithHTTP10And11) {
  startServer();
  auto curl = process::find("curl");
  ASSERT_TRUE(curl) << "curl is not installed (scripts/setup installs it)";
  for (std::string version : {"--http1.0", "--http1.1"}) {
    SCOPED_TRACE(version);
    auto r = process::run(
        *curl, {"-sS", "-i", version, "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/v1/health"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(r.output.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(r.output.substr(r.output.size() - 11), "{\"ok\":true}");
  }
  // A body of a mebibyte arrives whole.
  auto bodyFile = home.path() / "body";
  home.writeFile("body", std::string(1'048'576, 'x'));
  auto r = process::run(*curl, {"-sS", "--max-time", "10", "-H", "Expect:", "--data-binary", "@" + bodyFile.string(),
                                "http://127.0.0.1:" + std::to_string(port) + "/x"});
  EXPECT_EQ(r.output, "{\"length\":1048576}");

  // A body over the limit is refused, and the refusal reaches a client that keeps sending.
  home.writeFile("big", std::string(3'000'000, 'x'));
  for (int i = 0; i < 5; ++i) {
    auto big = process::run(
        *curl, {"-sS", "--max-time", "10", "-H", "Expect:", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                "@" + (home.path() / "big").string(), "http://127.0.0.1:" + std::to_string(port) + "/x"});
    EXPECT_EQ(big.output, "400");
  }
}

TEST_F(HTTPServerTest, ARealWebSocketClientCompletesTheHandshake) {
  auto python = process::find("python3");
  ASSERT_TRUE(python && process::run(*python, {"-c", "import websockets"}).status == 0)
      << "python3 with websockets is not installed (scripts/setup installs it)";
  startServer();
  std::string script = R"(
import asyncio, sys, websockets
async def main(uri, key):
    headers = {"Authorization": key} if key else {}
    try:
        async with websockets.connect(uri, extra_headers=headers, open_timeout=10, close_timeout=5) as ws:
            await ws.send("hello")
            print("echo:" + await asyncio.wait_for(ws.recv(), 10))
    except websockets.exceptions.InvalidStatusCode as e:
        print("status:%d" % e.status_code)
asyncio.run(main(sys.argv[1], sys.argv[2]))
)";
  std::string base = "ws://127.0.0.1:" + std::to_string(port);
  struct Row {
    std::string path, key, expected;
    int accepted;
  };
  std::vector<Row> rows = {
      {"/ws", "", "status:401\n", 0},
      {"/ws", "Bearer ok", "echo:hello\n", 1},
      {"/ws", "Bearer no", "status:401\n", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + " " + row.key);
    process::Options o;
    o.timeout = 30;
    auto r = process::run(*python, {"-c", script, base + row.path, row.key}, o);
    EXPECT_EQ(r.output, row.expected);
    EXPECT_EQ(sink->accepted, row.accepted);
  }
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->last, (websocket::Upgrade{websocket::Upgrade::Kind::screen, sink->last.key, "", 0}));
  EXPECT_TRUE(drained());
}

std::string describeEnd(const MessageStream::End& e) {
  static const char* names[] = {"closedByPeer", "closed", "stopped", "protocolError", "tooLarge", "connectionLost"};
  return std::string(names[static_cast<int>(e.reason)]) + ":" + (e.code ? std::to_string(*e.code) : "-") + ":" + e.text;
}

// python3-websockets as the peer of both readers: echoes, fragments, a ping, the largest messages
// each takes and the smallest each refuses (the connection is dropped without a close frame, so the
// peer sees 1006), and the closing handshake from either side.
TEST_F(HTTPServerTest, ARealWebSocketPeerTalksToBothReaders) {
  auto python = process::find("python3");
  ASSERT_TRUE(python && process::run(*python, {"-c", "import websockets"}).status == 0)
      << "python3 with websockets is not installed (scripts/setup installs it)";
  startServer();
  struct Row {
    std::string kase, expected, end;
  };
  std::vector<Row> rows = {
      {"/ws echo", "text:hello binary:0001feff text:", "closedByPeer:1000:"},
      {"/ws fragments", "text:fragmented binary:010203", "closedByPeer:1000:"},
      {"/ws ping", "pong text:after the ping", "closedByPeer:1000:"},
      {"/ws size 1048576", "echo:1048576 same", "closedByPeer:1000:"},
      {"/ws size 1048576 4", "echo:1048576 same", "closedByPeer:1000:"},
      {"/ws size 1048577", "closed:1006", "tooLarge:-:"},
      {"/ws size 1048580 4", "closed:1006", "tooLarge:-:"},
      // The screen reader answers the peer's close with a close frame without status.
      {"/ws client-close", "text:bye soon closed:1005", "closedByPeer:1000:done"},
      {"/ws server-close", "closed:4000:bye", "closed:4000:bye"},
      {"/term echo", "text:hello binary:0001feff text:", "closedByPeer:1000:"},
      {"/term fragments", "text:fragmented binary:010203", "closedByPeer:1000:"},
      {"/term ping", "pong text:after the ping", "closedByPeer:1000:"},
      {"/term size 65536", "echo:65536 same", "closedByPeer:1000:"},
      {"/term size 65536 2", "echo:65536 same", "closedByPeer:1000:"},
      {"/term size 65537", "closed:1006", "tooLarge:-:"},
      {"/term size 80000 2", "closed:1006", "tooLarge:-:"},
      // The terminal reader drops the connection at the peer's close, without an answer.
      {"/term client-close", "text:bye soon closed:1006", "closedByPeer:1000:done"},
      {"/term server-close", "closed:4000:bye", "closed:4000:bye"},
  };
  std::vector<std::string> args = {TARNWICK_TEST_DATA "/server/websocket_peer.py",
                                   "ws://127.0.0.1:" + std::to_string(port), "Bearer ok"};
  std::string expected;
  std::vector<std::string> expectedEnds;
  for (const auto& row : rows) {
    args.push_back(row.kase);
    expected += row.kase + ": " + row.expected + "\n";
    expectedEnds.push_back(row.end);
  }
  process::Options o;
  o.timeout = 120;
  auto r = process::run(*python, args, o);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, expected);

  // Every stream's end as the server saw it.
  for (int i = 0; i < 500 && sink->endsSoFar().size() < rows.size(); ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> ends;
  for (const auto& e : sink->endsSoFar()) ends.push_back(describeEnd(e));
  std::sort(ends.begin(), ends.end());
  std::sort(expectedEnds.begin(), expectedEnds.end());
  EXPECT_EQ(ends, expectedEnds);
  // Our closes were answered at once, not given up on.
  std::lock_guard lock(sink->mu);
  ASSERT_EQ(sink->closeSeconds.size(), 2u);
  for (double seconds : sink->closeSeconds) EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(sink->accepted, static_cast<int>(rows.size()));
}

// The server stops within the service's shutdown bound while streams are open and a hundred long
// polls wait; under the sanitizers it gets twice as long.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kServerStopLimit = 2s;
#else
constexpr auto kServerStopLimit = 1s;
#endif

// Stopping the server stops every upgraded stream with it (the connection dropped without a close
// frame, like any connection) and waits for the streams, and then for the sink's own work, before
// drained() returns.
TEST_F(HTTPServerTest, StopEndsOpenStreamsAndWaitsForThem) {
  startServer();
  std::vector<test::wsclient::Connection> peers;
  for (std::string path : {"/ws", "/term"}) {
    SCOPED_TRACE(path);
    auto [peer, head] = test::wsclient::Connection::upgrade(port, path, "Bearer ok");
    ASSERT_EQ(head.substr(0, 13), "HTTP/1.1 101 ");
    ASSERT_TRUE(peer.sendAll(test::wsclient::clientFrame(websocket::opcode::text, "live")));
    auto echo = peer.readFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "live");
    peers.push_back(std::move(peer));
  }
  std::vector<int> polls;
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    std::string req = "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    polls.push_back(fd);
  }
  for (int i = 0; i < 1000 && handler->slowWaiting < 100; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(handler->slowWaiting, 100);
  EXPECT_EQ(server->connectionCount(), 102u);
  EXPECT_EQ(sink->running(), 2u);

  auto begin = std::chrono::steady_clock::now();
  server->stop();
  auto drained = asio::co_spawn(pool.executor(), server->drained(), asio::use_future);
  ASSERT_EQ(drained.wait_for(10s), std::future_status::ready) << "still draining 10 s after stop";
  drained.get();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, kServerStopLimit) << std::chrono::duration<double>(took).count() << " s";

  // By then every stream has ended, its echo task with it, and the sink has been stopped once.
  EXPECT_EQ(sink->stops, 1);
  EXPECT_EQ(sink->running(), 0u);
  std::vector<std::string> ends;
  for (const auto& e : sink->endsSoFar()) ends.push_back(describeEnd(e));
  EXPECT_EQ(ends, (std::vector<std::string>{"stopped:-:", "stopped:-:"}));
  EXPECT_EQ(server->connectionCount(), 0u);
  EXPECT_EQ(handler->slowWaiting, 0);
  for (auto& peer : peers) EXPECT_EQ(peer.readToEnd(2s), std::string());
  for (int fd : polls) {
    char c;
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace tarnwick
