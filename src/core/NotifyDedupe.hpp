#pragma once
// Whether a new notification merely repeats a recent item, so the earlier one is answered instead of
// creating and pushing another. Keeps no state.
#include <memory>
#include <optional>
#include <vector>

#include "base/Date.hpp"
#include "core/Models.hpp"

namespace tarnwick {

struct NotifyDedupe {
  // The first item of `items` (in the order given) that `request` repeats, or nothing.
  static std::optional<Item> repeated(const CreateRequest& request, const std::vector<Item>& items, Date now);
  // The same over the store's shared items, copying only the one it returns.
  static std::optional<Item> repeated(const CreateRequest& request,
                                      const std::vector<std::shared_ptr<const Item>>& items, Date now);
};

}  // namespace tarnwick
