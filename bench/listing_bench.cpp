// The chat list over a large synthetic home folder.
//
//   listing_bench make <home> <manifest>   writes the home folder: 2,000 Claude transcripts in 150
//                                          projects (log-normal sizes around 256 KiB, 2% of 16–64 MiB),
//                                          2,800 Codex rollouts (15% without a typed prompt, 10% from
//                                          unattended runs), 200 Antigravity chats and a 2,000-thread
//                                          Codex state database, changed over 29 days; the manifest
//                                          lists each transcript's byte ranges a listing must read.
//   listing_bench list <home> <manifest>   times list() of a fresh Sessions: cold (files in the page
//                                          cache), warm (list cache expired, nothing changed) and after
//                                          1 KiB was appended to one transcript, with the bytes read
//                                          (rchar of /proc/self/io) beside a plain read of the needed
//                                          ranges, then repeated lists with every cache expired (their
//                                          median time and whether memory grows), and the peak memory.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SeededUuid.hpp"
#include "chats/Sessions.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;
constexpr double kDay = 86400;

int64_t statusValue(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string k;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return 0;
}

int64_t bytesRead() { return statusValue("/proc/self/io", "rchar:"); }

std::string record(const json::Value& v) { return json::encode(v) + "\n"; }

std::string uuid(std::mt19937_64& rng) { return tarnwick::bench::seededUuid(rng); }

std::string words(std::mt19937_64& rng, int n) {
  static const char* kWords[] = {"the",  "parser", "reads", "a",      "trailing", "comma", "where", "grammar",
                                 "none", "so",     "we",    "fix",    "reader",   "and",   "add",   "test",
                                 "that", "covers", "lists", "nested", "values",   "build", "fails", "objects"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % (sizeof kWords / sizeof *kWords)];
  }
  return s;
}

// Millisecond ISO time, as the agents write it.
std::string isoMillis(double seconds) {
  Date d = Date::fromSeconds(std::floor(seconds));
  std::string s = d.iso();  // ...Z
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>((seconds - std::floor(seconds)) * 1000));
  return s.substr(0, s.size() - 1) + ms + "Z";
}

void setModified(const fs::path& file, double unixSeconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unixSeconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

int64_t logNormalSize(std::mt19937_64& rng, int64_t median) {
  std::lognormal_distribution<double> d(std::log(static_cast<double>(median)), 0.9);
  return std::clamp<int64_t>(static_cast<int64_t>(d(rng)), 8 * kKiB, 12 * kMiB);
}

struct Manifest {
  std::ofstream out;
  // One line per transcript: path, size, then needed ranges as from:length pairs.
  void add(const fs::path& file, int64_t size, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
    out << file.string() << '\t' << size;
    for (auto [from, length] : ranges) out << '\t' << from << ':' << length;
    out << '\n';
  }
};

// Filler records of a Claude transcript, varied so the parser sees what real ones hold (tool calls,
// results with terminal escapes, thinking, occasional titles).
std::string claudeFiller(std::mt19937_64& rng, const std::string& id, const std::string& cwd, double t, int i) {
  json::Value base = {{"sessionId", id},           {"cwd", cwd},
                      {"timestamp", isoMillis(t)}, {"uuid", uuid(rng)},
                      {"parentUuid", uuid(rng)},   {"userType", "external"},
                      {"version", "2.1.3"},        {"gitBranch", "main"}};
  switch (i % 7) {
    case 0:
      base["type"] = "assistant";
      base["message"] = {{"role", "assistant"},
                         {"stop_reason", "tool_use"},
                         {"content",
                          {{{"type", "tool_use"},
                            {"id", "toolu_" + std::to_string(i)},
                            {"name", "Bash"},
                            {"input", {{"command", "npm test -- " + words(rng, 4)}}}}}}};
      break;
    case 1:
      base["type"] = "user";
      base["message"] = {{"role", "user"},
                         {"content",
                          {{{"type", "tool_result"},
                            {"tool_use_id", "toolu_" + std::to_string(i - 1)},
                            {"content", "\x1b[32mPASS\x1b[0m " + words(rng, 300)}}}}};
      break;
    case 2:
      base["type"] = "assistant";
      base["message"] = {{"role", "assistant"},
                         {"stop_reason", "end_turn"},
                         {"content", {{{"type", "text"}, {"text", words(rng, 200)}}}}};
      break;
    case 3:
      base["type"] = "assistant";
      base["message"] = {
          {"role", "assistant"},
          {"content",
           {{{"type", "thinking"}, {"thinking", words(rng, 150)}},
            {{"type", "tool_use"},
             {"id", "toolu_" + std::to_string(i)},
             {"name", "Edit"},
             {"input",
              {{"file_path", cwd + "/src/a.ts"}, {"old_string", words(rng, 120)}, {"new_string", words(rng, 140)}}}}}}};
      break;
    case 4:
      base["type"] = "user";
      base["message"] = {{"role", "user"}, {"content", words(rng, 30)}};
      break;
    case 5:
      base["type"] = "system";
      base["subtype"] = "turn_duration";
      base["durationMs"] = 1234;
      break;
    default:
      base["type"] = "assistant";
      base["message"] = {{"role", "assistant"},
                         {"content", {{{"type", "text"}, {"text", words(rng, 60)}}}},
                         {"usage", {{"input_tokens", 1200}, {"output_tokens", 300}}}};
  }
  return record(base);
}

std::string codexFiller(std::mt19937_64& rng, double t, int i) {
  json::Value payload;
  switch (i % 4) {
    case 0:
      payload = {{"type", "function_call"},
                 {"name", "exec_command"},
                 {"call_id", "call_" + std::to_string(i)},
                 {"arguments", "{\"cmd\":\"rg -n parser src\",\"workdir\":\"/w\"}"}};
      break;
    case 1:
      payload = {{"type", "function_call_output"},
                 {"call_id", "call_" + std::to_string(i - 1)},
                 {"output", "Process exited with code 0\nOutput:\n" + words(rng, 400)}};
      break;
    case 2:
      payload = {{"type", "message"},
                 {"role", "assistant"},
                 {"content", {{{"type", "output_text"}, {"text", words(rng, 150)}}}}};
      break;
    default:
      return record({{"timestamp", isoMillis(t)},
                     {"type", "event_msg"},
                     {"payload", {{"type", "token_count"}, {"info", {{"total", i}}}}}});
  }
  return record({{"timestamp", isoMillis(t)}, {"type", "response_item"}, {"payload", payload}});
}

void writeFile(const fs::path& file, const std::string& bytes, double modified) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  setModified(file, modified);
}

int make(const fs::path& home, const fs::path& manifestPath) {
  std::mt19937_64 rng(20261216);
  Manifest manifest{std::ofstream(manifestPath)};
  const double now = static_cast<double>(::time(nullptr));
  std::uniform_real_distribution<double> age(60, 29 * kDay);
  int64_t total = 0;

  // Claude Code.
  for (int i = 0; i < 2000; ++i) {
    std::string id = uuid(rng);
    int project = static_cast<int>(rng() % 150);
    std::string cwd = "/home/dev/work/project" + std::to_string(project);
    fs::path file = home / ".claude/projects" / ("-home-dev-work-project" + std::to_string(project)) / (id + ".jsonl");
    int64_t size = i % 50 == 7 ? (16 + static_cast<int64_t>(rng() % 49)) * kMiB : logNormalSize(rng, 256 * kKiB);
    double modified = now - age(rng);
    double t = modified - 3600;
    std::string bytes;
    bytes.reserve(static_cast<size_t>(size + 64 * kKiB));
    bytes += record({{"type", "user"},
                     {"sessionId", id},
                     {"cwd", cwd},
                     {"timestamp", isoMillis(t)},
                     {"userType", "external"},
                     {"message", {{"role", "user"}, {"content", "Please " + words(rng, 12)}}}});
    int n = 0;
    while (static_cast<int64_t>(bytes.size()) < size) {
      t += 0.25;
      if (n % 400 == 399)
        bytes += record({{"type", "ai-title"}, {"sessionId", id}, {"aiTitle", "Fix " + words(rng, 4)}});
      else
        bytes += claudeFiller(rng, id, cwd, t, n);
      ++n;
    }
    if (i % 9 == 0) bytes += record({{"type", "custom-title"}, {"sessionId", id}, {"customTitle", words(rng, 3)}});
    writeFile(file, bytes, modified);
    int64_t s = static_cast<int64_t>(bytes.size());
    if (s <= 512 * kKiB + 2 * kMiB)
      manifest.add(file, s, {{0, s}});
    else
      manifest.add(file, s, {{0, 512 * kKiB}, {s - 2 * kMiB, 2 * kMiB}});
    total += s;
  }

  // Codex: a meta record with long instructions, the turn context, the environment, then the prompt.
  std::string instructions = words(rng, 1500);
  std::vector<std::string> threads;
  for (int i = 0; i < 2800; ++i) {
    std::string id = uuid(rng);
    double modified = now - age(rng);
    Date day = Date::fromSeconds(modified);
    std::string stamp = day.iso().substr(0, 19);
    for (char& c : stamp)
      if (c == ':') c = '-';
    fs::path file = home / ".codex/sessions" / day.iso().substr(0, 4) / day.iso().substr(5, 2) /
                    day.iso().substr(8, 2) / ("rollout-" + stamp + "-" + id + ".jsonl");
    std::string cwd = "/home/dev/work/project" + std::to_string(rng() % 150);
    bool exec = i % 10 == 3;
    bool prompted = i % 20 != 5 && i % 20 != 11 && i % 20 != 17;  // 15% without a typed prompt
    double t = modified - 1800;
    std::string bytes =
        record({{"timestamp", isoMillis(t)},
                {"type", "session_meta"},
                {"payload",
                 {{"id", id},
                  {"cwd", cwd},
                  {"originator", exec ? "codex_exec" : "codex_cli_rs"},
                  {"cli_version", "0.77.0"},
                  {"base_instructions", {{"text", instructions}}}}}}) +
        record({{"timestamp", isoMillis(t)},
                {"type", "response_item"},
                {"payload",
                 {{"type", "message"},
                  {"role", "user"},
                  {"content",
                   {{{"type", "input_text"},
                     {"text", "<environment_context>\n  <cwd>" + cwd + "</cwd>\n</environment_context>"}}}}}}}) +
        record({{"timestamp", isoMillis(t)},
                {"type", "turn_context"},
                {"payload", {{"cwd", cwd}, {"approval_policy", "on-request"}, {"model", "gpt-5-codex"}}}});
    if (prompted)
      bytes += record({{"timestamp", isoMillis(t)},
                       {"type", "response_item"},
                       {"payload",
                        {{"type", "message"},
                         {"role", "user"},
                         {"content", {{{"type", "input_text"}, {"text", "Make " + words(rng, 10)}}}}}}});
    const int64_t promptEnd = static_cast<int64_t>(bytes.size());
    int64_t size = logNormalSize(rng, 256 * kKiB);
    int n = 0;
    while (static_cast<int64_t>(bytes.size()) < size) bytes += codexFiller(rng, t += 0.5, n++);
    writeFile(file, bytes, modified);
    int64_t s = static_cast<int64_t>(bytes.size());
    if (prompted)
      manifest.add(file, s, {{0, promptEnd}});
    else if (s <= 4 * kMiB)
      manifest.add(file, s, {{0, s}});
    else
      manifest.add(file, s, {{0, 4 * kMiB}, {s - 4 * kMiB, 4 * kMiB}});
    if (threads.size() < 2000) threads.push_back(id);
    total += s;
  }

  // Antigravity.
  for (int i = 0; i < 200; ++i) {
    std::string id = uuid(rng);
    fs::path file = home / ".gemini/antigravity-cli/brain" / id / ".system_generated/logs/transcript.jsonl";
    double modified = now - age(rng);
    double t = modified - 600;
    std::string bytes = record({{"source", "USER_EXPLICIT"},
                                {"type", "USER_INPUT"},
                                {"status", "DONE"},
                                {"created_at", isoMillis(t)},
                                {"content", "<USER_REQUEST>" + words(rng, 10) + "</USER_REQUEST>"}});
    int64_t size = logNormalSize(rng, 48 * kKiB);
    while (static_cast<int64_t>(bytes.size()) < size)
      bytes += record({{"source", "MODEL"},
                       {"type", "PLANNER_RESPONSE"},
                       {"status", "DONE"},
                       {"created_at", isoMillis(t += 1)},
                       {"content", words(rng, 200)}});
    writeFile(file, bytes, modified);
    int64_t s = static_cast<int64_t>(bytes.size());
    // No record names a folder, so the whole head is what the summary reads.
    manifest.add(file, s, {{0, std::min<int64_t>(s, 512 * kKiB)}});
    total += s;
  }

  // Codex's thread titles.
  fs::create_directories(home / ".codex");
  sqlite3* db = nullptr;
  sqlite3_open((home / ".codex/state_5.sqlite").c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT, name TEXT); BEGIN;", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO threads VALUES (?, ?, ?)", -1, &insert, nullptr);
  for (size_t i = 0; i < threads.size(); ++i) {
    std::string title = "Thread " + words(rng, 5);
    std::string name = i % 4 == 0 ? "Named " + std::to_string(i) : std::string();
    sqlite3_bind_text(insert, 1, threads[i].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    if (name.empty())
      sqlite3_bind_null(insert, 3);
    else
      sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  std::printf("home: 5,000 transcripts, %.1f MiB\n", static_cast<double>(total) / kMiB);
  return 0;
}

struct Needed {
  std::vector<std::pair<fs::path, std::vector<std::pair<int64_t, int64_t>>>> files;
  int64_t bytes = 0;
  int64_t total = 0;
};

Needed readManifest(const fs::path& manifest) {
  Needed needed;
  std::ifstream in(manifest);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    size_t at = 0;
    while (true) {
      size_t tab = line.find('\t', at);
      cells.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (cells.size() < 2) continue;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (size_t i = 2; i < cells.size(); ++i) {
      size_t colon = cells[i].find(':');
      int64_t from = std::stoll(cells[i].substr(0, colon)), length = std::stoll(cells[i].substr(colon + 1));
      ranges.emplace_back(from, length);
      needed.bytes += length;
    }
    needed.total += std::stoll(cells[1]);
    needed.files.emplace_back(cells[0], std::move(ranges));
  }
  return needed;
}

// Reads the given ranges once (with an ordinary buffer), returning the milliseconds it took.
double plainRead(const Needed& needed, bool whole) {
  auto start = std::chrono::steady_clock::now();
  std::vector<char> buffer(4 * kMiB);
  for (const auto& [file, ranges] : needed.files) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (whole) {
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
    } else {
      for (auto [from, length] : ranges) {
        int64_t done = 0;
        while (done < length) {
          ssize_t n = ::pread(fd, buffer.data(), std::min<int64_t>(length - done, 4 * kMiB), from + done);
          if (n <= 0) break;
          done += n;
        }
      }
    }
    ::close(fd);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int list(const fs::path& home, const fs::path& manifest) {
  Needed needed = readManifest(manifest);
  // Page cache warm: every file read whole once.
  plainRead(needed, true);
  double plain = plainRead(needed, false);
  std::printf("needed bytes %.1f MiB of %.1f MiB; plain read of them %.0f ms\n",
              static_cast<double>(needed.bytes) / kMiB, static_cast<double>(needed.total) / kMiB, plain);

  // The service's pool: many threads, as `serve` runs it.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&io] { io.run(); });
  Sessions sessions(io.get_executor(), home, 2);

  auto pass = [&](const char* name) {
    int64_t before = bytesRead();
    auto start = std::chrono::steady_clock::now();
    auto rows =
        asio::co_spawn(io, sessions.list(2'592'000, Clock::system()->now(), 100, false), asio::use_future).get();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    int64_t read = bytesRead() - before;
    std::printf("%s: %zu rows in %.1f ms, %.1f MiB read (%.2fx the needed bytes)\n", name, rows.size(), ms,
                static_cast<double>(read) / kMiB, static_cast<double>(read) / static_cast<double>(needed.bytes));
  };
  pass("cold list");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  pass("warm list (cache expired, nothing changed)");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  std::ofstream(needed.files.front().first, std::ios::binary | std::ios::app)
      << record({{"type", "custom-title"}, {"customTitle", std::string(1000, 'n')}});
  pass("list after 1 KiB appended to one transcript");

  // Lists with every cache expired (the list's and the walk's), nothing changed: the median time,
  // and the resident memory after the first and the last, which must not grow with the lists.
  constexpr int kRepeats = 15;
  std::vector<double> times;
  int64_t firstRSS = 0;
  for (int i = 0; i < kRepeats; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, sessions.list(2'592'000, Clock::system()->now(), 100, false), asio::use_future).get();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (i == 0) firstRSS = statusValue("/proc/self/status", "VmRSS:");
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "%d lists with every cache expired: median %.1f ms (%.1f to %.1f); RSS %.1f MiB after the first, "
      "%.1f MiB after the last\n",
      kRepeats, times[times.size() / 2], times.front(), times.back(), static_cast<double>(firstRSS) / 1024,
      static_cast<double>(statusValue("/proc/self/status", "VmRSS:")) / 1024);

  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(statusValue("/proc/self/status", "VmHWM:")) / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "make") return make(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "list") return list(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s make|list <home> <manifest>\n", argv[0]);
  return 2;
}
