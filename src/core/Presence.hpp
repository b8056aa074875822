#pragma once
// The owner's confirmation of answers given on the Mac itself. An agent holds the master token and
// could otherwise approve its own requests: running a command as the developer, allowing what it
// asked for, or answering its own menu question. Answers from a paired phone never come here; the
// caller decides that.
//
// Calling order: compute the reason; none means go on without asking; otherwise await
// presence.confirm(reason) and, on false, fail with ServiceError::notConfirmed and change nothing.
// The composition makes one Presence with the owner's authentication and hands it to the routes
// that confirm; tests make theirs with a confirmer of their own.
#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Actor.hpp"
#include "core/Identity.hpp"
#include "core/Models.hpp"

namespace tarnwick {

class Presence {
 public:
  using Confirmer = std::function<asio::awaitable<bool>(std::string reason)>;

  // Asks through `confirmer`; an empty one never confirms.
  explicit Presence(Confirmer confirmer);

  // The platform's owner authentication (polkit), run on the blocking pool.
  static Confirmer ownerAuthentication(Executor blocking);

  // `Presence.confirm`: true only when the owner confirmed. Never fails: a confirmer that throws
  // counts as no.
  asio::awaitable<bool> confirm(std::string reason) const;

  // Asks the owner when the Mac itself gives an answer that has a reason (reason or reasonForMenu);
  // a phone, or an answer without a reason, goes on without asking. A refusal throws
  // ServiceError::notConfirmed (403).
  asio::awaitable<void> ownerConfirms(Identity caller, std::optional<std::string> reason) const;

  // The reason when `answer` to `item` approves something: a command run answered exactly
  // "Run on my Mac", or an approval item answered exactly "Allow". Lengths are cut in characters
  // (grapheme clusters).
  static std::optional<std::string> reason(const Item& item, std::string_view answer);

  // The reason when choosing `label` in an agent's menu needs confirmation: every label except one
  // that declines, that is one whose first word (after spaces and tabs, in any letter case) is "no",
  // "esc", "escape" or "cancel". A whole word: "Now" or "Normal mode" approve and are confirmed.
  static std::optional<std::string> reasonForMenu(std::string_view label, std::string_view agent);

 private:
  Confirmer confirmer_;
};

}  // namespace tarnwick
