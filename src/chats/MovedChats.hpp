#pragma once
// Chats that continue under another id: the map of moves in ~/.tarnwick/moved-chats.json (key
// "<agent>|<from id>", value the id it moved to), the family of ids a chat's moves connect and the one
// of them where the conversation goes on now (its head). The service, the live-terminal wrapper and the
// agents' hooks all write the file, each replacing it whole and atomically; nothing here throws and
// file failures count as an empty map or a write left undone.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/Date.hpp"

namespace tarnwick {

struct MovedChats {
  using Map = std::map<std::string, std::string>;
  // An id's transcript modification time, or nothing when it has none.
  using Modified = std::function<std::optional<Date>(const std::string& id)>;

  // ~/.tarnwick/moved-chats.json under `home`.
  static std::filesystem::path file(const std::filesystem::path& home);
  // A JSON object of texts; nothing for anything else.
  static std::optional<Map> decode(std::string_view bytes);
  // The map in the file; empty when it is missing, unreadable or not a map of texts. Reading never
  // changes the file.
  static Map read(const std::filesystem::path& home);

  // Records that `from` continues as `to`, replacing the opposite move (to → from) rather than leaving
  // a cycle of two. A file that does not decode is kept aside under a ".corrupt-<seconds>" name before
  // the new map replaces it, so no one's moves vanish unnoticed.
  static void record(std::string_view agent, std::string_view from, std::string_view to,
                     const std::filesystem::path& home);
  // The map as `record` leaves it, without touching any file.
  static void apply(Map& map, std::string_view agent, std::string_view from, std::string_view to);
  // Removes what writes of the file killed before their end left behind (last modified before
  // `before`), under the lock every writer takes, so that no write under way loses its file.
  static void removeLeftoverTemporaries(const std::filesystem::path& home,
                                        std::chrono::system_clock::time_point before);

  // The ids of the agent connected to `id` through moves in either direction, `id` included.
  static std::set<std::string> family(std::string_view agent, std::string_view id, const Map& in);
  // Where the recorded moves lead from `id` (stopping where a cycle closes), unless another member of
  // the family was written to more than 120 seconds after it: then that latest member.
  static std::string head(std::string_view agent, std::string_view id, const Map& in, const Modified& modified);
  // The family of `id` in the file.
  static std::set<std::string> copies(std::string_view agent, std::string_view id, const std::filesystem::path& home);

  // When the Claude transcript of `id` last changed: ~/.claude/projects/<folder>/<id>.jsonl in the
  // first project folder, in listing order, that holds it; nothing when none does.
  static std::optional<Date> claudeModified(std::string_view id, const std::filesystem::path& home);
  // claudeModified for the ids of one family, the project folders listed once, when this is called
  // (for one caller at a time).
  static Modified claudeDates(const std::filesystem::path& home);
  // The Claude chat in which the conversation of `id` goes on now: `head` over the file's moves with
  // the transcripts' dates (the project folders are listed once for the whole family).
  static std::string claudeHead(std::string_view id, const std::filesystem::path& home);
};

}  // namespace tarnwick
