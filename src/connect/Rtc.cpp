#include "connect/Rtc.hpp"

#include <cstring>

namespace tarnwick::connect {

int rtcCopyOut(const std::string& text, char* buffer, int size) {
  const int needed = static_cast<int>(text.size()) + 1;
  if (!buffer) return needed;
  if (size < needed) return rtcError::tooSmall;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return needed;
}

}  // namespace tarnwick::connect
