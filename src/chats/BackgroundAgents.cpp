#include "chats/BackgroundAgents.hpp"

#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <system_error>

#include "agents/AgentKind.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick::backgroundAgents {

namespace fs = std::filesystem;

namespace {

// Reads a pipe to its end, keeping everything: a list of background agents is small, and reading
// while the program runs is what lets it finish however much it prints.
asio::awaitable<void> readAll(asio::posix::stream_descriptor& pipe, std::shared_ptr<std::string> out,
                              std::shared_ptr<bool> done) {
  char buffer[16384];
  while (true) {
    std::error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    out->append(buffer, n);
    if (ec) break;
  }
  *done = true;
}

// Waits, checking every 50 milliseconds, until `ready` or `limit` seconds pass; whether it got ready.
template <class Ready>
asio::awaitable<bool> within(Ready ready, double limit) {
  auto ex = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(limit * 1000));
  asio::steady_timer timer(ex);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(50));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

// The background check's program: true when it ended within `limit` seconds. One that is still
// running is terminated (killed when it ignores that). Output that something it left behind still
// holds open is read for a moment more; what came by then is its answer.
asio::awaitable<bool> watchCheck(std::shared_ptr<process::Child> child, std::shared_ptr<bool> read, double limit) {
  auto ended = [child] { return !child->running(); };
  bool inTime = co_await within(ended, limit);
  if (!inTime) {
    child->signal(SIGTERM);
    child->closeOutput();
    bool gone = co_await within(ended, 1);
    if (!gone) child->signal(SIGKILL);
    co_return false;
  }
  auto finished = [read] { return *read; };
  co_await within(finished, 0.5);
  child->closeOutput();
  co_return true;
}

}  // namespace

bool runsInBackground(const std::string& id, const fs::path& home, double limit) {
  auto program = AgentKind::of(Agent::claude).program(home);
  if (!program) return false;
  auto environment = process::currentEnvironment();
  environment["HOME"] = home.string();
  process::Child::Spec spec;
  spec.program = program->string();
  spec.args = {"agents", "--json"};
  spec.environment = std::move(environment);
  spec.pipe = process::Child::Pipe::output;

  // A private loop on this blocking thread: the output is read while the program runs, so one that
  // prints more than a pipe holds still ends, and the wait is bounded.
  asio::io_context io;
  std::shared_ptr<process::Child> child;
  try {
    child = process::Child::start(io.get_executor(), spec);
  } catch (const std::exception&) {
    return false;
  }
  auto printed = std::make_shared<std::string>();
  auto read = std::make_shared<bool>(false);
  bool ended = false;
  asio::co_spawn(io, readAll(child->output(), printed, read), asio::detached);
  asio::co_spawn(io, watchCheck(child, read, limit), [&ended](std::exception_ptr e, bool done) { ended = !e && done; });
  io.run();
  if (!ended) return false;

  auto list = json::tryParse(*printed);
  if (!list || !list->is_array() || !fields::isListOfObjects(&*list)) return false;
  for (const json::Value* entry : fields::objectsOf(&*list))
    if (fields::textIs(*entry, "sessionId", id) && fields::textIs(*entry, "kind", "background")) return true;
  return false;
}

}  // namespace tarnwick::backgroundAgents
