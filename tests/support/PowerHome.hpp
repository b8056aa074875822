#pragma once
// A test's home with power-supply and lid files of its own, laid out as the kernel shows them
// (/sys/class/power_supply, /proc/acpi/button/lid), for platform::Power to read.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/Power.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {

struct PowerHome {
  TempHome home;
  std::filesystem::path supplies = home.path() / "sys";
  std::filesystem::path lids = home.path() / "lid";

  static void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // Mains online or not (none: no mains supply), a battery at `percent` (none: no battery), the lid
  // closed or open (none: no lid).
  void set(std::optional<bool> mains, std::optional<int> percent, std::optional<bool> closed = std::nullopt) const {
    std::filesystem::remove_all(supplies);
    std::filesystem::remove_all(lids);
    std::filesystem::create_directories(supplies);
    if (mains) {
      write(supplies / "AC" / "type", "Mains\n");
      write(supplies / "AC" / "online", *mains ? "1\n" : "0\n");
    }
    if (percent) {
      write(supplies / "BAT0" / "type", "Battery\n");
      write(supplies / "BAT0" / "scope", "System\n");
      write(supplies / "BAT0" / "capacity", std::to_string(*percent) + "\n");
    }
    if (closed) write(lids / "LID0" / "state", *closed ? "state:      closed\n" : "state:      open\n");
  }
  platform::Power power() const { return platform::Power(supplies, lids); }
};

}  // namespace tarnwick::test
