#pragma once
// The iPhones connected to this computer, through libimobiledevice's tools: the USB devices
// (`idevice_id -l`) with their class and name (`ideviceinfo`), an app archive installed
// (`ideviceinstaller`) and an app opened (`idevicedebug run`). The device list is written in the shape
// of Xcode's devicectl list, so its one reader serves both.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

class IPhones {
 public:
  // The tools' folder: TARNWICK_IDEVICE_TOOLS when set, else /usr/bin.
  static std::filesystem::path defaultTools();
  explicit IPhones(std::filesystem::path tools = defaultTools(), double launchLimit = kLaunchLimit);

  // Writes the attached devices to `file` as {"result":{"devices":[…]}}, each a physical device with
  // its udid, its "DeviceClass" as deviceType (left out when the device does not say) and its
  // "DeviceName". The exit status of the listing tool; 127 when a tool cannot be started.
  int listDevices(const std::filesystem::path& file) const;
  // ideviceinstaller -u <id> -i <ipa>: its exit status, 127 when it cannot be started.
  int install(const std::string& id, const std::filesystem::path& ipa) const;
  // idevicedebug -u <id> run <bundle>. It stays attached while the app runs: still running after
  // the launch limit means the app was opened (0). Else its status, 127 when it cannot be started.
  int launch(const std::string& id, const std::string& bundle) const;

  static constexpr double kAskLimit = 30;    // each listing or information run
  static constexpr double kLaunchLimit = 8;  // the attached launch

 private:
  struct Ran {
    int status = 127;
    std::string output;
    bool timedOut = false;
  };
  Ran run(const std::string& tool, const std::vector<std::string>& args, std::optional<double> limit) const;
  std::filesystem::path tools_;
  double launchLimit_;
};

}  // namespace tarnwick::platform
