#pragma once
// Cursor agent chats for tests: a chat folder under <home>/.cursor/chats/<workspace>/<id>/ with its
// meta.json, and its store.db written by the real sqlite3 program, as the agent's own engine writes
// it.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "support/Sqlite.hpp"

namespace tarnwick::test {

struct CursorStore {
  // The chat folder; meta.json holds `meta` as given (nothing written when it is null).
  static std::filesystem::path chat(const std::filesystem::path& home, const std::string& workspace,
                                    const std::string& id, const json::Value& meta) {
    auto dir = home / ".cursor" / "chats" / workspace / id;
    std::filesystem::create_directories(dir);
    if (!meta.is_null()) files::atomicWrite(dir / "meta.json", json::encode(meta));
    return dir;
  }
  // A blob of text as SQL.
  static std::string blob(const std::string& text) {
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return "CAST('" + quoted + "' AS BLOB)";
  }
  // store.db with the table the agent keeps its messages in and these rows: (rowid, SQL value).
  static void store(const std::filesystem::path& dir, const std::vector<std::pair<int64_t, std::string>>& rows) {
    std::vector<std::string> statements{"CREATE TABLE IF NOT EXISTS blobs (id TEXT, data BLOB)"};
    for (const auto& [rowid, value] : rows)
      statements.push_back("INSERT INTO blobs (rowid, id, data) VALUES (" + std::to_string(rowid) + ", 'b" +
                           std::to_string(rowid) + "', " + value + ")");
    sqlite(dir / "store.db", statements);
  }
  // A stored message of `role` whose content is one text part.
  static std::string message(const std::string& role, const std::string& text) {
    json::Value m = {{"role", role}, {"content", json::Value::array({{{"type", "text"}, {"text", text}}})}};
    return blob(json::encode(m));
  }
};

}  // namespace tarnwick::test
