// Tunnel route figures, on the service composed in this process with its tunnel (webrtcbin) at the
// Node stand-in of the maker's service:
//  1. 1,000 POST /v1/pair/account with valid proofs of devices no account knows, spread over 60 s:
//     how many times the account service is asked (target: at most 20), and the p99 of GET
//     /v1/health meanwhile against its idle p99 over as long (target: within 2x).
//  2. Direct.relay of a 512 MB build against `curl --data-binary` of the same file to the stand-in
//     (target: at least 0.8x the rate), the growth of our RSS meanwhile (under 16 MiB) and a repeat
//     (under 5 ms, the median of 50).
//  3. GET /v1/direct with 50 pinned keys and 50 events: p50 against GET /v1/health (within 2x).
// Prints "name value" lines; bench/tunnel_routes.sh turns them into the figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackRequest.hpp"
#include "ProcStatus.hpp"
#include "base/Actor.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/Direct.hpp"
#include "connect/DirectSlot.hpp"
#include "core/Config.hpp"
#include "core/Credentials.hpp"
#include "server/Serve.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

using Answer = bench::LoopbackAnswer;

Answer request(int port, const std::string& method, const std::string& path, const std::string& body,
               const std::string& token) {
  return bench::loopbackRequest(port, method, path, body, token);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double msSince(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

// Sequential GETs for `seconds` (or `count` of them); every answer's time in ms.
std::vector<double> timed(int port, const std::string& path, const std::string& token, double seconds,
                          size_t count = SIZE_MAX) {
  std::vector<double> out;
  auto end = Steady::now() + std::chrono::duration<double>(seconds);
  while (Steady::now() < end && out.size() < count) {
    auto t = Steady::now();
    request(port, "GET", path, "", token);
    out.push_back(msSince(t));
  }
  return out;
}

// The stand-in on `port`, killed with this process.
pid_t startStandin(const std::string& script, int port, const fs::path& dir) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    std::string p = std::to_string(port), d = dir.string();
    std::vector<char*> args = {const_cast<char*>("node"),
                               const_cast<char*>(script.c_str()),
                               const_cast<char*>("--port"),
                               p.data(),
                               const_cast<char*>("--dir"),
                               d.data(),
                               nullptr};
    ::execvp("node", args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
  ::close(out[0]);
  return line.starts_with("ready") ? pid : -1;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  ::pclose(p);
  return out;
}

size_t standinRequests(int port, const std::string& path) {
  auto all = json::parse(request(port, "GET", "/_control/requests", "", "").body);
  return static_cast<size_t>(
      std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.at("path") == path; }));
}

asio::awaitable<connect::LocalBuild> theBuild(fs::path file, std::string) {
  co_return connect::LocalBuild{file, "com.example.bench", "1.0", "Bench"};
}

template <class T>
T wait(Executor ex, asio::awaitable<T> task) {
  return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_tunnel_routes_bench <empty folder> <source folder>\n");
    return 2;
  }
  const fs::path work = argv[1], source = argv[2];
  const int standinPort = freePort();
  fs::create_directories(work / "standin");
  pid_t standin =
      startStandin((source / "tests/support/connect-standin/standin.js").string(), standinPort, work / "standin");
  if (standin < 0) {
    std::fprintf(stderr, "the stand-in did not start\n");
    return 1;
  }
  const std::string standinBase = "http://127.0.0.1:" + std::to_string(standinPort);
  const fs::path home = work / "home";
  fs::create_directories(home / ".tarnwick");
  files::atomicWrite(home / ".tarnwick/connect.json",
                     json::encode(json::Value{{"signaling", standinBase}, {"ice", json::Value::array()}}), 0600);
  Config config;
  config.token = Credentials::randomHex(32);
  config.port = 0;
  config.name = "Bench Mac";
  config.buildSecret = Credentials::randomHex(16);
  Composition::Options options;
  options.port = 0;
  options.push = false;
  options.confirmer = [](std::string) -> asio::awaitable<bool> { co_return true; };
  auto service = std::make_unique<Composition>(home, config, options);
  const int port = service->start();
  service->startTunnel();
  auto direct = service->direct()->get();
  if (!direct) {
    std::fprintf(stderr, "no tunnel\n");
    return 1;
  }
  const std::string token = config.token;

  // 1. The account pairing flood.
  // The idle reading is as long as the flood, so both see the service's periodic work alike (a
  // short one missed the passes that come every few seconds, which then counted against the flood).
  auto idle = timed(port, "/v1/health", token, 60);
  auto proofs = json::parse(run("node '" + (source / "tests/connect/account_phone.js").string() + "' " + standinBase +
                                " nobody@example.com none Stranger " + direct->identity().id() + " " + [] {
                                  std::string list;
                                  auto now = static_cast<long long>(std::time(nullptr)) + 30;
                                  for (int i = 0; i < 1000; ++i) list += (i ? "," : "") + std::to_string(now);
                                  return list;
                                }()));
  const size_t askedBefore = standinRequests(standinPort, "/v1/me");
  std::atomic<bool> flooding{true};
  std::atomic<int> refused{0}, limited{0};
  std::thread flood([&] {
    auto start = Steady::now();
    const auto& list = proofs.at("proofs");
    for (size_t i = 0; i < list.size(); ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(60'000'000 / list.size() * i));
      auto a = request(port, "POST", "/v1/pair/account", json::encode(list[i]), "");
      if (a.status == 401) ++refused;
      if (a.status == 429) ++limited;
    }
    flooding = false;
  });
  std::vector<double> during;
  while (flooding) {
    auto t = Steady::now();
    request(port, "GET", "/v1/health", "", token);
    during.push_back(msSince(t));
  }
  flood.join();
  std::printf("pair_account_requests %zu\n", proofs.at("proofs").size());
  std::printf("pair_account_refused %d\n", refused.load());
  std::printf("pair_account_limited %d\n", limited.load());
  std::printf("account_service_asked %zu\n", standinRequests(standinPort, "/v1/me") - askedBefore);
  std::printf("health_idle_p99_ms %.3f\n", percentile(idle, 0.99));
  std::printf("health_during_p99_ms %.3f\n", percentile(during, 0.99));
  std::printf("health_during_count %zu\n", during.size());

  // 3. The tunnel's status with 50 pins and 50 events.
  for (int i = 0; i < 50; ++i) {
    auto id = connect::DeviceIdentity::software(std::string(30, '\0') + char(1 + i / 200) + char(1 + i % 200));
    wait(service->executor(), direct->pin(id.publicKey(), "Phone " + std::to_string(i), std::nullopt));
    direct->record("bench event " + std::to_string(i));
  }
  auto health = timed(port, "/v1/health", token, 10, 2000);
  auto status = timed(port, "/v1/direct", token, 10, 2000);
  std::printf("health_p50_ms %.3f\n", percentile(health, 0.5));
  std::printf("direct_p50_ms %.3f\n", percentile(status, 0.5));

  // 2. The build relay of 512 MB.
  const fs::path file = work / "big.ipa";
  {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < 512; ++i)
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
    ::close(fd);
  }
  auto curlStart = Steady::now();
  run("curl -s -o /dev/null --data-binary @'" + file.string() + "' -H 'content-type: application/octet-stream' " +
      standinBase + "/v1/builds");
  const double curlMs = msSince(curlStart);
  const long rssBefore = bench::statusKiB("VmRSS");
  std::atomic<long> peak{rssBefore};
  std::atomic<bool> relaying{true};
  std::thread sampler([&] {
    while (relaying) {
      peak = std::max(peak.load(), bench::statusKiB("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  connect::BuildLookup lookup = [file](std::string url) { return theBuild(file, std::move(url)); };
  auto relayStart = Steady::now();
  auto link = wait(service->executor(), direct->relay("https://bench/b/app", lookup));
  const double relayMs = msSince(relayStart);
  relaying = false;
  sampler.join();
  // Repeats within the 480 s: no upload; the median of 50, each timed from this thread.
  std::vector<double> repeats;
  std::string again;
  for (int i = 0; i < 50; ++i) {
    auto repeatStart = Steady::now();
    again = wait(service->executor(), direct->relay("https://bench/b/app", lookup));
    repeats.push_back(msSince(repeatStart));
  }
  const double repeatMs = percentile(repeats, 0.5);
  std::printf("relay_ms %.1f\n", relayMs);
  std::printf("curl_ms %.1f\n", curlMs);
  std::printf("relay_rss_growth_kib %ld\n", peak.load() - rssBefore);
  std::printf("relay_repeat_ms %.3f\n", repeatMs);
  std::printf("relay_repeat_max_ms %.3f\n", percentile(repeats, 1.0));
  std::printf("relay_same_link %d\n", link == again && link.starts_with("itms-services://") ? 1 : 0);

  service->stop();
  ::kill(standin, SIGKILL);
  ::waitpid(standin, nullptr, 0);
  return 0;
}
