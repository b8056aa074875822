#pragma once
// The phone keys this computer accepts tunnels from, filed under each key's device id and kept in
// "connect-peers.json" under a file seal. One lock guards the records and is held across the sealed
// save, so two changes never interleave their writes. Without a path the store lives in memory only.
//
// A file that passes its seal but does not decode is moved aside ("<file>.unreadable-<stamp>", with its
// seal) and reported on standard error before the store starts empty, so the next pin cannot
// overwrite what it held.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"

namespace tarnwick::connect {

class PeerStore {
 public:
  struct Pinned {
    std::string id;
    std::string publicKey;  // X9.63
    std::string name;
    Date pairedAt;  // when first pinned
    std::optional<std::string> phoneID;

    // The file's form: keys in the order id, publicKey, name, pairedAt (seconds since 2001), phoneID.
    std::string fileJson() const;
    static Pinned fromFileJson(const json::Reader& r);
    // The served form: the house rules (ISO dates, sorted keys).
    json::Value apiJson() const;

    bool operator==(const Pinned&) const = default;
  };

  // Never fails: a missing, tampered or undecodable file gives an empty store.
  explicit PeerStore(std::optional<std::filesystem::path> file, std::shared_ptr<Clock> clock = Clock::system());

  // Pins the key under its device id and saves; the first pairedAt stays, the name is the newest, and a
  // known phone id is kept when none is given. A failed save throws after the change is made in memory.
  void pin(std::string_view publicKey, std::string name, std::optional<std::string> phoneID);
  std::optional<std::string> key(std::string_view id) const;
  std::vector<std::string> keysOfPhone(std::string_view phoneID) const;
  // False (and nothing written) when the id is not pinned.
  bool revoke(std::string_view id);
  // Oldest pairedAt first.
  std::vector<Pinned> all() const;
  // all() in the served form, encoded; kept until the next change, as the tunnel's status serves it
  // on every poll.
  std::shared_ptr<const std::string> servedJson() const;

  static std::string encodeFile(const std::vector<Pinned>& records);
  // Throws DecodeError unless the whole array decodes.
  static std::vector<Pinned> decodeFile(std::string_view bytes);

 private:
  void load();
  void save();  // with lock_ held
  std::vector<Pinned> allLocked() const;

  const std::optional<std::filesystem::path> file_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex lock_;
  std::map<std::string, Pinned> peers_;
  mutable std::shared_ptr<const std::string> served_;  // servedJson(), dropped by every change
};

}  // namespace tarnwick::connect
