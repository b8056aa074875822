#include "push/PushPayload.hpp"

#include "base/Json.hpp"
#include "base/Text.hpp"

namespace tarnwick::PushPayload {

namespace {

constexpr std::string_view kMiddleDot = " \xC2\xB7 ";  // " · "
constexpr size_t kSubtitleCharacters = 120;
constexpr size_t kRelayTitleBytes = 256;
constexpr size_t kRelayBodyBytes = 700;
constexpr size_t kRelaySenderBytes = 128;

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

std::optional<std::string> icon(const Item& item) {
  if (item.build) return "update";
  if (item.from.agent != Agent::script) return std::nullopt;
  const std::string title = text::lower(item.title);
  const std::string& name = item.from.name;
  if (name == "Away guard") {
    if (contains(title, "unplugged")) return "unplugged";
    if (contains(title, "lid")) return "lid";
    if (contains(title, "unlocked")) return "unlocked";
    return "touch";
  }
  if (name == "Your Mac") return contains(title, "password") ? "password" : "permission";
  if (name == "Tarnwick Actions")
    return contains(title, "failed") || contains(title, "didn't") ? "failed" : "done";
  if (contains(title, "working hard")) return "busy";
  return std::nullopt;
}

std::string build(const Item& item, bool quiet) {
  const bool ask = item.kind == Item::Kind::ask;
  const std::string& group = item.build ? item.build->app : item.from.project;

  std::string title = item.from.name;
  if (!group.empty() && group != item.from.name) title += std::string(kMiddleDot) + group;

  json::Writer alert;
  alert.set("title", title).set("body", item.title);
  if (!ask && item.detail) alert.set("subtitle", text::prefix(*item.detail, kSubtitleCharacters));

  json::Writer aps;
  aps.setRaw("alert", alert.take());
  if (!quiet) aps.set("sound", ask ? "bloop-needs.caf" : "bloop-done.caf");
  aps.set("thread-id", std::string(agentName(item.from.agent)));
  if (ask) aps.set("category", "MIRROW_ASK");
  if (quiet) aps.set("interruption-level", "passive");
  aps.set("mutable-content", 1);

  json::Writer doc;
  doc.setRaw("aps", aps.take())
      .set("itemId", item.id)
      .set("kind", item.build ? "build" : ask ? "ask" : "notify")
      .set("build", item.build)
      .set("agent", std::string(agentName(item.from.agent)))
      .set("senderName", item.from.name)
      .set("icon", icon(item));
  return json::encode(doc.take());
}

std::string relayForm(std::string_view standard, std::string_view senderName) {
  json::Value doc = json::parse(standard);
  if (!doc.is_object()) throw DecodeError("the payload is not a JSON object");
  doc.erase("build");
  auto aps = doc.find("aps");
  if (aps != doc.end() && aps->is_object()) {
    auto alert = aps->find("alert");
    if (alert != aps->end() && alert->is_object()) {
      auto oldTitle = alert->find("title");
      auto oldBody = alert->find("body");
      std::string title = oldTitle != alert->end() && oldTitle->is_string()
                              ? bounded(oldTitle->get_ref<const std::string&>(), kRelayTitleBytes)
                              : std::string("Tarnwick");
      std::string body = oldBody != alert->end() && oldBody->is_string()
                             ? bounded(oldBody->get_ref<const std::string&>(), kRelayBodyBytes)
                             : std::string();
      (*alert)["title"] = std::move(title);
      (*alert)["body"] = std::move(body);
      alert->erase("subtitle");
    }
  }
  doc["senderName"] = bounded(senderName, kRelaySenderBytes);
  return json::encode(doc);
}

std::string bounded(std::string_view text, size_t bytes) {
  std::string_view cut = text.substr(0, std::min(bytes, text.size()));
  while (!cut.empty() && !text::isValidUtf8(cut)) cut.remove_suffix(1);
  return std::string(cut);
}

}  // namespace tarnwick::PushPayload
