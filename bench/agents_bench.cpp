// Live-agents figures, run through bench/agents.sh:
//  scan <work>      one scan of the process table with 2,000 sleeping processes, against
//                   `ps -axww -o pid=,ppid=,lstart=,comm=,args=` over the same table (medians of 15)
//  codex <work>     200 Codex rollout logs of 5 MiB changed today: bytes read per log (rchar), also
//                   through the listing's cache (first, unchanged, after an append)
//  messages <work>  a Cursor chat store of 10,000 rows: CursorChats::messages over all of them, against
//                   `sqlite3 -readonly` running the same query (medians of 15)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Process.hpp"
#include "chats/CursorChats.hpp"
#include "usage/CodexEventCache.hpp"
#include "usage/CodexSessions.hpp"
#include "usage/LocalAgentProcesses.hpp"

extern char** environ;

using namespace tarnwick;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double seconds(F f) {
  auto start = Steady::now();
  f();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

long long rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Runs a program to its end with its output thrown away.
void runQuietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
}

int scan() {
  constexpr int kSleepers = 2000;
  std::vector<pid_t> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    char sleep[] = "/bin/sleep", forever[] = "600";
    char* argv[] = {sleep, forever, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) break;
    sleepers.push_back(pid);
  }
  std::vector<double> ours, ps;
  size_t seen = 0;
  for (int i = 0; i < 15; ++i) {
    ours.push_back(seconds([&] { seen = LocalAgentProcesses::scan().size(); }));
    ps.push_back(seconds([] {
      runQuietly({"/usr/bin/env", "LC_ALL=C", "/bin/ps", "-axww", "-o", "pid=,ppid=,lstart=,comm=,args="});
    }));
  }
  for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
  for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
  std::printf("scan of %zu processes (%zu sleepers): %.1f ms; ps: %.1f ms; ratio %.2f (target: at most 1.0)\n", seen,
              sleepers.size(), median(ours) * 1e3, median(ps) * 1e3, median(ours) / median(ps));
  return 0;
}

int codex(const fs::path& work) {
  constexpr int kLogs = 200;
  constexpr size_t kSize = 5 * 1024 * 1024;
  const fs::path home = work / "home";
  const std::string line = R"({"type":"response_item","payload":{"text":")" + std::string(900, 'x') + "\"}}\n";
  std::string body = R"({"type":"session_meta","payload":{"cwd":"/w/project"}})"
                     "\n";
  while (body.size() < kSize) body += line;
  body += R"({"type":"event_msg","timestamp":"2026-01-01T00:00:00Z","payload":{"type":"task_complete"}})"
          "\n";
  for (int i = 0; i < kLogs; ++i) {
    fs::path dir = home / ".codex/sessions/2026/01" / std::to_string(i % 28 + 1);
    fs::create_directories(dir);
    std::ofstream(dir / ("rollout-" + std::to_string(i) + ".jsonl"), std::ios::binary) << body;
  }
  long long before = rchar();
  size_t events = 0;
  double took =
      seconds([&] { events = CodexSessions::events(home, 86'400, Date::fromSeconds(::time(nullptr))).size(); });
  long long read = rchar() - before;
  std::printf("codex: %zu logs of %.1f MiB, %zu events in %.0f ms; %.2f MiB read per log (target: at most 1.25)\n",
              static_cast<size_t>(kLogs), kSize / 1048576.0, events, took * 1e3,
              static_cast<double>(read) / kLogs / 1048576.0);

  // Through the listing's cache: a first pass reads as above, then an unchanged pass and one after a
  // line was appended to every log.
  CodexEventCache cache;
  const Date now = Date::fromSeconds(::time(nullptr));
  auto pass = [&](const char* what) {
    long long start = rchar();
    size_t found = 0;
    double ms = seconds([&] { found = cache.events(home, 86'400, now).size(); }) * 1e3;
    std::printf("codex, cached, %s: %zu events in %.1f ms; %.3f MiB read per log\n", what, found, ms,
                static_cast<double>(rchar() - start) / kLogs / 1048576.0);
  };
  pass("first");
  pass("unchanged");
  for (const auto& entry : fs::recursive_directory_iterator(home / ".codex/sessions"))
    if (entry.is_regular_file()) std::ofstream(entry.path(), std::ios::binary | std::ios::app) << line;
  pass("a line appended to each");
  return 0;
}

int messages(const fs::path& work) {
  const fs::path dir = work / "chat";
  fs::create_directories(dir);
  std::string sql = "CREATE TABLE blobs (id TEXT, data BLOB);\nBEGIN;\n";
  for (int i = 1; i <= 10'000; ++i)
    sql += "INSERT INTO blobs (rowid, id, data) VALUES (" + std::to_string(i) + ", 'b', CAST('" + R"({"role":")" +
           (i % 2 ? "user" : "assistant") + R"(","content":[{"type":"text","text":")" + std::string(400, 'm') +
           R"("}]})" + "' AS BLOB));\n";
  sql += "COMMIT;\n";
  process::Options options;
  options.input = sql;
  options.timeout = 120;
  auto made = process::run("/usr/bin/sqlite3", {(dir / "store.db").string()}, options);
  if (made.status != 0) {
    std::fprintf(stderr, "agents_bench: sqlite3 failed: %s\n", made.output.c_str());
    return 1;
  }
  CursorChats::Chat chat;
  chat.dir = dir;
  std::vector<double> ours, cli;
  size_t rows = 0;
  const std::string query =
      "SELECT rowid, data FROM blobs WHERE rowid > 0 AND rowid < 9223372036854775807 ORDER BY rowid";
  for (int i = 0; i < 15; ++i) {
    ours.push_back(seconds([&] { rows = CursorChats::messages(chat).size(); }));
    cli.push_back(seconds([&] { runQuietly({"/usr/bin/sqlite3", "-readonly", (dir / "store.db").string(), query}); }));
  }
  std::printf("messages: %zu rows in %.1f ms; sqlite3 -readonly: %.1f ms; ratio %.2f (target: at most 1.5)\n", rows,
              median(ours) * 1e3, median(cli) * 1e3, median(ours) / median(cli));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_agents_bench scan|codex|messages <work folder>\n");
    return 2;
  }
  std::string mode = argv[1];
  fs::path work = argv[2];
  if (mode == "scan") return scan();
  if (mode == "codex") return codex(work);
  if (mode == "messages") return messages(work);
  std::fprintf(stderr, "agents_bench: unknown part %s\n", mode.c_str());
  return 2;
}
