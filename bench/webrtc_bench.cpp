// Our Peer (webrtcbin) against node-datachannel (tests/connect/rtc-peers/phone.js), the figures
// reference.js prints for node-datachannel against itself: answer applied -> "ctl" open over warm
// connections, a new channel on a live peer, and throughput each way with 64 KiB messages and the
// tunnel's back-pressure (sending stops above 4 MiB buffered, resumes at the 1 MiB low event).
// Usage: bench_webrtc_bench <rtc-peers folder> [connections=20] [megabytes=64]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchRtc.hpp"
#include "connect/DataChannel.hpp"
#include "connect/Peer.hpp"
#include "connect/RtcContext.hpp"

using namespace tarnwick::connect;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

constexpr size_t kMessage = 64 << 10;
constexpr size_t kHigh = 4 << 20;
constexpr size_t kLow = 1 << 20;

// phone.js as a child: one JSON line each way.
class BenchPhone {
 public:
  explicit BenchPhone(const std::string& program) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"node", program, "ndc"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvp("node", args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { read(); });
  }
  ~BenchPhone() {
    ::close(in_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(out_);
  }
  void send(const Json& command) {
    std::string line = command.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("phone input");
  }
  // The first event not yet taken for which `match` holds.
  Json wait(const std::function<bool(const Json&)>& match) {
    std::unique_lock guard(lock_);
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it)
        if (match(*it)) {
          Json e = std::move(*it);
          events_.erase(it);
          return e;
        }
      if (ended_) throw std::runtime_error("the phone ended");
      if (arrived_.wait_for(guard, std::chrono::seconds(60)) == std::cv_status::timeout)
        throw std::runtime_error("no event from the phone in 60 s");
    }
  }
  Json waitEvent(const std::string& ev) {
    return wait([&](const Json& e) { return e.value("ev", "") == ev; });
  }

 private:
  void read() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        auto e = Json::parse(buffer.substr(0, nl), nullptr, false);
        buffer.erase(0, nl + 1);
        if (e.is_discarded()) continue;
        // The running totals of a bulk transfer: only the newest counts.
        std::lock_guard guard(lock_);
        if (e.value("ev", "") == "received")
          std::erase_if(events_, [](const Json& old) { return old.value("ev", "") == "received"; });
        events_.push_back(std::move(e));
        arrived_.notify_all();
      }
    }
    std::lock_guard guard(lock_);
    ended_ = true;
    arrived_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Json> events_;
  bool ended_ = false;
  std::thread reader_;
};

// Set from the library's threads, waited for by the bench.
struct BenchSignal {
  std::mutex lock;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;
  size_t bytes = 0;
  int lows = 0;

  void mark() {
    std::lock_guard guard(lock);
    if (!at) at = Clock::now();
    cv.notify_all();
  }
  Clock::time_point waitMark() {
    std::unique_lock guard(lock);
    if (!cv.wait_for(guard, std::chrono::seconds(30), [&] { return at.has_value(); }))
      throw std::runtime_error("a channel did not open in 30 s");
    return *at;
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct BenchLink {
  std::unique_ptr<BenchPhone> phone;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<DataChannel> ctl;
  double openMs = 0;
};

BenchLink connect(const std::shared_ptr<RtcContext>& context, const std::string& program) {
  BenchLink link;
  link.phone = std::make_unique<BenchPhone>(program);
  link.peer = Peer::make(context, {});
  link.ctl = link.peer->createChannel("ctl");
  auto opened = std::make_shared<BenchSignal>();
  link.ctl->setOnOpen([opened] { opened->mark(); });
  asio::io_context io;
  std::string offer;
  asio::co_spawn(io, link.peer->completeLocalDescription(std::chrono::seconds(3), false),
                 [&](std::exception_ptr e, std::string sdp) {
                   if (e) std::rethrow_exception(e);
                   offer = std::move(sdp);
                 });
  io.run();
  link.phone->send({{"op", "accept"}, {"sdp", offer}});
  std::string answer = link.phone->waitEvent("answer").at("sdp").get<std::string>();
  auto start = Clock::now();
  asio::io_context applying;
  asio::co_spawn(applying, link.peer->setRemoteDescription(answer, "answer"), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  applying.run();
  link.openMs = ms(opened->waitMark() - start);
  return link;
}

double newChannel(BenchLink& link, int n) {
  auto opened = std::make_shared<BenchSignal>();
  auto start = Clock::now();
  auto c = link.peer->createChannel("tcp-" + std::to_string(n));
  c->setOnOpen([opened] { opened->mark(); });
  if (c->isOpen()) opened->mark();
  return ms(opened->waitMark() - start);
}

// Ours -> phone over "ctl".
double sendToPhone(BenchLink& link, size_t total) {
  auto low = std::make_shared<BenchSignal>();
  link.ctl->setLowThreshold(kLow);
  link.ctl->setOnBufferedLow([low] {
    std::lock_guard guard(low->lock);
    ++low->lows;
    low->cv.notify_all();
  });
  const std::string chunk(kMessage, '\x07');
  auto start = Clock::now();
  size_t sent = 0;
  while (sent < total) {
    int seen;
    {
      std::lock_guard guard(low->lock);
      seen = low->lows;
    }
    while (sent < total && link.ctl->bufferedAmount() <= kHigh) {
      if (!link.ctl->send(chunk)) throw std::runtime_error("a send was refused");
      sent += kMessage;
    }
    if (sent >= total) break;
    std::unique_lock guard(low->lock);
    low->cv.wait_for(guard, std::chrono::milliseconds(50), [&] { return low->lows != seen; });
  }
  link.phone->wait(
      [&](const Json& e) { return e.value("ev", "") == "received" && e.value("bytes", size_t{0}) >= total; });
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total) / 1e6 / seconds;
}

// Phone -> ours over "ctl".
double receiveFromPhone(BenchLink& link, size_t total) {
  auto got = std::make_shared<BenchSignal>();
  link.ctl->setOnMessage([got, total](std::string bytes) {
    std::lock_guard guard(got->lock);
    got->bytes += bytes.size();
    if (got->bytes >= total) got->cv.notify_all();
  });
  auto start = Clock::now();
  link.phone->send({{"op", "bulk"}, {"label", "ctl"}, {"bytes", total}});
  std::unique_lock guard(got->lock);
  if (!got->cv.wait_for(guard, std::chrono::seconds(120), [&] { return got->bytes >= total; }))
    throw std::runtime_error("the phone's bytes did not all arrive");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <rtc-peers folder> [connections] [megabytes]\n", argv[0]);
    return 2;
  }
  const std::string program = std::string(argv[1]) + "/phone.js";
  const int connections = argc > 2 ? std::stoi(argv[2]) : 20;
  const size_t total = (argc > 3 ? std::stoul(argv[3]) : 64) << 20;
  auto context = tarnwick::bench::webrtcbinContext();
  if (!context) return 1;
  try {
    std::vector<BenchLink> links;
    links.push_back(connect(context, program));  // warm-up, not counted
    std::vector<double> opens;
    for (int i = 0; i < connections; ++i) {
      links.push_back(connect(context, program));
      opens.push_back(links.back().openMs);
    }
    std::vector<double> channels;
    for (int i = 0; i < connections; ++i) channels.push_back(newChannel(links[0], i + 1));
    double forward = sendToPhone(links[0], total);
    double backward = receiveFromPhone(links[1], total);
    std::printf("open_ms_p50 %.1f\n", median(opens));
    std::printf("channel_ms_p50 %.1f\n", median(channels));
    std::printf("offer_to_mb_s %.1f\n", forward);
    std::printf("answer_to_mb_s %.1f\n", backward);
    std::fflush(stdout);
    for (auto& l : links) {
      l.peer->close();
      l.phone.reset();
    }
    links.clear();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webrtc bench: %s\n", e.what());
    context->stop();
    return 1;
  }
  context->stop();
  return 0;
}
