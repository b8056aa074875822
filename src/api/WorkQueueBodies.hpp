#pragma once
// The bodies the task list and up-next routes read.
#include <cstdint>
#include <optional>
#include <string>

#include "base/Json.hpp"
#include "core/Models.hpp"

namespace tarnwick::workQueueBodies {

struct NewTask {
  std::string project;
  std::string text;
  static NewTask fromJson(const json::Reader& r) { return {r.req<std::string>("project"), r.req<std::string>("text")}; }
  void toJson(json::Writer& w) const { w.set("project", project).set("text", text); }
};

struct Auto {
  std::string project;
  bool on = false;
  std::optional<Agent> agent;
  static Auto fromJson(const json::Reader& r) {
    return {r.req<std::string>("project"), r.req<bool>("on"), r.opt<Agent>("agent")};
  }
  void toJson(json::Writer& w) const { w.set("project", project).set("on", on).set("agent", agent); }
};

struct AddNext {
  Agent agent = Agent::claude;
  std::string id;
  std::string text;
  static AddNext fromJson(const json::Reader& r) {
    return {r.req<Agent>("agent"), r.req<std::string>("id"), r.req<std::string>("text")};
  }
  void toJson(json::Writer& w) const { w.set("agent", agent).set("id", id).set("text", text); }
};

struct EditNext {
  std::string id;
  std::string text;
  static EditNext fromJson(const json::Reader& r) { return {r.req<std::string>("id"), r.req<std::string>("text")}; }
  void toJson(json::Writer& w) const { w.set("id", id).set("text", text); }
};

struct MoveNext {
  std::string id;
  int64_t position = 0;
  static MoveNext fromJson(const json::Reader& r) { return {r.req<std::string>("id"), r.req<int64_t>("position")}; }
  void toJson(json::Writer& w) const { w.set("id", id).set("position", position); }
};

struct RemoveNext {
  std::string id;
  static RemoveNext fromJson(const json::Reader& r) { return {r.req<std::string>("id")}; }
  void toJson(json::Writer& w) const { w.set("id", id); }
};

}  // namespace tarnwick::workQueueBodies
