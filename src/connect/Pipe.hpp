#pragma once
// One local TCP connection carried over one data channel, bytes copied both ways until either side
// ends. One TCP read (at most 64 KiB, no more than the socket holds) is one channel message and one message is one TCP
// write, in order. Back-pressure runs from the channel's send buffer to the TCP reads: reading pauses above 4 MiB
// buffered and resumes at the buffered-amount-low event (1 MiB). Bytes waiting for the TCP side (before
// it is ready, or queued behind a slow reader) are capped at 8 MiB: beyond that the pipe closes, so a
// phone cannot grow our memory without bound. A refused local connection closes the pipe at once.
//
// All state lives on the creator's strand (one per endpoint, shared by all its pipes); the channel's
// handlers only post there and refer to the pipe weakly, so the creator's reference (kept until the
// channel's close event) is what keeps the pipe; a closed pipe removes its open, message and
// buffered-low handlers. There is no half-close: either side's end closes both. When the TCP side
// ends, the channel closes once what it sent has left the channel's send buffer (at most kDrainLimit
// later), and kCloseLinger after that: a close resets the stream at once, and bytes still queued
// behind it would never arrive; a GStreamer peer even acts on the reset before bytes it has already
// received on that stream, and drops them.
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connect/DataChannel.hpp"

namespace tarnwick::connect {

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  static constexpr size_t kLowThreshold = 1 << 20;
  static constexpr size_t kHighLimit = 4 << 20;
  static constexpr size_t kReadSize = 64 << 10;
  static constexpr size_t kInboundLimit = 8 << 20;
  static constexpr std::chrono::milliseconds kDrainLimit{5000};
  static constexpr std::chrono::milliseconds kDrainPoll{5};
  static constexpr std::chrono::milliseconds kCloseLinger{250};

  // A new connection to `target`, made when the pipe starts (the Mac side).
  static std::shared_ptr<Pipe> connecting(Strand strand, std::shared_ptr<DataChannel> channel,
                                          asio::ip::tcp::endpoint target);
  // An accepted connection, ready once the channel is open (the phone side).
  static std::shared_ptr<Pipe> accepted(Strand strand, std::shared_ptr<DataChannel> channel,
                                        asio::ip::tcp::socket socket);

  // Sets the channel's low threshold and its message, close and buffered-low handlers, then starts the
  // connection on the strand. A creator that needs the end wraps the channel's onClose afterwards,
  // calling the pipe's first.
  void start();

  const std::shared_ptr<DataChannel>& channel() const { return channel_; }
  // Whether the pipe has closed (read on the strand).
  bool closed() const { return closed_; }

 private:
  Pipe(Strand strand, std::shared_ptr<DataChannel> channel, asio::ip::tcp::socket socket,
       std::optional<asio::ip::tcp::endpoint> target);

  void write(std::string bytes);
  void writeNext();
  void becomeReady();
  void read();
  void restart();
  void closeWhenSent();
  void drain();
  void close();

  Strand strand_;
  std::shared_ptr<DataChannel> channel_;
  asio::ip::tcp::socket socket_;
  std::optional<asio::ip::tcp::endpoint> target_;
  bool ready_ = false;
  bool paused_ = false;
  bool closed_ = false;
  bool writing_ = false;
  std::deque<std::string> pending_;  // before ready
  std::deque<std::string> writes_;   // ready, in order; the front is being written
  size_t inbound_ = 0;               // bytes in pending_ and writes_
  asio::steady_timer drainTimer_;
  std::chrono::steady_clock::time_point drainUntil_;
  bool draining_ = false;
  bool lingering_ = false;
};

}  // namespace tarnwick::connect
