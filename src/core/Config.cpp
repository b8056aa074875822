#include "core/Config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/Files.hpp"
#include "base/UniqueFd.hpp"
#include "base/Uuid.hpp"
#include "core/Credentials.hpp"

#ifndef TARNWICK_APNS_KEY_ID
#define TARNWICK_APNS_KEY_ID ""
#endif
#ifndef TARNWICK_APNS_TEAM_ID
#define TARNWICK_APNS_TEAM_ID ""
#endif
#ifndef TARNWICK_APNS_TOPIC
#define TARNWICK_APNS_TOPIC ""
#endif

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTailnetSuffix = ".ts.net";

bool lowerHex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string asciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool present(const fs::path& p) {  // also a dangling link counts: something holds the name
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Config defaults() {
  Config c;
  c.token = Credentials::randomHex(32);
  c.port = Config::kDefaultPort;
  c.name = Config::defaultName();
  c.apns = APNSConfig::defaults();
  c.buildSecret = Credentials::randomHex(16);
  return c;
}

// Writes `bytes` to a new file created 0600 (never readable by others, not even for a moment).
bool writeNew(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  if (::fchmod(fd.get(), 0600) != 0) return false;  // the umask may have taken the owner's bits
  try {
    files::writeAndSync(fd.get(), bytes, path);
  } catch (const std::system_error&) {
    return false;
  }
  return fd.close() == 0;
}

// First creation. Two processes may race here: the first move wins and the other reads its file, so
// both end with one token. A plain rename would let the second silently replace the first.
void create(const fs::path& dir, const fs::path& file) {
  std::string bytes = json::encode(defaults());  // an encoding failure is passed on
  fs::path tmp = dir / ("config-" + asciiUpper(uuid::make()) + ".tmp");
  if (!writeNew(tmp, bytes)) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw ConfigError();
  }
  if (Config::beforeFirstMove) Config::beforeFirstMove(tmp);
  std::error_code ec;
  bool moved = files::renameNoReplace(tmp, file, ec);
  std::error_code ignored;
  fs::remove(tmp, ignored);
  if (!moved && !fileExists(file)) throw ConfigError();
}

// Adds what files written by older versions lack. Nothing else is filled in.
bool repair(json::Value& v) {
  bool changed = false;
  if (!v.contains("buildSecret")) {
    v["buildSecret"] = Credentials::randomHex(16);
    changed = true;
  }
  json::Value fresh = json::toValue(APNSConfig::defaults());
  if (!v.contains("apns")) {
    v["apns"] = fresh;
    changed = true;
  } else if (v["apns"].is_object()) {
    for (auto it = fresh.begin(); it != fresh.end(); ++it) {
      if (!v["apns"].contains(it.key())) {
        v["apns"][it.key()] = it.value();
        changed = true;
      }
    }
  }
  return changed;
}

void setOwnerOnly(const fs::path& file) {
  if (::chmod(file.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), file.string());
}

json::Value readObject(const fs::path& file) {
  std::optional<std::string> bytes;
  try {
    bytes = files::read(file);
  } catch (const std::exception&) {
    throw ConfigError();
  }
  if (!bytes) throw ConfigError();
  json::Value v;
  try {
    v = json::parse(*bytes);
  } catch (const std::exception&) {
    throw ConfigError();
  }
  if (!v.is_object()) throw ConfigError();
  return v;
}

}  // namespace

// --- records -------------------------------------------------------------------------------------

APNSConfig APNSConfig::defaults() {
  return APNSConfig{"~/.tarnwick/apns.p8", TARNWICK_APNS_KEY_ID, TARNWICK_APNS_TEAM_ID, TARNWICK_APNS_TOPIC};
}

// --- loading -------------------------------------------------------------------------------------

fs::path Config::directory(const fs::path& home) {
  fs::path dir = home / ".tarnwick";
  moveOldFolder(home, dir);
  return dir;
}

Config Config::load(const fs::path& home) {
  fs::path dir = directory(home);
  files::ensureFolder(dir, 0700);
  fs::path file = dir / "config.json";
  if (!fileExists(file)) create(dir, file);

  json::Value v = readObject(file);
  bool changed = repair(v);
  std::string bytes;
  Config c;
  try {
    bytes = json::encode(v);
    c = json::fromValue<Config>(json::parse(bytes));
  } catch (const std::exception&) {
    throw ConfigError();
  }
  // A file that fails here stays exactly as the developer left it, repairs included.
  if (c.port == 0 || !lowerHex(c.token, 64) || !lowerHex(c.buildSecret, 32)) throw ConfigError();
  if (changed) {
    try {
      files::atomicWrite(file, bytes, 0600);
    } catch (const std::exception&) {
      throw ConfigError();
    }
  }
  // An older or hand-made file may carry a wider mode; a rewritten one was created 0600 already.
  setOwnerOnly(file);
  return c;
}

std::optional<std::string> Config::currentPublicURL(const fs::path& home) {
  try {
    std::optional<std::string> bytes = files::read(home / ".tarnwick" / "config.json");
    if (!bytes) return std::nullopt;
    std::optional<json::Value> v = json::tryParse(*bytes);
    if (!v) return std::nullopt;
    const std::string* value = json::textOf(json::member(*v, "publicURL"));
    if (!value || !acceptsPublicURL(*value)) return std::nullopt;
    return *value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Config::removeLeftoverTemporaries(const fs::path& home, std::chrono::system_clock::time_point before) {
  files::removeLeftoverTemporaries(home / ".tarnwick", "config.json", before);
}

void Config::savePublicURL(const std::string& value, const fs::path& home) {
  load(home);
  fs::path file = directory(home) / "config.json";
  try {
    if (!acceptsPublicURL(value)) throw ConfigError();
    json::Value v = readObject(file);
    v["publicURL"] = value;
    files::atomicWrite(file, json::encode(v), 0600);
    setOwnerOnly(file);
  } catch (const ConfigError&) {
    throw;
  } catch (const std::exception&) {
    throw ConfigError();
  }
}

bool Config::acceptsPublicURL(std::string_view value) {
  constexpr std::string_view scheme = "https://";
  if (!value.starts_with(scheme)) return false;
  std::string_view authority = value.substr(scheme.size());
  // A path (even "/"), a query or a fragment (even empty), or a user or password: refused.
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = authority.substr(0, colon);
  std::string_view port = authority.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number != 8443) return false;
  if (host.size() <= kTailnetSuffix.size() || !host.ends_with(kTailnetSuffix)) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) continue;
    if (c == '%' && i + 2 < host.size() && std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// --- the Mac's name ------------------------------------------------------------------------------

std::string Config::prettyHostname(std::string_view text) {
  std::string found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    std::string_view raw = line.substr(key.size());
    std::string value;
    // Shell-style quoting as systemd writes it: "..." with backslash escapes, '...' literal.
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '\'') {
        size_t close = raw.find('\'', i + 1);
        if (close == std::string_view::npos) close = raw.size();
        value.append(raw.substr(i + 1, close - i - 1));
        i = close;
      } else if (c == '"') {
        for (++i; i < raw.size() && raw[i] != '"'; ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
          value.push_back(raw[i]);
        }
      } else if (c == '\\' && i + 1 < raw.size()) {
        value.push_back(raw[++i]);
      } else {
        value.push_back(c);
      }
    }
    found = value;  // the last assignment wins, as in a shell
  }
  return found;
}

std::string Config::defaultName(const fs::path& machineInfo) { return defaultName(machineInfo, "Mac"); }

std::string Config::defaultName(const fs::path& machineInfo, std::string_view fallback) {
  try {
    if (auto text = files::read(machineInfo)) {
      std::string pretty = prettyHostname(*text);
      if (!pretty.empty()) return pretty;
    }
  } catch (const std::exception&) {
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  return std::string(fallback);
}

// --- the legacy folder ---------------------------------------------------------------------------

void Config::moveOldFolder(const fs::path& home, const fs::path& to) {
  fs::path old = home / ".mirrow";
  std::error_code ec;
  auto status = fs::symlink_status(old, ec);
  if (ec || status.type() == fs::file_type::symlink) return;  // done before, or nothing to do
  if (status.type() != fs::file_type::directory) return;

  if (present(to)) {
    std::vector<std::string> names;
    for (auto it = fs::directory_iterator(old, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
    if (!ec) {
      for (const auto& name : names) {
        if (present(to / name)) continue;  // the newer copy wins; the old one stays in place
        std::error_code moveError;
        files::renameNoReplace(old / name, to / name, moveError);
      }
    }
    std::error_code listError;
    if (!fs::is_empty(old, listError) || listError) return;
    std::error_code removeError;
    if (!fs::remove(old, removeError) || removeError) return;
  } else {
    std::error_code moveError;
    if (!files::renameNoReplace(old, to, moveError)) return;
  }

  std::error_code linkError;
  fs::create_directory_symlink(to, old, linkError);

  std::vector<std::string> backups;
  for (auto it = fs::directory_iterator(home, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find(".mirrow-backup-") != std::string::npos) backups.push_back(name);
  }
  for (const auto& name : backups) {
    try {
      files::ensureFolder(to / "backups", 0700);
    } catch (const std::exception&) {
    }
    std::string renamed = name;
    for (size_t at; (at = renamed.find(".mirrow-backup-")) != std::string::npos;)
      renamed.replace(at, std::string_view(".mirrow-backup-").size(), "-");
    // A backup whose new name is taken stays in the home folder rather than replace the other.
    std::error_code moveError;
    files::renameNoReplace(home / name, to / "backups" / renamed, moveError);
  }
}

}  // namespace tarnwick
