#include "platform/SessionSignal.hpp"

#include <mutex>

#include "base/OnDemand.hpp"

namespace tarnwick::platform {

namespace {

constexpr const char* kSystemd = "libsystemd.so.0";

// sd-bus as far as a signal needs it (the library is loaded, its header is not needed).
struct SdBusHandle;
using SdOpenUser = int (*)(SdBusHandle**);
using SdEmitSignal = int (*)(SdBusHandle*, const char*, const char*, const char*, const char*, ...);
using SdFlush = int (*)(SdBusHandle*);
using SdUnref = SdBusHandle* (*)(SdBusHandle*);

}  // namespace

struct SessionSignal::Bus {
  SdBusHandle* handle = nullptr;
};

SessionSignal::~SessionSignal() {
  static const auto unref = ondemand::symbol<SdUnref>(kSystemd, "sd_bus_unref");
  if (bus_ && bus_->handle && unref) unref(bus_->handle);
  delete bus_;
}

bool SessionSignal::post(const std::string& name) {
  static const auto open = ondemand::symbol<SdOpenUser>(kSystemd, "sd_bus_open_user");
  static const auto emit = ondemand::symbol<SdEmitSignal>(kSystemd, "sd_bus_emit_signal");
  static const auto flush = ondemand::symbol<SdFlush>(kSystemd, "sd_bus_flush");
  static const auto unref = ondemand::symbol<SdUnref>(kSystemd, "sd_bus_unref");
  if (!open || !emit || !flush || !unref) return false;
  std::lock_guard lock(mu_);
  // One connection, opened again after a failure (the bus may have gone and come back).
  if (!bus_) bus_ = new Bus;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!bus_->handle && open(&bus_->handle) < 0) {
      bus_->handle = nullptr;
      return false;
    }
    if (emit(bus_->handle, kPath, kInterface, kMember, "s", name.c_str()) >= 0 && flush(bus_->handle) >= 0) return true;
    unref(bus_->handle);
    bus_->handle = nullptr;
  }
  return false;
}

}  // namespace tarnwick::platform
