#include "cli/SavedListInput.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "base/FdIo.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick::savedLists {

std::string readInput(size_t limit) {
  std::string data;
  // One byte past the limit is enough to refuse: the rest is never read and nothing is saved.
  size_t most = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  if (!fdio::readAll(STDIN_FILENO, data, most))
    throw std::system_error(errno, std::generic_category(), "standard input");
  if (data.size() > limit) throw ServiceError::badRequest();
  return data;
}

}  // namespace tarnwick::savedLists
