#pragma once
// The encoded form of each record of a large state file, kept between saves: a save re-encodes only
// the records that changed since the last one and joins the rest as they were, so the cost of a
// change is a copy of the bytes rather than an encoding of every record.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/Json.hpp"

namespace tarnwick {

template <class T>
class EncodeMemo {
 public:
  // Starts a save.
  void begin() {
    ++generation_;
    live_ = 0;
  }
  // The record's encoding, from an earlier save when the record under that key is unchanged.
  const std::string& encode(const std::string& key, const T& value) {
    auto [it, added] = entries_.try_emplace(key);
    Entry& entry = it->second;
    if (!added && entry.generation == generation_) {
      // A key seen twice in one save (a file written by hand) is encoded afresh each time.
      spare_ = json::encode(value);
      return spare_;
    }
    if (added || !(entry.value == value)) {
      entry.encoded = json::encode(value);
      entry.value = value;
    }
    entry.generation = generation_;
    ++live_;
    return entry.encoded;
  }
  // Ends a save: the records no longer there are forgotten.
  void end() {
    if (entries_.size() == live_) return;
    std::erase_if(entries_, [this](const auto& e) { return e.second.generation != generation_; });
  }

 private:
  struct Entry {
    T value;
    std::string encoded;
    uint64_t generation = 0;
  };
  std::unordered_map<std::string, Entry> entries_;
  uint64_t generation_ = 0;
  size_t live_ = 0;
  std::string spare_;
};

}  // namespace tarnwick
