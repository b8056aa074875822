#include "core/NotifyDedupe.hpp"

#include <ranges>

#include "base/Text.hpp"

namespace tarnwick {

namespace {

constexpr double kSameWindow = 120;
constexpr double kInputWindow = 1800;

double age(const Item& item, Date now) { return now.secondsSince(item.createdAt); }

const Item& itemOf(const Item& item) { return item; }
const Item& itemOf(const std::shared_ptr<const Item>& item) { return *item; }

template <class Items>
std::optional<Item> repeatedIn(const CreateRequest& request, const Items& all, Date now) {
  auto items = all | std::views::transform([](const auto& x) -> const Item& { return itemOf(x); });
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

}  // namespace

std::optional<Item> NotifyDedupe::repeated(const CreateRequest& request, const std::vector<Item>& items, Date now) {
  return repeatedIn(request, items, now);
}

std::optional<Item> NotifyDedupe::repeated(const CreateRequest& request,
                                           const std::vector<std::shared_ptr<const Item>>& items, Date now) {
  return repeatedIn(request, items, now);
}

}  // namespace tarnwick
