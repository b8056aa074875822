#pragma once
// How large the parts of an item may be when a caller sends them. Each limit is far above what
// agents send (a detail holds a plan, a diff or a command's output tail), and together they keep a
// listing of the inbox, which carries every item whole, to a size the service can answer quickly.
// Sizes are bytes of UTF-8.
#include <cstddef>
#include <string_view>

#include "core/Models.hpp"

namespace tarnwick::limits {

inline constexpr size_t kTitleBytes = 4096;
inline constexpr size_t kDetailBytes = 262'144;
inline constexpr size_t kOptionCount = 64;
inline constexpr size_t kOptionBytes = 1024;
inline constexpr size_t kAnswerBytes = 65'536;
// The sender's name, project and session each.
inline constexpr size_t kSenderBytes = 1024;

// Throws ServiceError::badRequest naming the first field over its limit; nothing else is checked.
void checkCreate(const CreateRequest& request);
void checkAnswer(std::string_view answer);

}  // namespace tarnwick::limits
