#pragma once
// Actors are strands. A stateful service derives from Actor and runs each public operation's body on
// its strand through onStrand(), so one caller at a time touches its state; every co_await inside the
// body lets other callers in (re-check state after a wait). Blocking work goes through offload().
//
//   asio::awaitable<Item> Store::create(CreateRequest r) { return onStrand(createHere(std::move(r))); }
//
// where createHere is a private member coroutine taking its arguments by value (never a capturing
// lambda coroutine: the lambda would die before the coroutine ends).
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/Errors.hpp"

namespace tarnwick {

using Executor = asio::any_io_executor;

class Actor {
 public:
  using Strand = asio::strand<Executor>;
  explicit Actor(Executor ex) : strand_(asio::make_strand(std::move(ex))) {}
  virtual ~Actor() = default;
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  const Strand& strand() const { return strand_; }
  // True when the calling thread is running on this actor's strand.
  bool onOwnStrand() const { return strand_.running_in_this_thread(); }

 protected:
  // Runs `body` on the strand and resumes the caller on its own executor with the result. A
  // cancellation emitted by the caller (a connection that closed, on its own thread) is relayed onto
  // the strand, so whatever the body's waits do to cancel runs there and never races its state.
  template <class T>
  asio::awaitable<T> onStrand(asio::awaitable<T> body) const {
    return onExecutorWith(strand_, [b = std::move(body)](const Relay&) mutable { return std::move(b); });
  }
  // The same for a synchronous member that does all its work on the strand: its arguments are copied
  // into the body first, so the caller's temporaries may end before the strand runs it.
  //   asio::awaitable<void> Sessions::setHidden(Agent a, std::string id, bool hidden) {
  //     return onStrand(&Sessions::setHiddenHere, a, std::move(id), hidden); }
  template <class Self, class R, class... P, class... A>
  asio::awaitable<R> onStrand(R (Self::*here)(P...), A&&... args) {
    return onStrand(callHere<R, P...>(static_cast<Self*>(this), here, std::forward<A>(args)...));
  }
  template <class Self, class R, class... P, class... A>
  asio::awaitable<R> onStrand(R (Self::*here)(P...) const, A&&... args) const {
    return onStrand(callHere<R, P...>(static_cast<const Self*>(this), here, std::forward<A>(args)...));
  }
  // The same for a member of an object the actor owns and only ever calls on its strand (a room):
  //   return onStrandOf(index_.get(), &TranscriptIndex::file, agent, std::move(id));
  template <class Object, class Room, class R, class... P, class... A>
  asio::awaitable<R> onStrandOf(Object* object, R (Room::*here)(P...), A&&... args) const {
    return onStrand(callHere<R, P...>(static_cast<Room*>(object), here, std::forward<A>(args)...));
  }
  template <class Object, class Room, class R, class... P, class... A>
  asio::awaitable<R> onStrandOf(const Object* object, R (Room::*here)(P...) const, A&&... args) const {
    return onStrand(callHere<R, P...>(static_cast<const Room*>(object), here, std::forward<A>(args)...));
  }
  // And for a plain function (a captureless lambda of the .cpp, given the room or the values it uses),
  // its arguments kept the same way:
  //   return onStrand(+[](const Path& home, const std::string& id) { return ...; }, home_, std::move(id));
  template <class R, class... P, class... A>
  asio::awaitable<R> onStrand(R (*here)(P...), A&&... args) const {
    return onStrand(callFunction<R, P...>(here, std::forward<A>(args)...));
  }

 protected:
  // The signal a body runs under: emitted only on the body's executor, fed by the caller's
  // cancellation slot.
  using Relay = std::shared_ptr<asio::cancellation_signal>;

  // onStrand on any serial executor, for a body that needs that signal itself (to be woken through
  // it): `make(relay)` builds the body.
  template <class Ex, class Make>
  static auto onExecutorWith(Ex ex, Make make) -> std::invoke_result_t<Make&, const Relay&> {
    using Body = std::invoke_result_t<Make&, const Relay&>;
    Relay relay = co_await relayCancellation(ex);
    auto token = asio::bind_cancellation_slot(relay->slot(), asio::use_awaitable);
    Body body = make(relay);
    Body run = asio::co_spawn(ex, std::move(body), token);
    if constexpr (std::is_void_v<typename Body::value_type>) {
      co_await std::move(run);
    } else {
      auto result = co_await std::move(run);
      co_return result;
    }
  }

 private:
  static asio::awaitable<Relay> relayCancellation(Executor target);
  // The body of the member forms: its parameters are the copies the frame keeps, each handed on as
  // the member takes it (moved into a by-value or rvalue parameter, since nothing else uses it).
  template <class R, class... P, class Self, class Here>
  static asio::awaitable<R> callHere(Self* self, Here here, std::decay_t<P>... values) {
    if constexpr (std::is_void_v<R>) {
      (self->*here)(std::forward<P>(values)...);
      co_return;
    } else {
      co_return (self->*here)(std::forward<P>(values)...);
    }
  }
  template <class R, class... P, class Here>
  static asio::awaitable<R> callFunction(Here here, std::decay_t<P>... values) {
    if constexpr (std::is_void_v<R>) {
      here(std::forward<P>(values)...);
      co_return;
    } else {
      co_return here(std::forward<P>(values)...);
    }
  }

 private:
  Strand strand_;
};

// Checks, in debug and sanitizer builds, that a state change runs on its actor's strand.
#if defined(TARNWICK_CHECKS)
#define TARNWICK_ASSERT_ON_STRAND(actor)                                           \
  do {                                                                             \
    if (!(actor).onOwnStrand()) ::tarnwick::detail::offStrand(__FILE__, __LINE__); \
  } while (0)
#else
#define TARNWICK_ASSERT_ON_STRAND(actor) \
  do {                                   \
  } while (0)
#endif

namespace detail {
[[noreturn]] void offStrand(const char* file, int line) noexcept;
}  // namespace detail

// The pool that runs blocking calls (child processes to completion, outbound HTTP, big file reads).
// Owned by the composition, which stops it after everything that offloads work has stopped.
class BlockingPool {
 public:
  // Sized for blocking calls that may each last seconds (children, outbound HTTP): many, not fast.
  static size_t defaultThreads();
  explicit BlockingPool(size_t threads = defaultThreads());
  // Stops and joins.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  Executor executor() { return pool_.get_executor(); }
  // Lets the queued calls finish, refuses new ones and waits for the threads. Idempotent.
  void stop();

 private:
  asio::thread_pool pool_;
  bool stopped_ = false;
};

// Runs the blocking function `f` on `blocking` (a BlockingPool's executor) and resumes the caller on
// its own executor. Exceptions thrown by `f` are rethrown in the caller.
template <class F>
auto offload(Executor blocking, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [](auto handler, Executor on, F fn) {
          asio::post(on, [fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr e;
            try {
              fn();
            } catch (...) {
              e = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), e]() mutable { std::move(handler)(e); });
          });
        },
        asio::use_awaitable, std::move(blocking), std::move(f));
  } else {
    auto r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
        [](auto handler, Executor on, F fn) {
          asio::post(on, [fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr e;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              e = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), e, value = std::move(value)]() mutable {
              std::move(handler)(e, std::move(value));
            });
          });
        },
        asio::use_awaitable, std::move(blocking), std::move(f));
    co_return std::move(*r);
  }
}

// Starts an unstructured task. It must own what it uses (copies or shared_ptrs). A failure is caught,
// reported through `onError` when given, and otherwise dropped.
void detach(Executor ex, asio::awaitable<void> task, std::function<void(const std::string&)> onError = {});

}  // namespace tarnwick
