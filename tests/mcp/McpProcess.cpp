#include "McpProcess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/Eventually.hpp"

namespace tarnwick::test {

std::optional<SdkClient> sdkClient() {
  auto folder = std::filesystem::path(TARNWICK_TEST_DATA) / "mcp" / "mcp-client";
  auto node = process::find("node");
  if (!node) {
    ADD_FAILURE() << "node is missing; scripts/setup installs it";
    return std::nullopt;
  }
  if (!std::filesystem::exists(folder / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) {
    ADD_FAILURE() << "the MCP SDK client is not installed in " << folder << "; scripts/setup installs it";
    return std::nullopt;
  }
  return SdkClient{*node, folder};
}

void writeConfig(const TempHome& home, int port, const std::string& token) {
  json::Value config = json::Value::object();
  config["token"] = token;
  config["port"] = port;
  config["name"] = "Test Mac";
  config["buildSecret"] = "0123456789abcdef0123456789abcdef";
  home.writeFile(".tarnwick/config.json", json::encode(config));
  std::filesystem::permissions(home.state(), std::filesystem::perms::owner_all);
  std::filesystem::permissions(home.state() / "config.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

McpProcess::McpProcess() {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  char tmpl[] = "/tmp/tarnwick-mcp-err-XXXXXX";
  int err = ::mkstemp(tmpl);
  errPath_ = tmpl;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    // Start from the defaults, whatever the test program set: the mode must set up its own.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(TARNWICK_BIN, TARNWICK_BIN, "mcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err);
  in_ = in[1];
  out_ = out[0];
}

McpProcess::~McpProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  ::unlink(errPath_.c_str());
}

void McpProcess::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to mcp failed");
    done += static_cast<size_t>(n);
  }
}

size_t McpProcess::feedUntilStalled(const std::string& chunk, size_t most, std::chrono::milliseconds stall) {
  int flags = ::fcntl(in_, F_GETFL);
  ::fcntl(in_, F_SETFL, flags | O_NONBLOCK);
  size_t total = 0;
  size_t at = 0;
  while (total < most) {
    ssize_t n = ::write(in_, chunk.data() + at, std::min(chunk.size() - at, most - total));
    if (n > 0) {
      total += static_cast<size_t>(n);
      at = (at + static_cast<size_t>(n)) % chunk.size();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{in_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
  }
  ::fcntl(in_, F_SETFL, flags);
  return total;
}

void McpProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void McpProcess::closeOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> McpProcess::readLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Only what arrived since the last look is searched, so a line of many mebibytes costs no more
  // than its reading.
  size_t searched = 0;
  for (;;) {
    if (auto at = buffer_.find('\n', searched); at != std::string::npos) {
      std::string line = buffer_.substr(0, at);
      buffer_.erase(0, at + 1);
      return line;
    }
    searched = buffer_.size();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::string McpProcess::readToEnd(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string all = std::move(buffer_);
  buffer_.clear();
  while (out_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(chunk, static_cast<size_t>(n));
  }
  return all;
}

std::optional<int> McpProcess::waitExit(std::chrono::milliseconds limit) {
  eventually(
      [&] {
        int st;
        if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return status_.has_value();
      },
      limit, std::chrono::milliseconds(5));
  return status_;
}

bool McpProcess::running() { return !waitExit(std::chrono::milliseconds(0)); }

void McpProcess::signal(int sig) { ::kill(pid_, sig); }

std::string McpProcess::err() const {
  std::ifstream in(errPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarnwick::test
