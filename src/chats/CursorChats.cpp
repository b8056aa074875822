#include "chats/CursorChats.hpp"

#include <sqlite3.h>

#include <limits>
#include <system_error>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/RecordFields.hpp"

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

// A file path as the path of a "file:" URI: every byte but unreserved characters and "/" escaped.
std::string uriPath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A store in write-ahead-log mode (its header's format bytes are 2) with neither "-wal" nor "-shm".
bool closedLogStore(const Path& file) {
  std::error_code ec;
  if (std::filesystem::exists(file.string() + "-wal", ec) || std::filesystem::exists(file.string() + "-shm", ec))
    return false;
  std::string format = platform::readAt(file, 18, 2);
  return format.size() == 2 && format[0] == 2 && format[1] == 2;
}

// The chat's store, opened read-only and without SQLite's own locking (one thread uses it for one
// call); the agent writes meanwhile, so each of its locks is waited for up to half a second.
class ReadOnlyStore {
 public:
  explicit ReadOnlyStore(const Path& file) {
    // A read-only connection to a write-ahead-log store whose log and shared-memory files are gone
    // (the agent closed it cleanly) would create both and leave them in the agent's folder. Then the
    // main file holds every row and nobody writes it in place, so it is read as it stands; the agent
    // starting meanwhile writes to a new log, which the next read sees.
    std::string uri = "file:" + uriPath(file.string()) + (closedLogStore(file) ? "?immutable=1" : "");
    if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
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
  // For one pass over the rows, which reads each page once: a small page cache (in pages, so
  // that a few always fit the tree's path whatever the page size) spares allocating and faulting in
  // the default two megabytes on every call, which cost more than the reading itself. Set once a
  // statement is prepared: the schema is then in memory, so the pragma reads nothing and takes no lock.
  void readOnce() { sqlite3_exec(db_, "PRAGMA cache_size = 32", nullptr, nullptr, nullptr); }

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
  std::optional<std::string> cwd = json::field<std::string>(*meta, "cwd");
  if (!cwd) return std::nullopt;

  CursorChats::Chat chat;
  chat.id = std::move(id);
  chat.dir = folder;
  chat.cwd = std::move(*cwd);
  Date store = CursorChats::modified(folder).value_or(Date::distantPast());
  Date metaTime = store;
  if (auto ms = json::field<double>(*meta, "updatedAtMs")) metaTime = Date::fromSeconds(*ms / 1000);
  chat.updatedAt = std::max(store, metaTime);
  if (auto title = json::field<std::string>(*meta, "title"); title && !title->empty()) chat.title = std::move(*title);
  if (auto has = json::field<bool>(*meta, "hasConversation")) chat.started = *has;
  return chat;
}

// Whether an object's text can hold the role "user" or "assistant": the word in quotes, or a "\u"
// escape that could spell it. Other rows (tool results, mostly, and the longest) are passed over
// without being parsed, as they would be once parsed.
bool mayBeMessage(std::string_view data) {
  return data.find("\"user\"") != std::string_view::npos || data.find("\"assistant\"") != std::string_view::npos ||
         data.find("\\u") != std::string_view::npos;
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
  store.readOnce();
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
    if (!mayBeMessage(data)) continue;
    auto message = json::tryParse(data);
    if (!message || !message->is_object()) continue;
    if (!json::textIs(*message, "role", "user") && !json::textIs(*message, "role", "assistant")) continue;
    rows.emplace_back(rowid, std::move(*message));
  }
  return rows;
}

namespace {

using json::member;
using json::textOf;

// The first of these keys whose value is text (an empty text counts), else the empty text.
std::string firstText(const json::Value& args, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const std::string* s = textOf(member(args, key))) return *s;
  return {};
}

std::string firstLine(const std::string& command) {
  std::string_view rest = command;
  std::string line = command;
  if (rest.find('\n') != std::string_view::npos) {
    line.clear();
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view piece = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!piece.empty()) {
        line = std::string(piece);
        break;
      }
    }
  }
  constexpr size_t kShown = 70;
  if (text::graphemeCount(line) > kShown) return text::prefix(line, kShown) + "\u2026";
  return line;
}

bool oneOf(const std::string& name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

std::optional<std::string> CursorChats::prompt(std::string_view text) {
  constexpr std::string_view kOpen = "<user_query>", kClose = "</user_query>";
  size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  size_t from = open + kOpen.size();
  size_t close = text.find(kClose, from);
  if (close == std::string_view::npos) return std::nullopt;
  std::string words = text::trimWhitespaceAndNewlines(text.substr(from, close - from));
  if (words.empty()) return std::nullopt;
  return words;
}

std::optional<CursorChats::Description> CursorChats::describe(const json::Value& part) {
  const std::string* named = textOf(member(part, "toolName"));
  std::string name = named ? *named : "Tool";
  json::Value args = json::Value::object();
  if (const json::Value* a = member(part, "args"); a && a->is_object()) args = *a;
  std::string path = firstText(args, {"path", "target_file", "file_path"});
  std::string command = firstText(args, {"command", "cmd"});
  std::string search = firstText(args, {"pattern", "glob_pattern", "query", "target_directory", "path"});

  Description d;
  if (oneOf(name, {"Read", "ReadFile"})) {
    d.tool = "read";
    d.text = "Read " + std::string(fields::lastComponent(path));
    if (!path.empty()) d.detail = path;
  } else if (oneOf(name, {"Write", "Edit", "StrReplace", "MultiEdit", "EditFile", "Delete", "DeleteFile"})) {
    std::string verb = name.starts_with("Delete") ? "Deleted" : name == "Write" ? "Wrote" : "Edited";
    d.tool = "edit";
    d.text = verb + " " + std::string(fields::lastComponent(path));
    if (!path.empty()) {
      d.detail = path;
      d.files = {path};
    }
  } else if (oneOf(name, {"Shell", "RunTerminalCmd", "run_terminal_cmd", "Bash"})) {
    d.tool = "run";
    d.text = "Ran " + firstLine(command);
    d.command = command;
  } else if (oneOf(name, {"Grep", "Glob", "Search", "CodebaseSearch", "LS", "ListDir"})) {
    d.tool = "search";
    d.text = "Searched " + search;
  } else if (name == "GetDynamicTools") {
    return std::nullopt;
  } else if (name == "CallDynamicTool") {
    const std::string* tool = textOf(member(args, "toolName"));
    std::string shown = tool ? *tool : "a tool";
    for (char& c : shown)
      if (c == '_') c = ' ';
    d.tool = "tool";
    d.text = "Used " + shown;
    if (const std::string* space = textOf(member(args, "namespace"))) d.detail = *space;
  } else {
    d.tool = "tool";
    d.text = "Used " + name;
  }
  return d;
}

std::vector<FeedEntry> CursorChats::entries(const Row& row) {
  const auto& [n, message] = row;
  std::vector<FeedEntry> out;
  // The parts: an array of objects, a text standing for one text part, anything else none.
  json::Value parts = json::Value::array();
  if (const json::Value* content = member(message, "content")) {
    if (content->is_string()) {
      parts.push_back(json::Value{{"type", "text"}, {"text", *content}});
    } else if (content->is_array()) {
      bool objects = true;
      for (const auto& p : *content) objects = objects && p.is_object();
      if (objects) parts = *content;
    }
  }
  const std::string* role = textOf(member(message, "role"));
  if (role && *role == "user") {
    // The developer's words sit inside the tags; the context the agent adds around them is not shown.
    std::string joined;
    bool first = true;
    for (const auto& p : parts) {
      const std::string* t = textOf(member(p, "text"));
      if (!t) continue;
      if (!first) joined += "\n";
      joined += *t;
      first = false;
    }
    auto words = prompt(joined);
    if (!words) return out;
    FeedEntry e;
    e.n = n;
    e.kind = FeedEntry::Kind::you;
    e.text = std::move(*words);
    e.part = 0;
    out.push_back(std::move(e));
    return out;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const json::Value& p = parts[i];
    const std::string* type = textOf(member(p, "type"));
    if (!type) continue;
    if (*type == "text") {
      const std::string* t = textOf(member(p, "text"));
      if (!t) continue;
      std::string said = text::trimWhitespaceAndNewlines(*t);
      if (said.empty()) continue;
      FeedEntry e;
      e.n = n;
      e.kind = FeedEntry::Kind::said;
      e.text = std::move(said);
      e.part = static_cast<int64_t>(i);
      out.push_back(std::move(e));
    } else if (*type == "tool-call") {
      auto d = describe(p);
      if (!d) continue;
      FeedEntry e;
      e.n = n;
      e.kind = FeedEntry::Kind::did;
      e.text = std::move(d->text);
      e.detail = std::move(d->detail);
      e.tool = std::move(d->tool);
      e.part = static_cast<int64_t>(i);
      e.files = std::move(d->files);
      e.command = std::move(d->command);
      if (const std::string* call = textOf(member(p, "toolCallId"))) e.callID = *call;
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::optional<Date> CursorChats::modified(const Path& folder) {
  std::optional<Date> latest;
  for (const char* name : {"store.db-wal", "store.db"}) {
    auto a = platform::attributesOf(folder / name, true);
    if (a && a->modifiedAt && (!latest || *a->modifiedAt > *latest)) latest = a->modifiedAt;
  }
  return latest;
}

}  // namespace tarnwick
