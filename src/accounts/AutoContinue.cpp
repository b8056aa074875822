#include "accounts/AutoContinue.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "agents/AgentKind.hpp"
#include "base/Caught.hpp"
#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr double kRefreshEvery = 60;
constexpr double kRefreshWhileSigningIn = 3;
constexpr double kStatusStaleAfter = 600;
constexpr double kByHandAfter = 30;
constexpr double kRetryAfter = 600;
constexpr int64_t kGiveUpAt = 6;
constexpr int64_t kHoldFrom = 200'000;
constexpr std::string_view kMarker = "Continuing on another account";
constexpr std::string_view kAnotherAccount = "another account";
// The names the live-terminal wrapper reads for its curtain.
constexpr std::string_view kSwitchTo = "TARNWICK_SWITCH_TO";
constexpr std::string_view kSwitchFrom = "TARNWICK_SWITCH_FROM";
constexpr std::string_view kSwitchReason = "TARNWICK_SWITCH_REASON";

std::string c8(const std::string& chat) { return text::prefix(chat, 8); }

std::optional<ServiceError::Kind> serviceErrorKind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ServiceError& e) {
    return e.kind();
  } catch (...) {  // expected: any other failure is no service error
    return std::nullopt;
  }
}

// What the pass types into a chat: text alone, no images, request id, mode, model or effort.
PromptRequest passMessage(Agent agent, const std::string& chat, std::string text, bool fork, bool liveOnly) {
  PromptRequest request;
  request.agent = agent;
  request.id = chat;
  request.text = std::move(text);
  request.fork = fork;
  request.liveOnly = liveOnly;
  return request;
}

}  // namespace

void switchLog::note(std::string_view text, const fs::path& home, Date at) {
  fs::path folder = home / ".tarnwick";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  try {
    files::append(folder / "switch.log", at.iso() + " " + std::string(text) + "\n", 0600);
  } catch (...) {
    // A line that cannot be written is dropped.
    logCaught("switch log");
  }
}

AutoContinue::AutoContinue(Executor executor, std::shared_ptr<ChatService> chats, std::shared_ptr<Store> store,
                           Push push, Path home, Options options)
    : Actor(std::move(executor)),
      chats_(std::move(chats)),
      store_(std::move(store)),
      push_(std::move(push)),
      home_(std::move(home)),
      options_(std::move(options)) {
  if (!options_.clock) options_.clock = Clock::system();
}

std::string AutoContinue::displayName(std::string_view agent) {
  if (auto known = agentFromName(agent)) return std::string(agentNames(*known).menu);
  return text::capitalizedWords(agent);
}

std::string AutoContinue::failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ServiceError& e) {
    std::string name(e.caseName());
    if (e.kind() == ServiceError::Kind::startFailed) name += "(\"" + e.message() + "\")";
    return name;
  } catch (const std::exception& e) {
    std::string what = e.what();
    return what.empty() ? "failed" : what;
  } catch (...) {  // expected: not a std::exception: nothing to describe
    return "failed";
  }
}

void AutoContinue::note(const std::string& text) const { switchLog::note(text, home_, options_.clock->now()); }

// --- public operations, each on the strand ---------------------------------------------------------

asio::awaitable<void> AutoContinue::tick(Date now) { return onStrand(tickHere(now)); }

asio::awaitable<bool> AutoContinue::heldForSize(Agent agent, Accounts::Pause pause) {
  return onStrand(heldHere(agent, std::move(pause)));
}

asio::awaitable<void> AutoContinue::continueInCopy(Agent agent, std::string why, Accounts::Pause pause) {
  return onStrand(copyHere(agent, std::move(why), std::move(pause)));
}

asio::awaitable<void> AutoContinue::notify(std::string agent, std::string chat, std::string title, std::string detail) {
  return onStrand(notifyHere(std::move(agent), std::move(chat), std::move(title), std::move(detail)));
}

// --- the pass ----------------------------------------------------------------------------------------

asio::awaitable<void> AutoContinue::tickHere(Date now) {
  auto accounts = chats_->accounts();
  if (!accounts) co_return;
  std::vector<Accounts::Pause> due;
  try {
    co_await refresh(accounts, now);
    co_await announce(accounts);
    auto settleTimes = [accounts, now] {
      accounts->dropStaleLimits(now);
      accounts->wakeWaiting(now);
      return accounts->due(now);
    };
    auto list = co_await offloaded(std::move(settleTimes));
    due = std::move(list);
  } catch (...) {
    // What did not happen now is tried again on the next pass.
    logCaught("auto-continue");
  }
  for (auto& pause : due) {
    bool stopping = false;
    try {
      co_await settle(accounts, pause, now);
    } catch (const Cancelled&) {
      stopping = true;
    } catch (...) {  // expected: a pause that cannot settle now stays for a later pass
    }
    if (stopping) break;
  }
}

asio::awaitable<void> AutoContinue::refresh(std::shared_ptr<Accounts> accounts, Date now) {
  bool due = !lastRefresh_ || now.secondsSince(*lastRefresh_) > kRefreshEvery;
  if (!due && now.secondsSince(*lastRefresh_) > kRefreshWhileSigningIn) {
    auto signingIn = [accounts] { return accounts->watchingSignIn(); };
    bool pending = co_await offloaded(std::move(signingIn));
    due = pending;
  }
  if (!due) co_return;
  lastRefresh_ = now;
  // The status commands may take seconds each: they run on the blocking pool, and the pass waits.
  auto run = [accounts, clock = options_.clock] { accounts->refresh(kStatusStaleAfter, clock->now()); };
  co_await offloaded(std::move(run));
}

asio::awaitable<void> AutoContinue::announce(std::shared_ptr<Accounts> accounts) {
  auto read = [accounts] { return accounts->unannounced(); };
  auto fresh = co_await offloaded(std::move(read));
  for (auto& pause : fresh) {
    auto mark = [accounts, agent = pause.agent, chat = pause.chat] { accounts->announced(agent, chat); };
    co_await offloaded(std::move(mark));
    if (pause.reason != "limit") continue;
    std::string at = Accounts::clock(pause.until.addingSeconds(-60), options_.clock->now());
    co_await notifyHere(pause.agent, pause.chat, displayName(pause.agent) + " is out of usage",
                        "Tarnwick carries on with it by itself at " + at + ".");
  }
}

asio::awaitable<void> AutoContinue::settle(std::shared_ptr<Accounts> accounts, Accounts::Pause pause, Date now) {
  auto agent = agentFromName(pause.agent);
  if (!agent) {
    auto drop = [accounts, pause] { accounts->resolve(pause.agent, pause.chat); };
    co_await offloaded(std::move(drop));
    co_return;
  }
  if (pause.reason == "switched") {
    auto next = co_await chats_->continuation(*agent, pause.chat, pause.since);
    if (next) {
      auto moved = [accounts, pause, to = *next] { accounts->pin(pause.agent, to, pause.account); };
      co_await offloaded(std::move(moved));
      co_await chats_->setMoved(*agent, pause.chat, *next);
      auto drop = [accounts, pause] { accounts->resolve(pause.agent, pause.chat); };
      co_await offloaded(std::move(drop));
      co_await notifyHere(pause.agent, *next, "Claude carried on on the other account",
                          "It continues in the same conversation; Tarnwick shows that one now.");
      co_return;
    }
    if (pause.handedOff.value_or(false)) {
      co_await followUp(accounts, *agent, pause, now);
      co_return;
    }
    auto told = co_await tellTerminal(accounts, pause);
    if (told && *told) {
      note(c8(pause.chat) + " terminal told to move " + pause.from.value_or("?") + " -> " + pause.account);
      auto handed = [accounts, pause, now] { accounts->handedOff(pause.agent, pause.chat, now); };
      co_await offloaded(std::move(handed));
      co_return;
    }
    if (told) {
      co_await copyHere(*agent, std::string(kTerminalCannotMove), pause);
      co_return;
    }
  }
  co_await typeContinue(accounts, *agent, pause, now);
}

asio::awaitable<std::optional<bool>> AutoContinue::tellTerminal(std::shared_ptr<Accounts> accounts,
                                                                Accounts::Pause pause) {
  auto live = accounts->chats();
  if (!live) co_return std::nullopt;
  auto find = [live, chat = pause.chat]() -> std::optional<Accounts::LiveChat> {
    for (auto& record : live->records())
      if (record.sessionID == chat) return record;
    return std::nullopt;
  };
  auto record = co_await offloaded(std::move(find));
  if (!record) co_return std::nullopt;
  auto environment = [accounts, pause] {
    auto env = accounts->environment(pause.agent, pause.account);
    std::optional<std::string> to, from;
    for (const auto& a : accounts->snapshot().accounts) {
      if (a.agent != pause.agent) continue;
      if (!to && a.id == pause.account) to = a.name;
      if (!from && pause.from && a.id == *pause.from) from = a.name;
    }
    if (to) env[std::string(kSwitchTo)] = *to;
    if (from) env[std::string(kSwitchFrom)] = *from;
    if (pause.why) env[std::string(kSwitchReason)] = *pause.why;
    return env;
  };
  auto env = co_await offloaded(std::move(environment));
  // The terminal may take up to its 5-second wait to answer.
  auto ask = [live, env, record = *record] { return live->switchAccount(env, record); };
  bool accepted = co_await offloaded(std::move(ask));
  co_return accepted;
}

asio::awaitable<void> AutoContinue::followUp(std::shared_ptr<Accounts> accounts, Agent agent, Accounts::Pause pause,
                                             Date now) {
  std::string name = co_await nameOf(accounts, pause);
  auto outToo = [accounts, pause, now] {
    for (const auto& a : accounts->snapshot().accounts)
      if (a.agent == pause.agent && a.id == pause.account) return a.limitedUntil && *a.limitedUntil > now;
    return false;
  };
  bool out = co_await offloaded(std::move(outToo));
  auto drop = [accounts, pause] { accounts->resolve(pause.agent, pause.chat); };
  if (out) {
    note(c8(pause.chat) + " " + pause.account + " is out too, not typing again");
    co_await offloaded(std::move(drop));
    co_return;
  }
  if (pause.sentAt) {
    auto members = [chats = chats_, pause] { return chats->family(pause.agent, pause.chat); };
    auto family = co_await offloaded(std::move(members));
    bool started = false;
    for (const auto& id : family) {
      bool shows = co_await chats_->recorded(agent, id, std::string(kMarker), *pause.sentAt);
      if (shows) {
        started = true;
        break;
      }
    }
    if (started) {
      note(c8(pause.chat) + " carried on on " + pause.account);
      co_await offloaded(std::move(drop));
      co_await notifyHere(pause.agent, pause.chat, displayName(pause.agent) + " is working again",
                          "Moved to " + name + " because the other one ran out.");
      co_return;
    }
  }
  if (pause.tries >= kGiveUpAt) {
    note(c8(pause.chat) + " gave up after " + std::to_string(pause.tries) + " tries");
    co_await offloaded(std::move(drop));
    co_await notifyHere(pause.agent, pause.chat, displayName(pause.agent) + " moved to " + name + " but didn't start",
                        "Open the chat and send any message to carry on.");
    co_return;
  }
  bool held = co_await heldHere(agent, pause);
  if (held) co_return;
  std::exception_ptr failure;
  try {
    PromptRequest request = passMessage(agent, pause.chat, std::string(kSwitchedText), false, true);
    auto copy = co_await chats_->prompt(std::move(request));
    (void)copy;
  } catch (const Cancelled&) {
    throw;  // the service is stopping: no outcome for this pause
  } catch (...) {
    failure = std::current_exception();
  }
  std::string n = std::to_string(pause.tries + 1);
  if (failure) {
    note(c8(pause.chat) + " couldn't type continue (try " + n + "): " + failureText(failure));
  } else {
    note(c8(pause.chat) + " typed continue (try " + n + ")");
  }
  auto sent = [accounts, pause, now] { accounts->sent(pause.agent, pause.chat, now); };
  co_await offloaded(std::move(sent));
}

asio::awaitable<void> AutoContinue::typeContinue(std::shared_ptr<Accounts> accounts, Agent agent, Accounts::Pause pause,
                                                 Date now) {
  auto drop = [accounts, pause] { accounts->resolve(pause.agent, pause.chat); };
  auto last = co_await chats_->lastActivity(agent, pause.chat);
  // No transcript, or the developer carried the chat on by hand since the limit.
  if (!last || *last > pause.since.addingSeconds(kByHandAfter)) {
    co_await offloaded(std::move(drop));
    co_return;
  }
  bool held = co_await heldHere(agent, pause);
  if (held) co_return;
  bool switched = pause.reason == "switched";
  std::string text(switched ? kSwitchedText : kLimitText);
  std::exception_ptr failure;
  try {
    PromptRequest request = passMessage(agent, pause.chat, text, false, false);
    auto copy = co_await chats_->prompt(std::move(request));
    (void)copy;
  } catch (const Cancelled&) {
    throw;  // the service is stopping: no outcome for this pause
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    co_await offloaded(std::move(drop));
    std::string detail = "Its usage limit reset.";
    if (switched) {
      std::string name = co_await nameOf(accounts, pause);
      detail = "Moved to " + name + " because the other one ran out.";
    }
    co_await notifyHere(pause.agent, pause.chat, displayName(pause.agent) + " is working again", detail);
    co_return;
  }
  auto kind = serviceErrorKind(failure);
  if (kind == ServiceError::Kind::busy) {
    // The chat is already working on a turn.
    co_await offloaded(std::move(drop));
  } else if (kind == ServiceError::Kind::backgroundSession && switched) {
    co_await copyHere(agent, std::string(kBackgroundSession), pause);
  } else {
    auto later = [accounts, pause, now] { accounts->retry(pause.agent, pause.chat, kRetryAfter, now); };
    co_await offloaded(std::move(later));
  }
}

// --- holds, copies and notices -----------------------------------------------------------------------

asio::awaitable<std::string> AutoContinue::nameOf(std::shared_ptr<Accounts> accounts, Accounts::Pause pause) {
  auto find = [accounts, pause] {
    for (const auto& a : accounts->snapshot().accounts)
      if (a.agent == pause.agent && a.id == pause.account) return a.name;
    return std::string(kAnotherAccount);
  };
  auto name = co_await offloaded(std::move(find));
  co_return name;
}

asio::awaitable<bool> AutoContinue::heldHere(Agent agent, Accounts::Pause pause) {
  // Only Claude's transcripts tell their context size: any other chat is never held.
  if (agent != Agent::claude) co_return false;
  auto accounts = chats_->accounts();
  auto members = [chats = chats_, pause] { return chats->family(pause.agent, pause.chat); };
  auto family = co_await offloaded(std::move(members));
  int64_t largest = 0;
  for (const auto& id : family) {
    auto size = co_await chats_->contextSize(Agent::claude, id);
    if (size && *size > largest) largest = *size;
  }
  if (largest < kHoldFrom) co_return false;

  auto drop = [accounts, pause] { accounts->resolve(pause.agent, pause.chat); };
  co_await offloaded(std::move(drop));
  std::string k = std::to_string(largest / 1000) + "k";
  note(c8(pause.chat) + " is long (" + k + "), not carried on by itself");
  std::string name = co_await nameOf(accounts, pause);
  std::string who = displayName(pause.agent);
  const std::string after =
      ", which can use a large part of the limit at once. Send /compact in the chat to shrink "
      "it first, or any message to carry on as it is.";
  if (pause.reason == "switched") {
    co_await notifyHere(pause.agent, pause.chat, who + " moved to " + name + " and waits for you",
                        "This chat is long (" + k + "). Its next message sends all of it again on " + name + after);
  } else {
    co_await notifyHere(pause.agent, pause.chat, who + "'s limit reset, it waits for you",
                        "This chat is long (" + k + "). Its next message sends all of it again" + after);
  }
  co_return true;
}

asio::awaitable<void> AutoContinue::copyHere(Agent agent, std::string why, Accounts::Pause pause) {
  bool held = co_await heldHere(agent, pause);
  if (held) co_return;
  auto accounts = chats_->accounts();
  std::string name = co_await nameOf(accounts, pause);
  auto drop = [accounts, pause] { accounts->resolve(pause.agent, pause.chat); };
  co_await offloaded(std::move(drop));
  // The move is a fork that copies the chat here: only an agent that forks by copy (Claude Code) moves.
  if (!AgentKind::of(agent).forksByCopy()) {
    co_await notifyHere(
        pause.agent, pause.chat, displayName(pause.agent) + " is out of usage",
        "Tarnwick couldn't move it to " + name + ". " + why + " Continue it there yourself, or wait for the reset.");
    co_return;
  }
  // The chat service picks the account the copy runs on.
  std::optional<std::string> copy;
  std::exception_ptr failure;
  try {
    PromptRequest request = passMessage(agent, pause.chat, std::string(kSwitchedText), true, false);
    auto started = co_await chats_->prompt(std::move(request));
    copy = std::move(started);
  } catch (const Cancelled&) {
    throw;  // the service is stopping: no outcome for this pause
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await notifyHere(pause.agent, pause.chat, displayName(pause.agent) + " is out of usage",
                        "Tarnwick couldn't continue it on " + name + ": " + failureText(failure) + ". " + why);
    co_return;
  }
  std::string opens = pause.chat;
  if (copy) {
    auto pin = [accounts, pause, to = *copy] { accounts->pin(pause.agent, to, pause.account); };
    co_await offloaded(std::move(pin));
    co_await chats_->setMoved(agent, pause.chat, *copy);
    opens = *copy;
  }
  co_await notifyHere(pause.agent, opens, displayName(pause.agent) + " moved to " + name + " and carried on",
                      why + " So it continues in a copy of the chat that Tarnwick runs; open it from Chats.");
}

asio::awaitable<void> AutoContinue::notifyHere(std::string agent, std::string chat, std::string title,
                                               std::string detail) {
  auto who = agentFromName(agent);
  if (!who) co_return;
  std::optional<std::string> project;
  try {
    auto found = co_await chats_->summaryProject(*who, chat);
    project = std::move(found);
  } catch (...) {  // expected: a chat without a summary row has no project
  }
  CreateRequest request;
  request.title = std::move(title);
  request.detail = std::move(detail);
  request.from.agent = *who;
  request.from.name = displayName(agent);
  request.from.project = project.value_or("");
  request.from.session = chat;
  std::optional<Item> item;
  try {
    auto stored = co_await store_->create(std::move(request), Item::Kind::notify, options_.clock->now());
    item = std::move(stored);
  } catch (...) {
    // A notice the store refuses is lost; nobody is told.
    logCaught("auto-continue notice");
  }
  if (!item || !push_) co_return;
  try {
    co_await push_(std::move(*item));
  } catch (...) {  // expected: the push service reports its own failures
  }
}

}  // namespace tarnwick
