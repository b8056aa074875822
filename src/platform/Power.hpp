#pragma once
// The machine's power as the kernel shows it: the power supplies under /sys/class/power_supply and
// the lid under /proc/acpi/button/lid. One reader for every view the service takes of it (on the
// charger, the internal battery's charge, the lid).
#include <filesystem>
#include <optional>

namespace tarnwick::platform {

struct PowerReading {
  // A "Mains" or "USB" supply is online, or there is no supply at all (a desktop).
  bool onCharger = true;
  // The internal battery (a "Battery" whose scope is not "Device": not a mouse's or a headset's) in
  // whole percent; none without one, or when its charge cannot be read.
  std::optional<int> batteryPercent;
  // None without a lid, or when its state cannot be read.
  std::optional<bool> lidClosed;
  // Some supply (mains, USB or the internal battery) is listed at all.
  bool anySupply = false;
};

class Power {
 public:
  explicit Power(std::filesystem::path supplies = "/sys/class/power_supply",
                 std::filesystem::path lids = "/proc/acpi/button/lid");

  // Reads the files now; nothing unreadable is guessed.
  PowerReading read() const;

 private:
  std::filesystem::path supplies_;
  std::filesystem::path lids_;
};

}  // namespace tarnwick::platform
