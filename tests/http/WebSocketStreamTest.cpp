#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/WebSocketStream.hpp"
#include "support/Await.hpp"
#include "support/WebSocketClient.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::wsclient::clientFrame;
using Stream = std::shared_ptr<WebSocketStream>;
using End = MessageStream::End;
using EndReason = MessageStream::EndReason;
using Message = MessageStream::Message;
namespace op = websocket::opcode;

// Kernel buffers for the tests of a slow peer: about a MiB held by the two ends together.
constexpr int kBuffers = 256 * 1024;

template <class T>
bool readyWithin(std::future<T>& f, std::chrono::milliseconds limit) {
  return f.wait_for(limit) == std::future_status::ready;
}

std::string describeReceived(const MessageStream::Received& r) {
  if (auto* m = std::get_if<Message>(&r))
    return std::string(m->kind == MessageStream::Kind::text ? "text:" : "binary:") + m->data.substr(0, 16);
  const auto& e = std::get<End>(r);
  return "end:" + std::to_string(static_cast<int>(e.reason)) + ":" + (e.code ? std::to_string(*e.code) : "-") + ":" +
         e.text;
}

std::string endOf(EndReason reason, std::optional<uint16_t> code = std::nullopt, std::string text = "") {
  return describeReceived(MessageStream::Received(End{reason, code, std::move(text)}));
}

// One end of a loopback connection as a stream, on a network thread of its own; the other end a
// plain blocking client.
class StreamPair : public ::testing::Test {
 protected:
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread network{[this] { io.run(); }};

  ~StreamPair() override {
    work.reset();
    io.stop();
    network.join();
  }

  struct Opened {
    Stream stream;
    test::wsclient::Connection peer;
  };

  // `serverBuffers`, when not 0, sets the kernel buffers of both ends (several times the loopback's
  // segment of 64 KiB, or the connection crawls).
  Opened open(WebSocketStream::Options options, std::string leftover = "", int serverBuffers = 0) {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto peer = test::wsclient::Connection::connect(acceptor.local_endpoint().port());
    EXPECT_GE(peer.fd(), 0);
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    if (serverBuffers > 0) {
      socket.set_option(asio::socket_base::receive_buffer_size(serverBuffers));
      socket.set_option(asio::socket_base::send_buffer_size(serverBuffers));
      ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &serverBuffers, sizeof serverBuffers);
      ::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDBUF, &serverBuffers, sizeof serverBuffers);
    }
    auto stream = WebSocketStream::start(std::move(socket), std::move(leftover), options);
    return Opened{std::move(stream), std::move(peer)};
  }

  WebSocketStream::Options profile(websocket::Profile p) {
    WebSocketStream::Options o;
    o.profile = p;
    return o;
  }

  std::string receive(const Stream& s, std::chrono::milliseconds limit = 5s) {
    auto f = test::start(io.get_executor(), s->receive());
    if (!readyWithin(f, limit)) return "nothing in time";
    return describeReceived(f.get());
  }

  void send(const Stream& s, Message m) { test::start(io.get_executor(), s->send(std::move(m))).get(); }

  bool finishes(const Stream& s, std::chrono::milliseconds limit = 5s) {
    auto f = test::start(io.get_executor(), s->finished());
    return readyWithin(f, limit);
  }
};

TEST_F(StreamPair, TheBytesThatCameWithTheUpgradeAreReadFirst) {
  std::string two = clientFrame(op::text, "two");
  auto [stream, peer] = open(profile(websocket::Profile::screen), clientFrame(op::text, "one") + two.substr(0, 3));
  ASSERT_TRUE(peer.sendAll(two.substr(3) + clientFrame(op::binary, "three")));
  EXPECT_EQ(receive(stream), "text:one");
  EXPECT_EQ(receive(stream), "text:two");
  EXPECT_EQ(receive(stream), "binary:three");
  stream->stop();
  EXPECT_TRUE(finishes(stream));
}

TEST_F(StreamPair, EveryMessageLeavesAsOneUnmaskedFinalFrame) {
  auto [stream, peer] = open(profile(websocket::Profile::terminal));
  send(stream, Message::text("hi"));
  send(stream, Message::binary(std::string(70'000, 'b')));
  send(stream, Message::text(""));
  struct Expect {
    uint8_t opcode;
    size_t size;
  } expected[] = {{op::text, 2}, {op::binary, 70'000}, {op::text, 0}};
  for (const auto& e : expected) {
    auto frame = peer.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, e.opcode);
    EXPECT_TRUE(frame->fin);
    EXPECT_FALSE(frame->masked);
    EXPECT_EQ(frame->payload.size(), e.size);
  }
  stream->stop();
}

TEST_F(StreamPair, APingIsAnsweredWithItsPayload) {
  for (auto p : {websocket::Profile::screen, websocket::Profile::terminal}) {
    auto [stream, peer] = open(profile(p));
    ASSERT_TRUE(peer.sendAll(clientFrame(op::ping, "abc")));
    auto pong = peer.readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, op::pong);
    EXPECT_TRUE(pong->fin);
    EXPECT_FALSE(pong->masked);
    EXPECT_EQ(pong->payload, "abc");
    // A pong from the peer is not a message.
    ASSERT_TRUE(peer.sendAll(clientFrame(op::pong, "zz") + clientFrame(op::text, "after")));
    EXPECT_EQ(receive(stream), "text:after");
    stream->stop();
    EXPECT_TRUE(finishes(stream));
  }
}

TEST_F(StreamPair, ThePeersCloseIsAnsweredByTheScreenReaderOnly) {
  for (auto p : {websocket::Profile::screen, websocket::Profile::terminal}) {
    SCOPED_TRACE(p == websocket::Profile::screen ? "screen" : "terminal");
    auto [stream, peer] = open(profile(p));
    // Messages before the close are still handed out, then the end.
    ASSERT_TRUE(peer.sendAll(clientFrame(op::text, "last") +
                             clientFrame(op::close,
                                         "\x03\xe8"
                                         "done") +
                             clientFrame(op::text, "never")));
    auto rest = peer.readToEnd(5s);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, p == websocket::Profile::screen ? std::string("\x88\x00", 2) : std::string());
    EXPECT_EQ(receive(stream), "text:last");
    EXPECT_EQ(receive(stream), endOf(EndReason::closedByPeer, 1000, "done"));
    EXPECT_EQ(receive(stream), endOf(EndReason::closedByPeer, 1000, "done"));
    EXPECT_TRUE(finishes(stream));
    auto late = test::start(io.get_executor(), stream->send(Message::text("x")));
    EXPECT_THROW(late.get(), MessageStream::Ended);
  }
}

TEST_F(StreamPair, BrokenFramesDropTheConnectionWithoutAClose) {
  struct Row {
    const char* name;
    websocket::Profile profile;
    std::string bytes;
    std::string end;
  } rows[] = {
      {"unmasked, screen", websocket::Profile::screen, clientFrame(op::text, "x", true, false),
       endOf(EndReason::protocolError)},
      {"unmasked, terminal", websocket::Profile::terminal, clientFrame(op::text, "x", true, false),
       endOf(EndReason::protocolError)},
      {"over 64 KiB, terminal", websocket::Profile::terminal, test::wsclient::longHead(op::binary, 65'537),
       endOf(EndReason::tooLarge)},
      {"over 1 MiB, screen", websocket::Profile::screen, test::wsclient::longHead(op::binary, 1'048'577),
       endOf(EndReason::tooLarge)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [stream, peer] = open(profile(row.profile));
    ASSERT_TRUE(peer.sendAll(row.bytes));
    auto rest = peer.readToEnd(5s);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "");
    EXPECT_EQ(receive(stream), row.end);
    EXPECT_TRUE(finishes(stream));
  }
}

TEST_F(StreamPair, OurCloseWaitsForThePeersAnswer) {
  auto [stream, peer] = open(profile(websocket::Profile::screen));
  auto begin = std::chrono::steady_clock::now();
  auto closing = test::start(io.get_executor(), stream->close(4000, "bye"));
  auto frame = peer.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, op::close);
  EXPECT_EQ(frame->payload, std::string("\x0f\xa0"
                                        "bye"));
  EXPECT_FALSE(readyWithin(closing, 100ms));
  // What the peer sends after our close is dropped; its close completes the handshake.
  ASSERT_TRUE(peer.sendAll(clientFrame(op::text, "late") + clientFrame(op::close, frame->payload)));
  ASSERT_TRUE(readyWithin(closing, 5s));
  closing.get();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_EQ(peer.readToEnd(5s), std::string());
  EXPECT_EQ(receive(stream), endOf(EndReason::closed, 4000, "bye"));
  auto late = test::start(io.get_executor(), stream->send(Message::text("x")));
  EXPECT_THROW(late.get(), MessageStream::Ended);
  // A second close and a stop change nothing.
  test::start(io.get_executor(), stream->close()).get();
  stream->stop();
  EXPECT_EQ(receive(stream), endOf(EndReason::closed, 4000, "bye"));
}

TEST_F(StreamPair, OurCloseGivesUpOnASilentPeer) {
  auto options = profile(websocket::Profile::terminal);
  options.closeWait = 300ms;
  auto [stream, peer] = open(options);
  auto begin = std::chrono::steady_clock::now();
  test::start(io.get_executor(), stream->close()).get();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  // A close without status, then the end of the connection.
  EXPECT_EQ(peer.readToEnd(5s), std::string("\x88\x00", 2));
  EXPECT_EQ(receive(stream), endOf(EndReason::closed));
}

TEST_F(StreamPair, StopEndsWaitingReceivesAndSends) {
  // Bounded buffers on both sides, so a peer that reads nothing soon holds the sends up.
  auto [stream, peer] = open(profile(websocket::Profile::screen), "", kBuffers);
  auto waiting = test::start(io.get_executor(), stream->receive());
  EXPECT_FALSE(readyWithin(waiting, 100ms));
  std::vector<std::future<void>> sends;
  for (int i = 0; i < 64; ++i)
    sends.push_back(test::start(io.get_executor(), stream->send(Message::binary(std::string(256 * 1024, 'x')))));
  EXPECT_FALSE(readyWithin(sends.back(), 300ms));
  stream->stop();
  stream->stop();
  ASSERT_TRUE(readyWithin(waiting, 5s));
  EXPECT_EQ(describeReceived(waiting.get()), endOf(EndReason::stopped));
  for (auto& s : sends) ASSERT_TRUE(readyWithin(s, 5s));
  EXPECT_THROW(sends.back().get(), MessageStream::Ended);
  EXPECT_TRUE(finishes(stream));
  EXPECT_TRUE(peer.readToEnd(5s).has_value());
}

// A send returns once its message is written; with a peer that reads nothing the sends wait, and
// they leave in the order they came once it reads.
TEST_F(StreamPair, SendsWaitForASlowPeerAndKeepTheirOrder) {
  auto options = profile(websocket::Profile::screen);
  options.maxUnsent = 300 * 1024;
  auto [stream, peer] = open(options, "", kBuffers);
  constexpr int kSends = 24;
  constexpr size_t kSize = 512 * 1024;
  std::vector<std::future<void>> sends;
  for (int i = 0; i < kSends; ++i)
    sends.push_back(
        test::start(io.get_executor(), stream->send(Message::binary(std::string(kSize, static_cast<char>('a' + i))))));
  std::this_thread::sleep_for(300ms);
  int done = 0;
  for (auto& s : sends) done += readyWithin(s, 0ms) ? 1 : 0;
  EXPECT_LT(done, kSends / 2);
  for (int i = 0; i < kSends; ++i) {
    auto frame = peer.readFrame(10s);
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(frame->payload, std::string(kSize, static_cast<char>('a' + i)));
  }
  for (auto& s : sends) {
    ASSERT_TRUE(readyWithin(s, 5s));
    s.get();
  }
  stream->stop();
}

// While received messages wait for receive(), reading pauses, so the peer's sending stalls.
TEST_F(StreamPair, ReadingPausesWhileMessagesWaitUnread) {
  auto options = profile(websocket::Profile::terminal);
  options.maxUnread = 64 * 1024;
  auto [stream, peer] = open(options, "", kBuffers);
  constexpr int kMessages = 256;
  const std::string frame = clientFrame(op::binary, std::string(60'000, 'k'));
  std::atomic<int> sent{0};
  int fd = peer.fd();
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      size_t at = 0;
      while (at < frame.size()) {
        ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
      ++sent;
    }
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(sent.load(), kMessages / 2) << "the stream read on with nobody taking its messages";
  int received = 0;
  for (int i = 0; i < kMessages; ++i) {
    if (receive(stream) != "binary:" + std::string(16, 'k')) break;
    ++received;
  }
  sender.join();
  EXPECT_EQ(received, kMessages);
  stream->stop();
}

// A peer that never reads: posts never wait, in order and whole while it still reads; past
// maxPending, or a write it does not take within writeDeadline, it is dropped as too slow. Ten
// thousand pings from it leave one pong waiting, not ten thousand.
TEST_F(StreamPair, APeerThatNeverReadsIsDroppedAsTooSlow) {
  struct Row {
    const char* name;
    size_t maxPending;
    std::optional<std::chrono::milliseconds> deadline;
  };
  for (const Row& row : {Row{"pending bound", 1 << 20, std::nullopt}, Row{"write deadline", 64 << 20, 300ms}}) {
    SCOPED_TRACE(row.name);
    auto options = profile(websocket::Profile::screen);
    options.maxPending = row.maxPending;
    options.writeDeadline = row.deadline;
    auto [stream, peer] = open(options, "", kBuffers);
    std::string pings;
    for (int i = 0; i < 10'000; ++i) pings += clientFrame(op::ping, std::to_string(i));
    ASSERT_TRUE(peer.sendAll(pings));
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; ++i)
      stream->post(Message::binary(std::string(256 * 1024, static_cast<char>('a' + i % 26))));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 200ms) << "a post waited";
    EXPECT_EQ(receive(stream), endOf(EndReason::tooSlow));
    EXPECT_TRUE(finishes(stream));
    // What reached the peer before the drop: pongs far fewer than the pings, the posts in order.
    int pongs = 0;
    char next = 'a';
    while (auto frame = peer.readFrame(2s)) {
      if (frame->opcode == op::pong) {
        ++pongs;
        continue;
      }
      ASSERT_EQ(frame->payload, std::string(256 * 1024, next));
      next = static_cast<char>(next == 'z' ? 'a' : next + 1);
    }
    EXPECT_LT(pongs, 1000);
  }
}

}  // namespace
}  // namespace tarnwick
