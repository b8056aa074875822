#include "tools/StateFile.hpp"

#include <unistd.h>

#include <system_error>

#include "base/Files.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// "20261217T023000Z": the time in a file name, without the separators some tools dislike.
std::string fileStamp(Date d) {
  std::string out;
  for (char c : d.iso())
    if (c != '-' && c != ':') out += c;
  return out;
}

}  // namespace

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
  // Never over an earlier copy: a second bad file in the same second gets a name of its own.
  std::string base = file_.filename().string() + ".bad-" + fileStamp(clock_->now());
  std::error_code ec;
  for (int n = 1; n <= 100; ++n) {
    fs::path aside = file_.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    if (files::renameNoReplace(file_, aside, ec)) {
      if (log_) log_("Tarnwick could not read " + file_.string() + "; it was kept as " + aside.string() + ".");
      return;
    }
    if (ec != std::errc::file_exists) return;
  }
}

void StateFile::write(std::string_view bytes) {
  try {
    files::ensureFolder(file_.parent_path());
  } catch (const std::exception&) {
    // The write below fails too, and says nothing.
  }
  if (undecodable_) moveAside();
  try {
    files::atomicWrite(file_, bytes, 0600);
  } catch (const std::exception&) {
  }
}

}  // namespace tarnwick
