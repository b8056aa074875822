#pragma once
// Notes the developer made on a previewed page, written for an agent: one fresh folder under
// ~/.tarnwick/page-notes with notes.md and the notes' pictures, and the message that points the agent
// at it. Folders older than three days are swept by the next write. No state of its own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"

namespace tarnwick {

struct PageNote {
  std::string id;
  std::string text;
  std::string tag;
  std::string selector;
  std::string partText;
  std::optional<std::string> html;
  std::optional<std::string> picture;  // JPEG bytes in strict standard base64
  static constexpr auto jsonFields = json::fields(
      json::field("id", &PageNote::id), json::field("text", &PageNote::text), json::field("tag", &PageNote::tag),
      json::field("selector", &PageNote::selector), json::field("partText", &PageNote::partText),
      json::field("html", &PageNote::html), json::field("picture", &PageNote::picture));
};

struct PageNotesRequest {
  std::string page;
  std::vector<PageNote> notes;
  static constexpr auto jsonFields =
      json::fields(json::field("page", &PageNotesRequest::page), json::field("notes", &PageNotesRequest::notes));
};

struct PageNotesWritten {
  std::string folder;
  std::string file;
  std::string message;
  bool operator==(const PageNotesWritten&) const = default;
  static constexpr auto jsonFields =
      json::fields(json::field("folder", &PageNotesWritten::folder), json::field("file", &PageNotesWritten::file),
                   json::field("message", &PageNotesWritten::message));
};

namespace pageNotesFiles {

inline constexpr size_t kMostNotes = 50;
inline constexpr size_t kMaxPageCharacters = 2000;
inline constexpr size_t kMaxPictureBytes = 8'000'000;
inline constexpr double kKeptSeconds = 259'200;

// The id with everything but letters, numbers and "-" left out, cut to 12 characters: never a path
// separator or a dot, so a picture named by it stays inside its folder.
std::string safeId(std::string_view id);
// Writes the notes into a new folder (after sweeping the old ones). ServiceError::badRequest, before
// anything is written, for no notes, more than 50, a page over 2,000 characters or a note whose safe
// id is empty; file failures as they come. Blocking: the service runs it on the blocking pool.
PageNotesWritten write(const PageNotesRequest& request, const std::filesystem::path& home, Date now);
// Removes the "notes-" entries of `folder` created more than three days before `now` (the birth time
// where the file system keeps one, else the modification time). Never fails.
void sweep(const std::filesystem::path& folder, Date now);

}  // namespace pageNotesFiles
}  // namespace tarnwick
