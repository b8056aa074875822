#include "transcripts/ChatRecords.hpp"

#include "platform/FileTree.hpp"

namespace tarnwick {

std::string chatKey(Agent agent, std::string_view id) {
  std::string key(agentName(agent));
  key += '|';
  key += id;
  return key;
}

LogVersion LogVersion::of(const std::filesystem::path& file) {
  auto a = platform::attributesOf(file);
  if (!a) return {};
  return LogVersion{a->size, a->modifiedAt};
}

std::string LogVersion::receipt() const {
  json::Value o = json::Value::object();
  o["size"] = size;
  if (modifiedAt) o["modifiedAt"] = modifiedAt->referenceSeconds();
  return json::encode(o);
}

std::optional<LogVersion> LogVersion::fromReceipt(std::string_view text) {
  auto v = json::tryParse(text);
  if (!v || !v->is_object()) return std::nullopt;
  try {
    json::Reader r(*v);
    LogVersion out;
    out.size = r.req<int64_t>("size");
    if (auto seconds = r.opt<double>("modifiedAt")) {
      out.modifiedAt = Date::fromReferenceSeconds(*seconds);
      if (!out.modifiedAt) return std::nullopt;
    }
    return out;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace tarnwick
