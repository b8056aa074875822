#include "chats/ChatReading.hpp"

namespace tarnwick {

ChatReading::StartOptions::Folder ChatReading::StartOptions::Folder::fromJson(const json::Reader& r) {
  return {r.req<std::string>("path"), r.req<std::string>("name")};
}

void ChatReading::StartOptions::Folder::toJson(json::Writer& w) const {
  w.set("path", path);
  w.set("name", name);
}

ChatReading::StartOptions::Model ChatReading::StartOptions::Model::fromJson(const json::Reader& r) {
  return {r.opt<std::string>("id"), r.req<std::string>("name"), r.req<std::string>("detail")};
}

void ChatReading::StartOptions::Model::toJson(json::Writer& w) const {
  w.set("id", id);
  w.set("name", name);
  w.set("detail", detail);
}

ChatReading::StartOptions ChatReading::StartOptions::fromJson(const json::Reader& r) {
  return {r.req<std::vector<Folder>>("folders"), r.req<std::map<std::string, std::vector<Model>>>("models"),
          r.req<std::vector<std::string>>("agents"), r.req<std::vector<CustomChats::Definition>>("custom")};
}

void ChatReading::StartOptions::toJson(json::Writer& w) const {
  w.set("folders", folders);
  w.set("models", models);
  w.set("agents", agents);
  w.set("custom", custom);
}

}  // namespace tarnwick
