#pragma once
// A loopback stand-in for the service: it records each request and answers with raw bytes, or holds
// the connection open without a word, so client code can be tested against any reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.hpp"

namespace tarnwick::test {

// A TCP socket bound to a free port of 127.0.0.1, not yet listening; `port` gets the port.
inline int boundLoopbackSocket(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

struct Seen {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A loopback listener that records each request and answers with raw bytes from `reply`; a reply of
// nullopt holds the connection open without answering until the server is destroyed. Or, for a
// program that is no HTTP service at all, each connection goes to `connection` as accepted, before
// anything is read; it returns whether the connection is to be held open (else it closed it).
class FakeService {
 public:
  using Reply = std::function<std::optional<std::string>(const Seen&)>;
  using Connection = std::function<bool(int fd)>;

  explicit FakeService(Reply reply) : reply_(std::move(reply)) { listen(); }
  explicit FakeService(Connection connection) : connection_(std::move(connection)) { listen(); }
  ~FakeService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }

  uint16_t port() const { return port_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Connections accepted so far.
  int accepted() const { return accepted_; }

  static std::string answer(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  // Ends a connection with a reset rather than an orderly close.
  static bool reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    return false;
  }

 private:
  void listen() {
    fd_ = boundLoopbackSocket(port_);
    if (::listen(fd_, 16) != 0) std::abort();
    thread_ = std::thread([this] { loop(); });
  }

  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      if (connection_) {
        if (connection_(c)) held_.push_back(c);
        continue;
      }
      std::optional<Seen> s = readRequest(c);
      if (!s) {
        ::close(c);
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(*s);
      }
      std::optional<std::string> bytes = reply_(*s);
      if (!bytes) {
        held_.push_back(c);
        continue;
      }
      size_t off = 0;
      while (off < bytes->size()) {
        ssize_t n = ::send(c, bytes->data() + off, bytes->size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
      ::shutdown(c, SHUT_WR);
      char sink[256];
      while (::recv(c, sink, sizeof sink, 0) > 0) {
      }
      ::close(c);
    }
  }

  static std::optional<Seen> readRequest(int c) {
    std::string data;
    char buf[4096];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, n);
    }
    Seen s;
    std::string head = data.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    s.method = first.substr(0, first.find(' '));
    s.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      s.headers[name] = value;
      pos = e + 2;
    }
    size_t length = s.headers.count("content-length") ? std::stoul(s.headers["content-length"]) : 0;
    s.body = data.substr(end + 4);
    while (s.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      s.body.append(buf, n);
    }
    return s;
  }

  Reply reply_;
  Connection connection_;
  std::atomic<int> accepted_{0};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<int> held_;
};

// Fixture answers for a FakeService by method and target: a bearer check (401 without the token),
// per-target status and body, or a hang (no answer at all); 404 for any
// other target. Every request is kept in order and, when a log file is named, appended to it as one
// JSON line {"method","target","body"}.
class Routes {
 public:
  explicit Routes(std::string token, std::string logFile = {}) : inner_(std::make_shared<Inner>()) {
    inner_->token = std::move(token);
    inner_->logFile = std::move(logFile);
  }

  void answer(const std::string& method, const std::string& target, int status, std::string body) {
    std::lock_guard g(inner_->mutex);
    auto& r = inner_->routes[method + " " + target];
    r.status = status;
    r.body = std::move(body);
  }
  void json(const std::string& target, std::string body) { answer("GET", target, 200, std::move(body)); }
  void hang(const std::string& method, const std::string& target, bool on = true) {
    std::lock_guard g(inner_->mutex);
    inner_->routes[method + " " + target].hang = on;
  }
  // The targets asked for so far, in order ("GET /v1/sessions").
  std::vector<std::string> requests() const {
    std::lock_guard g(inner_->mutex);
    return inner_->requests;
  }
  void clear() {
    std::lock_guard g(inner_->mutex);
    inner_->requests.clear();
  }

  FakeService::Reply reply() const {
    return [inner = inner_](const Seen& s) -> std::optional<std::string> {
      Route route;
      bool known;
      {
        std::lock_guard g(inner->mutex);
        inner->requests.push_back(s.method + " " + s.target);
        if (!inner->logFile.empty()) {
          std::ofstream log(inner->logFile, std::ios::app);
          log << "{\"method\":" << json::encode(s.method) << ",\"target\":" << json::encode(s.target)
              << ",\"body\":" << json::encode(s.body) << "}\n";
        }
        auto it = inner->routes.find(s.method + " " + s.target);
        known = it != inner->routes.end();
        if (known) route = it->second;
      }
      auto auth = s.headers.find("authorization");
      if (auth == s.headers.end() || auth->second != "Bearer " + inner->token)
        return FakeService::answer(401, R"({"error":"unauthorized","message":"Unauthorized"})");
      if (!known) return FakeService::answer(404, R"({"error":"notFound","message":"Not found"})");
      if (route.hang) return std::nullopt;
      return FakeService::answer(route.status, route.body);
    };
  }

 private:
  struct Route {
    int status = 200;
    std::string body;
    bool hang = false;
  };
  struct Inner {
    std::mutex mutex;
    std::string token, logFile;
    std::map<std::string, Route> routes;
    std::vector<std::string> requests;
  };
  std::shared_ptr<Inner> inner_;
};

// A loopback port bound by another program that never listens: every connection is refused.
class RefusingPort {
 public:
  RefusingPort() : fd_(boundLoopbackSocket(port_)) {}
  ~RefusingPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
};

}  // namespace tarnwick::test
