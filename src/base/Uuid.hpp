#pragma once
#include <string>
#include <string_view>

namespace tarnwick::uuid {

// A random version-4 UUID in lower case: "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
std::string make();
// The 8-4-4-4-12 hexadecimal form, either letter case.
bool isValid(std::string_view text);

}  // namespace tarnwick::uuid
