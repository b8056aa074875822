#pragma once
// In-process transports for the push service tests: they record every request with the clock's time,
// answer from a script, and can hold sends open until the test releases them.
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "push/PushTransport.hpp"

namespace tarnwick::test {

// Holds sends open while gated; release() lets the oldest held send go on.
class Gate {
 public:
  bool closed = false;
  asio::awaitable<void> pass() {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      if (!closed) co_return;
      timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
      timer->expires_at(asio::steady_timer::time_point::max());
      held_.push_back(timer);
    }
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  size_t held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void release() {
    std::lock_guard lock(mu_);
    if (held_.empty()) return;
    auto t = held_.front();
    held_.pop_front();
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      closed = false;
    }
    while (held()) release();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<asio::steady_timer>> held_;
};

struct Call {
  PushRequest request;
  Date at;
};

class FakeApple final : public APNSTransport {
 public:
  explicit FakeApple(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  // Answers by the request; throwing PushTransportError plays a transport failure.
  std::function<APNSResponse(const PushRequest&)> answer = [](const PushRequest&) { return APNSResponse{200, {}}; };
  Gate gate;

  asio::awaitable<APNSResponse> send(PushRequest request) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{request, clock_->now()});
    }
    co_await gate.pass();
    auto a = answer(request);
    std::lock_guard lock(mu_);
    ++finished_;
    co_return a;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  size_t finished_ = 0;
};

class FakeRelay final : public RelayPushTransport {
 public:
  explicit FakeRelay(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  // The n-th request gets the n-th answer (the last once used up); nothing plays a transport failure.
  std::vector<std::optional<int>> sequence{202};
  Gate gate;

  asio::awaitable<int> send(PushRequest request) override {
    std::optional<int> status;
    {
      std::lock_guard lock(mu_);
      status = sequence.empty() ? std::optional<int>(202) : sequence[std::min(calls_.size(), sequence.size() - 1)];
      calls_.push_back(Call{request, clock_->now()});
    }
    co_await gate.pass();
    if (!status) throw PushTransportError("connection refused");
    co_return *status;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace tarnwick::test
