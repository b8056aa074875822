#include "tools/StateFile.hpp"

#include <unistd.h>

#include <system_error>

#include "base/Files.hpp"
#include "base/MoveAside.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

StateFile::StateFile(fs::path file, std::shared_ptr<Clock> clock, Log log)
    : file_(std::move(file)), clock_(std::move(clock)), log_(std::move(log)) {}

void StateFile::standardLog(const std::string& line) {
  std::string out = line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

std::optional<std::string> StateFile::read() {
  try {
    return files::read(file_);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void StateFile::moveAside() {
  undecodable_ = false;
  std::error_code ec;
  if (auto aside = files::moveAside(file_, *clock_, ec); aside && log_)
    log_("Tarnwick could not read " + file_.string() + "; it was kept as " + aside->string() + ".");
}

void StateFile::removeLeftoverTemporaries(std::chrono::system_clock::time_point before) const {
  files::removeLeftoverTemporaries(file_.parent_path(), file_.filename().string(), before);
}

void StateFile::write(std::string_view bytes) {
  if (createFolder_) files::ensureFolder(file_.parent_path());
  if (undecodable_) moveAside();
  files::atomicWrite(file_, bytes, 0600);
}

void StateFile::writePieces(const std::function<void(const files::PieceWriter&)>& produce) {
  if (createFolder_) files::ensureFolder(file_.parent_path());
  if (undecodable_) moveAside();
  files::atomicWritePieces(file_, produce, 0600);
}

}  // namespace tarnwick
