#pragma once
// Keeps a laptop awake with its lid closed while the developer asks for it (the marker
// "~/.tarnwick/keep-awake") and the battery allows it (on the charger, or above 20 %): the service
// holds a logind "handle-lid-switch:sleep" inhibitor. Logind's grant of that lock stands in for the
// permission to change the power setting: a refused lock keeps nothing awake, yet a low battery still
// gives sleep back and sends a laptop with a closed lid to sleep. The marker gone, the lock goes too.
//
// A pass blocks on the bus (each call at most Logind::kTimeoutSeconds): run it on the blocking pool.
// Passes never overlap; release() may come from another thread.
#include <filesystem>
#include <mutex>

#include "base/UniqueFd.hpp"
#include "platform/Power.hpp"

namespace tarnwick::remote {

class LidAwake {
 public:
  static constexpr int kFloor = 20;
  static constexpr double kPeriod = 10;
  static constexpr const char* kWhat = "handle-lid-switch:sleep";

  explicit LidAwake(const std::filesystem::path& home, platform::Power power = platform::Power());

  static std::filesystem::path wantedFile(const std::filesystem::path& home);

  // One pass of the rule.
  void apply();
  // Whether the service holds the lock now.
  bool holding();
  // Gives the lock back (at shutdown).
  void release();

 private:
  std::filesystem::path marker_;
  platform::Power power_;
  std::mutex mu_;
  UniqueFd lock_;
};

}  // namespace tarnwick::remote
