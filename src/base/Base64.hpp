#pragma once
// Strict standard base64: the standard alphabet, padding required, no white space.
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base64 {

std::string encode(std::string_view bytes);
// Empty on anything but canonical standard base64 (length a multiple of 4, '=' only at the end).
std::optional<std::string> decode(std::string_view text);
// The URL-safe alphabet without padding (JWT segments).
std::string encodeUrl(std::string_view bytes);

}  // namespace tarnwick::base64
