#pragma once
// The document a phone receives for one inbox item, as a record. The standard form goes to Apple; a
// relay device gets a reduced form (no build record, no subtitle, bounded texts) that is then
// sealed. Built once per item and kept as a record until the bytes leave: encode() is the one place
// a payload becomes text. Pure functions, no state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/JsonFields.hpp"
#include "core/Models.hpp"

namespace tarnwick {

struct PushPayload {
  // "aps.alert": what the notification shows.
  struct Alert {
    std::string title;
    std::string body;
    std::optional<std::string> subtitle;

    static constexpr auto jsonFields =
        json::fields(json::field("title", &Alert::title), json::field("body", &Alert::body),
                     json::field("subtitle", &Alert::subtitle));
    friend bool operator==(const Alert&, const Alert&) = default;
  };

  // "aps": how the phone presents it.
  struct Aps {
    Alert alert;
    std::optional<std::string> sound;
    std::string threadID;  // "thread-id"
    std::optional<std::string> category;
    std::optional<std::string> interruptionLevel;  // "interruption-level"
    int64_t mutableContent = 1;                    // "mutable-content"

    static constexpr auto jsonFields = json::fields(
        json::field("alert", &Aps::alert), json::field("sound", &Aps::sound), json::field("thread-id", &Aps::threadID),
        json::field("category", &Aps::category), json::field("interruption-level", &Aps::interruptionLevel),
        json::field("mutable-content", &Aps::mutableContent));
    friend bool operator==(const Aps&, const Aps&) = default;
  };

  struct Payload {
    Aps aps;
    std::string itemId;
    std::string kind;  // "ask", "notify" or "build"
    std::optional<BuildInfo> build;
    std::string agent;
    std::string senderName;
    std::optional<std::string> icon;

    static constexpr auto jsonFields = json::fields(
        json::field("aps", &Payload::aps), json::field("itemId", &Payload::itemId), json::field("kind", &Payload::kind),
        json::field("build", &Payload::build), json::field("agent", &Payload::agent),
        json::field("senderName", &Payload::senderName), json::field("icon", &Payload::icon));
    friend bool operator==(const Payload&, const Payload&) = default;
  };

  // The standard form of an item's payload.
  static Payload standard(const Item& item, bool quiet);

  // The relay form of a standard form, for a device with a relay registration.
  static Payload relayForm(Payload standard, std::string_view senderName);

  // The bytes that leave: sorted keys, compact, optional fields left out. Throws EncodeError if the
  // encoder fails.
  static std::string encode(const Payload& payload);

  // The small picture the phone shows with an item, or nothing.
  static std::optional<std::string> icon(const Item& item);

  // The longest prefix of `text` that is at most `bytes` bytes long and valid UTF-8.
  static std::string bounded(std::string_view text, size_t bytes);
};

}  // namespace tarnwick
