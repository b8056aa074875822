#include "platform/SessionSignal.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/OnDemand.hpp"

namespace tarnwick::platform {

namespace {

constexpr const char* kSystemd = "libsystemd.so.0";

// sd-bus as far as a signal needs it (the library is loaded, its header is not needed).
struct SdBusHandle;
using SdOpenUser = int (*)(SdBusHandle**);
using SdEmitSignal = int (*)(SdBusHandle*, const char*, const char*, const char*, const char*, ...);
using SdProcess = int (*)(SdBusHandle*, void**);
using SdGetInt = int (*)(SdBusHandle*);
using SdUnref = SdBusHandle* (*)(SdBusHandle*);

struct SdBus {
  SdOpenUser open = ondemand::symbol<SdOpenUser>(kSystemd, "sd_bus_open_user");
  SdEmitSignal emit = ondemand::symbol<SdEmitSignal>(kSystemd, "sd_bus_emit_signal");
  SdProcess process = ondemand::symbol<SdProcess>(kSystemd, "sd_bus_process");
  SdGetInt fd = ondemand::symbol<SdGetInt>(kSystemd, "sd_bus_get_fd");
  SdGetInt events = ondemand::symbol<SdGetInt>(kSystemd, "sd_bus_get_events");
  SdGetInt ready = ondemand::symbol<SdGetInt>(kSystemd, "sd_bus_is_ready");
  SdUnref unref = ondemand::symbol<SdUnref>(kSystemd, "sd_bus_unref");
  bool loaded() const { return open && emit && process && fd && events && ready && unref; }
};

const SdBus& sdBus() {
  static const SdBus bus;
  return bus;
}

}  // namespace

struct SessionSignal::Bus {
  SdBusHandle* handle = nullptr;
};

SessionSignal::~SessionSignal() {
  const SdBus& sd = sdBus();
  if (bus_ && bus_->handle && sd.unref) sd.unref(bus_->handle);
  delete bus_;
}

void SessionSignal::stop() { stopped_.store(true); }

// sd_bus_flush waits without a limit (for the bus's greeting too, on a new connection): here the
// connection is driven by hand until nothing is left to write, the limit passes, or stop() is called.
bool SessionSignal::flushWithin(std::chrono::milliseconds limit) {
  const SdBus& sd = sdBus();
  SdBusHandle* bus = bus_->handle;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int r;
    while ((r = sd.process(bus, nullptr)) > 0) {
    }
    if (r < 0) return false;
    int events = sd.events(bus);
    if (events < 0) return false;
    if (sd.ready(bus) > 0 && !(events & POLLOUT)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stopped_.load()) return false;
    // Short waits, so that stop() is seen soon.
    pollfd p{sd.fd(bus), static_cast<short>(events), 0};
    if (p.fd < 0) return false;
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kStopCheck.count())));
  }
}

bool SessionSignal::post(const std::string& name) {
  const SdBus& sd = sdBus();
  if (!sd.loaded() || stopped_.load()) return false;
  std::lock_guard lock(mu_);
  // One connection, opened again after a failure (the bus may have gone and come back).
  if (!bus_) bus_ = new Bus;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!bus_->handle && sd.open(&bus_->handle) < 0) {
      bus_->handle = nullptr;
      return false;
    }
    const auto began = std::chrono::steady_clock::now();
    if (sd.emit(bus_->handle, kPath, kInterface, kMember, "s", name.c_str()) >= 0 && flushWithin(kSendLimit))
      return true;
    sd.unref(bus_->handle);
    bus_->handle = nullptr;
    // A connection that failed at once (the bus went and came back) is opened again; a bus that let
    // the time pass is not waited for twice.
    if (std::chrono::steady_clock::now() - began >= kStopCheck || stopped_.load()) return false;
  }
  return false;
}

}  // namespace tarnwick::platform
