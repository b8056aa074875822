#include "chats/StartRules.hpp"

#include <system_error>
#include <vector>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick::startRules {

namespace fs = std::filesystem;

bool isModelName(std::string_view model) {
  // \z, not $: "$" also matches before a final line end, which would let "opus\n" through.
  static const text::Regex pattern("^[A-Za-z0-9][A-Za-z0-9._\\-\\[\\]]{0,79}\\z");
  return pattern.search(model);
}

std::string expandFolder(std::string_view folder, const fs::path& home) {
  std::string path = files::expandTilde(folder, home);
  if (!path.starts_with("/")) {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    path = (ec ? fs::path("/") : here).string() + "/" + path;
  }
  return files::standardize(path);
}

std::optional<std::string> earlierChat(const fs::path& receipt, const std::string& fingerprint) {
  std::optional<std::string> held;
  try {
    held = files::read(receipt);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!held || !text::isValidUtf8(*held)) return std::nullopt;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < held->size()) {
    size_t end = held->find('\n', start);
    if (end == std::string::npos) end = held->size();
    if (end > start) lines.push_back(held->substr(start, end - start));
    start = end + 1;
  }
  // Only a finished request with the same content answers; one still waiting, or another request
  // under the same id, is refused.
  if (lines.size() == 2 && lines[0] == fingerprint) return lines[1];
  throw ServiceError::badRequest();
}

void completeReceipt(const fs::path& receipt, const std::string& fingerprint, const std::string& id) {
  try {
    // Cursor and Antigravity starts may be the first to write a receipt here.
    files::ensureFolder(receipt.parent_path());
    files::atomicWrite(receipt, fingerprint + "\n" + id);
  } catch (const std::exception&) {
    // The chat exists all the same; a repeat of the request is then refused instead of answered.
  }
}

}  // namespace tarnwick::startRules
