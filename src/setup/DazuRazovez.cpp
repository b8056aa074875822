#include "setup/DazuRazovez.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "setup/Backups.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The file the shell reads: a start file kept by a dotfile manager is a link into its repository.
fs::path targetOf(const fs::path& file) {
  std::error_code ec;
  fs::path target = fs::weakly_canonical(file, ec);
  return ec ? file : target;
}

// The text of a start file for the checks: a missing, unreadable or non-UTF-8 one reads as empty.
std::string textForChecks(const fs::path& file) {
  try {
    auto bytes = files::read(file);
    if (!bytes || !text::isValidUtf8(*bytes)) return {};
    return std::move(*bytes);
  } catch (const std::exception&) {  // expected: such a file holds no block
    return {};
  }
}

}  // namespace

std::vector<fs::path> DazuRazovez::files(const fs::path& home) {
  std::vector<fs::path> out{home / ".zshrc"};
  std::error_code ec;
  if (fs::exists(home / ".bashrc", ec)) out.push_back(home / ".bashrc");
  return out;
}

std::string DazuRazovez::block(const fs::path& binary) {
  std::string quoted;
  for (char c : binary.string()) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  const std::string q = "'" + quoted + "'";
  std::string out;
  out += kBegin;
  out += "\n";
  out += kComment;
  out += "\n";
  for (std::string_view agent : agents) {
    std::string c(agent);
    out += c + "() { " + q + " " + c + " \"$@\"; }\n";
  }
  out += "tarnwick() { " + q + " \"$@\"; }\n";
  out += "vesk() { " + q + " tui \"$@\"; }\n";
  out += "mirrow() { " + q + " \"$@\"; }\n";
  out += kEnd;
  return out;
}

std::string DazuRazovez::removing(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inside = false, first = true;
  size_t at = 0;
  for (;;) {
    size_t lf = text.find('\n', at);
    std::string_view piece = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    if (!inside && piece == kBegin) {
      inside = true;
    } else if (inside) {
      if (piece == kEnd) inside = false;
    } else {
      if (!first) out += '\n';
      out += piece;
      first = false;
    }
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return out;
}

bool DazuRazovez::isOn(const fs::path& home) {
  for (const auto& file : files(home))
    if (text::contains(textForChecks(file), kBegin)) return true;
  return false;
}

bool DazuRazovez::isStale(const fs::path& binary, const fs::path& home) {
  const std::string current = block(binary);
  for (const auto& file : files(home)) {
    std::string text = textForChecks(file);
    if (text::contains(text, kBegin) && !text::contains(text, current)) return true;
  }
  return false;
}

void DazuRazovez::set(bool on, const fs::path& binary, const fs::path& home) {
  set(on, binary, home, *Clock::system(), &uuid::make);
}

void DazuRazovez::set(bool on, const fs::path& binary, const fs::path& home, const Clock& clock,
                      const std::function<std::string()>& makeUUID) {
  struct Change {
    fs::path target;
    std::string text;
    bool existed = false;
    mode_t mode = 0644;
  };
  std::vector<Change> changes;
  const std::string ours = block(binary);
  for (const auto& file : files(home)) {
    Change change;
    change.target = targetOf(file);
    std::optional<std::string> bytes = files::read(change.target);
    if (bytes && !text::isValidUtf8(*bytes))
      throw IntegrationError(file.string() + " is not UTF-8 text; it was left as it is.");
    std::string before = bytes.value_or("");
    change.text = removing(before);
    if (on) {
      if (!change.text.empty() && change.text.back() != '\n') change.text += '\n';
      change.text += "\n" + ours + "\n";
    }
    if (bytes && change.text == before) continue;
    if (!bytes && change.text.empty()) continue;
    change.existed = bytes.has_value();
    struct stat info {};
    if (::stat(change.target.c_str(), &info) == 0) change.mode = info.st_mode & 07777;
    changes.push_back(std::move(change));
  }
  for (const auto& change : changes) {
    if (change.existed) backups::copy(home, change.target, clock, makeUUID);
    files::atomicWrite(change.target, change.text, change.mode);
  }
}

}  // namespace tarnwick
