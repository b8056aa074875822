// The hook Claude Code starts on every agent event, posting to a real service: while it waits on the
// service it maps no HTTP, TLS, media or display library, only what the executable itself links.
// The service is held stopped meanwhile (the kernel still accepts the connection), so the hook is
// alive to be read; once it goes on, the notice lands.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "cli/Harness.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The running `tarnwick hook claude stop` of this test's home, or -1.
pid_t hookOf(const TempHome& home) {
  const std::string command = std::string("\0hook\0claude\0stop\0", 18);
  const std::string ownHome = "HOME=" + home.path().string() + std::string(1, '\0');
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    if (!fileText(e.path() / "cmdline").ends_with(command)) continue;
    if (fileText(e.path() / "environ").find(ownHome) == std::string::npos) continue;
    return std::stoi(e.path().filename().string());
  }
  return -1;
}

bool hasSocket(pid_t pid) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with("socket:")) return true;
  }
  return false;
}

// The shared objects named by absolute path in a maps text or in ldd's list, as real files (a
// library's name in ldd is often a link to a file with a longer version).
std::set<std::string> sharedObjects(const std::string& text) {
  std::set<std::string> files;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t\n", at);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t\n", start);
    std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    at = end == std::string::npos ? text.size() : end;
    if (!word.starts_with("/") || word.find(".so") == std::string::npos) continue;
    std::error_code ec;
    fs::path real = fs::canonical(word, ec);
    files.insert(ec ? word : real.string());
  }
  return files;
}

std::string lddOf(const std::string& program) {
  std::string out;
  if (FILE* p = ::popen(("ldd '" + program + "' 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

TEST(HookWithService, WhileItPostsItMapsNoHTTPTLSMediaOrDisplayLibrary) {
  TempHome home;
  Service service(home);
  service.start();
  ASSERT_EQ(::kill(service.pid(), SIGSTOP), 0);

  RunOptions o;
  o.input = R"({"cwd":"/w/maps","session_id":"s-1","last_assistant_message":"Mapped"})";
  // No display: the idle time is unknown, which counts as away, so the hook posts.
  o.unset = {"DISPLAY", "MIRROW_LIVE_RECORD", "MIRROW_PHONE_PROMPT", "CLAUDE_CODE_ENTRYPOINT", "MIRROW_QUIET"};
  auto hook = std::async(std::launch::async, [o] { return runTarnwick({"hook", "claude", "stop"}, o); });

  pid_t pid = -1;
  std::string maps;
  // A sanitizer build on a loaded machine can take seconds to start the hook.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    if (pid < 0) pid = hookOf(home);
    if (pid > 0 && hasSocket(pid)) {
      maps = fileText("/proc/" + std::to_string(pid) + "/maps");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(service.pid(), SIGCONT);
  Ran ran = hook.get();
  ASSERT_GT(pid, 0) << "the hook process was not found";
  ASSERT_FALSE(maps.empty()) << "the hook was not seen waiting on the service";
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out + ran.err, "");

  std::set<std::string> linked = sharedObjects(lddOf(TARNWICK_BIN));
  ASSERT_FALSE(linked.empty()) << "ldd listed nothing";
  for (const std::string& mapped : sharedObjects(maps)) {
    EXPECT_TRUE(linked.contains(mapped)) << mapped << " is mapped but the executable does not link it:\n" << maps;
    for (const char* heavy : {"libcurl", "libssl", "libcrypto", "libgst", "libX11", "libxcb", "libsecret", "libglib"})
      if (fs::path(mapped).filename().string().starts_with(heavy) && !linked.contains(mapped))
        ADD_FAILURE() << heavy << " is mapped";
  }

  EXPECT_TRUE(eventually([&] { return service.get("/v1/items?limit=10").body.find("Mapped") != std::string::npos; },
                         std::chrono::seconds(5)))
      << "the notice did not reach the service";
}

}  // namespace
}  // namespace tarnwick::test
