#include "transcripts/SessionTitles.hpp"

#include <sqlite3.h>

#include <system_error>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick {

namespace {

using fields::textOf;

// The Codex title files, in the order their versions are compared.
constexpr const char* kCodexTitleFiles[] = {
    ".codex/session_index.jsonl",
    ".codex/.codex-global-state.json",
    ".codex/state_5.sqlite",
    ".codex/state_5.sqlite-wal",
};

// How long a read waits for Codex to finish writing its database before giving up on it.
constexpr int kBusyMilliseconds = 100;

std::optional<std::string> readFile(const std::filesystem::path& path) {
  try {
    return files::read(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

struct DatabaseTitles {
  std::map<std::string, std::string> titles;
  std::map<std::string, std::string> names;
};

std::optional<std::string> columnText(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (!text) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// The thread titles and names of Codex's state database. Codex may be writing it meanwhile: a lock
// held past the busy time-out, like any other failure, gives nothing rather than a part of the rows.
DatabaseTitles databaseTitles(const std::filesystem::path& file) {
  DatabaseTitles out;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (db) sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, kBusyMilliseconds);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, title, name FROM threads", -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
  }
  DatabaseTitles found;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    auto id = columnText(statement, 0);
    auto title = columnText(statement, 1);
    if (!id || !title) continue;
    found.titles[*id] = *title;
    auto name = columnText(statement, 2);
    if (name && !name->empty()) found.names[*id] = *name;
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (rc == SQLITE_DONE) out = std::move(found);
  return out;
}

// "thread-titles" → "titles" of Codex's global state, when that is an object of texts.
void mergeGlobalState(const std::filesystem::path& file, std::map<std::string, std::string>& into) {
  auto bytes = readFile(file);
  if (!bytes) return;
  auto state = json::tryParse(*bytes);
  if (!state || !state->is_object()) return;
  const json::Value* threadTitles = fields::objectOf(*state, "thread-titles");
  const json::Value* titles = threadTitles ? fields::objectOf(*threadTitles, "titles") : nullptr;
  if (!titles) return;
  for (const auto& [id, title] : titles->items())
    if (!title.is_string()) return;
  for (const auto& [id, title] : titles->items()) into[id] = title.get_ref<const std::string&>();
}

// The "thread_name" of each session-index line; blank names are no names, and later lines win.
void mergeSessionIndex(const std::filesystem::path& file, std::map<std::string, std::string>& into) {
  auto bytes = readFile(file);
  if (!bytes) return;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    auto value = json::tryParse(line);
    if (!value || !value->is_object()) continue;
    const std::string* id = textOf(*value, "id");
    const std::string* name = textOf(*value, "thread_name");
    if (!id || !name || text::trimWhitespaceAndNewlines(*name).empty()) continue;
    into[*id] = *name;
  }
}

}  // namespace

void SessionTitles::Claude::apply(const json::Value& record, std::string_view id) {
  if (!record.is_object()) return;
  if (const std::string* session = textOf(record, "sessionId"); session && *session != id) return;
  const std::string* type = textOf(record, "type");
  if (!type) return;
  if (*type == "custom-title")
    custom = json::field<std::string>(record, "customTitle");
  else if (*type == "ai-title")
    automatic = json::field<std::string>(record, "aiTitle");
  else if (*type == "summary")
    automatic = json::field<std::string>(record, "summary");
}

std::optional<std::string> SessionTitles::Claude::title() const {
  for (const auto* candidate : {&custom, &automatic}) {
    if (!*candidate) continue;
    std::string trimmed = text::trimWhitespaceAndNewlines(**candidate);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::map<std::string, std::string> SessionTitles::codex(const std::filesystem::path& home) {
  DatabaseTitles database = databaseTitles(home / ".codex/state_5.sqlite");
  std::map<std::string, std::string> titles = std::move(database.titles);
  mergeGlobalState(home / ".codex/.codex-global-state.json", titles);
  mergeSessionIndex(home / ".codex/session_index.jsonl", titles);
  for (auto& [id, name] : database.names) titles[id] = std::move(name);
  return titles;
}

std::vector<LogVersion> SessionTitles::codexVersions(const std::filesystem::path& home) {
  std::vector<LogVersion> versions;
  for (const char* file : kCodexTitleFiles) versions.push_back(LogVersion::of(home / file));
  return versions;
}

std::string SessionTitles::cut(std::string_view title) { return text::prefix(title, kTitleLength); }

}  // namespace tarnwick
