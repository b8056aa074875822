#pragma once
// The rules both directions of the wire share for a header block: its lines, the "name: value"
// fields after the first line, and the "content-length" value. Strict: a field line without a colon,
// a name that is not a token, a repeated name, a control byte in a value, or a length that is not
// plain digits is refused (nothing is returned) rather than guessed at.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::headerFields {

// The parts of `s` between separators, empty parts included (so "a,,b" gives three).
std::vector<std::string_view> split(std::string_view s, std::string_view separator);

// The fields of `lines` (the header block's lines after its first): names lower-cased, values
// trimmed of surrounding blanks (the tab and the Unicode space separators). The block must be valid
// UTF-8; nothing when a line breaks the rules above.
std::optional<std::map<std::string, std::string>> read(const std::vector<std::string_view>& lines);

// Digits only, any number of leading zeros, at most `max`; nothing otherwise.
std::optional<size_t> contentLength(std::string_view value, size_t max);

}  // namespace tarnwick::headerFields
