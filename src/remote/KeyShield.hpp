#pragma once
// While the desktop is locked from the phone (the lock's state file says so), the key shield swallows
// keyboard shortcuts with Control or Super, the media, volume and brightness keys and four launcher
// keys, and lets plain typing (letters, digits, Shift and Alt combinations) through, so a password
// can still be typed at the screen locker. It reads the state file at most every half second and
// switches itself off once it finds the lock disengaged. One per composition.
//
// Under X11 the shield is a set of synchronous passive grabs (platform/X11KeyGrab.hpp) on a thread
// and a connection of its own; each grabbed key is judged by `blocks` in the terms of its type, its
// modifier flags and its number, and is dropped or handed on.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/Actor.hpp"
#include "base/Date.hpp"

namespace tarnwick::platform {
class X11KeyGrab;
struct GrabbedKey;
}  // namespace tarnwick::platform

namespace tarnwick::remote {

class KeyShield : public std::enable_shared_from_this<KeyShield> {
 public:
  // The four special key numbers, dropped with or without modifiers (see X11KeyGrab::kLaunchers for
  // the X keys that stand for them).
  static constexpr std::array<int64_t, 4> blockedKeys = {160, 131, 176, 179};
  static constexpr uint64_t kControlOrCommand = 0x140000;
  static constexpr uint64_t kSecondaryFn = 0x800000;
  static constexpr int64_t kSpace = 49;
  static constexpr double kCheckSpacing = 0.5;

  // `home`: the developer's home folder; `pool`: where the self-stop runs; `display`: the X display
  // (empty: DISPLAY).
  KeyShield(std::filesystem::path home, std::shared_ptr<Clock> clock, Executor pool, std::string display = {});
  ~KeyShield();
  KeyShield(const KeyShield&) = delete;
  KeyShield& operator=(const KeyShield&) = delete;

  // Grabs the keys and starts the shield's thread; nothing when it runs already. Without a display
  // it stays off, silently (a later start tries again).
  void start();
  // Lets go of the keys and ends the thread; nothing when it is off.
  void stop();
  bool on() const;
  // Grabs of the running shield that another client held already (0 when off).
  size_t refused() const;

  // The swallow rule: an event of `type` (10 key down, 11 key up, 14 a system key) with modifier
  // `flags` and key number `key`.
  static bool blocks(int type, uint64_t flags, int64_t key);
  // The lock's state, read from the file at most every kCheckSpacing seconds; a read that finds it
  // disengaged queues the shield's stop on the pool.
  bool locked();

 private:
  bool judge(const platform::GrabbedKey& key);
  void stopIf(uint64_t generation);

  std::filesystem::path home_;
  std::shared_ptr<Clock> clock_;
  Executor pool_;
  std::string display_;
  // Held for the whole of start and stop (they connect, grab, join); never by the grab's thread.
  mutable std::mutex lifecycle_;
  std::unique_ptr<platform::X11KeyGrab> grab_;
  // The check's cache and the generation of the running grab; held briefly, also on the grab's thread.
  mutable std::mutex mu_;
  double checkedAt_ = -1e300;
  bool lockedCache_ = false;
  uint64_t generation_ = 0;
};

}  // namespace tarnwick::remote
