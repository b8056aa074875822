#pragma once
// The encoded form of each record of a large state file, kept between saves: a save re-encodes only
// the records that changed since the last one and joins the rest as they were, so the cost of a
// change is a copy of the bytes rather than an encoding of every record.
#include <string>
#include <unordered_map>
#include <utility>

#include "base/Json.hpp"

namespace tarnwick {

template <class T>
class EncodeMemo {
 public:
  // Starts a save: what the last one encoded becomes the pool that this one draws from.
  void begin() {
    previous_ = std::move(current_);
    current_.clear();
  }
  // The record's encoding, from the last save when the record under that key is unchanged.
  const std::string& encode(const std::string& key, const T& value) {
    if (auto it = current_.find(key); it != current_.end()) {
      // A key seen twice in one save (a file written by hand) is encoded afresh each time.
      spare_ = json::encode(value);
      return spare_;
    }
    Entry entry;
    if (auto old = previous_.find(key); old != previous_.end() && old->second.value == value) {
      entry = std::move(old->second);
    } else {
      entry.value = value;
      entry.encoded = json::encode(value);
    }
    return current_.emplace(key, std::move(entry)).first->second.encoded;
  }
  // Ends a save: the records no longer there are forgotten.
  void end() { previous_.clear(); }

 private:
  struct Entry {
    T value;
    std::string encoded;
  };
  std::unordered_map<std::string, Entry> current_;
  std::unordered_map<std::string, Entry> previous_;
  std::string spare_;
};

}  // namespace tarnwick
