#pragma once
// The Cursor command-line agent's chats: each one a folder under ~/.cursor/chats/<workspace>/<id>/
// holding meta.json (working folder, title, last update) and the message store store.db (SQLite,
// table "blobs"). Everything here only reads, keeps no state and never fails: what cannot be read
// gives an empty or absent result. The agent writes the store meanwhile.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

struct CursorChats {
  using Path = std::filesystem::path;

  // One chat of the Cursor agent.
  struct Chat {
    std::string id;                    // the chat folder's name
    Path dir;                          // the chat folder
    std::optional<std::string> title;  // meta.json "title" when not empty
    std::string cwd;                   // meta.json "cwd": the folder the chat works in
    Date updatedAt;
    bool started = true;  // meta.json "hasConversation"
  };
  // One stored message: its row id and its object.
  using Row = std::pair<int64_t, json::Value>;

  // The chats whose store changed within `within` seconds before `now`.
  static std::vector<Chat> list(const Path& home, double within, Date now);
  // The chat with this id in any workspace folder (its folder named in either letter case); nothing
  // for an id that is no UUID, before any file is read.
  static std::optional<Chat> find(const Path& home, std::string_view id);
  // The chat's stored messages in ascending row id, only those after `after` and before `before`
  // when given.
  static std::vector<Row> messages(const Chat& chat, std::optional<int64_t> after = std::nullopt,
                                   std::optional<int64_t> before = std::nullopt);
  // One stored message as the phone's lines: the developer's prompt as kind `you`, the agent's
  // texts as `said` and its tool calls as `did`, each with its part's index.
  static std::vector<FeedEntry> entries(const Row& row);
  // The developer's words inside "<user_query>" ... "</user_query>", trimmed; nothing when empty.
  static std::optional<std::string> prompt(std::string_view text);
  // What one tool call did, for the phone.
  struct Description {
    std::string text;
    std::optional<std::string> detail;
    std::string tool;  // "read", "edit", "run", "search" or "tool"
    std::vector<std::string> files;
    std::optional<std::string> command;
    bool operator==(const Description&) const = default;
  };
  // Nothing for a call that shows no line (the listing of the agent's own tools).
  static std::optional<Description> describe(const json::Value& part);
  // The latest modification time of the chat store's files ("store.db", "store.db-wal") in a chat
  // folder, or nothing when neither can be read: how the agent's writing shows.
  static std::optional<Date> modified(const Path& folder);
  static std::optional<Date> modified(const Chat& chat) { return modified(chat.dir); }
  // How recently a chat's store must have changed for the chat to count as working.
  static constexpr double kWritingSeconds = 8;
};

}  // namespace tarnwick
