#include "rtc/NodePhone.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace tarnwick::test {

namespace {

std::string nodeKitFolder() {
  std::string dir = std::string(TARNWICK_TEST_DATA) + "/connect/rtc-peers";
  if (!std::filesystem::exists(dir + "/node_modules/node-datachannel/package.json") ||
      !std::filesystem::exists(dir + "/node_modules/@roamhq/wrtc/package.json"))
    throw std::runtime_error("node-datachannel and @roamhq/wrtc are not installed in " + dir + " (scripts/setup)");
  return dir;
}

void closeBoth(int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

NodePhone::NodePhone(const std::string& library, const nlohmann::json& options) {
  start({"node", nodeKitFolder() + "/phone.js", library, options.dump()});
}

NodePhone::NodePhone(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"node", nodeKitFolder() + "/" + script};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  start(std::move(argv));
}

void NodePhone::start(std::vector<std::string> argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    closeBoth(in);
    throw std::runtime_error("pipe");
  }
  // Built before the fork: the child of a threaded process only execs.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    closeBoth(in);
    closeBoth(out);
    throw std::runtime_error("fork");
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp("node", args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  reader_ = std::thread([this] { readLoop(); });
}

NodePhone::~NodePhone() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void NodePhone::send(const nlohmann::json& command) {
  std::string line = command.dump() + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n <= 0) throw std::runtime_error("the phone's input closed");
    done += static_cast<size_t>(n);
  }
}

void NodePhone::readLoop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      auto event = nlohmann::json::parse(line, nullptr, false);
      std::lock_guard guard(lock_);
      if (line.size() < 400) log_ += line + "\n";
      if (!event.is_discarded()) events_.push_back(std::move(event));
      arrived_.notify_all();
    }
  }
  std::lock_guard guard(lock_);
  ended_ = true;
  arrived_.notify_all();
}

std::optional<nlohmann::json> NodePhone::wait(const std::function<bool(const nlohmann::json&)>& match,
                                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock guard(lock_);
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (!match(*it)) continue;
      auto found = std::move(*it);
      events_.erase(it);
      return found;
    }
    if (ended_) return std::nullopt;
    if (arrived_.wait_until(guard, deadline) == std::cv_status::timeout) {
      for (auto it = events_.begin(); it != events_.end(); ++it)
        if (match(*it)) {
          auto found = std::move(*it);
          events_.erase(it);
          return found;
        }
      return std::nullopt;
    }
  }
}

std::optional<nlohmann::json> NodePhone::waitEvent(const std::string& ev, const std::string& label,
                                                   std::chrono::milliseconds limit) {
  return wait(
      [&](const nlohmann::json& e) {
        return e.value("ev", "") == ev && (label.empty() || e.value("label", "") == label);
      },
      limit);
}

std::string NodePhone::log() {
  std::lock_guard guard(lock_);
  return log_;
}

}  // namespace tarnwick::test
