// Claude Code's account folders: each account's own .claude.json, started from the developer's
// servers and theme, and the projects trusted under any account trusted under all.
#include <filesystem>

#include "agents/claude/ClaudeAgent.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/JsonLenient.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

std::optional<json::Value> readConfigObject(const fs::path& path) {
  std::optional<std::string> bytes;
  try {
    bytes = files::read(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  auto value = json::tryParse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

void ownerOnly(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace

void ClaudeAgent::prepareAccountFolder(const Path& home, const Path& folder) const {
  fs::path own = folder / ".claude.json";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(own, ec))) return;
  json::Value config = json::Value::object();
  config["hasCompletedOnboarding"] = true;
  if (auto developer = readConfigObject(home / ".claude.json")) {
    for (const char* key : {"mcpServers", "theme"})
      if (auto it = developer->find(key); it != developer->end()) config[key] = *it;
  }
  files::atomicWrite(own, json::encodeIndented(config), 0600);
  ownerOnly(own);
}

void ClaudeAgent::refreshAccountFolder(const Path& home, const Path& into) const {
  fs::path target = into / ".claude.json";
  auto config = readConfigObject(target);
  if (!config) return;

  std::vector<fs::path> sources{home / ".claude.json"};
  std::error_code ec;
  fs::path parent = into.parent_path();
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == into.filename()) continue;
    sources.push_back(it->path() / ".claude.json");
  }

  std::vector<std::string> trusted;
  for (const auto& source : sources) {
    auto value = readConfigObject(source);
    if (!value) continue;
    const json::Value* projects = json::objectOf(*value, "projects");
    if (!projects) continue;
    for (auto p = projects->begin(); p != projects->end(); ++p)
      if (json::isTrue(*p, "hasTrustDialogAccepted")) trusted.push_back(p.key());
  }

  json::Value projects = json::Value::object();
  if (const json::Value* kept = json::objectOf(*config, "projects")) projects = *kept;
  bool changed = false;
  for (const auto& path : trusted) {
    json::Value entry = json::Value::object();
    if (const json::Value* kept = json::objectOf(projects, path)) entry = *kept;
    if (json::isTrue(entry, "hasTrustDialogAccepted")) continue;
    entry["hasTrustDialogAccepted"] = true;
    projects[path] = std::move(entry);
    changed = true;
  }
  if (!changed) return;
  (*config)["projects"] = std::move(projects);
  try {
    files::atomicWrite(target, json::encodeIndented(*config), 0600);
    ownerOnly(target);
  } catch (const std::exception&) {
    // Trust only spreads when it can; the account still works without it.
  }
}

}  // namespace tarnwick
