// Account folders: where each account's configuration lives, adding an account, linking the
// default installation's shared items into its folder, and spreading trusted projects.
#include <sys/stat.h>

#include <algorithm>

#include "accounts/Accounts.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "core/Config.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kClaudeItems{
    "projects", "settings.json", "CLAUDE.md", "commands", "agents", "skills", "plugins", "hooks", "output-styles"};
constexpr std::array<std::string_view, 7> kCodexItems{
    "sessions", "archived_sessions", "config.toml", "AGENTS.md", "prompts", "rules", "skills"};

std::optional<json::Value> readObject(const fs::path& path) {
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

void owneronly(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace

std::optional<fs::path> Accounts::folder(const std::string& agent, const std::string& id) const {
  // Ids reach paths from the phone and from the file: only the two agents and plain names do.
  if (id == "main" || !hasAccounts(agent) || !files::safeName(id)) return std::nullopt;
  return stateFolder() / "accounts" / agent / id;
}

Accounts::Account Accounts::add(const std::string& agent, const std::optional<std::string>& name) {
  if (!hasAccounts(agent)) throw ServiceError::badRequest();
  std::string id = text::asciiLower(uuid::make()).substr(0, 8);
  auto dir = folder(agent, id);
  if (!dir) throw ServiceError::badRequest();
  prepare(agent, *dir);
  size_t count = 0;
  read([&](const State& s) {
    count = static_cast<size_t>(
        std::count_if(s.accounts.begin(), s.accounts.end(), [&](const Account& a) { return a.agent == agent; }));
  });
  Account account;
  account.id = id;
  account.agent = agent;
  account.name = name ? *name : (agent == "claude" ? "Claude account " : "Codex account ") + std::to_string(count + 1);
  change([&](State& s) { s.accounts.push_back(account); });
  return account;
}

void Accounts::prepare(const std::string& agent, const fs::path& folder) const {
  files::ensureFolder(folder, 0700);
  bool claude = agent == "claude";
  fs::path defaults = claude ? home_ / ".claude" : home_ / ".codex";
  if (!claude) {
    std::error_code ignored;
    fs::create_directories(defaults / "sessions", ignored);
  }
  auto link = [&](std::string_view item) {
    fs::path source = defaults / item, target = folder / item;
    std::error_code ec;
    if (!fs::exists(source, ec)) return;
    // A link already there stays wherever it points, and so does anything else in its place.
    auto there = fs::symlink_status(target, ec);
    if (!ec && fs::exists(there)) return;
    fs::create_symlink(source, target);
  };
  if (claude) {
    for (auto item : kClaudeItems) link(item);
  } else {
    for (auto item : kCodexItems) link(item);
  }
  if (!claude) return;

  fs::path own = folder / ".claude.json";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(own, ec))) return;
  json::Value config = json::Value::object();
  config["hasCompletedOnboarding"] = true;
  if (auto developer = readObject(home_ / ".claude.json")) {
    for (const char* key : {"mcpServers", "theme"})
      if (auto it = developer->find(key); it != developer->end()) config[key] = *it;
  }
  files::atomicWrite(own, json::encodeIndented(config), 0600);
  owneronly(own);
}

void Accounts::shareTrust(const fs::path& into) const {
  fs::path target = into / ".claude.json";
  auto config = readObject(target);
  if (!config) return;

  std::vector<fs::path> sources{home_ / ".claude.json"};
  std::error_code ec;
  fs::path parent = into.parent_path();
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == into.filename()) continue;
    sources.push_back(it->path() / ".claude.json");
  }

  std::vector<std::string> trusted;
  for (const auto& source : sources) {
    auto value = readObject(source);
    if (!value) continue;
    auto projects = value->find("projects");
    if (projects == value->end() || !projects->is_object()) continue;
    for (auto p = projects->begin(); p != projects->end(); ++p) {
      if (!p->is_object()) continue;
      auto accepted = p->find("hasTrustDialogAccepted");
      if (accepted != p->end() && accepted->is_boolean() && accepted->get<bool>()) trusted.push_back(p.key());
    }
  }

  json::Value projects = json::Value::object();
  if (auto it = config->find("projects"); it != config->end() && it->is_object()) projects = *it;
  bool changed = false;
  for (const auto& path : trusted) {
    json::Value entry = json::Value::object();
    if (auto it = projects.find(path); it != projects.end() && it->is_object()) entry = *it;
    auto accepted = entry.find("hasTrustDialogAccepted");
    if (accepted != entry.end() && accepted->is_boolean() && accepted->get<bool>()) continue;
    entry["hasTrustDialogAccepted"] = true;
    projects[path] = std::move(entry);
    changed = true;
  }
  if (!changed) return;
  (*config)["projects"] = std::move(projects);
  try {
    files::atomicWrite(target, json::encodeIndented(*config), 0600);
    owneronly(target);
  } catch (const std::exception&) {
    // Trust only spreads when it can; the account still works without it.
  }
}

}  // namespace tarnwick
