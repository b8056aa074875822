#pragma once
// One phone terminal streamed over a WebSocket: its output goes out as JSON text messages, one
// window each ({data, next, running, exitCode, start, more}, the bytes in base64), and the phone's
// binary messages are typed into it while its text messages resize it ({"cols", "rows"}, 10..500 by
// 4..300). Any number of sockets may follow one terminal, each from its own offset; stopping a
// socket never closes the terminal.
//
// The reader handles the phone's messages in order on the socket's strand (keys reach the terminal
// as sent); the pump asks for the next window only once the last one has been written, so output
// moves at the connection's pace. A pump failure is told as {"error": C} (the failure's code, or
// "disconnected") before the socket stops; a bad message, a failed input or resize, a close frame or
// a broken stream stops it without a word.
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Actor.hpp"
#include "base/JsonFields.hpp"
#include "base/WaitGroup.hpp"
#include "http/MessageStream.hpp"

namespace tarnwick::remote {

class Terminals;

class TerminalSocket : public std::enable_shared_from_this<TerminalSocket> {
 public:
  // A text message from the phone.
  struct Resize {
    int64_t cols = 0;
    int64_t rows = 0;
    static constexpr auto jsonFields =
        json::fields(json::field("cols", &Resize::cols), json::field("rows", &Resize::rows));
  };

  static constexpr double kWait = 20.0;
  static constexpr int64_t kWindow = 32'768;

  // `tasks` counts the socket's running tasks; `onClose` runs once when the socket stops.
  TerminalSocket(std::shared_ptr<MessageStream> stream, std::shared_ptr<Terminals> terminals, std::string id,
                 Executor executor, std::shared_ptr<WaitGroup> tasks, std::function<void()> onClose);

  // Starts the reader, and the pump from offset `after`.
  void start(int64_t after);
  // Ends the socket once; any thread, any number of times.
  void stop();

 private:
  static asio::awaitable<void> reading(std::shared_ptr<TerminalSocket> self);
  static asio::awaitable<void> pumping(std::weak_ptr<TerminalSocket> weak, std::shared_ptr<MessageStream> stream,
                                       std::shared_ptr<Terminals> terminals, std::string id, int64_t next);
  void spawn(asio::awaitable<void> task, bool pump);

  std::shared_ptr<MessageStream> stream_;
  std::shared_ptr<Terminals> terminals_;
  std::string id_;
  std::shared_ptr<WaitGroup> tasks_;
  std::function<void()> onClose_;
  asio::strand<Executor> strand_;
  std::shared_ptr<asio::cancellation_signal> pumpCancel_ = std::make_shared<asio::cancellation_signal>();
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace tarnwick::remote
