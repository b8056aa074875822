#include "remote/TerminalSocket.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <optional>

#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "core/ServiceError.hpp"
#include "remote/Terminals.hpp"

namespace tarnwick::remote {

TerminalSocket::TerminalSocket(std::shared_ptr<MessageStream> stream, std::shared_ptr<Terminals> terminals,
                               std::string id, Executor executor, std::shared_ptr<WaitGroup> tasks,
                               std::function<void()> onClose)
    : stream_(std::move(stream)),
      terminals_(std::move(terminals)),
      id_(std::move(id)),
      tasks_(std::move(tasks)),
      onClose_(std::move(onClose)),
      strand_(asio::make_strand(std::move(executor))) {}

void TerminalSocket::spawn(asio::awaitable<void> task, bool pump) {
  tasks_->add();
  auto ended = [tasks = tasks_, signal = pumpCancel_](std::exception_ptr) { tasks->done(); };
  if (pump) {
    asio::co_spawn(strand_, std::move(task), asio::bind_cancellation_slot(pumpCancel_->slot(), std::move(ended)));
  } else {
    asio::co_spawn(strand_, std::move(task), std::move(ended));
  }
}

void TerminalSocket::start(int64_t after) {
  spawn(reading(shared_from_this()), false);
  spawn(pumping(weak_from_this(), stream_, terminals_, id_, after), true);
}

void TerminalSocket::stop() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  stream_->stop();
  asio::post(strand_, [signal = pumpCancel_] { signal->emit(asio::cancellation_type::all); });
  if (onClose_) onClose_();
}

asio::awaitable<void> TerminalSocket::reading(std::shared_ptr<TerminalSocket> self) {
  try {
    for (;;) {
      auto next = self->stream_->receive();
      MessageStream::Received received = co_await std::move(next);
      auto* message = std::get_if<MessageStream::Message>(&received);
      if (!message) break;
      if (message->kind == MessageStream::Kind::text) {
        auto size = json::decode<Resize>(message->data);
        if (size.cols < 10 || size.cols > 500 || size.rows < 4 || size.rows > 300) break;
        self->terminals_->resize(self->id_, size.cols, size.rows);
        continue;
      }
      auto typing = self->terminals_->input(self->id_, std::move(message->data));
      co_await std::move(typing);
    }
  } catch (...) {  // expected: a bad message, a failed input or resize ends the socket like its end
  }
  self->stop();
}

asio::awaitable<void> TerminalSocket::pumping(std::weak_ptr<TerminalSocket> weak, std::shared_ptr<MessageStream> stream,
                                              std::shared_ptr<Terminals> terminals, std::string id, int64_t next) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  auto cancelled = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  std::optional<std::string> failure;
  try {
    for (;;) {
      if (cancelled() || weak.expired()) co_return;
      auto reading = terminals->output(id, next, kWait, kWindow);
      TerminalOutput window = co_await std::move(reading);
      if (cancelled()) break;
      auto sending = stream->send(MessageStream::Message::text(encodeOutput(window)));
      co_await std::move(sending);
      // The last window of an exited terminal: the socket stays for the phone to close.
      if (!window.running && !window.more.value_or(false)) co_return;
      next = window.next;
    }
  } catch (const ServiceError& e) {
    failure = std::string(e.code());
  } catch (...) {  // expected: a closed terminal, a failed write or encoding is told as "disconnected"
    failure = "disconnected";
  }
  if (failure && !cancelled()) {
    json::Value message = json::Value::object();
    message["error"] = *failure;
    try {
      auto telling = stream->send(MessageStream::Message::text(json::encode(message)));
      co_await std::move(telling);
    } catch (...) {  // expected: the stream may be gone already; the socket stops either way
    }
  }
  if (auto self = weak.lock()) self->stop();
}

}  // namespace tarnwick::remote
