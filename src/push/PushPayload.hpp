#pragma once
// The JSON document a phone receives for one inbox item. The standard form goes to Apple as it is;
// a relay device gets a reduced form (no build record, no subtitle, bounded texts) that is then
// sealed. Pure functions, no state.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/Models.hpp"

namespace tarnwick {

namespace PushPayload {

// The standard form: sorted keys, optional fields left out. Throws EncodeError if the encoder fails.
std::string build(const Item& item, bool quiet);

// The small picture the phone shows with an item, or nothing.
std::optional<std::string> icon(const Item& item);

// The relay form of a standard form for a device with a relay registration. Throws DecodeError when
// the standard form is not a JSON object, EncodeError when the result cannot be written.
std::string relayForm(std::string_view standard, std::string_view senderName);

// The longest prefix of `text` that is at most `bytes` bytes long and valid UTF-8.
std::string bounded(std::string_view text, size_t bytes);

}  // namespace PushPayload

}  // namespace tarnwick
