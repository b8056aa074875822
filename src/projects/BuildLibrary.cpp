#include "projects/BuildLibrary.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/FdIo.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/UniqueFd.hpp"
#include "base/Uuid.hpp"
#include "core/Credentials.hpp"
#include "core/ServiceError.hpp"
#include "http/HTTPResponse.hpp"
#include "http/Target.hpp"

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

// Whether `path` is a regular file, its final link not followed; the file system's error when its
// attributes cannot be read.
bool regularFile(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    throw fs::filesystem_error("lstat", path, std::error_code(errno, std::generic_category()));
  return S_ISREG(info.st_mode);
}

// Whether a source to publish is a regular file; false also when it or a folder on its way is
// missing (the sender's mistake, not the service's).
bool regularSource(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw fs::filesystem_error("lstat", path, std::error_code(errno, std::generic_category()));
  }
  return S_ISREG(info.st_mode);
}

[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// A byte-for-byte copy into a new file, in the kernel where it can (copy_file_range), else by
// read and write. The source is opened without following a link and must still be a regular file.
void copyRegular(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) fail("open", from);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) fail("fstat", from);
  if (!S_ISREG(info.st_mode)) throw ServiceError::badRequest();
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) fail("open", to);
  bool kernel = true;
  for (;;) {
    ssize_t n = kernel ? ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0) : 0;
    if (kernel && n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      kernel = false;
      continue;
    }
    if (kernel) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("copy_file_range", to);
      if (n == 0) break;
      continue;
    }
    char buffer[1 << 16];
    ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("read", from);
    if (got == 0) break;
    if (!fdio::writeAll(out.get(), std::string_view(buffer, static_cast<size_t>(got)))) fail("write", to);
  }
  if (::close(out.release()) != 0) fail("close", to);
}

// Two or more dot-separated labels of ASCII letters, digits and "-", none empty.
bool bundleIdentifier(std::string_view text) {
  size_t labels = 0;
  size_t length = 0;
  for (char c : text) {
    if (c == '.') {
      if (length == 0) return false;
      ++labels;
      length = 0;
      continue;
    }
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!plain) return false;
    ++length;
  }
  return length > 0 && labels >= 1;
}

// Whether XML 1.0 can carry the text at all: no control character but tab, line feed and carriage
// return, and neither U+FFFE nor U+FFFF. Escaping cannot save the others.
bool xmlCharacters(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  return text.find("\xEF\xBF\xBE") == std::string_view::npos && text.find("\xEF\xBF\xBF") == std::string_view::npos;
}

// &, < and > as entities, and with `quotes` both quote marks too (for attribute values).
std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quotes ? "&quot;" : "\"";
        break;
      case '\'':
        out += quotes ? "&#39;" : "'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string xmlText(std::string_view text) { return escaped(text, false); }

// The staging folder, removed with its content whatever ends the publish.
struct Staging {
  fs::path path;
  ~Staging() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The content type of a file the pages serve, by its lower-cased extension; none for the rest.
std::optional<std::string> servedType(const fs::path& location) {
  std::string extension = text::lower(location.extension().string());
  if (extension == ".ipa") return "application/octet-stream";
  if (extension == ".plist") return "text/xml";
  if (extension == ".png") return "image/png";
  if (extension == ".html") return "text/html";
  return std::nullopt;
}

std::string html(std::string_view text) { return escaped(text, true); }

struct Listed {
  std::string title;
  std::string version;
};

// The text of a string node, if it is one.
std::optional<std::string> plistText(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (!value) return std::nullopt;
  std::string out(value);
  ::free(value);
  return out;
}

using OwnedPlist = std::unique_ptr<void, void (*)(plist_t)>;

// A property list (XML or binary) read from bytes; null when it is none.
OwnedPlist parsedPlist(std::string_view bytes) {
  plist_t root = nullptr;
  if (bytes.size() <= (64u << 20)) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return OwnedPlist(root, plist_free);
}

// The "metadata" dictionary of a manifest's first item, when "items" is a non-empty list of
// dictionaries; null otherwise.
plist_t manifestMetadata(plist_t root) {
  if (!root || plist_get_node_type(root) != PLIST_DICT) return nullptr;
  plist_t items = plist_dict_get_item(root, "items");
  if (!items || plist_get_node_type(items) != PLIST_ARRAY || plist_array_get_size(items) == 0) return nullptr;
  for (uint32_t i = 0; i < plist_array_get_size(items); ++i)
    if (plist_get_node_type(plist_array_get_item(items, i)) != PLIST_DICT) return nullptr;
  plist_t metadata = plist_dict_get_item(plist_array_get_item(items, 0), "metadata");
  return metadata && plist_get_node_type(metadata) == PLIST_DICT ? metadata : nullptr;
}

// The title and version a manifest (XML or binary) lists, or nothing when it has another shape.
std::optional<Listed> listedBuild(const std::string& bytes) {
  OwnedPlist root = parsedPlist(bytes);
  plist_t metadata = manifestMetadata(root.get());
  if (!metadata) return std::nullopt;
  auto title = plistText(plist_dict_get_item(metadata, "title"));
  auto version = plistText(plist_dict_get_item(metadata, "bundle-version"));
  if (!title || !version) return std::nullopt;
  return Listed{std::move(*title), std::move(*version)};
}

// Manifests are a few hundred bytes; anything far larger is no manifest of ours.
constexpr size_t kLongestManifest = 4u << 20;

// "a/b//c" as "a", "b", "", "c": empty parts kept.
std::vector<std::string> pathParts(std::string_view path) {
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    size_t slash = path.find('/', from);
    parts.emplace_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return parts;
}

// The percent-decoded path of an address read as URL components ("scheme://authority/path?query",
// the scheme optional, any fragment ignored); nothing when it does not read as one.
std::optional<std::string> addressPath(std::string_view address) {
  address = address.substr(0, address.find('#'));
  size_t colon = address.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view scheme = address.substr(0, colon);
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    bool isScheme = letter(scheme.front()) && std::all_of(scheme.begin(), scheme.end(), [&](char c) {
                      return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
                    });
    if (isScheme) address = address.substr(colon + 1);
  }
  auto parsed = parseTarget(address);
  if (!parsed) return std::nullopt;
  return std::move(parsed->path);
}

constexpr std::string_view kPageHead =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\"><meta name=\"referrer\" content=\"no-referrer\">"
    "<title>Tarnwick builds</title><style>body{font:18px system-ui;max-width:640px;margin:3rem "
    "auto;padding:1rem}li{margin:2rem 0}img{vertical-align:middle;border-radius:14px}a{color:#165bc2}</style>"
    "<h1>Tarnwick builds</h1><ul>";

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

std::string BuildLibrary::manifest(const PublishRequest& request, const std::string& folderAddress, bool icon) {
  using buildPaths::xmlText;
  auto text = [](std::string_view key, std::string_view value) {
    return "<key>" + xmlText(key) + "</key><string>" + xmlText(value) + "</string>";
  };
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict><key>items</key><array><dict><key>assets</key><array>";
  out +=
      "<dict>" + text("kind", "software-package") + text("url", folderAddress + pct(request.name + ".ipa")) + "</dict>";
  if (icon) out += "<dict>" + text("kind", "display-image") + text("url", folderAddress + "icon.png") + "</dict>";
  out += "</array><key>metadata</key><dict>";
  out += text("bundle-identifier", request.bundleID) + text("bundle-version", request.version) +
         text("kind", "software") + text("title", request.name);
  out += "</dict></dict></array></dict></plist>\n";
  return out;
}

UniqueFd BuildLibrary::regular(const fs::path& location) {
  if (!buildPaths::regularFile(location)) throw ServiceError::notFound();
  // Not following a link and not waiting on a FIFO swapped in since the check.
  UniqueFd fd(::open(location.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOENT) throw ServiceError::notFound();
    buildPaths::fail("open", location);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) buildPaths::fail("fstat", location);
  if (!S_ISREG(info.st_mode)) throw ServiceError::notFound();
  // Read front to back, once: a larger read-ahead.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

HTTPResponse BuildLibrary::response(const std::string& path) const {
  std::vector<std::string> parts = buildPaths::pathParts(path);
  if (parts.size() < 4 || !parts[0].empty() || parts[1] != "b") throw ServiceError::notFound();
  if (!Credentials::equal(Credentials::hash(parts[2]), Credentials::hash(config_.buildSecret)))
    throw ServiceError::notFound();
  if (parts.size() == 4 && parts[3].empty()) return index();
  std::vector<std::string> components(parts.begin() + 3, parts.end());
  fs::path location = safe(components, true);
  auto type = buildPaths::servedType(location);
  if (!type) throw ServiceError::notFound();
  UniqueFd fd = regular(location);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) buildPaths::fail("fstat", location);
  HTTPResponse out("", *type, 200);
  out.file = std::make_shared<HTTPResponse::File>();
  out.file->fd = std::move(fd);
  out.file->length = static_cast<uint64_t>(info.st_size);
  return out;
}

HTTPResponse BuildLibrary::index() const {
  std::string entries;
  bool any = false;
  struct stat rootInfo {};
  if (::lstat(root_.c_str(), &rootInfo) == 0 || errno != ENOENT) {
    safe({}, true);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::optional<buildPaths::Listed> listed;
      try {
        UniqueFd fd = regular(safe({name, "manifest.plist"}, true));
        std::string bytes;
        if (fdio::readAll(fd.get(), bytes, (64u << 20) + 1)) listed = buildPaths::listedBuild(bytes);
      } catch (const ServiceError&) {
      } catch (const fs::filesystem_error&) {
      }
      if (!listed) continue;
      const std::string folder = folderURL(name);
      bool icon = true;
      try {
        safe({name, "icon.png"}, true);
      } catch (const ServiceError&) {
        icon = false;
      }
      using buildPaths::html;
      entries += "<li>";
      if (icon) entries += "<img width=\"64\" height=\"64\" alt=\"\" src=\"" + html(folder + "icon.png") + "\"> ";
      entries += "<strong>" + html(listed->title) + "</strong> " + html(listed->version);
      entries += " \u00b7 <a href=\"" + html(installURL(name)) + "\">Install</a></li>\n";
      any = true;
    }
  }
  std::string page(buildPaths::kPageHead);
  page += entries;
  page += "</ul>";
  if (!any) page += "<p>No builds published yet.</p>";
  page += "</html>";
  return HTTPResponse(std::move(page), "text/html", 200);
}

BuildInfo BuildLibrary::publish(const PublishRequest& request) const {
  if (!component(request.name)) throw ServiceError::badRequest();
  if (text::trimWhitespaceAndNewlines(request.version).empty() || request.version.size() > 64)
    throw ServiceError::badRequest();
  // Both go into the manifest, which must stay a property list the phone can read.
  if (!buildPaths::xmlCharacters(request.name) || !buildPaths::xmlCharacters(request.version))
    throw ServiceError::badRequest();
  if (!buildPaths::bundleIdentifier(request.bundleID)) throw ServiceError::badRequest();
  if (text::lower(fs::path(request.path).extension().string()) != ".ipa") throw ServiceError::badRequest();
  const std::string folder = folderURL(request.name);
  const std::string ipaName = request.name + ".ipa";
  for (const auto& file : {ipaName, std::string("icon.png"), std::string("manifest.plist")})
    safe({request.name, file}, false);
  safe({request.name}, false);
  if (!buildPaths::regularSource(request.path)) throw ServiceError::badRequest();
  if (request.icon && !buildPaths::regularSource(*request.icon)) throw ServiceError::badRequest();

  fs::create_directories(root_ / request.name);
  std::string upper = uuid::make();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  fs::path staging = root_ / (".publish-" + upper);
  if (::mkdir(staging.c_str(), 0700) != 0) buildPaths::fail("mkdir", staging);
  buildPaths::Staging cleanup{staging};

  buildPaths::copyRegular(request.path, staging / ipaName);
  if (request.icon) buildPaths::copyRegular(*request.icon, staging / "icon.png");
  files::atomicWrite(staging / "manifest.plist", manifest(request, folder, request.icon.has_value()), 0644,
                     files::Sync::none);

  for (const auto& file : {ipaName, std::string("icon.png"), std::string("manifest.plist")}) {
    fs::path target = safe({request.name, file}, false);
    fs::path staged = staging / file;
    if (fs::exists(fs::symlink_status(staged))) {
      // rename replaces a target file in one step.
      if (::rename(staged.c_str(), target.c_str()) != 0) buildPaths::fail("rename", target);
    } else if (fs::exists(fs::symlink_status(target))) {
      fs::remove(target);
    }
  }

  BuildInfo info;
  info.app = request.name;
  info.version = request.version;
  info.installUrl = installURL(request.name);
  if (request.icon) info.iconUrl = folder + "icon.png";
  return info;
}

std::optional<std::vector<std::optional<std::string>>> BuildLibrary::plistTexts(std::string_view bytes,
                                                                                const std::vector<std::string>& keys) {
  buildPaths::OwnedPlist root = buildPaths::parsedPlist(bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  for (const auto& key : keys) out.push_back(buildPaths::plistText(plist_dict_get_item(root.get(), key.c_str())));
  return out;
}

BuildLibrary::LocalBuild BuildLibrary::localBuild(std::string_view installURL) const {
  constexpr std::string_view scheme = "itms-services:";
  if (!installURL.starts_with(scheme)) throw ServiceError::notFound();
  auto link = parseTarget(installURL.substr(scheme.size()));
  if (!link) throw ServiceError::notFound();
  const std::optional<std::string>* manifestAddress = nullptr;
  for (const auto& item : link->queryItems)
    if (item.name == "url") {
      manifestAddress = &item.value;
      break;
    }
  if (!manifestAddress || !*manifestAddress) throw ServiceError::notFound();
  auto inner = buildPaths::addressPath(**manifestAddress);
  if (!inner) throw ServiceError::notFound();
  std::vector<std::string> parts = buildPaths::pathParts(*inner);
  if (parts.size() != 5 || !parts[0].empty() || parts[1] != "b" || parts[4] != "manifest.plist")
    throw ServiceError::notFound();
  if (!Credentials::equal(Credentials::hash(parts[2]), Credentials::hash(config_.buildSecret)))
    throw ServiceError::notFound();
  const std::string& name = parts[3];

  const std::string noPlist = "the build's manifest is no property list";
  std::string bytes;
  {
    const fs::path manifest = safe({name, "manifest.plist"}, true);
    UniqueFd fd = regular(manifest);
    if (!fdio::readAll(fd.get(), bytes, buildPaths::kLongestManifest + 1)) buildPaths::fail("read", manifest);
    if (bytes.size() > buildPaths::kLongestManifest) throw IntegrationError(noPlist);
  }
  buildPaths::OwnedPlist plist = buildPaths::parsedPlist(bytes);
  if (!plist) throw IntegrationError(noPlist);
  plist_t metadata = buildPaths::manifestMetadata(plist.get());
  if (!metadata) throw ServiceError::notFound();
  auto bundle = buildPaths::plistText(plist_dict_get_item(metadata, "bundle-identifier"));
  auto version = buildPaths::plistText(plist_dict_get_item(metadata, "bundle-version"));
  auto title = buildPaths::plistText(plist_dict_get_item(metadata, "title"));
  if (!bundle || !version || !title) throw ServiceError::notFound();
  fs::path ipa = safe({name, name + ".ipa"}, true);
  regular(ipa);
  return LocalBuild{std::move(ipa), std::move(*bundle), std::move(*version), std::move(*title)};
}

std::optional<BuildLibrary::LocalBuild> BuildLibrary::newestBuild(std::string_view bundle) const {
  // The root itself is opened without following a link; each folder, manifest and archive below it
  // through that descriptor, none of them a link either.
  UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(::dup(root.get())), ::closedir);
  if (!listing) return std::nullopt;
  std::optional<LocalBuild> best;
  struct timespec bestTime {};
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (!component(name)) continue;
    UniqueFd folder(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) continue;
    UniqueFd manifestFd(::openat(folder.get(), "manifest.plist", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat manifestInfo {};
    if (!manifestFd || ::fstat(manifestFd.get(), &manifestInfo) != 0 || !S_ISREG(manifestInfo.st_mode)) continue;
    const struct timespec modified = manifestInfo.st_mtim;
    // Only a strictly later manifest can take the place of the best so far: the others are not read.
    if (best && (modified.tv_sec < bestTime.tv_sec ||
                 (modified.tv_sec == bestTime.tv_sec && modified.tv_nsec <= bestTime.tv_nsec)))
      continue;
    const std::string ipaName = name + ".ipa";
    struct stat ipaInfo {};
    if (::fstatat(folder.get(), ipaName.c_str(), &ipaInfo, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(ipaInfo.st_mode))
      continue;
    std::string bytes;
    if (!fdio::readAll(manifestFd.get(), bytes, buildPaths::kLongestManifest + 1) ||
        bytes.size() > buildPaths::kLongestManifest)
      continue;
    buildPaths::OwnedPlist plist = buildPaths::parsedPlist(bytes);
    plist_t metadata = buildPaths::manifestMetadata(plist.get());
    if (!metadata) continue;
    auto identifier = buildPaths::plistText(plist_dict_get_item(metadata, "bundle-identifier"));
    auto version = buildPaths::plistText(plist_dict_get_item(metadata, "bundle-version"));
    if (!identifier || *identifier != bundle || !version) continue;
    auto title = buildPaths::plistText(plist_dict_get_item(metadata, "title"));
    best = LocalBuild{root_ / name / ipaName, std::string(bundle), std::move(*version), title.value_or(name)};
    bestTime = modified;
  }
  return best;
}

}  // namespace tarnwick
