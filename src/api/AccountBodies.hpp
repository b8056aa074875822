#pragma once
// The bodies the accounts routes read.
#include <optional>
#include <string>

#include "base/Json.hpp"

namespace tarnwick::accountBodies {

struct Add {
  std::string agent;
  std::optional<std::string> name;
  static Add fromJson(const json::Reader& r) { return {r.req<std::string>("agent"), r.opt<std::string>("name")}; }
  void toJson(json::Writer& w) const { w.set("agent", agent).set("name", name); }
};

struct Pick {
  std::string agent;
  std::string id;
  static Pick fromJson(const json::Reader& r) { return {r.req<std::string>("agent"), r.req<std::string>("id")}; }
  void toJson(json::Writer& w) const { w.set("agent", agent).set("id", id); }
};

struct Rename {
  std::string agent;
  std::string id;
  std::string name;
  static Rename fromJson(const json::Reader& r) {
    return {r.req<std::string>("agent"), r.req<std::string>("id"), r.req<std::string>("name")};
  }
  void toJson(json::Writer& w) const { w.set("agent", agent).set("id", id).set("name", name); }
};

struct Settings {
  std::optional<bool> autoSwitch;
  std::optional<bool> autoContinue;
  static Settings fromJson(const json::Reader& r) { return {r.opt<bool>("autoSwitch"), r.opt<bool>("autoContinue")}; }
  void toJson(json::Writer& w) const { w.set("autoSwitch", autoSwitch).set("autoContinue", autoContinue); }
};

struct Move {
  std::string agent;
  std::string chat;
  std::string account;
  static Move fromJson(const json::Reader& r) {
    return {r.req<std::string>("agent"), r.req<std::string>("chat"), r.req<std::string>("account")};
  }
  void toJson(json::Writer& w) const { w.set("agent", agent).set("chat", chat).set("account", account); }
};

struct Chat {
  std::string agent;
  std::string id;
  static Chat fromJson(const json::Reader& r) { return {r.req<std::string>("agent"), r.req<std::string>("id")}; }
  void toJson(json::Writer& w) const { w.set("agent", agent).set("id", id); }
};

}  // namespace tarnwick::accountBodies
