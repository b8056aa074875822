#pragma once
// A small blocking WebSocket client over a plain socket, for tests that drive the server's side byte
// by byte: the opening handshake, client frames of any shape (broken ones too), and the server's
// frames read back as they arrive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::test::wsclient {

// A client frame. Masked (with a fixed key) unless `masked` is false; `rsv` goes into bits 6-4 of the
// first byte; the length takes the shortest form unless `longForm` asks for the 64-bit one.
inline std::string clientFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                               uint8_t rsv = 0, bool longForm = false) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0f)));
  const unsigned char maskBit = masked ? 0x80 : 0;
  uint64_t n = payload.size();
  if (n < 126 && !longForm) {
    out.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xffff && !longForm) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  size_t at = out.size();
  out.append(payload);
  if (masked)
    for (size_t i = 0; i < payload.size(); ++i) out[at + i] = static_cast<char>(out[at + i] ^ key[i % 4]);
  return out;
}

// The head of a masked frame announcing `length` payload bytes in the 64-bit form, masking key
// included, without the payload.
inline std::string longHead(uint8_t opcode, uint64_t length) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  out.push_back(static_cast<char>(0x80 | 127));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  out.append("\x01\x02\x03\x04", 4);
  return out;
}

struct ServerFrame {
  uint8_t opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string payload;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), ended_(other.ended_) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      buffer_ = std::move(other.buffer_);
      ended_ = other.ended_;
    }
    return *this;
  }
  ~Connection() { reset(); }

  // A plain connection to 127.0.0.1:port; fd() < 0 when it failed.
  static Connection connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return Connection();
    }
    return Connection(fd);
  }

  // Connects and asks for an upgrade of `target` (with "Authorization: <authorization>" when given);
  // `after` goes in the same write, behind the request. Answers the connection and the answer's head
  // (through the empty line), "" when none came within `limit`; bytes after the head stay for
  // readFrame().
  static std::pair<Connection, std::string> upgrade(int port, const std::string& target,
                                                    const std::string& authorization, const std::string& after = "",
                                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Connection c = connect(port);
    if (c.fd() < 0) return {std::move(c), ""};
    std::string request = "GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    request += "\r\n" + after;
    if (!c.sendAll(request)) return {std::move(c), ""};
    std::string head = c.readHead(limit);
    return {std::move(c), head};
  }

  int fd() const { return fd_; }
  // True once the server ended the connection (end of stream or reset).
  bool ended() const { return ended_; }

  bool sendAll(std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  std::string readHead(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        return head;
      }
      if (!fill(deadline)) return "";
    }
  }

  // The next whole frame from the server; none when the connection ended or nothing came in time.
  std::optional<ServerFrame> readFrame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto frame = parse()) return frame;
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Every byte the server still sends until it ends the connection; none when it is still open after
  // `limit`.
  std::optional<std::string> readToEnd(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_)
      if (!fill(deadline) && !ended_) return std::nullopt;
    return std::exchange(buffer_, {});
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads once, waiting until `deadline`; false when nothing more came (the time ran out, or the end).
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  std::optional<ServerFrame> parse() {
    if (buffer_.size() < 2) return std::nullopt;
    auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
    ServerFrame f;
    f.fin = (p[0] & 0x80) != 0;
    f.opcode = p[0] & 0x0f;
    f.masked = (p[1] & 0x80) != 0;
    uint64_t n = p[1] & 0x7f;
    size_t head = 2;
    if (n == 126) {
      if (buffer_.size() < 4) return std::nullopt;
      n = (uint64_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (n == 127) {
      if (buffer_.size() < 10) return std::nullopt;
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | p[2 + i];
      head = 10;
    }
    if (f.masked) head += 4;
    if (buffer_.size() < head + n) return std::nullopt;
    f.payload = buffer_.substr(head, n);
    buffer_.erase(0, head + n);
    return f;
  }

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace tarnwick::test::wsclient
