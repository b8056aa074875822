// The tunnel's HTTP path beside plain loopback, in one process: the service composed as `serve`
// composes it (its owner confirming), its tunnel listening at the signaling stand-in, and our
// PhoneEndpoint paired by code. GET /v1/health, each request a connection of its own (through the
// phone's local listener that is a new "tcp-n" channel each), `requests` of them `parallel` at a
// time, first on the service's own port, then through the tunnel:
//   loopback_p50_ms / loopback_p99_ms, tunnel_p50_ms / tunnel_p99_ms, added_p50_ms / added_p99_ms
//   failed            requests through the tunnel with no 200
//   pipes_left_mac / pipes_left_phone   pipes still open a second after the last answer
//   threads_before / threads_after      this process's threads before the tunnel's requests and a
//                     second after the last answer (what a peer's closed channels leave behind)
//   idle_pipe_kib     RSS growth per open idle pipe (both ends are in this process), over `idle` pipes
//   idle_pipe_mac_kib the same with the phone in a process of its own (this binary run as
//                     `--phone`): what the computer's side alone holds per pipe
//   long_polls_answered / long_poll_max_ms   50 GET /v1/items/{id}/wait held through the tunnel, each a
//                     channel, and how long after the answer was given the last of them had it whole
//   listing_bytes / listing_mb_s   GET /v1/items?limit=500 over 500 items with 64 KiB details, through
//                     the tunnel (the median of 10 readings)
// Usage: bench_tunnel_http_bench <stand-in base> [requests=2000] [parallel=8] [idle=200]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/Await.hpp"
#include "BenchRtc.hpp"
#include "ProcStatus.hpp"
#include "base/Actor.hpp"
#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Direct.hpp"
#include "connect/DirectSlot.hpp"
#include "connect/MacEndpoint.hpp"
#include "connect/PhoneConnection.hpp"
#include "connect/PhoneEndpoint.hpp"
#include "connect/SignalingClient.hpp"
#include "core/Config.hpp"
#include "core/FileSeal.hpp"
#include "platform/Keychain.hpp"
#include "server/Serve.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

asio::awaitable<bool> benchOwnerSaysYes(std::string) { co_return true; }

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A request the tunnel loses counts as failed after 5 s instead of holding its worker.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `answer` holds a whole HTTP answer: its head and as many bytes as its Content-Length says
// (a phone reads an answer this way, not to the end of the connection, which the tunnel closes a
// moment after the last bytes).
bool complete(const std::string& answer) {
  auto blank = answer.find("\r\n\r\n");
  if (blank == std::string::npos) return false;
  std::string head = answer.substr(0, blank);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  return answer.size() >= blank + 4 + length;
}

// One request on a connection of its own, read until the answer is whole (or the connection ends);
// empty on failure.
std::string roundTrip(int port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  std::string out;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[16384];
    for (ssize_t n; !complete(out) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string request(const std::string& method, const std::string& path, const std::string& key,
                    const std::string& body = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!key.empty()) r += "Authorization: Bearer " + key + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\n";
  return r + "\r\n" + body;
}

std::string bodyOf(const std::string& answer) {
  auto blank = answer.find("\r\n\r\n");
  return blank == std::string::npos ? "" : answer.substr(blank + 4);
}

size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

struct Run {
  std::vector<double> ms;
  int failed = 0;
};

Run measure(int port, const std::string& key, int requests, int parallel) {
  const std::string health = request("GET", "/v1/health", key);
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  Run run;
  run.ms.assign(static_cast<size_t>(requests), 0.0);
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < requests;) {
        auto start = Steady::now();
        std::string answer = roundTrip(port, health);
        run.ms[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
        if (answer.rfind("HTTP/1.1 200", 0) != 0) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : workers) t.join();
  run.failed = failed.load();
  return run;
}

// Of the requests [from, to) in the order they were started.
double percentile(const std::vector<double>& ms, double p, size_t from = 0, size_t to = SIZE_MAX) {
  std::vector<double> sorted(ms.begin() + static_cast<long>(std::min(from, ms.size())),
                             ms.begin() + static_cast<long>(std::min(to, ms.size())));
  std::sort(sorted.begin(), sorted.end());
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

struct SealKey {
  explicit SealKey(const std::filesystem::path& home) {
    FileSeal::setKeyProvider(
        FileSeal::keychainProvider(platform::Keychain::fileStore(home / ".local" / "share" / "tarnwick")));
  }
  ~SealKey() { FileSeal::setKeyProvider(nullptr); }
};

// The phone alone, for the computer's own share of an idle pipe: pairs by `code`, prints
// "port <n>", then for each line "idle <n>" opens n connections through its listener that send
// nothing and prints "opened <n>"; ends at the end of its input.
int phoneAlone(const std::string& base, const std::string& macID, const std::string& macKey, const std::string& code,
               const std::filesystem::path& home) {
  auto context = bench::webrtcbinContext();
  if (!context) return 1;
  BlockingPool pool(2);
  auto phone = std::make_shared<const DeviceIdentity>(DeviceIdentity::load(home / "phone-alone-identity"));
  auto client = std::make_shared<const SignalingClient>(base, phone, pool.executor());
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  int status = 0;
  {
    auto key = base64::decode(macKey).value_or("");
    PhoneEndpoint endpoint(context, phone, PhoneEndpoint::Signaling::of(client), PhoneEndpoint::Mac{macID, key},
                           std::vector<std::string>{}, io.get_executor());
    PhoneEndpoint::Dial dial;
    dial.pairingCode = code;
    dial.timeout = 20s;
    auto connection = test::await(io.get_executor(), endpoint.connect(dial));
    std::printf("port %d\n", connection->port());
    std::fflush(stdout);
    std::vector<int> open;
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
      int n = 0;
      if (std::sscanf(line, "idle %d", &n) != 1) continue;
      for (int i = 0; i < n; ++i) {
        int fd = connectTo(connection->port());
        if (fd >= 0) open.push_back(fd);
      }
      std::printf("opened %zu\n", open.size());
      std::fflush(stdout);
    }
    for (int fd : open) ::close(fd);
  }
  work.reset();
  io.stop();
  runner.join();
  return status;
}

// Runs this binary as the phone alone; its standard input and output as two streams.
struct PhoneProcess {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
  PhoneProcess(const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = ::fdopen(toChild[1], "w");
    out = ::fdopen(fromChild[0], "r");
  }
  std::string line() {
    char buf[128];
    return out && std::fgets(buf, sizeof buf, out) ? std::string(buf) : std::string();
  }
  ~PhoneProcess() {
    if (in) std::fclose(in);
    if (out) std::fclose(out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--phone") return phoneAlone(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <stand-in base> [requests] [parallel] [idle]\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int parallel = argc > 3 ? std::atoi(argv[3]) : 8;
  const int idle = argc > 4 ? std::atoi(argv[4]) : 200;

  char folder[] = "/tmp/tunnel-http-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  const std::filesystem::path home = folder;
  std::filesystem::create_directories(home / ".tarnwick");
  std::ofstream(home / ".tarnwick" / "connect.json")
      << json::encode(json::Value{{"signaling", base}, {"ice", json::Value::array()}});
  int status = 1;
  {
    SealKey seal(home);
    Composition::Options options;
    options.confirmer = benchOwnerSaysYes;
    options.port = 0;
    options.threads = 4;
    options.push = false;
    auto service = std::make_unique<Composition>(home, Config::load(home), options);
    const int port = service->start();
    service->startTunnel();
    auto direct = service->direct()->get();
    auto context = bench::webrtcbinContext();
    if (!direct || !context) {
      std::fprintf(stderr, "no tunnel\n");
      return 1;
    }
    const std::string master = service->config().token;
    const std::string code =
        json::parse(bodyOf(roundTrip(port, request("POST", "/v1/pair/code", master)))).at("code").get<std::string>();

    BlockingPool pool(2);
    auto phone = std::make_shared<const DeviceIdentity>(DeviceIdentity::load(home / "phone-identity"));
    auto client = std::make_shared<const SignalingClient>(base, phone, pool.executor());
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    {
      PhoneEndpoint endpoint(context, phone, PhoneEndpoint::Signaling::of(client),
                             PhoneEndpoint::Mac{direct->identity().id(), direct->identity().publicKey()},
                             std::vector<std::string>{}, io.get_executor());
      PhoneEndpoint::Dial dial;
      dial.pairingCode = code;
      dial.timeout = 20s;
      auto connection = test::await(io.get_executor(), endpoint.connect(dial));
      const int tunnel = connection->port();
      // The code traded for a key only now: the phone's proof needs it still pending.
      const std::string key =
          json::parse(bodyOf(roundTrip(port, request("POST", "/v1/pair", "",
                                                     json::encode(json::Value{{"code", code}, {"name", "bench"}})))))
              .at("key")
              .get<std::string>();

      measure(port, key, 50, parallel);  // warm both paths
      Run warm = measure(tunnel, key, 50, parallel);
      std::fprintf(stderr, "warm-up through the tunnel: %d of 50 failed\n", warm.failed);
      Run plain = measure(port, key, requests, parallel);
      const size_t threadsBefore = threadCount();
      Run through = measure(tunnel, key, requests, parallel);
      const double p50 = percentile(through.ms, 0.5) - percentile(plain.ms, 0.5);
      const double p99 = percentile(through.ms, 0.99) - percentile(plain.ms, 0.99);
      std::printf("loopback_p50_ms %.2f\nloopback_p99_ms %.2f\n", percentile(plain.ms, 0.5),
                  percentile(plain.ms, 0.99));
      std::printf("tunnel_p50_ms %.2f\ntunnel_p99_ms %.2f\n", percentile(through.ms, 0.5),
                  percentile(through.ms, 0.99));
      // A peer's channels so far weigh on each new one: the first and the last quarter apart.
      const size_t quarter = through.ms.size() / 4;
      std::printf("tunnel_first_quarter_p50_ms %.2f\ntunnel_last_quarter_p50_ms %.2f\n",
                  percentile(through.ms, 0.5, 0, quarter), percentile(through.ms, 0.5, through.ms.size() - quarter));
      std::printf("added_p50_ms %.2f\nadded_p99_ms %.2f\nfailed %d\n", p50, p99, through.failed + plain.failed);

      // Pipes left open on either end once every answer was read and its channel had time to close.
      std::this_thread::sleep_for(1s);
      std::printf("pipes_left_mac %zu\npipes_left_phone %zu\n", direct->endpoint()->pipeCount(),
                  connection->pipeCount());
      std::printf("threads_before %zu\nthreads_after %zu\n", threadsBefore, threadCount());

      // Idle pipes: connections through the phone's listener that send nothing; each is a channel
      // and a pipe on both ends plus the service's own connection.
      std::this_thread::sleep_for(1s);
      const long before = bench::statusKiB("VmRSS");
      std::vector<int> open;
      for (int i = 0; i < idle; ++i) {
        int fd = connectTo(tunnel);
        if (fd >= 0) open.push_back(fd);
      }
      std::this_thread::sleep_for(3s);
      const long after = bench::statusKiB("VmRSS");
      std::printf("idle_pipes %zu\nidle_pipe_kib %.1f\n", open.size(),
                  open.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(open.size()));
      for (int fd : open) ::close(fd);

      // The same with the phone in a process of its own: the computer's share alone.
      {
        const std::string second = json::parse(bodyOf(roundTrip(port, request("POST", "/v1/pair/code", master))))
                                       .at("code")
                                       .get<std::string>();
        PhoneProcess alone({argv[0], "--phone", base, direct->identity().id(),
                            base64::encode(direct->identity().publicKey()), second, home.string()});
        const std::string ready = alone.line();
        if (ready.rfind("port ", 0) == 0) {
          std::this_thread::sleep_for(1s);
          const long macBefore = bench::statusKiB("VmRSS");
          std::fprintf(alone.in, "idle %d\n", idle);
          std::fflush(alone.in);
          const std::string opened = alone.line();
          std::this_thread::sleep_for(3s);
          const long macAfter = bench::statusKiB("VmRSS");
          const int count = opened.rfind("opened ", 0) == 0 ? std::atoi(opened.c_str() + 7) : 0;
          std::printf("idle_pipe_mac_kib %.1f\n",
                      count == 0 ? 0.0 : static_cast<double>(macAfter - macBefore) / static_cast<double>(count));
        } else {
          std::fprintf(stderr, "the phone alone did not connect\n");
        }
      }

      // Long polls held through the tunnel, then the answer given on loopback.
      {
        const std::string asked = bodyOf(roundTrip(
            port, request("POST", "/v1/ask", master,
                          json::encode(json::Value{
                              {"title", "Hold on?"},
                              {"from", json::Value{{"agent", "claude"}, {"name", "Bench"}, {"project", "b"}}}}))));
        const std::string item = json::parse(asked).at("id").get<std::string>();
        const std::string wait = request("GET", "/v1/items/" + item + "/wait?timeout=60", key);
        constexpr int kPolls = 50;
        std::vector<Steady::time_point> arrived(kPolls);
        std::vector<char> good(kPolls, 0);
        std::vector<std::thread> polls;
        for (int i = 0; i < kPolls; ++i)
          polls.emplace_back([&, i] {
            int fd = connectTo(tunnel);
            if (fd < 0) return;
            timeval limit{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string out;
            if (::send(fd, wait.data(), wait.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wait.size())) {
              char buf[16384];
              for (ssize_t n; !complete(out) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                out.append(buf, static_cast<size_t>(n));
            }
            arrived[static_cast<size_t>(i)] = Steady::now();
            good[static_cast<size_t>(i)] =
                out.rfind("HTTP/1.1 200", 0) == 0 && out.find("\"answered\"") != std::string::npos;
            ::close(fd);
          });
        std::this_thread::sleep_for(3s);  // every poll is held by the service
        const auto answered = Steady::now();
        roundTrip(port, request("POST", "/v1/items/" + item + "/answer", key, R"({"answer":"Yes"})"));
        for (auto& t : polls) t.join();
        int back = 0;
        double latest = 0;
        for (int i = 0; i < kPolls; ++i) {
          if (!good[static_cast<size_t>(i)]) continue;
          ++back;
          latest = std::max(
              latest, std::chrono::duration<double, std::milli>(arrived[static_cast<size_t>(i)] - answered).count());
        }
        std::printf("long_polls %d\nlong_polls_answered %d\nlong_poll_max_ms %.1f\n", kPolls, back, latest);
      }

      // The listing of 500 items with 64 KiB details, through the tunnel.
      {
        const std::string detail(64 * 1024, 'd');
        for (int i = 0; i < 500; ++i)
          roundTrip(port,
                    request("POST", "/v1/notify", master,
                            json::encode(json::Value{
                                {"title", "Built " + std::to_string(i)},
                                {"detail", detail},
                                {"from", json::Value{{"agent", "claude"}, {"name", "Bench"}, {"project", "b"}}}})));
        const std::string listing = request("GET", "/v1/items?limit=500", key);
        roundTrip(tunnel, listing);
        std::vector<double> rates;
        size_t bytes = 0;
        for (int i = 0; i < 10; ++i) {
          auto start = Steady::now();
          std::string answer = roundTrip(tunnel, listing);
          double s = std::chrono::duration<double>(Steady::now() - start).count();
          if (answer.rfind("HTTP/1.1 200", 0) != 0) continue;
          bytes = answer.size();
          rates.push_back(static_cast<double>(answer.size()) / s / 1e6);
        }
        std::printf("listing_bytes %zu\nlisting_mb_s %.1f\n", bytes, percentile(rates, 0.5));
      }

      std::fflush(stdout);
      status = through.failed == 0 ? 0 : 1;
      service->stop();
    }
    work.reset();
    io.stop();
    runner.join();
  }
  std::filesystem::remove_all(home);
  return status;
}
