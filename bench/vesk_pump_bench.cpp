// One pass of the team pump over 50 running runs of 4 idle, working Claude members, against the same
// 200 chats' feeds read in a row by GET /v1/sessions/claude/{id} from the same service. The service
// is composed in-process as `serve` composes it, in a temporary HOME of its own; each chat has a
// transcript of 200 turns that ended a moment ago, so no member turns quiet and every pass reads all
// 200 feeds. Run through bench/vesk_pump.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "core/Config.hpp"
#include "server/Serve.hpp"
#include "teams/Vesk.hpp"

using namespace tarnwick;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kPumpRuns = 50;
constexpr int kPumpMembers = 4;
constexpr int kTurns = 200;

double elapsedMs(Steady::time_point since) {
  return std::chrono::duration<double, std::milli>(Steady::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string stamp(Date at) { return at.iso(); }

// A Claude chat whose last turn has ended: prompts and replies in turn.
void writeChat(const fs::path& home, const std::string& id, const fs::path& folder, Date now) {
  std::string cwd = folder.string();
  std::string name = cwd;
  std::replace(name.begin(), name.end(), '/', '-');
  std::string bytes;
  for (int t = 0; t < kTurns; ++t) {
    json::Value user = {{"type", "user"},
                        {"uuid", uuid::make()},
                        {"sessionId", id},
                        {"cwd", cwd},
                        {"timestamp", stamp(now)},
                        {"message", {{"role", "user"}, {"content", "Step " + std::to_string(t) + ": go on."}}}};
    json::Value reply = {
        {"type", "assistant"},
        {"uuid", uuid::make()},
        {"sessionId", id},
        {"cwd", cwd},
        {"timestamp", stamp(now)},
        {"message",
         {{"id", "msg_" + std::to_string(t)},
          {"role", "assistant"},
          {"content", {{{"type", "text"}, {"text", "Done with step " + std::to_string(t) + " of the importer."}}}}}}};
    bytes += json::encode(user) + "\n" + json::encode(reply) + "\n";
  }
  fs::create_directories(home / ".claude" / "projects" / name);
  files::atomicWrite(home / ".claude" / "projects" / name / (id + ".jsonl"), bytes, 0600);
}

// One GET on its own connection; the status, or 0.
int get(uint16_t port, const std::string& token, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buffer[65536];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
      }
      if (answer.starts_with("HTTP/1.1 ")) status = std::atoi(answer.c_str() + 9);
    }
  }
  ::close(fd);
  return status;
}

}  // namespace

int main() {
  const fs::path home = fs::temp_directory_path() / ("tarnwick-bench-pump-" + uuid::make());
  const Date now = Clock::system()->now();
  std::vector<std::string> chats;
  Vesk::Runs runs;
  for (int r = 0; r < kPumpRuns; ++r) {
    VeskRun run;
    run.id = uuid::make();
    run.goal = "Make the importer resume after a crash, run " + std::to_string(r);
    run.project = (home / "work").string();
    run.status = "running";
    run.createdAt = now;
    run.updatedAt = now;
    for (int m = 0; m < kPumpMembers; ++m) {
      VeskTask task;
      task.id = "t" + std::to_string(m + 1);
      task.title = "Part " + std::to_string(m + 1);
      task.brief = "Make one part of the importer resume where it stopped.";
      task.status = "working";
      task.sessionID = uuid::make();
      task.folder = (home / "teams" / run.id.substr(0, 6) / task.id).string();
      writeChat(home, *task.sessionID, *task.folder, now);
      chats.push_back(*task.sessionID);
      run.tasks.push_back(std::move(task));
    }
    runs.emplace(run.id, std::move(run));
  }
  files::ensureFolder(home / ".tarnwick", 0700);
  files::atomicWrite(home / ".tarnwick" / "vesk.json", json::encode(runs), 0600);

  Composition::Options options;
  options.port = 0;
  options.threads = 16;
  options.push = false;
  options.confirmer = [](std::string) -> asio::awaitable<bool> { co_return false; };
  Composition service(home, Config::load(home), options);
  const uint16_t port = service.start();
  const std::string token = service.config().token;

  auto pass = [&] {
    auto done = asio::co_spawn(service.executor(), service.vesk()->pump(), asio::use_future);
    done.get();
  };
  auto feeds = [&] {
    for (const auto& id : chats)
      if (get(port, token, "/v1/sessions/claude/" + id) != 200) {
        std::fprintf(stderr, "GET /v1/sessions/claude/%s failed\n", id.c_str());
        std::exit(1);
      }
  };
  // Warm both once: the transcript index and the page cache.
  pass();
  feeds();
  std::vector<double> passes, rows;
  for (int i = 0; i < 5; ++i) {
    auto s = Steady::now();
    pass();
    passes.push_back(elapsedMs(s));
    s = Steady::now();
    feeds();
    rows.push_back(elapsedMs(s));
  }
  // Read once the service has stopped: the runs belong to the Vesk's strand while it runs.
  service.stop();
  for (const auto& [id, run] : service.vesk()->runs())
    for (const auto& task : run.tasks)
      if (task.status != "working") {
        std::fprintf(stderr, "a member turned %s: the figures do not hold\n", task.status.c_str());
        return 1;
      }
  std::error_code ec;
  fs::remove_all(home, ec);
  const double pump = median(passes);
  const double row = median(rows);
  std::printf("pump pass over %d runs x %d members: median %.1f ms\n", kPumpRuns, kPumpMembers, pump);
  std::printf("the same %d feeds by GET in a row:     median %.1f ms\n", kPumpRuns * kPumpMembers, row);
  std::printf("ratio %.2f (at most 1.5)\n", pump / row);
  return 0;
}
