#include "server/ExecutableWatch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace tarnwick::executable {

std::optional<std::string> own() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p.string();
}

bool inTrash(std::string_view path) {
  if (path.find("/.Trash/") != std::string_view::npos) return true;
  if (path.find("/.local/share/Trash/") != std::string_view::npos) return true;
  // Per-volume trash of one user: "/.Trash-<uid>/".
  for (size_t at = path.find("/.Trash-"); at != std::string_view::npos; at = path.find("/.Trash-", at + 1)) {
    size_t i = at + 8;
    size_t digits = 0;
    while (i < path.size() && std::isdigit(static_cast<unsigned char>(path[i]))) ++i, ++digits;
    if (digits > 0 && i < path.size() && path[i] == '/') return true;
  }
  return false;
}

bool missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0;
}

bool removed(const std::string& path) { return missing(path) || inTrash(path); }

namespace {

struct Watch {
  std::string path, home;
  RemoveService removeService;
  std::function<void()> exitProcess;
  // The previous pass found no file (the loop runs its passes one at a time).
  bool missedBefore = false;
};

asio::awaitable<void> pass(std::shared_ptr<Watch> w) {
  const bool gone = missing(w->path);
  const bool confirmed = inTrash(w->path) || (gone && w->missedBefore);
  w->missedBefore = gone;
  if (!confirmed) co_return;
  if (w->removeService) {
    try {
      co_await w->removeService(w->path, w->home);
    } catch (...) {  // expected: the process ends either way
    }
  }
  w->exitProcess();
}

}  // namespace

BackgroundLoops::Step watchStep(std::string executablePath, std::string home, RemoveService removeService,
                                std::function<void()> exitProcess) {
  if (!exitProcess)
    exitProcess = [] {
      std::fflush(nullptr);
      // Other threads keep running; skip static destructors they may still use.
      ::_exit(0);
    };
  auto w = std::make_shared<Watch>(
      Watch{std::move(executablePath), std::move(home), std::move(removeService), std::move(exitProcess)});
  return [w](Date) { return pass(w); };
}

}  // namespace tarnwick::executable
