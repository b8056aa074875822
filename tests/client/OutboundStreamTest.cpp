// The outbound helper's streamed answers (line by line), bodies read from a descriptor and the idle
// limit, against a loopback peer that answers with raw bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Crypto.hpp"
#include "client/Outbound.hpp"
#include "support/FakeService.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::Seen;

outbound::Request streamFrom(const FakeService& peer, std::vector<std::string>& lines, size_t maxLine = 1 << 20) {
  outbound::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/stream";
  r.protocols = "http";
  r.timeout = 10s;
  outbound::Request::Lines l;
  l.accept = [](int status) { return status == 200; };
  l.onLine = [&lines](std::string_view line) { lines.emplace_back(line); };
  l.maxLine = maxLine;
  r.lines = l;
  return r;
}

std::string streamAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + body;
}

// Reads one request's head, then writes `bytes` one at a time with Nagle off, so that line ends fall
// on every possible chunk boundary; closes afterwards.
bool trickle(int fd, const std::string& bytes) {
  char buf[4096];
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, n);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char c : bytes) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(1ms);
  }
  ::close(fd);
  return false;
}

TEST(OutboundStream, LinesEndAtLfCrOrCrlfAndBlankLinesAreSkippedWhateverTheChunks) {
  test::TempHome home;
  const std::string body = "a\nb\rc\r\nd\r\n\r\n\n\re\r\rf";
  const std::vector<std::string> want = {"a", "b", "c", "d", "e", "f"};
  {
    FakeService whole([&](const Seen&) { return streamAnswer(body); });
    std::vector<std::string> lines;
    auto answer = outbound::perform(streamFrom(whole, lines));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(lines, want);
  }
  {
    FakeService bytewise([&](int fd) { return trickle(fd, streamAnswer(body)); });
    std::vector<std::string> lines;
    outbound::perform(streamFrom(bytewise, lines));
    EXPECT_EQ(lines, want);
  }
}

TEST(OutboundStream, AnAnswerNotAcceptedKeepsItsBodyWhole) {
  test::TempHome home;
  FakeService refusing([](const Seen&) { return FakeService::answer(401, "{\"error\":\"stale\"}\n"); });
  std::vector<std::string> lines;
  auto answer = outbound::perform(streamFrom(refusing, lines));
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, "{\"error\":\"stale\"}\n");
  EXPECT_TRUE(lines.empty());
}

TEST(OutboundStream, AnOverlongLineIsDroppedAndTheNextComes) {
  test::TempHome home;
  const std::string body =
      "short\n" + std::string(11, 'x') + "\r\n" + std::string(10, 'y') + "\nnext\n" + std::string(40, 'z');
  FakeService whole([&](const Seen&) { return streamAnswer(body); });
  std::vector<std::string> lines;
  outbound::perform(streamFrom(whole, lines, 10));
  EXPECT_EQ(lines, (std::vector<std::string>{"short", std::string(10, 'y'), "next"}));

  FakeService bytewise([&](int fd) { return trickle(fd, streamAnswer(body)); });
  lines.clear();
  outbound::perform(streamFrom(bytewise, lines, 10));
  EXPECT_EQ(lines, (std::vector<std::string>{"short", std::string(10, 'y'), "next"}));
}

TEST(OutboundStream, AThrowFromTheLineHandlerEndsTheExchangeAndIsPassedOn) {
  test::TempHome home;
  FakeService whole([](const Seen&) { return streamAnswer("one\ntwo\nthree\n"); });
  std::vector<std::string> lines;
  auto r = streamFrom(whole, lines);
  r.lines->onLine = [&lines](std::string_view line) {
    lines.emplace_back(line);
    if (line == "two") throw std::length_error("full");
  };
  EXPECT_THROW(outbound::perform(r), std::length_error);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST(OutboundStream, TheIdleLimitEndsASilentExchangeButNotAMovingOne) {
  test::TempHome home;
  FakeService silent([](const Seen&) { return std::nullopt; });
  std::vector<std::string> lines;
  auto r = streamFrom(silent, lines);
  r.timeout = 0ms;
  r.idleTimeout = 300ms;
  try {
    outbound::perform(r);
    ADD_FAILURE() << "no failure";
  } catch (const outbound::Error& e) {
    EXPECT_EQ(e.kind(), outbound::Error::Kind::idle);
  }

  // A body that keeps moving (a byte every millisecond) for longer than the limit is read in full.
  const std::string body = std::string(800, ':') + "\nlast\n";
  FakeService moving([&](int fd) { return trickle(fd, streamAnswer(body)); });
  auto m = streamFrom(moving, lines);
  m.idleTimeout = 500ms;
  outbound::perform(m);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "last");
}

TEST(OutboundStream, ABodyIsReadFromADescriptorFromItsOffset) {
  test::TempHome home;
  const std::string bytes = crypto::randomBytes(3 * 1024 * 1024 + 17);
  home.writeFile("build.ipa", "skip" + bytes);
  FakeService peer([](const Seen&) { return FakeService::answer(201, "{}"); });
  int fd = ::open((home.path() / "build.ipa").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
  outbound::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/v1/builds?x=%20";
  r.protocols = "http";
  r.method = "POST";
  r.bodyFd = fd;
  r.bodySize = static_cast<int64_t>(bytes.size());
  r.headers = {{"content-type", "application/octet-stream"}};
  auto answer = outbound::perform(r);
  ::close(fd);
  EXPECT_EQ(answer.status, 201);
  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/builds?x=%20");
  EXPECT_EQ(seen[0].headers.at("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(crypto::sha256Hex(seen[0].body), crypto::sha256Hex(bytes));
}

TEST(OutboundStream, ADescriptorShorterThanItsLengthFailsTheExchange) {
  test::TempHome home;
  home.writeFile("short.ipa", "twelve bytes");
  FakeService peer([](const Seen&) { return FakeService::answer(201, "{}"); });
  int fd = ::open((home.path() / "short.ipa").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  outbound::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/v1/builds";
  r.protocols = "http";
  r.method = "POST";
  r.bodyFd = fd;
  r.bodySize = 100;
  EXPECT_THROW(outbound::perform(r), outbound::Error);
  ::close(fd);
}

}  // namespace
}  // namespace tarnwick
