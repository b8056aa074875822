#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/Errors.hpp"
#include "client/LoopbackClient.hpp"
#include "support/FakeService.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeService;
using test::Seen;

HTTPRequest get(std::string target) {
  HTTPRequest r;
  r.method = "GET";
  r.target = std::move(target);
  return r;
}

loopback::Deadline in(std::chrono::milliseconds ms) { return Clock::now() + ms; }

// What the exchange threw, and how long it took.
struct Failure {
  std::optional<loopback::Error::Kind> kind;
  bool cancelled = false;
  Clock::duration took{};
};

Failure failureOf(uint16_t port, const HTTPRequest& request, loopback::Deadline deadline,
                  const CancelToken& cancel = {}) {
  Failure f;
  auto start = Clock::now();
  try {
    loopback::exchange(port, request, deadline, cancel);
    ADD_FAILURE() << "the exchange succeeded";
  } catch (const loopback::Error& e) {
    f.kind = e.kind();
  } catch (const Cancelled&) {
    f.cancelled = true;
  }
  f.took = Clock::now() - start;
  return f;
}

// Writes all of `bytes` to a connection of a fake listener.
void sendAll(int fd, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

TEST(LoopbackClient, SendsTheRequestAsGivenWithHostAndLength) {
  FakeService svc([](const Seen&) { return FakeService::answer(200, "{}"); });
  HTTPRequest post;
  post.method = "POST";
  post.target = "/v1/items/../x?y=1";
  post.headers = {{"authorization", "Bearer k\r\nx-injected: 1"}};
  HTTPResponse a = loopback::exchange(svc.port(), post, in(5s), {});
  loopback::exchange(svc.port(), get("/v1/health"), in(5s), {});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}");
  EXPECT_EQ(a.headers.at("content-type"), "application/json");
  auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/items/../x?y=1");
  EXPECT_EQ(seen[0].headers.at("host"), "127.0.0.1:" + std::to_string(svc.port()));
  EXPECT_EQ(seen[0].headers.at("content-length"), "0");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer kx-injected: 1");
  EXPECT_EQ(seen[0].headers.count("x-injected"), 0u);
  EXPECT_EQ(seen[1].headers.count("content-length"), 0u);
}

TEST(LoopbackClient, ReturnsOnceTheBodyIsCompleteWithoutWaitingForTheClose) {
  FakeService svc([](int fd) {
    char sink[4096];
    (void)::recv(fd, sink, sizeof sink, 0);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    return true;  // held open
  });
  auto start = Clock::now();
  HTTPResponse a = loopback::exchange(svc.port(), get("/v1/health"), in(5s), {});
  EXPECT_EQ(a.body, "done");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(LoopbackClient, ASilentServiceCostsTheDeadlineAndNoMore) {
  FakeService silent([](const Seen&) { return std::nullopt; });
  Failure f = failureOf(silent.port(), get("/v1/health"), in(300ms));
  EXPECT_EQ(f.kind, loopback::Error::Kind::unreachable);
  EXPECT_GE(f.took, 290ms);
  EXPECT_LT(f.took, 2s);
}

TEST(LoopbackClient, GarbageIsNotHTTPAtOnceEvenOnAConnectionLeftOpen) {
  FakeService svc([](int fd) {
    sendAll(fd, "SSH-2.0-OpenSSH_9.2");
    return true;
  });
  Failure f = failureOf(svc.port(), get("/v1/health"), in(10s));
  EXPECT_EQ(f.kind, loopback::Error::Kind::notHTTP);
  EXPECT_LT(f.took, 2s);
}

TEST(LoopbackClient, HalfAnAnswerThenTheCloseIsUnreachable) {
  for (std::string half : {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"id\":", "HTTP/1.1 200 OK\r\nConte", ""}) {
    SCOPED_TRACE(half);
    FakeService svc([half](const Seen&) { return half; });
    Failure f = failureOf(svc.port(), get("/v1/health"), in(10s));
    EXPECT_EQ(f.kind, loopback::Error::Kind::unreachable);
    EXPECT_LT(f.took, 2s);
  }
}

TEST(LoopbackClient, APortThatRefusesOrResetsIsUnreachableAtOnce) {
  std::optional<test::RefusingPort> held(std::in_place);
  Failure refused = failureOf(held->port(), get("/v1/health"), in(10s));
  held.reset();
  EXPECT_EQ(refused.kind, loopback::Error::Kind::unreachable);
  EXPECT_LT(refused.took, 1s);

  FakeService resets(FakeService::Connection(FakeService::reset));
  Failure reset = failureOf(resets.port(), get("/v1/health"), in(10s));
  EXPECT_EQ(reset.kind, loopback::Error::Kind::unreachable);
  EXPECT_LT(reset.took, 1s);
  EXPECT_EQ(resets.accepted(), 1);
}

TEST(LoopbackClient, CancellingEndsTheWaitSoon) {
  FakeService silent([](const Seen&) { return std::nullopt; });
  CancelToken token;
  std::thread canceller([&] {
    while (silent.seen().empty()) std::this_thread::sleep_for(5ms);
    token.cancel();
  });
  Failure f = failureOf(silent.port(), get("/v1/health"), loopback::kNoDeadline, token);
  canceller.join();
  EXPECT_TRUE(f.cancelled);
  EXPECT_LT(f.took, 2s);
}

}  // namespace
}  // namespace tarnwick
