#include "projects/BuildLibrary.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "core/ServiceError.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

namespace buildPaths {

// The resolved, standardised form of a location; nothing when it cannot be resolved (a location that
// does not exist yet is resolved through its nearest existing parent).
std::optional<std::string> resolved(const fs::path& location) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(location, ec);
  if (ec) return std::nullopt;
  return real.lexically_normal().string();
}

}  // namespace buildPaths

}  // namespace

BuildLibrary::BuildLibrary(const fs::path& home, Config config)
    : root_(Config::directory(home) / "builds"), config_(std::move(config)) {}

std::string BuildLibrary::validateBase(const std::string& base) {
  if (!Config::acceptsPublicURL(base)) throw IntegrationError(std::string(kPairingText));
  return base;
}

std::string BuildLibrary::pageURL() const {
  if (!config_.publicURL) throw IntegrationError(std::string(kPairingText));
  return validateBase(*config_.publicURL) + "/b/" + config_.buildSecret + "/";
}

bool BuildLibrary::component(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.size() > kMostComponentBytes) return false;
  for (unsigned char c : text)
    if (c < 32 || c == 127 || c == '/' || c == '\\' || c == ':') return false;
  // U+0085, U+2028 and U+2029 are line breaks too (the ASCII ones are control characters).
  for (std::string_view breakText : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    if (text.find(breakText) != std::string_view::npos) return false;
  return true;
}

fs::path BuildLibrary::safe(const std::vector<std::string>& components, bool mustExist) const {
  for (const auto& c : components)
    if (!component(c)) throw ServiceError::notFound();
  fs::path location = root_;
  auto step = [&](const fs::path& item) {
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) {
      if (mustExist || errno != ENOENT) throw ServiceError::notFound();
      return;
    }
    if (S_ISLNK(info.st_mode)) throw ServiceError::notFound();
  };
  step(location);
  for (const auto& c : components) {
    location /= c;
    step(location);
  }
  auto root = buildPaths::resolved(root_);
  auto full = buildPaths::resolved(location);
  if (!root || !full || (*full != *root && !full->starts_with(*root + "/"))) throw ServiceError::notFound();
  return location;
}

std::string BuildLibrary::pct(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string BuildLibrary::folderURL(std::string_view name) const { return pageURL() + pct(name) + "/"; }

std::string BuildLibrary::installURL(std::string_view name) const {
  return "itms-services://?action=download-manifest&url=" + pct(folderURL(name) + "manifest.plist");
}

}  // namespace tarnwick
