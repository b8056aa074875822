#include "cli/SavedListInput.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/ServiceError.hpp"

namespace tarnwick::savedLists {

std::string readInput(size_t limit) {
  constexpr size_t kPiece = 8192;
  std::string data;
  char piece[kPiece];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "standard input");
    if (n == 0) break;
    data.append(piece, static_cast<size_t>(n));
    // Refused at once, before the rest is read: nothing is saved.
    if (data.size() > limit) throw ServiceError::badRequest();
  }
  return data;
}

}  // namespace tarnwick::savedLists
