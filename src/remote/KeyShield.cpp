#include "remote/KeyShield.hpp"

#include <algorithm>

#include "platform/X11KeyGrab.hpp"
#include "remote/MacLock.hpp"

namespace tarnwick::remote {

KeyShield::KeyShield(std::filesystem::path home, std::shared_ptr<Clock> clock, Executor pool, std::string display)
    : home_(std::move(home)), clock_(std::move(clock)), pool_(std::move(pool)), display_(std::move(display)) {}

KeyShield::~KeyShield() { stop(); }

void KeyShield::start() {
  std::lock_guard life(lifecycle_);
  if (grab_) return;
  auto grab = std::make_unique<platform::X11KeyGrab>(display_);
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  // The grab is owned here and stopped (its thread joined) before the shield goes.
  auto judge = [this](const platform::GrabbedKey& key) { return this->judge(key); };
  if (!grab->start(judge)) return;
  grab_ = std::move(grab);
}

void KeyShield::stop() {
  std::lock_guard life(lifecycle_);
  if (!grab_) return;
  grab_->stop();
  grab_.reset();
}

bool KeyShield::on() const {
  std::lock_guard life(lifecycle_);
  return grab_ != nullptr;
}

size_t KeyShield::refused() const {
  std::lock_guard life(lifecycle_);
  return grab_ ? grab_->refused() : 0;
}

bool KeyShield::blocks(int type, uint64_t flags, int64_t key) {
  if (type != 10 && type != 11) return type == 14;
  if (std::find(blockedKeys.begin(), blockedKeys.end(), key) != blockedKeys.end()) return true;
  if (flags & kControlOrCommand) return true;
  return key == kSpace && (flags & kSecondaryFn);
}

bool KeyShield::judge(const platform::GrabbedKey& key) {
  // Cheap first: most grabbed keys are shortcuts, and the rule needs no file.
  if (!blocks(key.type, key.flags, key.code)) return false;
  return locked();
}

bool KeyShield::locked() {
  const double now = clock_->monotonic();
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (now - checkedAt_ < kCheckSpacing) return lockedCache_;
    generation = generation_;
  }
  const bool engaged = MacLock::veskLocked(home_);
  {
    std::lock_guard lock(mu_);
    lockedCache_ = engaged;
    checkedAt_ = now;
  }
  if (!engaged) {
    // Never here: this runs on the grab's thread, which stop() joins.
    std::weak_ptr<KeyShield> weak = weak_from_this();
    asio::post(pool_, [weak, generation] {
      if (auto self = weak.lock()) self->stopIf(generation);
    });
  }
  return engaged;
}

void KeyShield::stopIf(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // A start since the check belongs to a new lock: it stays.
    if (generation != generation_) return;
  }
  stop();
}

}  // namespace tarnwick::remote
