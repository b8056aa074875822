#include "core/NotifyDedupe.hpp"

#include "base/Text.hpp"

namespace tarnwick {

namespace {

constexpr double kSameWindow = 120;
constexpr double kInputWindow = 1800;

double age(const Item& item, Date now) { return now.secondsSince(item.createdAt); }

}  // namespace

std::optional<Item> NotifyDedupe::repeated(const CreateRequest& request, const std::vector<Item>& items, Date now) {
  // The same notification again.
  for (const auto& item : items) {
    if (item.title == request.title && item.detail == request.detail && item.from.name == request.from.name &&
        item.from.session == request.from.session && age(item, now) < kSameWindow)
      return item;
  }
  std::string title = text::lower(request.title);
  const auto& session = request.from.session;
  // A permission prompt shown again for the same chat.
  if (!request.detail && session && title.find("needs your permission") != std::string::npos) {
    for (const auto& item : items) {
      if (item.title == request.title && item.from.session == session && age(item, now) < kSameWindow) return item;
    }
  }
  // A chat still waiting for input, whatever the wording of the earlier notification.
  if (session && title.find("waiting for your input") != std::string::npos) {
    for (const auto& item : items) {
      if (item.kind == Item::Kind::notify && item.from.session == session && age(item, now) < kInputWindow) return item;
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick
