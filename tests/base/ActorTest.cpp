#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "support/Await.hpp"

using namespace tarnwick;

namespace {

// A counter whose operations record when they enter and leave, to show where callers interleave.
class Journal : public Actor {
 public:
  using Actor::Actor;
  asio::awaitable<void> step(std::string who, std::shared_ptr<ManualClock> clock) {
    return onStrand(stepHere(std::move(who), std::move(clock)));
  }
  asio::awaitable<int> bump() { return onStrand(bumpHere()); }
  std::vector<std::string> log;

 private:
  asio::awaitable<void> stepHere(std::string who, std::shared_ptr<ManualClock> clock) {
    EXPECT_TRUE(onOwnStrand());
    log.push_back(who + " a");
    log.push_back(who + " b");  // no await between a and b: nobody can come in here
    co_await clock->sleep(1);
    EXPECT_TRUE(onOwnStrand());
    log.push_back(who + " c");
  }
  asio::awaitable<int> bumpHere() {
    int before = value_;
    // A plain, synchronous read-modify-write holds the actor, whatever other threads do.
    std::this_thread::yield();
    value_ = before + 1;
    co_return value_;
  }
  int value_ = 0;
};

// Synchronous operations run on the strand through the member form of onStrand.
class Names : public Actor {
 public:
  using Actor::Actor;
  asio::awaitable<void> add(const std::string& name) { return onStrand(&Names::addHere, name); }
  asio::awaitable<size_t> count(const std::string& prefix) const { return onStrand(&Names::countHere, prefix); }

 private:
  void addHere(const std::string& name) {
    EXPECT_TRUE(onOwnStrand());
    names_.push_back(name);
  }
  size_t countHere(const std::string& prefix) const {
    EXPECT_TRUE(onOwnStrand());
    return static_cast<size_t>(
        std::count_if(names_.begin(), names_.end(), [&](const std::string& n) { return n.starts_with(prefix); }));
  }
  std::vector<std::string> names_;
};

// An actor whose state lives in a room (a plain class it owns, only ever called on its strand), reached
// through the room form of onStrand; and a stateless function run one caller at a time with it.
class Shelf {
 public:
  explicit Shelf(const Actor& actor) : actor_(actor) {}
  void put(std::string name, std::vector<std::string>&& more) {
    EXPECT_TRUE(actor_.onOwnStrand());
    names_.push_back(std::move(name));
    for (auto& m : more) names_.push_back(std::move(m));
  }
  size_t count(const std::string& prefix) const {
    EXPECT_TRUE(actor_.onOwnStrand());
    return static_cast<size_t>(
        std::count_if(names_.begin(), names_.end(), [&](const std::string& n) { return n.starts_with(prefix); }));
  }

 private:
  const Actor& actor_;
  std::vector<std::string> names_;
};

std::string shelved(const std::string& name, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += name;
  return out;
}

class Library : public Actor {
 public:
  explicit Library(Executor ex) : Actor(std::move(ex)), shelf_(std::make_unique<Shelf>(*this)) {}
  asio::awaitable<void> put(const std::string& name, std::vector<std::string> more) {
    return onStrandOf(shelf_.get(), &Shelf::put, name, std::move(more));
  }
  asio::awaitable<size_t> count(const std::string& prefix) const {
    return onStrandOf(shelf_.get(), &Shelf::count, prefix);
  }
  asio::awaitable<std::string> label(const std::string& name, size_t times) const {
    return onStrand(&shelved, name, times);
  }

 private:
  std::unique_ptr<Shelf> shelf_;
};

// Waits until cancelled, noting where the cancellation reached it.
class Sleeper : public Actor {
 public:
  using Actor::Actor;
  asio::awaitable<void> sleep() { return onStrand(sleepHere()); }
  std::promise<void> waiting;
  std::atomic<bool> cancelledOnStrand{false}, cancelledAtAll{false};

 private:
  asio::awaitable<void> sleepHere() {
    asio::steady_timer timer(strand(), asio::steady_timer::time_point::max());
    auto state = co_await asio::this_coro::cancellation_state;
    state.slot().assign([this, &timer](asio::cancellation_type) {
      cancelledAtAll = true;
      cancelledOnStrand = onOwnStrand();
      timer.cancel();
    });
    waiting.set_value();
    std::error_code ec;
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec));
    co_await timer.async_wait(token);
  }
};

}  // namespace

// A caller on another thread (a connection on its network thread) that goes away cancels the
// operation; the cancellation must reach the actor's state on the actor's strand, never on the
// caller's thread.
TEST(Actor, ACallersCancellationReachesTheOperationOnTheStrand) {
  asio::io_context service, network;
  auto serviceWork = asio::make_work_guard(service);
  std::thread serviceThread([&] { service.run(); });
  Sleeper sleeper(service.get_executor());
  auto waiting = sleeper.waiting.get_future();
  asio::cancellation_signal cancel;
  std::promise<void> ended;
  asio::co_spawn(network, sleeper.sleep(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  std::thread networkThread([&] {
    auto guard = asio::make_work_guard(network);
    network.run_one();  // starts the call
    waiting.wait();
    cancel.emit(asio::cancellation_type::terminal);
    network.run_one();  // its completion
  });
  auto done = ended.get_future();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  networkThread.join();
  serviceWork.reset();
  service.stop();
  serviceThread.join();
  EXPECT_TRUE(sleeper.cancelledAtAll);
  EXPECT_TRUE(sleeper.cancelledOnStrand);
}

TEST(Actor, CallersInterleaveOnlyAtAnAwait) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Journal j(io.get_executor());
  asio::co_spawn(io, j.step("x", clock), asio::detached);
  asio::co_spawn(io, j.step("y", clock), asio::detached);
  io.poll();
  clock->advance(1);
  io.poll();
  EXPECT_EQ(j.log, (std::vector<std::string>{"x a", "x b", "y a", "y b", "x c", "y c"}));
}

TEST(Actor, OperationsFromManyThreadsAreSerialised) {
  asio::io_context io;
  Journal j(io.get_executor());
  std::atomic<int> done = 0;
  constexpr int kCalls = 4000;
  for (int i = 0; i < kCalls; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await j.bump();
          ++done;
        },
        asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kCalls);
  EXPECT_EQ(test::await(io, j.bump()), kCalls + 1);
}

// The member form copies its arguments when it is called: the caller's temporaries are gone by the time
// the strand runs the operation.
TEST(Actor, MemberOperationsKeepTheirArgumentsUntilTheStrandRunsThem) {
  asio::io_context io;
  Names names(io.get_executor());
  std::vector<asio::awaitable<void>> pending;
  for (int i = 0; i < 3; ++i) {
    std::string name = "chat-" + std::to_string(i) + std::string(40, 'x');
    pending.push_back(names.add(name));
  }
  for (auto& add : pending) test::await(io, std::move(add));
  auto count = names.count(std::string("chat-") + std::string(40, 'y').substr(40));
  EXPECT_EQ(test::await(io, std::move(count)), 3u);
}

// The room form keeps its arguments the same way, and hands a copy on as the room's member takes it.
TEST(Actor, RoomOperationsKeepTheirArgumentsUntilTheStrandRunsThem) {
  asio::io_context io;
  Library library(io.get_executor());
  std::vector<asio::awaitable<void>> pending;
  for (int i = 0; i < 3; ++i) {
    std::string name = "chat-" + std::to_string(i) + std::string(40, 'x');
    pending.push_back(library.put(name, {name + "-copy"}));
  }
  for (auto& put : pending) test::await(io, std::move(put));
  auto count = library.count(std::string("chat-") + std::string(40, 'y').substr(40));
  EXPECT_EQ(test::await(io, std::move(count)), 6u);
  auto label = library.label(std::string("ab") + std::string(40, 'y').substr(40), 3);
  EXPECT_EQ(test::await(io, std::move(label)), "ababab");
}

TEST(Offload, RunsOffTheCallerAndRethrows) {
  asio::io_context io;
  BlockingPool blocking(2);
  std::thread::id callerThread = std::this_thread::get_id(), workerThread;
  int value = 0;
  bool threw = false;
  auto body = [&]() -> asio::awaitable<void> {
    auto work = [&] {
      workerThread = std::this_thread::get_id();
      return 42;
    };
    value = co_await offload(blocking.executor(), work);
    EXPECT_EQ(std::this_thread::get_id(), callerThread);  // resumed on our own executor
    auto failing = []() -> void { throw std::runtime_error("boom"); };
    try {
      co_await offload(blocking.executor(), failing);
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "boom";
    }
  };
  test::await(io, body());
  EXPECT_EQ(value, 42);
  EXPECT_NE(workerThread, callerThread);
  EXPECT_TRUE(threw);
}

TEST(Detach, FailuresAreReportedNotThrown) {
  asio::io_context io;
  std::string reported;
  detach(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("pass failed");
        co_return;
      }(),
      [&](const std::string& m) { reported = m; });
  detach(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        throw Cancelled();
        co_return;
      }(),
      [&](const std::string&) { reported = "cancel was reported"; });
  io.run();
  EXPECT_EQ(reported, "pass failed");
}
