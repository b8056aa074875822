#pragma once
// Whole reads and writes over a blocking file descriptor: interrupted calls and short transfers are
// carried on, so callers never hand-write the loop.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace tarnwick::fdio {

// Writes all of `bytes`, retrying after EINTR and short writes. False when a write fails (errno says
// why) or makes no progress (errno is then EIO).
bool writeAll(int fd, std::string_view bytes);
// Appends what `fd` gives to `out` until its end, retrying after EINTR; stops once `out` holds
// `limit` bytes, reading none beyond. False when a read fails (errno says why); what was read by
// then stays in `out`.
bool readAll(int fd, std::string& out, size_t limit = std::numeric_limits<size_t>::max());

}  // namespace tarnwick::fdio
