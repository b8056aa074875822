#pragma once
// The phone app put onto every connected iPhone: the phones from the device list, an archive's
// identity from its app's Info.plist, and one line per phone after installing and opening it there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IPhones.hpp"

namespace tarnwick {

class PhoneInstall {
 public:
  static constexpr std::string_view appBundleID = "dev.mirrow.app";

  struct Phone {
    std::string id;
    std::string name;
    std::string state;
    friend bool operator==(const Phone&, const Phone&) = default;
  };
  struct Version {
    std::string version;
    std::string build;
    friend bool operator==(const Version&, const Version&) = default;
  };
  struct Identity {
    std::string bundle;
    Version version;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  // The physical iPhones of a devicectl device list, in its order; never fails (no JSON: none).
  static std::vector<Phone> phones(std::string_view deviceList);
  // The bundle identifier, version and build of the archive's app (the Payload's top-level .app only,
  // its Info.plist at most kLongestInfo bytes); nothing on any failure.
  static std::optional<Identity> ipaInfo(const std::filesystem::path& ipa);
  // Installs and opens the app on every phone, one line each; IntegrationError when the phones cannot
  // be listed or there is none.
  static std::vector<std::string> install(const std::filesystem::path& ipa, const std::string& bundle,
                                          const Version& version,
                                          const platform::IPhones& iPhones = platform::IPhones());

  static std::string installedLine(std::string_view version, std::string_view build, std::string_view phone);
  // Installed, but it could not be opened from here (no developer disk image mounted, say).
  static std::string installedUnopenedLine(std::string_view version, std::string_view build, std::string_view phone);
  static std::string unreachableLine(std::string_view phone);

  static constexpr size_t kLongestInfo = 1u << 20;
  static constexpr std::string_view kUnzip = "/usr/bin/unzip";
  static constexpr std::string_view kNoListing =
      "Couldn't ask this Mac for iPhones. Install Xcode's command line tools and try again.";
  static constexpr std::string_view kNoPhone = "No iPhone found. Plug it in, unlock it, and try again.";
};

}  // namespace tarnwick
