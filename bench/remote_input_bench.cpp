// Helpers for bench/remote_input.sh:
//
//   remote_input_bench seed <state folder>   pairs a phone the way the service remembers one (HOME and
//                                            XDG_DATA_HOME as the service will have them) and prints
//                                            its key
//   remote_input_bench clipboard <rounds>    MacClipboard.read and .write of 1 MiB on DISPLAY beside
//                                            xclip -selection clipboard of the same text; the medians
//                                            and their ratios
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Date.hpp"
#include "base/Uuid.hpp"
#include "core/Credentials.hpp"
#include "core/Phone.hpp"
#include "platform/X11Clipboard.hpp"
#include "remote/MacClipboard.hpp"

extern char** environ;

namespace {

using namespace tarnwick;
using Stopwatch = std::chrono::steady_clock;

double millisSince(Stopwatch::time_point start) {
  return std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a program to its end with its standard output into `out`; its exit status.
int spawnWait(std::vector<std::string> args, const char* out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int seed(const std::filesystem::path& state) {
  const std::string key = Credentials::randomHex(32);
  Phone p;
  p.id = uuid::make();
  p.name = "Bench phone";
  p.keyHash = Credentials::hash(key);
  p.createdAt = Clock::system()->now().floored();
  p.lastSeen = p.createdAt;
  auto list = phones::load(state);
  list.push_back(p);
  phones::save(state, list);
  std::printf("%s\n", key.c_str());
  return 0;
}

template <class T>
T await(asio::thread_pool& pool, asio::awaitable<T> task) {
  return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

// 1 MiB of text: mostly ASCII with accents and CJK, cut back to whole characters.
std::string mebibyteOfText() {
  std::mt19937 random(54);
  std::string text;
  const char* pieces[] = {"tarnwick ", "phone ", "clipboard ", "é", "ü", "漢字", "テキスト", "\n"};
  while (text.size() < remote::MacClipboard::kLimit) text += pieces[random() % 8];
  text.resize(remote::MacClipboard::kLimit);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xc0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xc0) text.pop_back();
  return text;
}

int clipboard(int rounds) {
  const auto work = std::filesystem::temp_directory_path() / ("remote_input_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  const auto source = work / "text", copied = work / "copied";
  const std::string text = mebibyteOfText();
  std::ofstream(source, std::ios::binary) << text;
  const std::string xclip = "/usr/bin/xclip";

  auto store = std::make_shared<platform::X11Clipboard>();
  remote::MacClipboard ours(store, nullptr, Clock::system());
  asio::thread_pool io(1);

  std::vector<double> readOurs, readXclip, writeOurs, writeXclip, servedOurs, servedXclip;
  for (int round = 0; round < rounds; ++round) {
    // Another program's text: xclip owns it (and goes once somebody else takes the clipboard).
    auto start = Stopwatch::now();
    if (spawnWait({xclip, "-i", "-selection", "clipboard", source.string()}, "/dev/null") != 0) return 1;
    writeXclip.push_back(millisSince(start));
    start = Stopwatch::now();
    if (spawnWait({xclip, "-o", "-selection", "clipboard"}, copied.c_str()) != 0) return 1;
    readXclip.push_back(millisSince(start));
    servedXclip.push_back(writeXclip.back() + readXclip.back());
    if (fileText(copied) != text) {
      std::fprintf(stderr, "xclip read back other text\n");
      return 1;
    }
    start = Stopwatch::now();
    auto got = await(io, ours.read());
    readOurs.push_back(millisSince(start));
    if (got != text) {
      std::fprintf(stderr, "MacClipboard.read gave other text (%zu bytes)\n", got ? got->size() : 0);
      return 1;
    }
    // Ours, taken whole by xclip through the clipboard thread.
    start = Stopwatch::now();
    await(io, ours.write(text));
    writeOurs.push_back(millisSince(start));
    if (spawnWait({xclip, "-o", "-selection", "clipboard"}, copied.c_str()) != 0) return 1;
    servedOurs.push_back(millisSince(start));
    if (fileText(copied) != text) {
      std::fprintf(stderr, "xclip read other text than MacClipboard.write put\n");
      return 1;
    }
  }
  std::filesystem::remove_all(work);
  auto line = [](const char* what, const std::vector<double>& us, const std::vector<double>& them) {
    std::printf("%s: MacClipboard %.2f ms, xclip %.2f ms, %.2fx (target <= 1.5x)\n", what, median(us), median(them),
                median(us) / median(them));
  };
  std::printf("clipboard, %zu bytes, medians of %d rounds:\n", text.size(), rounds);
  line("  read (xclip -o from xclip -i)", readOurs, readXclip);
  line("  write (xclip -i)", writeOurs, writeXclip);
  line("  write, then read whole by xclip -o", servedOurs, servedXclip);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "seed") == 0) return seed(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "clipboard") == 0) return clipboard(argc >= 3 ? std::atoi(argv[2]) : 20);
  std::fprintf(stderr, "usage: remote_input_bench seed <state folder> | clipboard [rounds]\n");
  return 2;
}
