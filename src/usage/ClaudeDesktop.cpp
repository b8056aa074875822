#include "usage/ClaudeDesktop.hpp"

#include <algorithm>
#include <vector>

#include "base/Date.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "core/ServiceError.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

namespace {

constexpr int64_t kLargestRecord = 999'999;

// "local_<anything>.json", the extension in lower case.
bool isRecordFile(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  return name.starts_with("local_") && std::filesystem::path(std::string(name)).extension() == ".json";
}

void openWith(const platform::Workspace& workspace, const std::string& url, const char* failed) {
  int status = workspace.open(url);
  if (status != 0) throw ServiceError::startFailed(failed);
}

}  // namespace

std::map<std::string, ClaudeDesktop::Record> ClaudeDesktop::records(const std::filesystem::path& home, size_t limit) {
  struct Entry {
    std::string path;
    Date modified;
    int64_t size;
  };
  std::vector<Entry> entries;
  platform::walkTree(
      home / "Library/Application Support/Claude/claude-code-sessions",
      [](const std::string& path) { return isRecordFile(path); },
      [&](const std::string& path, const std::optional<platform::FileAttributes>& a) {
        if (a && a->directory) return;
        // A date that cannot be read sorts last but keeps the entry.
        entries.push_back(
            Entry{path, a && a->modifiedAt ? *a->modifiedAt : Date::distantPast(), a ? a->size : int64_t{0}});
      });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
  if (entries.size() > limit) entries.resize(limit);

  std::map<std::string, Record> out;
  for (const auto& e : entries) {
    if (e.size > kLargestRecord) continue;
    std::optional<std::string> bytes;
    try {
      bytes = files::read(e.path);
    } catch (const std::exception&) {
      continue;
    }
    if (!bytes || static_cast<int64_t>(bytes->size()) > kLargestRecord) continue;
    auto value = json::tryParse(*bytes);
    if (!value || !value->is_object()) continue;
    auto id = value->find("cliSessionId");
    if (id == value->end() || !id->is_string() || !uuid::isValid(id->get_ref<const std::string&>())) continue;
    Record r;
    if (auto title = value->find("title"); title != value->end() && title->is_string()) {
      std::string trimmed = text::trimWhitespaceAndNewlines(title->get_ref<const std::string&>());
      if (!trimmed.empty()) r.title = text::prefix(trimmed, 120);
    }
    if (auto archived = value->find("isArchived"); archived != value->end() && archived->is_boolean())
      r.archived = archived->get<bool>();
    // Newest first: a later (older) file with the same id replaces the newer one's record.
    out[text::asciiLower(id->get_ref<const std::string&>())] = std::move(r);
  }
  return out;
}

void ClaudeDesktop::open(std::string_view id, const platform::Workspace& workspace) {
  if (!workspace.hasApp("Claude")) throw ServiceError::startFailed("The Claude app isn't installed on this Mac.");
  if (!uuid::isValid(id)) throw ServiceError::badRequest();
  openWith(workspace, "claude://resume?session=" + text::asciiLower(id), "The Claude app didn't open on your Mac.");
}

void ClaudeDesktop::openCodex(std::string_view id, const platform::Workspace& workspace) {
  if (!workspace.hasApp("ChatGPT")) throw ServiceError::startFailed("The ChatGPT app isn't installed on this Mac.");
  bool ok = id.size() >= 8 && id.size() <= 64;
  for (char c : id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-');
  if (!ok) throw ServiceError::badRequest();
  openWith(workspace, "codex://threads/" + std::string(id), "The ChatGPT app didn't open on your Mac.");
}

}  // namespace tarnwick
