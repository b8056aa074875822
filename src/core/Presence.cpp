#include "core/Presence.hpp"

#include <exception>
#include <memory>

#include "base/Text.hpp"
#include "core/ServiceError.hpp"
#include "platform/OwnerAuth.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kRunAnswer = "Run on my Mac";
constexpr std::string_view kAllowAnswer = "Allow";

}  // namespace

Presence::Presence(Confirmer confirmer) : confirmer_(std::move(confirmer)) {}

Presence::Confirmer Presence::ownerAuthentication(Executor blocking) {
  auto auth = std::make_shared<const platform::OwnerAuth>();
  return [auth, blocking](std::string reason) { return auth->confirmAsync(blocking, std::move(reason)); };
}

asio::awaitable<bool> Presence::confirm(std::string reason) const {
  if (!confirmer_) co_return false;
  bool confirmed = false;
  try {
    // The call is made outside the co_await expression, so no temporary spans the suspension.
    asio::awaitable<bool> asking = confirmer_(std::move(reason));
    confirmed = co_await std::move(asking);
  } catch (const std::exception&) {
    confirmed = false;
  }
  co_return confirmed;
}

asio::awaitable<void> Presence::ownerConfirms(Identity caller, std::optional<std::string> reason) const {
  if (caller.isPhone() || !reason) co_return;
  bool confirmed = co_await confirm(std::move(*reason));
  if (!confirmed) throw ServiceError::notConfirmed();
}

std::optional<std::string> Presence::reason(const Item& item, std::string_view answer) {
  std::string sender = item.from.name.empty() ? "an agent" : item.from.name;
  if (item.run && answer == kRunAnswer)
    return "run this as you for " + sender + ": " + text::prefix(item.run->command, 160);
  if (item.approval.value_or(false) && answer == kAllowAnswer) {
    std::string out = "allow " + sender + ": " + text::prefix(item.title, 80);
    if (item.detail) out += " \u00B7 " + text::prefix(*item.detail, 140);
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> Presence::reasonForMenu(std::string_view label, std::string_view agent) {
  static const text::Regex declines("^(no|esc|escape|cancel)\\b");
  std::string first = text::lower(text::trimSpaces(label));
  if (declines.search(first)) return std::nullopt;
  return "answer " + std::string(agent) + "'s question: " + text::prefix(label, 120);
}

}  // namespace tarnwick
