#include <gtest/gtest.h>

#include "push/DeviceAccess.hpp"

using namespace tarnwick;
using Change = DeviceAccess::Change;

TEST(DeviceAccess, PhonesChangeOnlyTheirOwnDevices) {
  auto device = [](std::optional<std::string> phone) {
    return Device{"iPhone", false, Date::fromSeconds(1), std::move(phone), std::nullopt};
  };
  const Identity mac = Identity::mac(), mine = Identity::phone("P1"), other = Identity::phone("P2");
  struct Case {
    const char* name;
    Identity caller;
    std::optional<Device> stored;
    Change change;
    bool allowed;
  };
  const Case cases[] = {
      {"mac removes a phone's device", mac, device("P1"), Change::remove, true},
      {"mac overwrites a phone's device", mac, device("P1"), Change::overwrite, true},
      {"phone removes its own", mine, device("P1"), Change::remove, true},
      {"phone overwrites its own", mine, device("P1"), Change::overwrite, true},
      {"phone removes another's", other, device("P1"), Change::remove, false},
      {"phone overwrites another's", other, device("P1"), Change::overwrite, false},
      {"phone registers a new token", other, std::nullopt, Change::overwrite, true},
      {"phone removes an unregistered token", other, std::nullopt, Change::remove, true},
      {"phone removes a Mac registration", mine, device(std::nullopt), Change::remove, false},
      {"phone renews an ownerless registration", mine, device(std::nullopt), Change::overwrite, true},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceAccess::allowed(c.caller, c.stored, c.change), c.allowed) << c.name;
}
