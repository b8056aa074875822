#include "tools/SessionCommands.hpp"

#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <functional>
#include <mutex>

#include "accounts/Accounts.hpp"
#include "accounts/UsageMeters.hpp"
#include "agents/AgentKind.hpp"
#include "agents/AgentPrograms.hpp"
#include "base/DateFormat.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "chats/Sessions.hpp"
#include "chats/StartRules.hpp"
#include "core/Config.hpp"
#include "core/ServiceError.hpp"
#include "terminal/LiveControl.hpp"
#include "terminal/LiveRecords.hpp"
#include "transcripts/AgentCommand.hpp"
#include "transcripts/TranscriptFiles.hpp"

namespace tarnwick {

namespace {

constexpr double kClaudeSeconds = 45;
constexpr double kCliSeconds = 30;
// How long a terminated program gets before it is killed, and how long the output is still read
// after the program ended (a child it left behind may hold the pipe open for ever).
constexpr auto kKillGrace = std::chrono::seconds(3);
constexpr auto kDrain = std::chrono::seconds(2);
constexpr std::string_view kTookTooLong = "The command took too long.";
constexpr std::string_view kLiveUsageTitle = "This session (since the chat opened in Terminal)";
constexpr std::string_view kChatUsageTitle = "This chat";
constexpr std::string_view kNoCodexUsage = "Codex hasn't reported its usage yet. It does after its next reply.";
constexpr std::string_view kEnDash = "\u2013";

using Answer = std::function<void(std::exception_ptr, std::string)>;

// One run: what the pipe gave so far and the waiting caller, taken out (so answered once) by
// whichever of the end, the start failure and the time limit comes first.
struct Box {
  explicit Box(Executor ex) : strand(asio::make_strand(ex)), limit(strand), drain(strand) {}
  asio::strand<Executor> strand;
  asio::steady_timer limit, drain;  // on the strand
  std::mutex lock;
  std::string data;
  Answer done;
  bool ended = false;  // on the strand: the program ended and its output was read

  Answer take() {
    std::lock_guard held(lock);
    return std::exchange(done, nullptr);
  }
};

// Reads the pipe to its end, then answers with everything once the program has ended.
asio::awaitable<void> collect(std::shared_ptr<Box> box, std::shared_ptr<process::Child> child) {
  char buffer[16384];
  for (;;) {
    std::error_code ec;
    size_t n =
        co_await child->output().async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::lock_guard held(box->lock);
      box->data.append(buffer, n);
    }
    if (ec) break;
  }
  child->closeOutput();
  co_await child->exited();
  box->ended = true;
  box->limit.cancel();
  box->drain.cancel();
  std::string text;
  {
    std::lock_guard held(box->lock);
    text = text::sanitizeUtf8(box->data);
  }
  if (auto answer = box->take()) answer(nullptr, std::move(text));
}

// Once the program ended, gives the pipe a moment to reach its end, then closes it.
asio::awaitable<void> drainAfterEnd(std::shared_ptr<Box> box, std::shared_ptr<process::Child> child) {
  co_await child->exited();
  if (box->ended) co_return;
  box->drain.expires_after(kDrain);
  std::error_code ec;
  co_await box->drain.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) child->closeOutput();
}

// Ends a program that overruns its time and answers for it.
asio::awaitable<void> watchLimit(std::shared_ptr<Box> box, std::shared_ptr<process::Child> child, double seconds) {
  box->limit.expires_after(std::chrono::microseconds(static_cast<int64_t>(std::max(0.0, seconds) * 1e6)));
  std::error_code ec;
  co_await box->limit.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !child->running()) co_return;
  child->signal(SIGTERM);
  if (auto answer = box->take())
    answer(std::make_exception_ptr(ServiceError::startFailed(std::string(kTookTooLong))), std::string());
  box->limit.expires_after(kKillGrace);
  co_await box->limit.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (child->running()) child->signal(SIGKILL);
}

std::string joined(const std::vector<std::string>& folders) { return text::join(folders, ":"); }

// A report's text: the program's output without its terminal sequences, or the failure `silent`.
std::string answered(const std::string& output, const std::string& silent) {
  std::string text = AgentCommand::plain(output);
  if (text.empty()) throw ServiceError::startFailed(silent);
  return text;
}

}  // namespace

SessionCommands::SessionCommands(std::shared_ptr<Sessions> sessions, std::shared_ptr<Accounts> accounts,
                                 Executor blocking, std::shared_ptr<Clock> clock,
                                 std::shared_ptr<usageMeters::Meters> meters)
    : sessions_(std::move(sessions)),
      accounts_(std::move(accounts)),
      blocking_(std::move(blocking)),
      clock_(std::move(clock)),
      meters_(std::move(meters)) {}

// --- running a program ----------------------------------------------------------------------------

asio::awaitable<std::string> SessionCommands::run(Path program, std::vector<std::string> arguments, std::string cwd,
                                                  std::map<std::string, std::string> env, double seconds) {
  auto ex = co_await asio::this_coro::executor;
  auto box = std::make_shared<Box>(ex);
  process::Child::Spec spec;
  spec.program = program.string();
  spec.args = std::move(arguments);
  spec.environment = std::move(env);
  spec.cwd = std::move(cwd);
  spec.pipe = process::Child::Pipe::combined;

  auto initiate = [box, spec = std::move(spec), seconds](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    box->done = [shared](std::exception_ptr e, std::string text) {
      auto on = asio::get_associated_executor(*shared);
      asio::post(on, [shared, e, text = std::move(text)]() mutable { std::move (*shared)(e, std::move(text)); });
    };
    std::shared_ptr<process::Child> child;
    try {
      child = process::Child::start(box->strand, spec);
    } catch (...) {
      if (auto answer = box->take()) answer(std::current_exception(), std::string());
      return;
    }
    // One hand-off, and nothing of this initiation touched after it: once the tasks run, the answer
    // can resume the caller, whose frame holds this initiation and its captures, while this thread is
    // still here.
    asio::post(box->strand, [box, child = std::move(child), seconds] {
      asio::co_spawn(box->strand, collect(box, child), asio::detached);
      asio::co_spawn(box->strand, drainAfterEnd(box, child), asio::detached);
      asio::co_spawn(box->strand, watchLimit(box, child, seconds), asio::detached);
    });
  };
  auto text = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::string)>(
      initiate, asio::use_awaitable);
  co_return text;
}

// --- the reports ----------------------------------------------------------------------------------

bool SessionCommands::isSafeChatID(std::string_view id) {
  return transcriptFiles::isChatID(id) && !id.starts_with('-');
}

std::string SessionCommands::claudePath(const Path& home) {
  return joined({(home / ".npm-global" / "bin").string(), (home / ".local" / "bin").string(), "/opt/homebrew/bin",
                 "/usr/local/bin", "/usr/bin", "/bin"});
}

std::string SessionCommands::cliPath(const Path& home) {
  return joined({(home / ".local" / "bin").string(), "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"});
}

asio::awaitable<std::string> SessionCommands::claudeReport(std::string id, std::string name) {
  // The id goes after --resume: one that is no chat id, or that reads as an option, never gets there.
  if (!isSafeChatID(id)) throw ServiceError::notFound();
  const Path home = sessions_->home();
  auto find = [home] { return AgentKind::of(Agent::claude).program(home); };
  auto program = co_await offload(blocking_, std::move(find));
  if (!program) throw ServiceError::notFound();
  auto accounts = accounts_;
  auto environmentFor = [accounts, home, id] {
    std::string account = accounts->runningOn("claude", id);
    auto environment = process::currentEnvironment();
    environment["HOME"] = home.string();
    environment["PATH"] = claudePath(home);
    environment.erase(std::string(*AgentKind::of(Agent::claude).accountVariable()));
    for (auto& [key, value] : accounts->environment("claude", account)) environment[key] = value;
    // The folder print-mode runs start in; a failure leaves the run to fail or not on its own.
    const Path state = home / ".tarnwick";
    Config::moveOldFolder(home, state);
    std::error_code ignored;
    std::filesystem::create_directories(state / "commands", ignored);
    return environment;
  };
  auto environment = co_await offload(blocking_, environmentFor);
  std::string cwd = (home / ".tarnwick" / "commands").string();
  std::vector<std::string> arguments{"-p", name, "--no-session-persistence"};
  if (name == "/context") {
    arguments.insert(arguments.end(), {"--resume", id});
    try {
      Date now = clock_->now();
      std::optional<int64_t> newest;
      auto feed = co_await sessions_->feed(Agent::claude, id, newest, newest, now);
      cwd = startRules::expandFolder(feed.session.path, home);
    } catch (const std::exception&) {
      // The chat's folder is unknown: the commands folder serves.
    }
  }
  auto output = co_await run(*program, std::move(arguments), std::move(cwd), std::move(environment), kClaudeSeconds);
  co_return answered(output, "Claude didn't answer " + name + ". Try again in a moment.");
}

asio::awaitable<std::string> SessionCommands::cliReport(Agent agent, std::vector<std::string> arguments) {
  const Path home = sessions_->home();
  auto find = [agent, home] { return AgentKind::of(agent).program(home); };
  auto program = co_await offload(blocking_, std::move(find));
  if (!program) throw ServiceError::notFound();
  auto environment = process::currentEnvironment();
  environment["HOME"] = home.string();
  environment["PATH"] = cliPath(home);
  environment["NO_COLOR"] = "1";
  auto output = co_await run(*program, std::move(arguments), home.string(), std::move(environment), kCliSeconds);
  co_return answered(output, std::string(agentProductName(agent)) + " didn't answer. Try again in a moment.");
}

std::string SessionCommands::codexStatus(usageMeters::Meters& meters, const Path& home, Date now) {
  for (auto& entry : meters.read(home, now))
    if (entry.agent == "codex") return codexStatus(std::optional<AgentUsage>(std::move(entry)));
  return codexStatus(std::optional<AgentUsage>());
}

std::string SessionCommands::codexStatus(const std::optional<AgentUsage>& codex) {
  if (!codex) return std::string(kNoCodexUsage);
  std::vector<std::string> lines{"## Codex status", "", "| Limit | Used | Resets |", "|---|---|---|"};
  for (const auto& window : codex->windows) {
    // A share that is no number, or none a whole number can hold, reads as unknown.
    std::string used(kEnDash);
    if (window.usedPercent && std::isfinite(*window.usedPercent) && std::fabs(*window.usedPercent) < 9.2e18)
      used = std::to_string(std::llround(*window.usedPercent)) + "%";
    std::string resets(kEnDash);
    if (window.resetsAt) {
      if (auto at = Date::parseInternet(*window.resetsAt, Date::Fractions::refused))
        resets = text::formatDate(*at, "EEE d MMM, HH:mm", "en_US_POSIX");
    }
    lines.push_back("| " + window.label + " | " + used + " | " + resets + " |");
  }
  if (codex->note) {
    lines.emplace_back();
    lines.push_back(*codex->note);
  }
  return text::join(lines, "\n");
}

// --- one command ----------------------------------------------------------------------------------

asio::awaitable<CommandResult> SessionCommands::runCommand(Agent agent, std::string id, std::string name,
                                                           std::optional<std::string> argument) {
  // The command keeps no state of its own: it runs on the caller's executor, and reaches the chat
  // service only through its operations, so a report's reads never hold the service's strand.
  auto result = co_await runCommandBody(agent, std::move(id), std::move(name), std::move(argument));
  co_return result;
}

asio::awaitable<CommandResult> SessionCommands::runCommandBody(Agent agent, std::string id, std::string name,
                                                               std::optional<std::string> argument) {
  const AgentKind& kind = AgentKind::of(agent);
  const auto menu = kind.slashCommands();
  auto entry = std::find_if(menu.begin(), menu.end(), [&](const AgentCommand& c) { return c.name == name; });
  if (entry == menu.end()) throw ServiceError::badRequest();
  if (argument) {
    const auto options = entry->options.value_or(std::vector<std::string>{});
    if (std::find(options.begin(), options.end(), *argument) == options.end()) throw ServiceError::badRequest();
  }
  std::string text = argument ? name + " " + *argument : name;
  if (entry->kind == AgentCommand::Kind::chat) {
    auto sent = co_await typed(agent, std::move(id), std::move(text));
    co_return sent;
  }

  CommandResult result;
  const AgentKind::ReportRoad road = kind.reportRoad();
  if (road == AgentKind::ReportRoad::usageMeters) {
    const Path home = sessions_->home();
    Date now = clock_->now();
    auto status = [meters = meters_, home, now] { return codexStatus(*meters, home, now); };
    auto table = co_await offload(blocking_, status);
    result.output = std::move(table);
  } else if (road == AgentKind::ReportRoad::programCommand) {
    std::vector<std::string> arguments{name == "/status" ? "status" : "models"};
    auto report = co_await cliReport(agent, std::move(arguments));
    result.output = std::move(report);
  } else if (name == "/context") {
    auto context = co_await claudeContext(std::move(id));
    result = std::move(context);
  } else {
    auto usage = co_await claudeUsage(std::move(id));
    result = std::move(usage);
  }
  co_return result;
}

asio::awaitable<CommandResult> SessionCommands::typed(Agent agent, std::string id, std::string text) {
  // As a phone message: no images, request id, fork, mode, model, effort or extra arguments.
  PromptRequest request;
  request.agent = agent;
  request.id = std::move(id);
  request.text = std::move(text);
  auto delivery = sessions_->prompt(std::move(request));
  co_await std::move(delivery);
  CommandResult sent;
  sent.sent = true;
  co_return sent;
}

asio::awaitable<CommandResult> SessionCommands::claudeContext(std::string id) {
  const Path home = sessions_->home();
  auto readRecords = [home] { return LiveRecords::records(home); };
  auto records = co_await offload(blocking_, readRecords);
  bool live = std::any_of(records.begin(), records.end(), [&](const LiveRecord& r) { return r.sessionID == id; });
  bool sending = false;
  try {
    Date now = clock_->now();
    std::optional<int64_t> newest;
    auto feed = co_await sessions_->feed(Agent::claude, id, newest, newest, now);
    sending = feed.sending;
  } catch (const std::exception&) {
    // An unreadable chat is not being sent to.
  }
  std::string name = "/context";
  if (live || sending) {
    auto sent = co_await typed(Agent::claude, std::move(id), std::move(name));
    co_return sent;
  }
  auto text = co_await claudeReport(std::move(id), std::move(name));
  CommandResult result;
  result.output = std::move(text);
  co_return result;
}

asio::awaitable<CommandResult> SessionCommands::claudeUsage(std::string id) {
  const Path home = sessions_->home();
  auto readRecords = [home] { return LiveRecords::records(home); };
  auto records = co_await offload(blocking_, readRecords);
  auto live = std::find_if(records.begin(), records.end(), [&](const LiveRecord& r) { return r.sessionID == id; });
  std::optional<std::string> panel;
  if (live != records.end()) {
    auto ask = [record = *live] { return LiveControl::panel("/usage", record); };
    try {
      panel = co_await offload(blocking_, ask);
    } catch (const std::exception&) {
      // The terminal refused (a permission prompt shows) or did not answer: the program answers.
    }
  }
  CommandResult result;
  if (panel) {
    result.output = AgentCommand::plain(*panel);
    result.usage = UsageReport::parse(*panel);
    result.usage->sessionTitle = kLiveUsageTitle;
    co_return result;
  }
  std::string name = "/usage";
  std::string text = co_await claudeReport(id, std::move(name));
  UsageReport report = UsageReport::parse(text);
  report.sessionTitle = kChatUsageTitle;
  auto file = co_await sessions_->file(Agent::claude, std::move(id));
  if (file) {
    auto totals = [url = *file] { return UsageReport::chatTotals(url); };
    auto lines = co_await offload(blocking_, totals);
    report.session = std::move(lines);
  }
  result.output = std::move(text);
  result.usage = std::move(report);
  co_return result;
}

}  // namespace tarnwick
