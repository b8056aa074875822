#pragma once
// Terminal columns of text, on ICU like the rest of base/Text: a character (grapheme cluster) takes
// two columns when it is East Asian Wide or Fullwidth or shows as an emoji (Emoji_Presentation, or a
// variation selector 16 in it), otherwise one.
#include <string>
#include <string_view>

namespace tarnwick::text {

size_t columns(std::string_view s);
// s in exactly `width` columns: padded with spaces when it takes fewer, otherwise cut at a character
// boundary to at most width - 1 columns, then "\u2026" and spaces up to the width.
std::string fitColumns(std::string_view s, size_t width);

}  // namespace tarnwick::text
