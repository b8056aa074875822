#pragma once
// Objects by their library handle, held weakly, so that a callback on a library thread finds its peer
// or channel while it lives and nothing once it is gone or being destroyed.
#include <map>
#include <memory>
#include <mutex>

namespace tarnwick::connect {

template <class T>
class Registry {
 public:
  void add(int handle, const std::shared_ptr<T>& object) {
    std::lock_guard guard(lock_);
    items_[handle] = object;
  }
  std::shared_ptr<T> get(int handle) const {
    std::lock_guard guard(lock_);
    auto it = items_.find(handle);
    return it == items_.end() ? nullptr : it->second.lock();
  }
  // Removes the entry for `handle` when it still refers to `object` (or has expired).
  void remove(int handle, const T* object) {
    std::lock_guard guard(lock_);
    auto it = items_.find(handle);
    if (it == items_.end()) return;
    auto current = it->second.lock();
    if (!current || current.get() == object) items_.erase(it);
  }
  size_t size() const {
    std::lock_guard guard(lock_);
    return items_.size();
  }

 private:
  mutable std::mutex lock_;
  std::map<int, std::weak_ptr<T>> items_;
};

}  // namespace tarnwick::connect
