#pragma once
// A live terminal's control socket as a test sees it: a thread of the test serves a Unix socket,
// reads each request to its end, notes it and answers with the bytes it was told.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::test {

// A wrapper's control socket: reads each request to its end, notes it and answers with the bytes it
// was told (after holding the connection for `stallBefore` seconds, and holding it open
// `stallAfter` seconds after answering).
class FakeTerminal {
 public:
  explicit FakeTerminal(std::filesystem::path path, std::string answer = R"({"shows":true})") : path_(std::move(path)) {
    answer_ = std::move(answer);
    std::filesystem::create_directories(path_.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if (path_.string().size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long for the test");
    std::memcpy(a.sun_path, path_.c_str(), path_.string().size());
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot listen on " + path_.string());
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeTerminal() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void answer(std::string bytes, double stallBefore = 0, double stallAfter = 0) {
    std::lock_guard lock(mu_);
    answer_ = std::move(bytes);
    stallBefore_ = stallBefore;
    stallAfter_ = stallAfter;
  }
  int questions() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(requests_.size());
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Sleeps in small steps so that stopping never waits long.
  void hold(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void serve() {
    while (!stop_) {
      struct pollfd p {
        fd_, POLLIN, 0
      };
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buffer[4096];
      for (;;) {
        struct pollfd q {
          c, POLLIN, 0
        };
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string reply;
      double before, after;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        reply = answer_;
        before = stallBefore_;
        after = stallAfter_;
      }
      hold(before);
      for (size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      hold(after);
      ::close(c);
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string answer_;
  double stallBefore_ = 0, stallAfter_ = 0;
  std::vector<std::string> requests_;
};

}  // namespace tarnwick::test
