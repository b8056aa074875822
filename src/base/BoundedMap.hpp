#pragma once
// A map that keeps at most `limit` entries: storing a key makes it the newest, and past the limit
// the entry stored longest ago goes. For the caches and tables a service fills from requests (chat
// keys, request ids), whose keys never stop coming; lookups and iteration are those of std::map.
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace tarnwick {

template <class K, class V, class Compare = std::less<>>
class BoundedMap {
 public:
  using Map = std::map<K, V, Compare>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  explicit BoundedMap(size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  size_t limit() const { return limit_; }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  template <class Q>
  iterator find(const Q& key) {
    return map_.find(key);
  }
  template <class Q>
  const_iterator find(const Q& key) const {
    return map_.find(key);
  }
  template <class Q>
  bool contains(const Q& key) const {
    return map_.find(key) != map_.end();
  }
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

  // Stores `value` under `key` as the newest entry (replacing any value there), then drops the
  // oldest entries past the limit. The stored value.
  V& put(const K& key, V value) {
    if (auto at = stamps_.find(key); at != stamps_.end()) {
      ages_.erase(at->second);
      at->second = next_;
    } else {
      stamps_.emplace(key, next_);
    }
    ages_.emplace(next_++, key);
    map_.insert_or_assign(key, std::move(value));
    while (map_.size() > limit_) {
      auto oldest = ages_.begin();
      map_.erase(oldest->second);
      stamps_.erase(oldest->second);
      ages_.erase(oldest);
    }
    return map_.find(key)->second;
  }

  template <class Q>
  size_t erase(const Q& key) {
    auto at = stamps_.find(key);
    if (at == stamps_.end()) return 0;
    ages_.erase(at->second);
    stamps_.erase(at);
    return map_.erase(key);
  }
  iterator erase(iterator it) {
    auto at = stamps_.find(it->first);
    ages_.erase(at->second);
    stamps_.erase(at);
    return map_.erase(it);
  }
  void clear() {
    map_.clear();
    stamps_.clear();
    ages_.clear();
  }

 private:
  size_t limit_;
  Map map_;
  // Key to the sequence number of its last store, and back.
  std::map<K, uint64_t, Compare> stamps_;
  std::map<uint64_t, K> ages_;
  uint64_t next_ = 0;
};

}  // namespace tarnwick
