#include "push/PushPayload.hpp"

#include "base/Text.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kMiddleDot = " \xC2\xB7 ";  // " · "
constexpr size_t kSubtitleCharacters = 120;
constexpr size_t kRelayTitleBytes = 256;
constexpr size_t kRelayBodyBytes = 700;
constexpr size_t kRelaySenderBytes = 128;

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// The text as the encoder writes it (invalid UTF-8 replaced), so that a cut by bytes falls where it
// would in the encoded standard form.
std::string asEncoded(std::string text) {
  if (text::isValidUtf8(text)) return text;
  return json::decode<std::string>(json::encode(text));
}

}  // namespace

// --- the record ----------------------------------------------------------------------------------

// --- forms ---------------------------------------------------------------------------------------

std::optional<std::string> PushPayload::icon(const Item& item) {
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
  if (name == "Tarnwick Actions") return contains(title, "failed") || contains(title, "didn't") ? "failed" : "done";
  if (contains(title, "working hard")) return "busy";
  return std::nullopt;
}

PushPayload::Payload PushPayload::standard(const Item& item, bool quiet) {
  const bool ask = item.kind == Item::Kind::ask;
  const std::string& group = item.build ? item.build->app : item.from.project;

  Payload p;
  p.aps.alert.title = item.from.name;
  if (!group.empty() && group != item.from.name) p.aps.alert.title += std::string(kMiddleDot) + group;
  p.aps.alert.body = item.title;
  if (!ask && item.detail) p.aps.alert.subtitle = text::prefix(*item.detail, kSubtitleCharacters);
  if (!quiet) p.aps.sound = ask ? "bloop-needs.caf" : "bloop-done.caf";
  p.aps.threadID = std::string(agentName(item.from.agent));
  if (ask) p.aps.category = "MIRROW_ASK";
  if (quiet) p.aps.interruptionLevel = "passive";
  p.aps.mutableContent = 1;
  p.itemId = item.id;
  p.kind = item.build ? "build" : ask ? "ask" : "notify";
  p.build = item.build;
  p.agent = std::string(agentName(item.from.agent));
  p.senderName = item.from.name;
  p.icon = icon(item);
  return p;
}

PushPayload::Payload PushPayload::relayForm(Payload standard, std::string_view senderName) {
  Payload p = std::move(standard);
  p.build.reset();
  p.aps.alert.title = bounded(asEncoded(std::move(p.aps.alert.title)), kRelayTitleBytes);
  p.aps.alert.body = bounded(asEncoded(std::move(p.aps.alert.body)), kRelayBodyBytes);
  p.aps.alert.subtitle.reset();
  p.senderName = bounded(senderName, kRelaySenderBytes);
  return p;
}

std::string PushPayload::encode(const Payload& payload) { return json::encode(payload); }

std::string PushPayload::bounded(std::string_view text, size_t bytes) {
  std::string_view cut = text.substr(0, std::min(bytes, text.size()));
  while (!cut.empty() && !text::isValidUtf8(cut)) cut.remove_suffix(1);
  return std::string(cut);
}

}  // namespace tarnwick
