#pragma once
// The per-user configuration in ~/.tarnwick/config.json: the API's port and master key, the Mac's
// display name, the build secret, the public address and the push settings. Every mode loads it; the
// first load creates it, a later one repairs fields added since, and a malformed file is refused and
// never rewritten. The data folder ~/.tarnwick (with the one-time move of the legacy ~/.mirrow) is
// owned here too.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/JsonFields.hpp"

namespace tarnwick {

// The push settings. Key id, team id and topic identify whoever ships the product: they are build
// settings (TARNWICK_APNS_KEY_ID, TARNWICK_APNS_TEAM_ID, TARNWICK_APNS_TOPIC), empty by default.
struct APNSConfig {
  std::string keyPath;
  std::string keyId;
  std::string teamId;
  std::string topic;

  static APNSConfig defaults();
  static constexpr auto jsonFields =
      json::fields(json::field("keyPath", &APNSConfig::keyPath), json::field("keyId", &APNSConfig::keyId),
                   json::field("teamId", &APNSConfig::teamId), json::field("topic", &APNSConfig::topic));
  friend bool operator==(const APNSConfig&, const APNSConfig&) = default;
};

struct ConfigError : std::runtime_error {
  enum class Kind { unreadable };
  static constexpr std::string_view kUnreadableText =
      "The Tarnwick configuration could not be read. Check ~/.tarnwick/config.json.";
  explicit ConfigError(Kind k = Kind::unreadable) : std::runtime_error(std::string(kUnreadableText)), kind(k) {}
  Kind kind;
};

struct Config {
  std::string token;  // 64 lower-case hex characters
  uint16_t port = 0;
  std::string name;
  std::string buildSecret;  // 32 lower-case hex characters
  std::optional<std::string> publicURL;
  APNSConfig apns;

  static constexpr uint16_t kDefaultPort = 7317;

  // home/.tarnwick, after moving a legacy ~/.mirrow into it. Does not create the folder.
  static std::filesystem::path directory(const std::filesystem::path& home);
  // Loads (creating or repairing) home/.tarnwick/config.json. Throws ConfigError, or the system's own
  // error when the folder cannot be made or the file's mode cannot be set.
  static Config load(const std::filesystem::path& home);
  // The public address in home/.tarnwick/config.json as it is now, when the file holds one
  // acceptsPublicURL takes; nothing otherwise. Only reads: no folder move, no repair, no mode change.
  static std::optional<std::string> currentPublicURL(const std::filesystem::path& home);
  // Records the public address (an https address on the tailnet, port 8443, nothing else); every other
  // key of the file stays. Throws ConfigError.
  static void savePublicURL(const std::string& value, const std::filesystem::path& home);
  // Removes what replaces of config.json killed before their end left behind (last modified before
  // `before`); never throws.
  static void removeLeftoverTemporaries(const std::filesystem::path& home,
                                        std::chrono::system_clock::time_point before);
  // The one-time move of home/.mirrow into `to`; never fails and never loses a file: anything whose
  // place is taken stays where it was.
  static void moveOldFolder(const std::filesystem::path& home, const std::filesystem::path& to);

  // The address rules of savePublicURL.
  static bool acceptsPublicURL(std::string_view value);
  // The name a new file gets: PRETTY_HOSTNAME of `machineInfo`, else the host name, else "Mac".
  static std::string defaultName(const std::filesystem::path& machineInfo = "/etc/machine-info");
  // `fallback` when the machine has neither a pretty host name nor a host name.
  static std::string defaultName(const std::filesystem::path& machineInfo, std::string_view fallback);
  // The PRETTY_HOSTNAME value of a machine-info text (shell-style quoting undone); empty when none.
  static std::string prettyHostname(std::string_view machineInfoText);

  // Test seam: called with the temporary file's path between writing it and moving it into place.
  static inline std::function<void(const std::filesystem::path&)> beforeFirstMove;

  static constexpr auto jsonFields =
      json::fields(json::field("token", &Config::token), json::field("port", &Config::port),
                   json::field("name", &Config::name), json::field("buildSecret", &Config::buildSecret),
                   json::field("publicURL", &Config::publicURL), json::field("apns", &Config::apns));
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace tarnwick
