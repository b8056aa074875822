// Chat-list rows over a synthetic home folder: the cold pass (every head read once, Claude tails),
// the warm pass over unchanged files, and the pass after 1 KiB was appended to every Claude file.
// Prints time and bytes read (rchar of /proc/self/io) per pass, and the peak memory.
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "chats/Sessions.hpp"
#include "transcripts/TranscriptFiles.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

int64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

std::string record(const json::Value& v) { return json::encode(v) + "\n"; }

struct Made {
  std::vector<transcriptFiles::LogFile> files;
  int64_t bytes = 0;
};

Made makeHome(const fs::path& home, int claude, int64_t claudeBytes, int codex, int64_t codexBytes) {
  Made made;
  std::string filler = record({{"type", "assistant"},
                               {"timestamp", "2026-12-16T10:00:00.000Z"},
                               {"message", {{"content", {{{"type", "text"}, {"text", std::string(3000, 'w')}}}}}}});
  for (int i = 0; i < claude; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", i, i);
    fs::path file = home / ".claude/projects" / ("-work-p" + std::to_string(i % 40)) / (std::string(id) + ".jsonl");
    fs::create_directories(file.parent_path());
    std::string bytes = record({{"type", "user"},
                                {"cwd", "/work/p" + std::to_string(i % 40)},
                                {"sessionId", id},
                                {"timestamp", "2026-12-16T09:00:00.000Z"},
                                {"message", {{"content", "prompt " + std::to_string(i)}}}});
    while (static_cast<int64_t>(bytes.size()) < claudeBytes) bytes += filler;
    bytes += record({{"type", "ai-title"}, {"sessionId", id}, {"aiTitle", "Title " + std::to_string(i)}});
    std::ofstream(file, std::ios::binary) << bytes;
    made.files.push_back({Agent::claude, file});
    made.bytes += static_cast<int64_t>(bytes.size());
  }
  for (int i = 0; i < codex; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "%08x-1111-4000-8000-%012d", i, i);
    fs::path file = home / ".codex/sessions/2026/12/16" / (std::string("rollout-2026-12-16T10-00-00-") + id + ".jsonl");
    fs::create_directories(file.parent_path());
    std::string bytes = record({{"type", "session_meta"}, {"payload", {{"cwd", "/work/c" + std::to_string(i % 30)}}}}) +
                        record({{"type", "response_item"},
                                {"payload",
                                 {{"type", "message"},
                                  {"role", "user"},
                                  {"content", {{{"type", "input_text"}, {"text", "task " + std::to_string(i)}}}}}}});
    while (static_cast<int64_t>(bytes.size()) < codexBytes) bytes += filler;
    std::ofstream(file, std::ios::binary) << bytes;
    made.files.push_back({Agent::codex, file});
    made.bytes += static_cast<int64_t>(bytes.size());
  }
  return made;
}

asio::awaitable<int> pass(Sessions& sessions, const std::vector<transcriptFiles::LogFile>& files) {
  int rows = 0;
  for (const auto& f : files) {
    auto row = co_await sessions.summary(f.agent, f.file);
    if (row) ++rows;
  }
  co_return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <empty folder>\n", argv[0]);
    return 2;
  }
  const fs::path home = argv[1];
  Made made = makeHome(home, 400, 3 << 20, 600, 256 << 10);
  std::printf("home: %zu transcripts, %.1f MiB\n", made.files.size(), static_cast<double>(made.bytes) / (1 << 20));

  asio::io_context io;
  Sessions sessions(io.get_executor(), home, 2);
  auto run = [&](const char* name) {
    int64_t before = bytesRead();
    auto start = std::chrono::steady_clock::now();
    int rows = 0;
    asio::co_spawn(io, pass(sessions, made.files), [&](std::exception_ptr, int n) { rows = n; });
    io.restart();
    io.run();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %d rows in %.1f ms (%.3f ms per transcript), %.1f MiB read\n", name, rows, ms,
                ms / static_cast<double>(made.files.size()), static_cast<double>(bytesRead() - before) / (1 << 20));
  };
  run("cold");
  run("warm, unchanged");
  std::string appended = record({{"type", "custom-title"}, {"customTitle", std::string(1000, 'n')}});
  for (const auto& f : made.files)
    if (f.agent == Agent::claude) std::ofstream(f.file, std::ios::binary | std::ios::app) << appended;
  run("after 1 KiB appended to every Claude transcript");
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024);
}
