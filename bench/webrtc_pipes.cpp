// Two of our webrtcbin Peers in one process, connected to each other on loopback:
//   channel_mb_s     one channel alone, 64 KiB messages, 4 MiB / 1 MiB back-pressure
//   pipes_mb_s       TCP -> Pipe -> channel -> Pipe -> TCP, the tunnel's own path, over a new channel
//   pipes_ratio      pipes_mb_s / channel_mb_s
//   stalled_peak_mib the most this process grew while a reader stopped reading behind a pipe (the
//                    sender's channel buffer plus the receiving pipe's queued writes, 4 + 8 MiB, then
//                    the pipe closes), and whether it closed
// Usage: bench_webrtc_pipes [megabytes=1024]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/Await.hpp"
#include "BenchRtc.hpp"
#include "ProcStatus.hpp"
#include "connect/DataChannel.hpp"
#include "connect/Peer.hpp"
#include "connect/Pipe.hpp"
#include "connect/RtcContext.hpp"

using namespace tarnwick::connect;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMessage = 64 << 10;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Channels the answering peer was given, by label.
struct Arrivals {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::function<void(std::shared_ptr<DataChannel>)> route;  // set: handed there instead

  void add(std::shared_ptr<DataChannel> c) {
    std::function<void(std::shared_ptr<DataChannel>)> r;
    {
      std::lock_guard guard(lock);
      r = route;
      if (!r) channels.push_back(c);
      cv.notify_all();
    }
    if (r) r(std::move(c));
  }
  std::shared_ptr<DataChannel> take(const std::string& label) {
    std::unique_lock guard(lock);
    for (;;) {
      for (auto it = channels.begin(); it != channels.end(); ++it)
        if ((*it)->label() == label) {
          auto c = *it;
          channels.erase(it);
          return c;
        }
      if (cv.wait_for(guard, std::chrono::seconds(30)) == std::cv_status::timeout)
        throw std::runtime_error("no channel " + label + " in 30 s");
    }
  }
};

struct Flag {
  std::mutex lock;
  std::condition_variable cv;
  size_t count = 0;
  void bump(size_t n = 1) {
    std::lock_guard guard(lock);
    count += n;
    cv.notify_all();
  }
  bool waitFor(size_t atLeast, std::chrono::seconds limit) {
    std::unique_lock guard(lock);
    return cv.wait_for(guard, limit, [&] { return count >= atLeast; });
  }
  size_t now() {
    std::lock_guard guard(lock);
    return count;
  }
};

// One channel, sender to receiver, with the tunnel's back-pressure.
double channelAlone(const std::shared_ptr<DataChannel>& from, const std::shared_ptr<DataChannel>& to, size_t total) {
  auto got = std::make_shared<Flag>();
  to->setOnMessage([got](std::string bytes) { got->bump(bytes.size()); });
  auto low = std::make_shared<Flag>();
  from->setLowThreshold(Pipe::kLowThreshold);
  from->setOnBufferedLow([low] { low->bump(); });
  const std::string chunk(kMessage, '\x07');
  auto start = Clock::now();
  size_t sent = 0;
  while (sent < total) {
    const size_t seen = low->now();
    while (sent < total && from->bufferedAmount() <= Pipe::kHighLimit) {
      if (!from->send(chunk)) throw std::runtime_error("a send was refused");
      sent += kMessage;
    }
    if (sent < total) low->waitFor(seen + 1, std::chrono::seconds(1));
  }
  if (!got->waitFor(total, std::chrono::seconds(600))) throw std::runtime_error("the channel's bytes did not arrive");
  double s = seconds(Clock::now() - start);
  to->setOnMessage([](std::string) {});
  return static_cast<double>(total) / 1e6 / s;
}

int listenLocal(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    throw std::runtime_error("listen");
  *port = ntohs(a.sin_port);
  return fd;
}

int dialLocal(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  return fd;
}

// A source connection into the phone-side pipe and the sink the Mac-side pipe dials; `read` false: the
// sink never reads.
struct PipeRun {
  asio::io_context& io;
  std::shared_ptr<Peer> offerer;
  Arrivals& arrivals;
  std::mutex lock;                           // pipes
  std::vector<std::shared_ptr<Pipe>> pipes;  // kept until the end, as their owners would

  // Starts both pipes over a new channel `label`; answers the sink's accepted descriptor and the
  // source's connected one.
  std::pair<int, int> open(const std::string& label, uint16_t sinkPort, int sinkListener) {
    auto strandA = asio::make_strand(io.get_executor());
    auto strandB = asio::make_strand(io.get_executor());
    const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), sinkPort);
    {
      std::lock_guard guard(arrivals.lock);
      arrivals.route = [this, strandB, target](std::shared_ptr<DataChannel> c) {
        auto p = Pipe::connecting(strandB, std::move(c), target);
        p->start();
        std::lock_guard g(lock);
        pipes.push_back(p);
      };
    }
    // The phone side: a local connection accepted, carried over a channel we open.
    uint16_t entryPort = 0;
    int entry = listenLocal(&entryPort);
    int source = dialLocal(entryPort);
    int accepted = ::accept4(entry, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(entry);
    asio::ip::tcp::socket socket(strandA, asio::ip::tcp::v4(), accepted);
    auto channel = offerer->createChannel(label);
    auto p = Pipe::accepted(strandA, channel, std::move(socket));
    p->start();
    {
      std::lock_guard g(lock);
      pipes.push_back(p);
    }
    int sink = ::accept4(sinkListener, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard guard(arrivals.lock);
    arrivals.route = nullptr;
    return {sink, source};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const size_t total = (argc > 1 ? std::stoul(argv[1]) : 1024) << 20;
  ::signal(SIGPIPE, SIG_IGN);  // a closed pipe ends the writers with an error instead
  auto context = tarnwick::bench::webrtcbinContext();
  if (!context) return 1;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  int status = 0;
  try {
    auto arrivals = std::make_shared<Arrivals>();
    auto a = Peer::make(context, {});
    auto b = Peer::make(context, {});
    b->setOnChannel([arrivals](std::shared_ptr<DataChannel> c) { arrivals->add(std::move(c)); });
    auto ctl = a->createChannel("ctl");
    asio::io_context signaling;
    std::string offer = tarnwick::test::await(signaling, a->completeLocalDescription(std::chrono::seconds(3), false));
    tarnwick::test::await(signaling, b->setRemoteDescription(offer, "offer"));
    std::string answer = tarnwick::test::await(signaling, b->completeLocalDescription(std::chrono::seconds(3), false));
    tarnwick::test::await(signaling, a->setRemoteDescription(answer, "answer"));
    auto remote = arrivals->take("ctl");
    auto opened = std::make_shared<Flag>();
    ctl->setOnOpen([opened] { opened->bump(); });
    if (!ctl->isOpen() && !opened->waitFor(1, std::chrono::seconds(30))) throw std::runtime_error("ctl did not open");

    const double alone = channelAlone(ctl, remote, total);

    uint16_t sinkPort = 0;
    int sinkListener = listenLocal(&sinkPort);
    PipeRun run{io, a, *arrivals, {}};
    auto [sink, source] = run.open("tcp-1", sinkPort, sinkListener);
    auto start = Clock::now();
    std::thread writer([source, total] {
      std::vector<char> block(256 << 10, '\x5a');
      size_t sent = 0;
      while (sent < total) {
        ssize_t n = ::write(source, block.data(), std::min(block.size(), total - sent));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    });
    size_t received = 0;
    std::vector<char> buffer(256 << 10);
    while (received < total) {
      ssize_t n = ::read(sink, buffer.data(), buffer.size());
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
    const double piped = static_cast<double>(received) / 1e6 / seconds(Clock::now() - start);
    writer.join();
    ::close(source);
    ::close(sink);
    if (received < total) throw std::runtime_error("the pipes carried " + std::to_string(received) + " bytes");

    // A reader that stops: nothing reads the sink; the writer goes on until the pipes close or 10 s pass.
    const long before = tarnwick::bench::statusKiB("VmRSS");
    auto [stalledSink, stalledSource] = run.open("tcp-2", sinkPort, sinkListener);
    std::atomic<bool> ended = false;
    std::thread stalledWriter([fd = stalledSource, &ended] {
      std::vector<char> block(64 << 10, '\x33');
      while (!ended.load()) {
        if (::write(fd, block.data(), block.size()) <= 0) break;
      }
      ended = true;
    });
    long peak = before;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!ended.load() && Clock::now() < until) {
      peak = std::max(peak, tarnwick::bench::statusKiB("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool closed = ended.load();
    ended = true;
    ::shutdown(stalledSource, SHUT_RDWR);
    stalledWriter.join();
    ::close(stalledSource);
    ::close(stalledSink);
    ::close(sinkListener);

    std::printf("channel_mb_s %.1f\n", alone);
    std::printf("pipes_mb_s %.1f\n", piped);
    std::printf("pipes_ratio %.2f\n", piped / alone);
    std::printf("stalled_peak_mib %.1f %s\n", static_cast<double>(peak - before) / 1024.0,
                closed ? "(the pipe closed)" : "(still open after 10 s)");
    std::fflush(stdout);
    a->close();
    b->close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webrtc pipes bench: %s\n", e.what());
    status = 1;
  }
  work.reset();
  io.stop();
  runner.join();
  context->stop();
  return status;
}
