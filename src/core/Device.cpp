#include "core/Device.hpp"

namespace tarnwick {

Device Device::fromJson(const json::Reader& r) {
  return Device{r.req<std::string>("name"), r.req<bool>("sandbox"), r.req<Date>("lastSeen"),
                r.opt<std::string>("phoneID"), r.opt<RelayRegistration>("relay")};
}

void Device::toJson(json::Writer& w) const {
  w.set("name", name).set("sandbox", sandbox).set("lastSeen", lastSeen).set("phoneID", phoneID).set("relay", relay);
}

DeviceSummary DeviceSummary::fromJson(const json::Reader& r) {
  return DeviceSummary{r.req<std::string>("name"), r.req<bool>("sandbox"), r.req<Date>("lastSeen"),
                       r.req<std::string>("tokenEnd")};
}

void DeviceSummary::toJson(json::Writer& w) const {
  w.set("name", name).set("sandbox", sandbox).set("lastSeen", lastSeen).set("tokenEnd", tokenEnd);
}

}  // namespace tarnwick
