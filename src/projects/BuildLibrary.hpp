#pragma once
// The published iPhone builds under ~/.tarnwick/builds: one folder per app name holding the .ipa, an
// optional icon and the install manifest, reached by the phone at a private address under "/b/"
// (the public address + "/b/" + the build secret + "/"). This part holds the address rules and the
// safe-path rules every reader and writer of that folder goes through: a name from outside never
// leaves the root, and no symbolic link on the way is followed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Errors.hpp"
#include "base/JsonFields.hpp"
#include "base/UniqueFd.hpp"
#include "core/Config.hpp"
#include "core/Models.hpp"

namespace tarnwick {

struct HTTPResponse;

// A build to put on the install page, as the `publish` command sends it.
struct PublishRequest {
  std::string path;
  std::string name;
  std::string bundleID;
  std::string version;
  std::optional<std::string> icon;
  std::optional<std::string> notes;

  static constexpr auto jsonFields =
      json::fields(json::field("path", &PublishRequest::path), json::field("name", &PublishRequest::name),
                   json::field("bundleID", &PublishRequest::bundleID), json::field("version", &PublishRequest::version),
                   json::field("icon", &PublishRequest::icon), json::field("notes", &PublishRequest::notes));
  friend bool operator==(const PublishRequest&, const PublishRequest&) = default;
};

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

  // Copies the .ipa (and the icon) into root/<name>/ through a staging folder of its own, the
  // manifest moved in last so a reader never sees a manifest ahead of its files; a stale icon is
  // removed. badRequest for a refused name, version, bundle id, extension or a source that is no
  // regular file; notFound for an unsafe target; the pairing error before anything is written.
  // Blocking: run it off the actors.
  BuildInfo publish(const PublishRequest& request) const;

  // The answer to a GET under "/b/" (the path decoded once): the install page at "/b/<secret>/", a
  // .ipa, .plist, .png or .html file below it sent from its descriptor; notFound for anything else,
  // a wrong secret included (compared through digests). Blocking.
  HTTPResponse response(const std::string& path) const;
  // The install page: one entry per folder with a readable manifest, in code-point order of the
  // names; a broken manifest only leaves its build out. The pairing error when builds exist but no
  // public address does.
  HTTPResponse index() const;
  // The regular file at `location` opened for reading, no final link followed; notFound for a
  // folder, link, FIFO or device; the file system's error otherwise.
  static UniqueFd regular(const std::filesystem::path& location);

  // The install manifest's XML property list (one item, the package and maybe the icon asset).
  static std::string manifest(const PublishRequest& request, const std::string& folderAddress, bool icon);

  // A published build on disk.
  struct LocalBuild {
    std::filesystem::path ipa;
    std::string bundle;
    std::string version;
    std::string title;
    friend bool operator==(const LocalBuild&, const LocalBuild&) = default;
  };
  // The stored build behind an install link: "itms-services:" whose first "url" item is an address
  // (any scheme and host) of the path "/b/<secret>/<name>/manifest.plist", the secret compared
  // through digests, the manifest a property list naming bundle, version and title, and
  // <name>/<name>.ipa a regular file; no link followed. notFound for any other link or shape, the
  // file system's error for an unreadable file, IntegrationError for a manifest that is no
  // property list. Blocking.
  LocalBuild localBuild(std::string_view installURL) const;
  // The build of `bundle` whose manifest was modified last (the first listed wins a tie), among the
  // folders with a safe name, a regular manifest and a regular <name>.ipa, no link followed. Never
  // fails: anything unreadable is passed over.
  std::optional<LocalBuild> newestBuild(std::string_view bundle) const;
  // The texts under `keys` of a property list (XML or binary) whose top level is a dictionary, each
  // absent when missing or no string; nothing at all for anything else.
  static std::optional<std::vector<std::optional<std::string>>> plistTexts(std::string_view bytes,
                                                                           const std::vector<std::string>& keys);

 private:
  std::filesystem::path root_;
  Config config_;
};

}  // namespace tarnwick
