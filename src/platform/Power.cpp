#include "platform/Power.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tarnwick::platform {

namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs or procfs file, without its line feed; none when unreadable.
std::optional<std::string> firstLine(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

// A whole number that is the line's only content; none for "abc", "", "12x" or a negative one.
std::optional<long long> number(const fs::path& file) {
  auto line = firstLine(file);
  if (!line || line->empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), value);
  if (ec != std::errc() || end != line->data() + line->size() || value < 0) return std::nullopt;
  return value;
}

// "capacity", else the charge now over the full charge (in energy or in charge units).
std::optional<int> percentOf(const fs::path& battery) {
  std::error_code ec;
  if (fs::exists(battery / "capacity", ec)) {
    auto capacity = number(battery / "capacity");
    if (capacity && *capacity <= 100) return static_cast<int>(*capacity);
    return std::nullopt;
  }
  for (const char* unit : {"energy", "charge"}) {
    auto now = number(battery / (std::string(unit) + "_now"));
    auto full = number(battery / (std::string(unit) + "_full"));
    if (now && full && *full > 0 && *now <= *full) return static_cast<int>(*now * 100 / *full);
  }
  return std::nullopt;
}

}  // namespace

Power::Power(fs::path supplies, fs::path lids) : supplies_(std::move(supplies)), lids_(std::move(lids)) {}

PowerReading Power::read() const {
  PowerReading reading;
  bool& anySupply = reading.anySupply;
  bool online = false;
  std::error_code ec;
  for (fs::directory_iterator it(supplies_, ec), end; !ec && it != end; it.increment(ec)) {
    auto type = firstLine(it->path() / "type");
    if (!type) continue;
    if (*type == "Mains" || *type == "USB") {
      anySupply = true;
      if (number(it->path() / "online").value_or(0) == 1) online = true;
    } else if (*type == "Battery" && firstLine(it->path() / "scope").value_or("System") != "Device") {
      anySupply = true;
      if (!reading.batteryPercent) reading.batteryPercent = percentOf(it->path());
    }
  }
  reading.onCharger = online || !anySupply;

  for (fs::directory_iterator it(lids_, ec), end; !ec && it != end; it.increment(ec)) {
    // "state:      open" or "state:      closed"
    auto line = firstLine(it->path() / "state");
    if (!line) continue;
    std::istringstream words(*line);
    std::string key, state, extra;
    words >> key >> state;
    if (key != "state:" || (words >> extra)) continue;
    if (state == "closed" || state == "open") {
      reading.lidClosed = state == "closed";
      break;
    }
  }
  return reading;
}

}  // namespace tarnwick::platform
