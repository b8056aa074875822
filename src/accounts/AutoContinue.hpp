#pragma once
// Carries chats on after usage limits. Every 4 seconds the service pump runs one pass (tick): it keeps
// the accounts' sign-in states fresh, announces new limit pauses on the phone, lets the accounts store
// clear stale limits and turn waiting chats into moves, and then settles each due pause: a chat that
// already went on elsewhere, a live terminal told to restart under the new account, a moved chat typed
// into until it shows it started, or the continue message once the limit has reset. Long chats are
// held for the developer, chats that cannot move where they run continue in a copy, and every outcome
// is told as an inbox notice and written to ~/.tarnwick/switch.log.
//
// Of a pause, `handedOff` says the chat's live terminal was told to move, and `tries` counts the typings
// into a moved chat together with the failed deliveries of the continue message.
//
// An actor: a pass, a hold, a copy and a notice run on its strand one at a time. Everything about a
// paused chat lives in its pause record; the pass keeps only the time of its last refresh. The
// accounts store is called only through offload() (it locks, saves files and runs status commands) and
// never across a co_await of ours. What it needs of the chat service (which sits above the accounts)
// comes through ChatService, bound at composition.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "accounts/Accounts.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "core/ChatSending.hpp"
#include "core/Models.hpp"

namespace tarnwick {

class Store;

// The plain-text record of what the pass did: "<ISO time> <text>\n" per line, only ever appended.
namespace switchLog {
// Appends the line to <home>/.tarnwick/switch.log (created 0600); nothing is written without the
// .tarnwick folder. Never fails.
void note(std::string_view text, const std::filesystem::path& home, Date at);
}  // namespace switchLog

class AutoContinue : public Actor {
 public:
  using Path = std::filesystem::path;

  // What the pass uses of the chat service. The awaitable operations run on the chat service's own
  // actor; `family` reads a small file and is called through offload().
  class ChatService {
   public:
    virtual ~ChatService() = default;
    // The chat service's accounts store; the pass never builds one of its own.
    virtual std::shared_ptr<Accounts> accounts() const = 0;
    // A new chat of the same conversation begun since `since`, or none.
    virtual asio::awaitable<std::optional<std::string>> continuation(Agent agent, std::string of, Date since) = 0;
    virtual asio::awaitable<void> setMoved(Agent agent, std::string from, std::string to) = 0;
    // Whether the chat's transcript shows `marker` written no earlier than `since`.
    virtual asio::awaitable<bool> recorded(Agent agent, std::string id, std::string marker, Date since) = 0;
    // When the chat's transcript last changed; none without a transcript.
    virtual asio::awaitable<std::optional<Date>> lastActivity(Agent agent, std::string id) = 0;
    virtual asio::awaitable<std::optional<std::string>> summaryProject(Agent agent, std::string id) = 0;
    // The context a Claude chat's transcript holds, in tokens; none without a transcript or a figure.
    virtual asio::awaitable<std::optional<int64_t>> contextSize(Agent agent, std::string id) = 0;
    // Delivers the message as ChatSending::prompt does (the pass sends text alone, with `fork` or
    // `liveOnly` set where it needs them). The copy's id when `fork` started one. Throws the
    // delivery's failure (ServiceError busy, backgroundSession, startFailed, ...).
    virtual asio::awaitable<std::optional<std::string>> prompt(PromptRequest request) = 0;
    // The chat and every chat joined to it by recorded moves of the agent, either way. Blocking.
    virtual std::set<std::string> family(const std::string& agent, const std::string& id) const = 0;
  };

  // Hands a stored notice to the phone (not quiet).
  using Push = std::function<asio::awaitable<void>(Item)>;

  // The texts typed into a chat.
  static constexpr std::string_view kLimitText =
      "[Tarnwick] Your usage limit has reset. Please continue where you left off.";
  static constexpr std::string_view kSwitchedText =
      "[Tarnwick] Continuing on another account. Please carry on where you left off.";
  // The two reasons a chat cannot move where it runs.
  static constexpr std::string_view kTerminalCannotMove = "Its terminal can't change account.";
  static constexpr std::string_view kBackgroundSession = "It runs in Claude Code's own background session.";

  struct Options {
    std::shared_ptr<Clock> clock;  // none: the system clock
    Executor blocking;             // where accounts calls and socket exchanges run
  };

  // `push` may be empty: notices are then only stored.
  AutoContinue(Executor executor, std::shared_ptr<ChatService> chats, std::shared_ptr<Store> store, Push push,
               Path home, Options options);

  // One pass at `now`. Never fails.
  asio::awaitable<void> tick(Date now);
  // Holds a Claude chat whose family's largest context is 200,000 tokens or more: the pause is
  // removed, the hold logged and the developer told; true then. Never fails.
  asio::awaitable<bool> heldForSize(Agent agent, Accounts::Pause pause);
  // Continues a chat that cannot move where it runs: a Claude chat in a copy on the new account, any
  // other agent's by the developer's hand. The pause is removed when it returns. Never fails.
  asio::awaitable<void> continueInCopy(Agent agent, std::string why, Accounts::Pause pause);
  // Stores an inbox notice from the agent about the chat and sends it to the phone. Never fails.
  asio::awaitable<void> notify(std::string agent, std::string chat, std::string title, std::string detail);

  // "Claude", "Codex", or the agent name with each word's first letter in upper case.
  static std::string displayName(std::string_view agent);
  // A delivery failure as the notices and the switch log tell it: a ServiceError's case name
  // ("busy"), startFailed with its message ("startFailed(\"...\")"); anything else its own text.
  static std::string failureText(const std::exception_ptr& failure);

 private:
  asio::awaitable<void> tickHere(Date now);
  asio::awaitable<bool> heldHere(Agent agent, Accounts::Pause pause);
  asio::awaitable<void> copyHere(Agent agent, std::string why, Accounts::Pause pause);
  asio::awaitable<void> notifyHere(std::string agent, std::string chat, std::string title, std::string detail);

  asio::awaitable<void> refresh(std::shared_ptr<Accounts> accounts, Date now);
  asio::awaitable<void> announce(std::shared_ptr<Accounts> accounts);
  // One due pause, steps in order; each ends in exactly one outcome.
  asio::awaitable<void> settle(std::shared_ptr<Accounts> accounts, Accounts::Pause pause, Date now);
  // A handed-off chat: marker, give-up, hold or another typing.
  asio::awaitable<void> followUp(std::shared_ptr<Accounts> accounts, Agent agent, Accounts::Pause pause, Date now);
  // The continue message once the limit reset (or a move that found no live terminal).
  asio::awaitable<void> typeContinue(std::shared_ptr<Accounts> accounts, Agent agent, Accounts::Pause pause, Date now);
  // Whether the pause's chat runs in a live terminal; if so it is told to move. The terminal's
  // answer, or none when no terminal runs the chat.
  asio::awaitable<std::optional<bool>> tellTerminal(std::shared_ptr<Accounts> accounts, Accounts::Pause pause);

  // The target account's name for notices ("another account" when it is not on file).
  asio::awaitable<std::string> nameOf(std::shared_ptr<Accounts> accounts, Accounts::Pause pause);
  // Runs a blocking accounts call on the blocking pool.
  template <class F>
  auto offloaded(F f) {
    return offload(options_.blocking, std::move(f));
  }
  void note(const std::string& text) const;

  std::shared_ptr<ChatService> chats_;
  std::shared_ptr<Store> store_;
  Push push_;
  Path home_;
  Options options_;
  std::optional<Date> lastRefresh_;  // none: never, so the first pass refreshes
};

}  // namespace tarnwick
