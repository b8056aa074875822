// Moved chats and transcript copies.
//
//   moved_bench fork <folder>   writes a 200 MB Claude transcript and a copy whose first twelve ids
//                               are only partly in it (five of them, at its end: no copy, so every
//                               byte is read), then times isFork against `grep -c -F -f` of the same
//                               twelve ids on the same file, the file in the page cache for both
//                               (target: at least 0.5 times grep's rate)
//   moved_bench head <folder>   writes 500 Claude project folders and a moved-chats map of 10,000
//                               moves, then times head() over the map with the transcripts' dates
//                               per call (target: at most 5 ms per call), and claudeHead, which also
//                               reads the map from the file
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "SeededUuid.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "chats/LiveTerminals.hpp"
#include "chats/MovedChats.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

std::string uuid(std::mt19937_64& rng) { return tarnwick::bench::seededUuid(rng); }

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A record line as Claude Code writes them: ids, a parent, a session, some text.
std::string line(std::mt19937_64& rng, const std::string& id, const std::string& parent, const std::string& session) {
  static const std::string text(420, 'w');
  return R"({"parentUuid":")" + parent + R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/project",)" +
         R"("sessionId":")" + session + R"(","version":"2.0.1","type":"assistant","message":{"role":"assistant",)" +
         R"("content":[{"type":"text","text":")" + text.substr(0, 100 + rng() % 300) + R"("}]},"uuid":")" + id +
         R"(","timestamp":"2026-03-10T13:00:00.000Z"})" + "\n";
}

int fork(const fs::path& folder) {
  std::mt19937_64 rng(7);
  const std::string session = uuid(rng);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(uuid(rng));
  {
    std::ofstream copy(folder / "copy.jsonl", std::ios::binary);
    std::string parent = uuid(rng);
    for (const auto& id : ids) {
      copy << line(rng, id, parent, session);
      parent = id;
    }
  }
  {
    std::ofstream ids12(folder / "ids.txt", std::ios::binary);
    for (const auto& id : ids) ids12 << id << "\n";
  }
  const fs::path of = folder / "of.jsonl";
  {
    std::ofstream out(of, std::ios::binary);
    std::string parent = uuid(rng);
    size_t written = 0;
    while (written < 200'000'000) {
      std::string id = uuid(rng);
      std::string l = line(rng, id, parent, session);
      out << l;
      written += l.size();
      parent = id;
    }
    // Five of the twelve, at the very end: under half, so the answer is known only after the last byte.
    for (int i = 0; i < 5; ++i) out << line(rng, ids[static_cast<size_t>(i)], parent, session);
  }
  const double mb = static_cast<double>(fs::file_size(of)) / 1e6;

  // Both read the file once before they are timed.
  process::Options quiet;
  auto grep = [&] {
    return process::run("/usr/bin/grep", {"-c", "-F", "-f", (folder / "ids.txt").string(), of.string()}, quiet);
  };
  grep();
  double grepBest = 1e9, forkBest = 1e9;
  bool answer = true;
  for (int round = 0; round < 5; ++round) {
    auto t = std::chrono::steady_clock::now();
    auto r = grep();
    grepBest = std::min(grepBest, seconds(t));
    if (round == 0) std::printf("grep -c -F -f: %d lines\n", std::atoi(r.output.c_str()));
    t = std::chrono::steady_clock::now();
    answer = LiveTerminals::isFork(folder / "copy.jsonl", of);
    forkBest = std::min(forkBest, seconds(t));
  }
  std::printf("isFork answer: %s (expected no)\n", answer ? "yes" : "no");
  std::printf("transcript: %.0f MB\n", mb);
  std::printf("grep -c -F -f (12 ids): %.1f ms, %.0f MB/s\n", grepBest * 1e3, mb / grepBest);
  std::printf("isFork:                 %.1f ms, %.0f MB/s\n", forkBest * 1e3, mb / forkBest);
  std::printf("isFork / grep rate: %.2f (target: at least 0.5)\n", grepBest / forkBest);
  return 0;
}

int head(const fs::path& home) {
  std::mt19937_64 rng(11);
  const fs::path projects = home / ".claude" / "projects";
  std::vector<fs::path> folders;
  for (int p = 0; p < 500; ++p) {
    char name[32];
    std::snprintf(name, sizeof name, "-home-dev-project-%03d", p);
    folders.push_back(projects / name);
    fs::create_directories(folders.back());
  }
  // 2,000 families of six chats (five moves each); every member has a transcript in some project.
  json::Value moved = json::Value::object();
  std::vector<std::string> firsts;
  for (int f = 0; f < 2000; ++f) {
    std::vector<std::string> members;
    for (int m = 0; m < 6; ++m) members.push_back(uuid(rng));
    for (int m = 0; m < 5; ++m)
      moved["claude|" + members[static_cast<size_t>(m)]] = members[static_cast<size_t>(m) + 1];
    const fs::path& folder = folders[rng() % folders.size()];
    for (const auto& id : members) std::ofstream(folder / (id + ".jsonl")) << "{}\n";
    firsts.push_back(members[0]);
  }
  files::ensureFolder(home / ".tarnwick");
  files::atomicWrite(MovedChats::file(home), json::encode(moved));
  const MovedChats::Map map = MovedChats::read(home);
  std::printf("moves: %zu, project folders: %zu\n", map.size(), folders.size());

  // Each family asked once (nothing about it looked up before), then the same ones again.
  const int calls = 400;
  std::vector<std::string> asked;
  for (int i = 0; i < calls; ++i) asked.push_back(firsts[rng() % firsts.size()]);
  std::vector<double> each;
  for (const char* pass : {"first call for a family", "called again"}) {
    each.clear();
    for (const auto& id : asked) {
      auto t = std::chrono::steady_clock::now();
      std::string h = MovedChats::head("claude", id, map, MovedChats::claudeDates(home));
      each.push_back(seconds(t));
      if (h.empty()) std::printf("no head\n");
    }
    std::sort(each.begin(), each.end());
    double sum = 0;
    for (double s : each) sum += s;
    std::printf("head, %s (map in memory, dates of a family of 6): mean %.2f ms, p99 %.2f ms (target: at most 5 ms)\n",
                pass, sum / calls * 1e3, each[static_cast<size_t>(calls * 0.99)] * 1e3);
  }

  each.clear();
  for (int i = 0; i < 50; ++i) {
    const std::string& id = firsts[rng() % firsts.size()];
    auto t = std::chrono::steady_clock::now();
    MovedChats::claudeHead(id, home);
    each.push_back(seconds(t));
  }
  std::sort(each.begin(), each.end());
  std::printf("claudeHead (the map read from its file too): median %.2f ms\n", each[each.size() / 2] * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: moved_bench fork|head <folder>\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "fork") return fork(argv[2]);
  if (mode == "head") return head(argv[2]);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
