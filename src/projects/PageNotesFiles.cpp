#include "projects/PageNotesFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/Base64.hpp"
#include "base/FdIo.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/UniqueFd.hpp"
#include "base/Uuid.hpp"
#include "core/Config.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick::pageNotesFiles {

namespace fs = std::filesystem;

namespace notesText {

// Whether a character (a grapheme cluster) is a letter or a number, judged by its first code point.
bool letterOrNumber(std::string_view character) {
  int32_t at = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), at, static_cast<int32_t>(character.size()), c);
  if (c < 0) return false;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// A file created in the folder as it is, never through a link, with the default permissions.
void writeFile(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throw std::system_error(errno, std::generic_category(), path.string());
  if (!fdio::writeAll(fd.get(), bytes)) throw std::system_error(errno, std::generic_category(), path.string());
}

void makeFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  ::chmod(path.c_str(), 0700);
}

}  // namespace notesText

std::string safeId(std::string_view id) {
  std::string out;
  size_t kept = 0;
  for (std::string_view character : text::graphemes(id)) {
    if (kept == 12) break;
    if (character != "-" && !notesText::letterOrNumber(character)) continue;
    // A letter with marks stays whole; a mark is never a path separator or a dot.
    out.append(character);
    ++kept;
  }
  return out;
}

PageNotesWritten write(const PageNotesRequest& request, const fs::path& home, Date now) {
  if (request.notes.empty() || request.notes.size() > kMostNotes) throw ServiceError::badRequest();
  if (!text::withinLimit(request.page, kMaxPageCharacters)) throw ServiceError::badRequest();
  // Every id is checked before anything is made, so a refused request leaves nothing behind.
  std::vector<std::string> ids;
  for (const auto& note : request.notes) {
    ids.push_back(safeId(note.id));
    if (ids.back().empty()) throw ServiceError::badRequest();
  }

  fs::path root = Config::directory(home) / "page-notes";
  files::ensureFolder(Config::directory(home), 0700);
  files::ensureFolder(root, 0700);
  sweep(root, now);
  std::string stamp = now.iso();
  std::erase(stamp, ':');
  fs::path folder = root / ("notes-" + stamp + "-" + uuid::make().substr(0, 4));
  notesText::makeFolder(folder);

  std::string md = "# Page notes\n\nPage: " + request.page +
                   "\n\nEach note says what to change and which part of the page it is about. "
                   "The pictures are next to this file, named by note id.\n";
  for (size_t i = 0; i < request.notes.size(); ++i) {
    const PageNote& note = request.notes[i];
    const std::string& id = ids[i];
    md += "\n## " + id + "\n\n**Change:** " + text::prefix(note.text, 4000) + "\n\n";
    md += "- Element: `<" + text::prefix(note.tag, 40) + ">`";
    if (!note.partText.empty()) md += " with the text \u201c" + text::prefix(note.partText, 300) + "\u201d";
    md += "\n";
    if (!note.selector.empty()) md += "- Selector: `" + text::prefix(note.selector, 500) + "`\n";
    if (note.picture) {
      std::optional<std::string> bytes = base64::decode(*note.picture);
      if (bytes && bytes->size() <= kMaxPictureBytes) {
        notesText::writeFile(folder / (id + ".jpg"), *bytes);
        md += "- Picture: " + id + ".jpg\n";
      }
    }
    if (note.html && !note.html->empty()) md += "\n```html\n" + text::prefix(*note.html, 1500) + "\n```\n";
  }
  fs::path file = folder / "notes.md";
  files::atomicWrite(file, md, 0644);

  size_t count = request.notes.size();
  PageNotesWritten written;
  written.folder = folder.string();
  written.file = file.string();
  written.message = "Page notes: " + std::to_string(count) + (count == 1 ? " change" : " changes") + " on " +
                    request.page + ". Read " + written.file +
                    " (pictures are in the same folder), make the changes, then delete that folder.";
  return written;
}

void sweep(const fs::path& folder, Date now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (!name.starts_with("notes-")) continue;
    struct statx info {};
    if (::statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) continue;
    // Where the file system keeps no birth time, the modification time stands in for it.
    const statx_timestamp& born = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    if (!(info.stx_mask & (STATX_BTIME | STATX_MTIME))) continue;
    Date created = Date::fromMicros(born.tv_sec * 1'000'000 + born.tv_nsec / 1000);
    if (now.secondsSince(created) <= kKeptSeconds) continue;
    std::error_code removal;
    fs::remove_all(it->path(), removal);
  }
}

}  // namespace tarnwick::pageNotesFiles
