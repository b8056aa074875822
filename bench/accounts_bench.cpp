// Accounts figures, run through bench/accounts.sh:
//  1. 8 processes pin 250 chats each through stores of their own while the service flips a switch
//     over HTTP: pins lost, and the cost of one pin against one flock(1)-guarded cp in the same
//     setting (8 processes, 250 each).
//  2. The p99 of GET /v1/health from 20 clients, idle and while a status refresh of three fake
//     accounts (2 s each) and a removal (whose sign-out takes 2 s) run.
// Every server is the real service composed in this process on a loopback port of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackRequest.hpp"
#include "accounts/Accounts.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "core/Config.hpp"
#include "core/Credentials.hpp"
#include "server/Serve.hpp"

extern char** environ;

using namespace tarnwick;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kPinners = 8, kPins = 250, kClients = 20;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// One request on a fresh connection, as every caller of the API makes it; the status, or 0.
int request(int port, const std::string& method, const std::string& path, const std::string& body,
            const std::string& token) {
  return bench::loopbackRequest(port, method, path, body, token).status;
}

// A home with its configuration, and the service composed on it.
struct Served {
  explicit Served(const fs::path& home) {
    Config config;
    config.token = Credentials::randomHex(32);
    config.port = 0;
    config.name = "Bench Mac";
    config.buildSecret = Credentials::randomHex(16);
    token = config.token;
    Composition::Options options;
    options.port = 0;
    options.push = false;
    service = std::make_unique<Composition>(home, config, options);
    port = service->start();
  }
  ~Served() { service->stop(); }
  std::unique_ptr<Composition> service;
  std::string token;
  int port = 0;
};

pid_t spawnSelf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  argv.push_back(self.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Child: `count` pins through a store of its own; prints the mean cost in ms.
int pinner(const fs::path& home, int count, const std::string& tag) {
  Accounts mine(home);
  auto start = Steady::now();
  for (int i = 0; i < count; ++i) mine.pin("claude", tag + "-" + std::to_string(i), "main");
  std::printf("%f\n", ms(Steady::now() - start) / count);
  return 0;
}

// Child: `count` runs of `flock <lock> cp <file> <copy>`; prints the mean cost in ms.
int copier(const fs::path& home, int count, const std::string& tag) {
  std::string lock = (home / ".tarnwick" / "accounts.json.lock").string();
  std::string from = (home / ".tarnwick" / "accounts.json").string();
  std::string to = (home / ".tarnwick" / ("copy-" + tag)).string();
  std::vector<std::string> args{"/usr/bin/flock", lock, "cp", from, to};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Steady::now();
  for (int i = 0; i < count; ++i) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 1;
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::printf("%f\n", ms(Steady::now() - start) / count);
  return 0;
}

// Runs `kPinners` children of one kind and gives their mean costs.
std::vector<double> children(const fs::path& home, const std::string& kind,
                             const std::vector<std::string>& extra = {}) {
  std::vector<std::pair<pid_t, fs::path>> running;
  for (int p = 0; p < kPinners; ++p) {
    fs::path out = home / (kind + std::to_string(p) + ".out");
    std::vector<std::string> args{kind, home.string(), std::to_string(kPins), std::to_string(p), out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    running.emplace_back(spawnSelf(args), out);
  }
  std::vector<double> costs;
  for (auto& [pid, out] : running) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    costs.push_back(std::atof(files::read(out).value_or("0").c_str()));
  }
  return costs;
}

void pins(const fs::path& home) {
  Served served(home);
  std::atomic<bool> done{false};
  int flips = 0;
  std::thread toggler([&] {
    while (!done) {
      request(served.port, "POST", "/v1/accounts/settings",
              flips % 2 ? R"({"autoSwitch":true})" : R"({"autoSwitch":false})", served.token);
      ++flips;
    }
  });
  auto pinCosts = children(home, "pin");
  auto copyCosts = children(home, "copy");
  done = true;
  toggler.join();
  auto stored = json::parse(files::read(home / ".tarnwick" / "accounts.json").value_or("{}"));
  size_t kept = stored["pinned"].size();
  double pin = 0, copy = 0;
  for (double c : pinCosts) pin += c / kPinners;
  for (double c : copyCosts) copy += c / kPinners;
  std::printf("pins: %d processes x %d pins while the service flipped a switch %d times\n", kPinners, kPins, flips);
  std::printf("  pins kept %zu of %d (lost %zu)\n", kept, kPinners * kPins, kPinners * kPins - kept);
  std::printf("  one pin %.3f ms; one flock(1)-guarded cp %.3f ms; ratio %.2f (target <= 3)\n", pin, copy,
              copy > 0 ? pin / copy : 0);
}

// `kClients` threads asking for /v1/health for `seconds`; every answer's time in ms.
std::vector<double> health(int port, const std::string& token, double seconds) {
  std::vector<std::vector<double>> each(kClients);
  std::vector<std::thread> clients;
  auto until = Steady::now() + std::chrono::duration<double>(seconds);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      while (Steady::now() < until) {
        auto start = Steady::now();
        int status = request(port, "GET", "/v1/health", "", token);
        if (status == 200) each[c].push_back(ms(Steady::now() - start));
      }
    });
  }
  for (auto& t : clients) t.join();
  std::vector<double> all;
  for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
  return all;
}

void answer(const fs::path& folder, const std::string& key, const std::string& output, double sleep) {
  fs::create_directories(folder / ".fake-agent");
  json::Value v = {{"output", output}, {"status", 0}, {"sleep", sleep}};
  files::atomicWrite(folder / ".fake-agent" / (key + ".json"), json::encode(v));
}

void busy(const fs::path& home, const fs::path& fake) {
  fs::create_directories(home / ".local" / "bin");
  fs::create_symlink(fake, home / ".local" / "bin" / "claude");
  Served served(home);
  auto accounts = served.service->accounts();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(accounts->add("claude", std::nullopt).id);
  const std::string status = R"({"loggedIn":true,"email":"dev@example.com"})";
  answer(home, "claude_auth_status_--json", status, 2);
  answer(*accounts->folder("claude", ids[0]), "claude_auth_status_--json", status, 2);
  answer(*accounts->folder("claude", ids[1]), "claude_auth_status_--json", status, 2);
  answer(*accounts->folder("claude", ids[2]), "claude_auth_logout", "", 2);
  // Three accounts are due for a status check; the one to be removed was just checked.
  auto state = accounts->snapshot();
  for (auto& a : state.accounts)
    a.checkedAt = a.id == ids[2] ? std::optional<Date>(Clock::system()->now()) : std::nullopt;
  files::atomicWrite(home / ".tarnwick" / "accounts.json", json::encode(state));

  auto idle = health(served.port, served.token, 3);
  std::thread refresh([&] { accounts->refresh(600, Clock::system()->now()); });
  std::thread remove([&] {
    request(served.port, "POST", "/v1/accounts/remove", R"({"agent":"claude","id":")" + ids[2] + R"("})", served.token);
  });
  auto start = Steady::now();
  auto loaded = health(served.port, served.token, 5.5);
  refresh.join();
  remove.join();
  double took = ms(Steady::now() - start) / 1000;
  double idle99 = quantile(idle, 0.99), loaded99 = quantile(loaded, 0.99);
  std::printf(
      "health, %d clients: idle p99 %.2f ms (%zu answers); during the refresh and removal p99 %.2f ms (%zu "
      "answers, %.1f s)\n",
      kClients, idle99, idle.size(), loaded99, loaded.size(), took);
  std::printf("  ratio %.2f (target <= 1.5), p99 under load %s 50 ms\n", idle99 > 0 ? loaded99 / idle99 : 0,
              loaded99 <= 50 ? "<=" : ">");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 5 && (args[0] == "pin" || args[0] == "copy")) {
    std::FILE* out = std::freopen(args[4].c_str(), "w", stdout);
    if (!out) return 1;
    return args[0] == "pin" ? pinner(args[1], std::atoi(args[2].c_str()), args[3])
                            : copier(args[1], std::atoi(args[2].c_str()), args[3]);
  }
  if (args.size() != 2 && args.size() != 3) {
    std::fprintf(stderr, "usage: bench_accounts_bench <empty folder> <fake agent program> [pins|health]\n");
    return 2;
  }
  std::string only = args.size() == 3 ? args[2] : "";
  fs::path root = args[0];
  fs::create_directories(root / "pins");
  fs::create_directories(root / "busy");
  if (only != "health") {
    ::setenv("HOME", (root / "pins").c_str(), 1);
    pins(root / "pins");
  }
  if (only != "pins") {
    ::setenv("HOME", (root / "busy").c_str(), 1);
    busy(root / "busy", args[1]);
  }
  return 0;
}
