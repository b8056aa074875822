#include "remote/LidAwake.hpp"

#include <system_error>

#include "platform/Logind.hpp"

namespace tarnwick::remote {

LidAwake::LidAwake(const std::filesystem::path& home, platform::Power power)
    : marker_(wantedFile(home)), power_(std::move(power)) {}

std::filesystem::path LidAwake::wantedFile(const std::filesystem::path& home) {
  return home / ".tarnwick" / "keep-awake";
}

void LidAwake::apply() {
  std::error_code ec;
  if (!std::filesystem::exists(marker_, ec)) {
    release();
    return;
  }
  const auto reading = power_.read();
  const bool allowed = reading.onCharger || !reading.batteryPercent || *reading.batteryPercent > kFloor;
  if (allowed) {
    if (holding()) return;
    // Refused, unreachable or silent: nothing is kept awake, and the next pass asks again.
    auto lock = platform::Logind::inhibit(kWhat, "Tarnwick", "Keeping the computer awake with its lid closed", "block");
    std::lock_guard hold(mu_);
    if (lock) lock_ = std::move(*lock);
    return;
  }
  release();
  if (reading.lidClosed.value_or(false)) platform::Logind::suspend();
}

bool LidAwake::holding() {
  std::lock_guard hold(mu_);
  return static_cast<bool>(lock_);
}

void LidAwake::release() {
  std::lock_guard hold(mu_);
  lock_.reset();
}

}  // namespace tarnwick::remote
