#include "platform/UserDefaults.hpp"

#include <cstdlib>
#include <system_error>

#include "base/Files.hpp"
#include "base/Json.hpp"

namespace tarnwick::platform {

namespace {

// The suite's object as stored, or an empty object when there is none that reads.
json::Value storedObject(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return json::Value::object();
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > UserDefaults::kLargestFile) return json::Value::object();
  std::optional<std::string> bytes;
  try {
    bytes = files::read(file);
  } catch (const std::system_error&) {
    return json::Value::object();
  }
  auto parsed = bytes ? json::tryParse(*bytes) : std::nullopt;
  if (!parsed || !parsed->is_object()) return json::Value::object();
  return *parsed;
}

}  // namespace

UserDefaults::UserDefaults(std::string suite, const std::filesystem::path& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base = xdg && *xdg == '/' ? std::filesystem::path(xdg) : home / ".config";
  file_ = base / suite / "defaults.json";
}

std::optional<std::vector<std::string>> UserDefaults::strings(const std::string& key) const {
  json::Value object = storedObject(file_);
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    const std::string* text = json::textOf(&v);
    if (!text) return std::nullopt;
    out.push_back(*text);
  }
  return out;
}

bool UserDefaults::setStrings(const std::string& key, const std::vector<std::string>& values) const {
  json::Value object = storedObject(file_);
  json::Value array = json::Value::array();
  for (const auto& v : values) array.push_back(v);
  object[key] = std::move(array);
  try {
    files::ensureFolder(file_.parent_path());
    files::atomicWrite(file_, json::encode(object), 0600);
    return true;
  } catch (const std::exception&) {
    return false;  // the tabs are then not kept: the client's own rule for a store it cannot open
  }
}

}  // namespace tarnwick::platform
