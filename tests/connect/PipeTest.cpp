#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connect/Peer.hpp"
#include "connect/Pipe.hpp"
#include "connect/RtcContext.hpp"
#include "support/Eventually.hpp"
#include "support/FakeRtc.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;
using asio::ip::tcp;
using tarnwick::test::eventually;
using tarnwick::test::FakeRtc;

namespace {

std::string pipeTestBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class PipeTest : public ::testing::Test {
 protected:
  PipeTest() : work_(io_.get_executor()), strand_(asio::make_strand(io_.get_executor())) {
    auto owned = std::make_unique<FakeRtc>();
    fake_ = owned.get();
    context_ = std::make_shared<RtcContext>(std::move(owned));
    peer_ = Peer::make(context_, {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~PipeTest() override {
    // Every pipe ends (its channel closes) and its work on the strand runs out before the threads
    // stop, so no pipe outlives the context its strand and socket belong to.
    std::vector<std::shared_ptr<Pipe>> open;
    {
      std::lock_guard guard(lock_);
      open = pipes_;
    }
    for (auto& p : open) p->channel()->close();
    open.clear();
    eventually([&] { return keptPipes() == 0; }, 10s);
    {
      std::lock_guard guard(lock_);
      pipes_.clear();
    }
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // What a creator does: keep the pipe until its channel's close event.
  std::shared_ptr<Pipe> keep(std::shared_ptr<Pipe> pipe) {
    pipe->start();
    std::weak_ptr<Pipe> weak = pipe;
    auto pipeClose = pipe->channel()->onClose();
    {
      std::lock_guard guard(lock_);
      pipes_.push_back(pipe);
    }
    pipe->channel()->setOnClose([this, pipeClose, weak] {
      if (pipeClose) pipeClose();
      std::lock_guard guard(lock_);
      std::erase_if(pipes_, [&](const std::shared_ptr<Pipe>& p) { return p == weak.lock(); });
    });
    return pipe;
  }

  size_t keptPipes() {
    std::lock_guard guard(lock_);
    return pipes_.size();
  }

  // A channel the phone opened, as the Mac endpoint gets it.
  std::shared_ptr<DataChannel> remoteChannel(const std::string& label = "tcp-1") {
    std::promise<std::shared_ptr<DataChannel>> got;
    peer_->setOnChannel([&](std::shared_ptr<DataChannel> c) { got.set_value(c); });
    fake_->openRemoteChannel(peer_->pc(), label);
    auto c = got.get_future().get();
    peer_->setOnChannel(nullptr);
    return c;
  }

  // Reads exactly n bytes from a blocking socket, or what came before its end.
  static std::string readSome(tcp::socket& s, size_t n) {
    std::string out(n, '\0');
    asio::error_code ec;
    size_t got = asio::read(s, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }

  // Whether the socket's other end has closed (a read ends within the limit).
  static bool sawEnd(tcp::socket& s) {
    std::vector<char> buffer(64 * 1024);
    asio::error_code ec;
    s.non_blocking(false);
    ::timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      size_t n = s.read_some(asio::buffer(buffer), ec);
      if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
      if (n == 0) return true;
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Pipe::Strand strand_;
  std::vector<std::thread> threads_;
  FakeRtc* fake_;
  std::shared_ptr<RtcContext> context_;
  std::shared_ptr<Peer> peer_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Pipe>> pipes_;
};

// A listener on a free loopback port, in the test's own (blocking) context.
struct PipeTestListener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  tcp::socket accept() { return acceptor.accept(); }
};

}  // namespace

TEST_F(PipeTest, MessagesBeforeTheConnectionIsReadyKeepTheirOrder) {
  PipeTestListener server;
  auto channel = remoteChannel();
  auto pipe = keep(Pipe::connecting(strand_, channel, server.endpoint()));
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string m = "message " + std::to_string(i) + ";";
    fake_->emitMessage(channel->id(), m);
    expected += m;
  }
  auto socket = server.accept();
  for (int i = 200; i < 300; ++i) {
    std::string m = "message " + std::to_string(i) + ";";
    fake_->emitMessage(channel->id(), m);
    expected += m;
  }
  EXPECT_EQ(readSome(socket, expected.size()), expected);
  EXPECT_EQ(fake_->threshold(channel->id()), Pipe::kLowThreshold);
  // And the other way: one read, one message.
  asio::write(socket, asio::buffer(std::string("pong")));
  EXPECT_TRUE(eventually([&] { return fake_->sent(channel->id()) == "pong"; }, 5s));
}

TEST_F(PipeTest, TenMegabytesOverASlowChannelPauseAndResumeAndArriveOnce) {
  PipeTestListener server;
  auto channel = remoteChannel();
  const int dc = channel->id();
  auto pipe = keep(Pipe::connecting(strand_, channel, server.endpoint()));
  auto socket = server.accept();
  const std::string data = pipeTestBytes(10'000'000, 7);
  std::thread writer([&] { asio::write(socket, asio::buffer(data)); });
  // Nothing drains yet: reading stops once more than 4 MiB wait in the channel (the test is before
  // each read, so at most one read more) and stays stopped.
  EXPECT_TRUE(eventually([&] { return fake_->sent(dc).size() > Pipe::kHighLimit; }, 20s));
  std::this_thread::sleep_for(200ms);
  const size_t held = fake_->sent(dc).size();
  EXPECT_LE(held, Pipe::kHighLimit + Pipe::kReadSize);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake_->sent(dc).size(), held) << "reading went on while paused";
  // The channel drains slowly (8 MB/s): buffered-low events resume reading until all is there.
  fake_->setDrainRate(dc, 8 * 1024);
  EXPECT_TRUE(eventually([&] { return fake_->sent(dc).size() == data.size(); }, 60s));
  writer.join();
  EXPECT_TRUE(fake_->sent(dc) == data) << "the bytes differ";
  for (size_t size : fake_->sentSizes(dc)) EXPECT_LE(size, Pipe::kReadSize);
  EXPECT_GT(fake_->maxBuffered(dc), Pipe::kHighLimit);
  EXPECT_LE(fake_->maxBuffered(dc), Pipe::kHighLimit + Pipe::kReadSize);
  EXPECT_FALSE(fake_->closed(dc));
}

// A close resets the channel's stream at once, so the response must have left the send buffer
// first: the channel stays open while its last bytes wait there, and closes once they are gone.
TEST_F(PipeTest, TheServerClosingAfterItsResponseSendsTheLastBytesThenClosesTheChannel) {
  PipeTestListener server;
  auto channel = remoteChannel();
  const int dc = channel->id();
  keep(Pipe::connecting(strand_, channel, server.endpoint()));
  const std::string response = "HTTP/1.1 200 OK\r\n\r\nbye";
  {
    auto socket = server.accept();
    fake_->emitMessage(dc, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readSome(socket, 18), "GET / HTTP/1.1\r\n\r\n");
    asio::write(socket, asio::buffer(response));
  }
  EXPECT_TRUE(eventually([&] { return fake_->sent(dc) == response; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fake_->closed(dc)) << "closed with the response still in the send buffer";
  fake_->drain(dc, response.size() - 3);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fake_->closed(dc));
  fake_->drain(dc, 3);
  EXPECT_TRUE(eventually([&] { return fake_->closed(dc); }, 2s));
  EXPECT_TRUE(eventually([&] { return keptPipes() == 0; }, 5s));
}

// A send buffer that never empties (a phone that stopped reading) holds the close up only so long.
TEST_F(PipeTest, ASendBufferThatNeverEmptiesClosesTheChannelAfterTheDrainLimit) {
  PipeTestListener server;
  auto channel = remoteChannel();
  const int dc = channel->id();
  keep(Pipe::connecting(strand_, channel, server.endpoint()));
  {
    auto socket = server.accept();
    asio::write(socket, asio::buffer(std::string("stuck")));
  }
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return fake_->closed(dc); }, Pipe::kDrainLimit + 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - ended, Pipe::kDrainLimit - 500ms);
}

TEST_F(PipeTest, ThePhoneClosingTheChannelMidTransferEndsTheConnection) {
  PipeTestListener server;
  auto channel = remoteChannel();
  const int dc = channel->id();
  std::weak_ptr<Pipe> weak = keep(Pipe::connecting(strand_, channel, server.endpoint()));
  auto socket = server.accept();
  fake_->emitMessage(dc, "part one");
  EXPECT_EQ(readSome(socket, 8), "part one");
  fake_->emitClosed(dc);
  fake_->emitMessage(dc, "late");  // after the close: dropped
  EXPECT_TRUE(sawEnd(socket));
  EXPECT_TRUE(eventually([&] { return keptPipes() == 0; }, 5s));
  channel.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 5s)) << "the closed pipe is still held";
  EXPECT_TRUE(eventually([&] { return fake_->deletedChannels().count(dc) == 1; }, 5s));
}

TEST_F(PipeTest, AChannelThatRefusesAMessageClosesThePipe) {
  PipeTestListener server;
  auto channel = remoteChannel();
  const int dc = channel->id();
  keep(Pipe::connecting(strand_, channel, server.endpoint()));
  auto socket = server.accept();
  fake_->refuseSends(dc, true);
  asio::write(socket, asio::buffer(std::string("refused")));
  EXPECT_TRUE(sawEnd(socket));
  EXPECT_TRUE(eventually([&] { return fake_->closed(dc); }, 5s));
}

TEST_F(PipeTest, ARefusedLocalConnectionClosesTheChannelAtOnce) {
  tcp::endpoint nobody;
  {
    PipeTestListener taken;
    nobody = taken.endpoint();
  }  // closed: nothing listens there now
  auto channel = remoteChannel();
  const int dc = channel->id();
  fake_->emitMessage(dc, "waiting");
  keep(Pipe::connecting(strand_, channel, nobody));
  EXPECT_TRUE(eventually([&] { return fake_->closed(dc); }, 10s));
  EXPECT_TRUE(eventually([&] { return keptPipes() == 0; }, 5s));
}

TEST_F(PipeTest, MessagesBeforeThePipeStartsAreKept) {
  PipeTestListener server;
  auto channel = remoteChannel();
  const int dc = channel->id();
  fake_->emitMessage(dc, "early ");
  fake_->emitMessage(dc, "bytes");
  fake_->sync();
  keep(Pipe::connecting(strand_, channel, server.endpoint()));
  auto socket = server.accept();
  ::timeval tv{5, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(readSome(socket, 11), "early bytes");
}

TEST_F(PipeTest, AChannelClosedBeforeThePipeStartsEndsIt) {
  PipeTestListener server;
  auto channel = remoteChannel();
  const int dc = channel->id();
  fake_->emitClosed(dc);
  fake_->sync();
  std::weak_ptr<Pipe> pipe = keep(Pipe::connecting(strand_, channel, server.endpoint()));
  EXPECT_TRUE(eventually([&] { return keptPipes() == 0; }, 5s));
  channel.reset();
  EXPECT_TRUE(eventually([&] { return pipe.expired(); }, 5s));
}

TEST_F(PipeTest, BytesWaitingForAStalledReaderAreCapped) {
  PipeTestListener server;
  auto channel = remoteChannel();
  const int dc = channel->id();
  keep(Pipe::connecting(strand_, channel, server.endpoint()));
  auto socket = server.accept();  // and never read
  const std::string chunk(64 * 1024, 'x');
  // 32 MiB: more than the kernel's buffers and the 8 MiB cap together.
  for (int i = 0; i < 512 && !fake_->closed(dc); ++i) fake_->emitMessage(dc, chunk);
  EXPECT_TRUE(eventually([&] { return fake_->closed(dc); }, 20s));
  EXPECT_TRUE(sawEnd(socket));
}

TEST_F(PipeTest, AnAcceptedConnectionReadsOnceItsChannelIsOpen) {
  PipeTestListener local;
  tcp::socket client(local.io);
  client.connect(local.endpoint());
  auto accepted = local.acceptor.accept(io_);
  auto channel = peer_->createChannel("tcp-1");
  const int dc = channel->id();
  keep(Pipe::accepted(strand_, channel, std::move(accepted)));
  asio::write(client, asio::buffer(std::string("hello")));
  // The channel is still connecting: the bytes wait in TCP, and the pipe stays up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake_->sent(dc), "");
  EXPECT_FALSE(fake_->closed(dc));
  fake_->emitOpen(dc);
  EXPECT_TRUE(eventually([&] { return fake_->sent(dc) == "hello"; }, 5s));
  fake_->emitMessage(dc, "world");
  EXPECT_EQ(readSome(client, 5), "world");
  // What was sent has left the send buffer: the client's end closes the channel.
  fake_->drain(dc, 5);
  client.close();
  EXPECT_TRUE(eventually([&] { return fake_->closed(dc); }, 5s));
}

TEST_F(PipeTest, AThousandPipesLeaveNothingBehind) {
  PipeTestListener server;
  size_t descriptors = 0;
  std::vector<std::weak_ptr<Pipe>> weak;
  std::vector<int> ids;
  for (int i = 0; i < 1000; ++i) {
    auto channel = remoteChannel();
    ids.push_back(channel->id());
    weak.push_back(keep(Pipe::connecting(strand_, channel, server.endpoint())));
    auto socket = server.accept();
    fake_->emitMessage(channel->id(), "ping");
    ASSERT_EQ(readSome(socket, 4), "ping") << i;
    if (i % 2)
      socket.close();  // the local side ends
    else
      fake_->emitClosed(channel->id());  // the phone ends
    if (i == 0) {
      // What the first one leaves for good (the context's reactor) is no leak.
      ASSERT_TRUE(eventually([&] { return keptPipes() == 0; }, 5s));
      descriptors = openDescriptors();
    }
  }
  EXPECT_TRUE(eventually([&] { return keptPipes() == 0; }, 20s));
  EXPECT_TRUE(eventually(
      [&] {
        for (auto& w : weak)
          if (!w.expired()) return false;
        return true;
      },
      20s));
  EXPECT_TRUE(eventually([&] { return fake_->deletedChannels().size() == ids.size(); }, 20s));
  EXPECT_EQ(context_->channels().size(), 0u);
  EXPECT_TRUE(peer_->channels().empty());
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }, 10s)) << openDescriptors();
}
