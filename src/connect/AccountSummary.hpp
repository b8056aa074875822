#pragma once
// What the account service says about the signed-in account. Times are seconds since 1970 as JSON
// numbers (fractions allowed); every field is required except the account's e-mail, which is left
// out when absent.
#include <optional>
#include <string>
#include <vector>

#include "base/JsonFields.hpp"

namespace tarnwick::connect {

struct AccountSummary {
  struct Account {
    std::string id;
    std::optional<std::string> email;
    bool apple = false;
    double createdAt = 0;

    static constexpr auto jsonFields =
        json::fields(json::field("id", &Account::id), json::field("email", &Account::email),
                     json::field("apple", &Account::apple), json::field("createdAt", &Account::createdAt));
    bool operator==(const Account&) const = default;
  };

  struct Device {
    std::string id;
    std::string name;
    std::string kind;       // "mac", "iphone", …
    std::string publicKey;  // Base64 of the X9.63 key, as the service sends it
    double createdAt = 0;
    double lastSeen = 0;

    static constexpr auto jsonFields =
        json::fields(json::field("id", &Device::id), json::field("name", &Device::name),
                     json::field("kind", &Device::kind), json::field("publicKey", &Device::publicKey),
                     json::field("createdAt", &Device::createdAt), json::field("lastSeen", &Device::lastSeen));
    bool operator==(const Device&) const = default;
  };

  std::string product;  // passed on, never interpreted
  std::string device;   // the calling device's id as the service knows it
  Account account;
  std::vector<Device> devices;  // in the service's order

  static constexpr auto jsonFields =
      json::fields(json::field("product", &AccountSummary::product), json::field("device", &AccountSummary::device),
                   json::field("account", &AccountSummary::account), json::field("devices", &AccountSummary::devices));
  bool operator==(const AccountSummary&) const = default;
};

}  // namespace tarnwick::connect
