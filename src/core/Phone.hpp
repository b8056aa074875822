#pragma once
// A paired phone as remembered in phones.json: a JSON array in pairing order, sealed beside the file.
// Only the hash of the phone's bearer key is stored, never the key.
#include <filesystem>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"

namespace tarnwick {

struct Phone {
  std::string id;       // lower-case UUID
  std::string name;     // as the phone sent it, untrimmed
  std::string keyHash;  // SHA-256 hex of the bearer key
  Date createdAt;
  Date lastSeen;

  static constexpr auto jsonFields = json::fields(
      json::field("id", &Phone::id), json::field("name", &Phone::name), json::field("keyHash", &Phone::keyHash),
      json::field("createdAt", &Phone::createdAt), json::field("lastSeen", &Phone::lastSeen));
  friend bool operator==(const Phone&, const Phone&) = default;
};

namespace phones {

std::filesystem::path file(const std::filesystem::path& directory);
// The phones of `directory`/phones.json read through its seal: a missing or distrusted file is no
// phones; a trusted file that does not decode as a list of phones throws DecodeError.
std::vector<Phone> load(const std::filesystem::path& directory);
// Writes the whole list (created 0600, atomically) and seals it. Write failures are thrown; the seal
// reports none.
void save(const std::filesystem::path& directory, const std::vector<Phone>& list);

}  // namespace phones

}  // namespace tarnwick
