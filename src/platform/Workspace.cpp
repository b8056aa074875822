#include "platform/Workspace.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/Errors.hpp"
#include "base/Process.hpp"

namespace tarnwick::platform {

// One thread running an io_context for the watches, started on first use; its end abandons the
// watches still waiting (their children are then left to the process's end).
struct Workspace::OwnWatch {
  std::mutex lock;
  std::unique_ptr<asio::io_context> context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  asio::any_io_executor executor() {
    std::lock_guard held(lock);
    if (!context) {
      context = std::make_unique<asio::io_context>(1);
      work.emplace(context->get_executor());
      thread = std::thread([c = context.get()] { c->run(); });
    }
    return context->get_executor();
  }

  ~OwnWatch() {
    if (!context) return;
    work.reset();
    context->stop();
    thread.join();
  }
};

Workspace::Workspace(std::string terminal, std::string applications, std::optional<asio::any_io_executor> watch)
    : terminal_(std::move(terminal)),
      applications_(std::move(applications)),
      watch_(std::move(watch)),
      own_(std::make_shared<OwnWatch>()) {}

Workspace Workspace::fromEnvironment(std::optional<asio::any_io_executor> watch) {
  const char* terminal = std::getenv("TARNWICK_TERMINAL");
  const char* applications = std::getenv("TARNWICK_APPLICATIONS");
  return Workspace(terminal && *terminal ? terminal : std::string(kTerminal),
                   applications && *applications ? applications : std::string(kApplications), std::move(watch));
}

bool Workspace::hasApp(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(applications_) / (std::string(name) + ".app"), ec);
}

int Workspace::open(const std::string& url, double limit) const {
  process::Options options;
  options.timeout = limit;
  options.input = "";
  return process::run("/usr/bin/xdg-open", {url}, options).status;
}

bool Workspace::openInTerminal(const std::string& script, double limit) const {
  process::Child::Spec spec;
  spec.program = terminal_;
  spec.args = {"-e", script};
  // No pipes to the service: the window may stay open long after this call.
  spec.pipe = process::Child::Pipe::none;
  spec.ownSession = true;
  auto child = process::Child::start(watch_ ? *watch_ : own_->executor(), spec);

  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit > 0 ? limit : 0);
  for (;;) {
    // -1: collected elsewhere, so nothing says it failed.
    if (auto status = child->status()) return *status == 0 || *status == -1;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still open: the child's watch collects its exit whenever the window closes.
  return true;
}

}  // namespace tarnwick::platform
