#include "chats/CursorChats.hpp"

#include <sqlite3.h>

#include <limits>
#include <system_error>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

namespace {

using Path = std::filesystem::path;

Path storeRoot(const Path& home) { return home / ".cursor" / "chats"; }

// The entries of a folder in the order it lists them; nothing when it cannot be listed.
std::vector<Path> entriesOf(const Path& folder) {
  std::vector<Path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

bool isFolder(const Path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The chat's store, opened read-only and without SQLite's own locking (one thread uses it for one
// call); the agent writes meanwhile, so each of its locks is waited for up to half a second.
class ReadOnlyStore {
 public:
  explicit ReadOnlyStore(const Path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(db_, 500);
  }
  ~ReadOnlyStore() {
    if (statement_) sqlite3_finalize(statement_);
    if (db_) sqlite3_close(db_);
  }
  ReadOnlyStore(const ReadOnlyStore&) = delete;
  ReadOnlyStore& operator=(const ReadOnlyStore&) = delete;

  sqlite3_stmt* prepare(const char* sql) {
    if (!db_ || sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr) != SQLITE_OK) return nullptr;
    return statement_;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

std::optional<CursorChats::Chat> chatIn(const Path& folder) {
  std::string id = folder.filename().string();
  if (!uuid::isValid(id)) return std::nullopt;
  std::optional<std::string> bytes;
  try {
    bytes = files::read(folder / "meta.json");
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  auto meta = json::tryParse(*bytes);
  if (!meta || !meta->is_object()) return std::nullopt;
  auto cwd = meta->find("cwd");
  if (cwd == meta->end() || !cwd->is_string()) return std::nullopt;

  CursorChats::Chat chat;
  chat.id = std::move(id);
  chat.dir = folder;
  chat.cwd = cwd->get<std::string>();
  Date store = CursorChats::modified(folder).value_or(Date::distantPast());
  Date metaTime = store;
  if (auto ms = meta->find("updatedAtMs"); ms != meta->end() && ms->is_number())
    metaTime = Date::fromSeconds(ms->get<double>() / 1000);
  chat.updatedAt = std::max(store, metaTime);
  if (auto title = meta->find("title");
      title != meta->end() && title->is_string() && !title->get<std::string>().empty())
    chat.title = title->get<std::string>();
  if (auto has = meta->find("hasConversation"); has != meta->end() && has->is_boolean())
    chat.started = has->get<bool>();
  return chat;
}

}  // namespace

std::vector<CursorChats::Chat> CursorChats::list(const Path& home, double within, Date now) {
  std::vector<Chat> out;
  for (const auto& workspace : entriesOf(storeRoot(home))) {
    for (const auto& folder : entriesOf(workspace)) {
      auto chat = chatIn(folder);
      if (chat && chat->started && now.secondsSince(chat->updatedAt) < within) out.push_back(std::move(*chat));
    }
  }
  return out;
}

std::optional<CursorChats::Chat> CursorChats::find(const Path& home, std::string_view id) {
  if (!uuid::isValid(id)) return std::nullopt;
  std::string wanted = text::asciiLower(id);
  for (const auto& workspace : entriesOf(storeRoot(home))) {
    if (!isFolder(workspace)) continue;
    if (auto chat = chatIn(workspace / std::string(id))) return chat;
    // The agent's own file system ignores letter case in names; this one does not, so a chat folder
    // named in the other case is looked for among the workspace's entries.
    for (const auto& folder : entriesOf(workspace)) {
      std::string name = folder.filename().string();
      if (name == id || text::asciiLower(name) != wanted) continue;
      if (auto chat = chatIn(folder)) return chat;
    }
  }
  return std::nullopt;
}

std::vector<CursorChats::Row> CursorChats::messages(const Chat& chat, std::optional<int64_t> after,
                                                    std::optional<int64_t> before) {
  std::vector<Row> rows;
  ReadOnlyStore store(chat.dir / "store.db");
  sqlite3_stmt* select = store.prepare("SELECT rowid, data FROM blobs WHERE rowid > ? AND rowid < ? ORDER BY rowid");
  if (!select) return rows;
  sqlite3_bind_int64(select, 1, after.value_or(0));
  sqlite3_bind_int64(select, 2, before.value_or(std::numeric_limits<int64_t>::max()));
  while (sqlite3_step(select) == SQLITE_ROW) {
    int64_t rowid = sqlite3_column_int64(select, 0);
    const void* blob = sqlite3_column_blob(select, 1);
    int size = sqlite3_column_bytes(select, 1);
    if (!blob || size <= 0) continue;
    std::string_view data(static_cast<const char*>(blob), static_cast<size_t>(size));
    // Messages are JSON objects; the store's other records start otherwise and are never parsed.
    if (data.front() != '{') continue;
    auto message = json::tryParse(data);
    if (!message || !message->is_object()) continue;
    auto role = message->find("role");
    if (role == message->end() || !role->is_string()) continue;
    if (*role != "user" && *role != "assistant") continue;
    rows.emplace_back(rowid, std::move(*message));
  }
  return rows;
}

std::vector<FeedEntry> CursorChats::entries(const Row&) { return {}; }

std::optional<Date> CursorChats::modified(const Path& folder) {
  std::optional<Date> latest;
  for (const char* name : {"store.db-wal", "store.db"}) {
    auto a = platform::attributesOf(folder / name, true);
    if (a && a->modifiedAt && (!latest || *a->modifiedAt > *latest)) latest = a->modifiedAt;
  }
  return latest;
}

}  // namespace tarnwick
