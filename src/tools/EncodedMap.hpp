#pragma once
// The encoding of a large map of records (fanouts.json), kept together with the place of each member
// in it. A change to one record re-encodes that record alone and splices it in, so a save costs a copy
// of the bytes rather than an encoding, a comparison or an allocation per record. The bytes are those
// the shared encoder writes for the whole map: keys in order, each with its record. Not thread-safe:
// its owner's strand calls it.
#include <concepts>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/Json.hpp"

namespace tarnwick {

template <class T>
class EncodedMap {
 public:
  using Records = std::map<std::string, T>;

  // The record under `key` was added to `records` or changed there (nothing else changed since the
  // last call): the encoding of `records` afterwards. On the first call, after a failure, or when
  // the map has lost a record meanwhile, every record is encoded afresh. Throws what the encoder
  // throws; the next call then starts afresh.
  const std::string& update(const Records& records, const std::string& key) {
    auto record = records.find(key);
    if (!current_ || record == records.end()) return rebuild(records);
    current_ = false;
    std::string member = encodeMember(key, record->second);
    auto place = places_.find(key);
    if (place != places_.end()) {
      Place& old = place->second;
      if (std::string_view(bytes_).substr(old.at, old.size) != member) {
        splice(old.at, old.size, member, std::next(place));
        old.size = member.size();
      }
    } else {
      auto next = places_.upper_bound(key);
      size_t at;
      std::string joined;
      if (next != places_.end()) {
        at = next->second.at;
        joined = member + ",";
      } else if (places_.empty()) {
        at = 1;
        joined = member;
      } else {
        // After the last member: its comma goes first.
        at = bytes_.size() - 1;
        joined = "," + member;
      }
      splice(at, 0, joined, next);
      size_t memberAt = next != places_.end() || places_.empty() ? at : at + 1;
      places_.emplace_hint(next, key, Place{memberAt, member.size()});
    }
    if (places_.size() != records.size()) return rebuild(records);
    current_ = true;
    return bytes_;
  }

  // The records were put back as they were before a change whose save failed: the next call encodes
  // them afresh.
  void forget() { current_ = false; }

  // Every record encoded afresh and handed to `write` in pieces of about a megabyte, nothing kept: for
  // records that already hold most of their bytes encoded, where a kept encoding of the whole map
  // would double what they take.
  template <class Write>
  static void encodeAll(const Records& records, const Write& write) {
    constexpr size_t kPiece = 1 << 20;
    std::string piece = "{";
    bool first = true;
    for (const auto& [key, value] : records) {
      if (!first) piece += ',';
      first = false;
      piece += encodeMember(key, value);
      if (piece.size() >= kPiece) {
        write(std::string_view(piece));
        piece.clear();
      }
    }
    piece += '}';
    write(std::string_view(piece));
  }

  // Every record encoded afresh.
  const std::string& rebuild(const Records& records) {
    current_ = false;
    places_.clear();
    bytes_.clear();
    bytes_ += '{';
    for (const auto& [key, value] : records) {
      if (!places_.empty()) bytes_ += ',';
      std::string member = encodeMember(key, value);
      places_.emplace_hint(places_.end(), key, Place{bytes_.size(), member.size()});
      bytes_ += member;
    }
    bytes_ += '}';
    current_ = true;
    return bytes_;
  }

 private:
  struct Place {
    size_t at = 0;
    size_t size = 0;
  };
  using Places = std::map<std::string, Place>;

  static std::string encodeMember(const std::string& key, const T& value) {
    std::string member = json::encode(json::Value(key));
    member += ':';
    // A record that can write its own encoding faster (bytes it already holds) does so.
    if constexpr (requires(const T& t) {
                    { t.jsonEncoded() } -> std::same_as<std::string>;
                  })
      member += value.jsonEncoded();
    else
      member += json::encode(value);
    return member;
  }

  // Replaces `size` bytes at `at` with `with`; the members from `after` on move along. In place: the
  // tail moves within the buffer (a second buffer of the file's size would be kept between saves).
  void splice(size_t at, size_t size, std::string_view with, typename Places::iterator after) {
    bytes_.replace(at, size, with);
    if (with.size() == size) return;
    for (auto it = after; it != places_.end(); ++it) it->second.at = it->second.at - size + with.size();
  }

  std::string bytes_;
  Places places_;
  bool current_ = false;
};

}  // namespace tarnwick
