#include "cli/ActionCommands.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "core/ServiceError.hpp"
#include "projects/Actions.hpp"

namespace tarnwick::actionCommands {

namespace {

constexpr size_t kPiece = 8192;

std::string readInputWithin(size_t limit) {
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

}  // namespace

int list(const std::filesystem::path& home) {
  report::printJSON(Actions::readDefinitions(home));
  return exitStatus::success;
}

int save(const std::filesystem::path& home) {
  std::string data = readInputWithin(Actions::kMaxListBytes);
  Actions::writeDefinitions(home, data);
  report::out(kSaved);
  return exitStatus::success;
}

}  // namespace tarnwick::actionCommands
