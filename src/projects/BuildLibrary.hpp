#pragma once
// The published iPhone builds under ~/.tarnwick/builds: one folder per app name holding the .ipa, an
// optional icon and the install manifest, reached by the phone at a private address under "/b/"
// (the public address + "/b/" + the build secret + "/"). This part holds the address rules and the
// safe-path rules every reader and writer of that folder goes through: a name from outside never
// leaves the root, and no symbolic link on the way is followed.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/Errors.hpp"
#include "core/Config.hpp"

namespace tarnwick {

class BuildLibrary {
 public:
  static constexpr std::string_view kPairingText = "Pair this Mac with tarnwick pair before publishing builds.";
  static constexpr size_t kMostComponentBytes = 200;

  // root = home/.tarnwick/builds (after the legacy folder's move). Creates nothing.
  BuildLibrary(const std::filesystem::path& home, Config config);

  const std::filesystem::path& root() const { return root_; }
  const Config& config() const { return config_; }

  // The public address + "/b/" + the build secret + "/"; IntegrationError with kPairingText when the
  // configuration has no acceptable public address.
  std::string pageURL() const;
  // `base` unchanged when it is an address Config::acceptsPublicURL takes; else IntegrationError with
  // kPairingText.
  static std::string validateBase(const std::string& base);
  // Whether one path component is safe: not empty, no leading ".", at most 200 bytes, no "/", "\",
  // ":", no line break and no ASCII control character.
  static bool component(std::string_view text);
  // root/c1/c2/...: every component safe, no symbolic link anywhere from the root on, and the resolved
  // location inside the resolved root; with `mustExist`, every step present. Else notFound.
  std::filesystem::path safe(const std::vector<std::string>& components, bool mustExist) const;

  // Every byte outside [A-Za-z0-9-._~] as "%XX" (upper-case hex).
  static std::string pct(std::string_view text);
  // The page address + pct(name) + "/".
  std::string folderURL(std::string_view name) const;
  // "itms-services://?action=download-manifest&url=" + pct(folderURL(name) + "manifest.plist").
  std::string installURL(std::string_view name) const;

 private:
  std::filesystem::path root_;
  Config config_;
};

}  // namespace tarnwick
