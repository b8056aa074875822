#pragma once
// A loopback listener that takes connections and never says a word: a push relay that counts the
// connections made to it, or one whose TLS handshake waits until its time limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "base/UniqueFd.hpp"

namespace tarnwick::test {

class SilentServer {
 public:
  SilentServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  // Waits for a connection and keeps it open; false when none came in time.
  bool acceptOne(std::chrono::milliseconds limit) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    held_.emplace_back(::accept(listener_.get(), nullptr, nullptr));
    return held_.back().get() >= 0;
  }

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> held_;
  int port_ = 0;
};

}  // namespace tarnwick::test
