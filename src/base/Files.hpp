#pragma once
// File rules: atomic replaces with the final mode set at creation, single-write appends, 0700
// folders, safe names for ids that become file names, lexical path handling.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/UniqueFd.hpp"

namespace tarnwick::files {

namespace fs = std::filesystem;

// $HOME, else the password database's home folder.
fs::path homeFolder();
// "~" and "~/x" against `home`; "~name" and "~name/x" against that user's home folder from the
// password database, unchanged when the system knows no such user; any other text unchanged.
std::string expandTilde(std::string_view path, const fs::path& home);
// The same against homeFolder().
std::string expandTilde(std::string_view path);
// Lexical standardising: "." dropped, ".." removes the component before it (never above "/"), no
// trailing slash (except "/"), repeated slashes folded. Never touches the disk.
std::string standardize(std::string_view path);
// The path as the developer reads it: "~" for the home folder itself, "~/" and the rest for a path
// inside it, any other path unchanged.
std::string tilde(std::string_view path, const fs::path& home);

// Whether a write waits until the bytes are on the disk.
enum class Sync {
  disk,
  // Renamed into place unsynced: a reader still sees the old file or the new one, never a mix, but
  // a crash of the machine may lose the change. For small, often rewritten status files whose
  // writers must not wait for the disk.
  none,
};
// Writes `bytes` to a temporary file in the same folder created with `mode`, fsyncs it (with
// Sync::disk) and renames it over `path`. Throws std::system_error on failure, leaving any old file in
// place.
void atomicWrite(const fs::path& path, std::string_view bytes, mode_t mode = 0600, Sync sync = Sync::disk);
// The same for contents made piece by piece: `produce` calls the writer it is given with each piece in
// order, so a file of tens of megabytes never stands whole in memory.
using PieceWriter = std::function<void(std::string_view)>;
void atomicWritePieces(const fs::path& path, const std::function<void(const PieceWriter&)>& produce, mode_t mode = 0600,
                       Sync sync = Sync::disk);
// The same, for pieces that come while the caller does other work: the temporary file is made at
// construction, each piece written when given (with Sync::disk it starts on its way to the disk at
// once, so the final sync waits for less), and commit() puts the file in place. Ended without a
// commit, the temporary file is removed and any old file stays.
class AtomicFile {
 public:
  explicit AtomicFile(const fs::path& path, mode_t mode = 0600, Sync sync = Sync::disk);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  void write(std::string_view piece);
  // Syncs (Sync::disk), renames over the path and syncs its folder. Once only.
  void commit();

 private:
  fs::path path_;
  fs::path folder_;
  fs::path temporary_;
  UniqueFd fd_;
  Sync sync_;
  off_t written_ = 0;
  bool committed_ = false;
};
// Now by the clock the file system stamps modifications with (coarser than the system clock, so it
// may lag it by a tick): a file modified after this call never carries an earlier time.
std::chrono::system_clock::time_point modificationClock();
// Removes what atomicWrite(folder / name) leaves behind when the process dies between creating its
// temporary file and renaming it: only regular files directly in `folder` named exactly as it names
// them, and only those last modified before `before` (a write of another process may be under way).
// Links are neither followed nor removed, nor is anything when `folder` itself is a link. Returns how
// many were removed; never throws.
size_t removeLeftoverTemporaries(const fs::path& folder, std::string_view name,
                                 std::chrono::system_clock::time_point before);
// The same for a folder of many files written that way (receipts, scripts): the temporary files of
// every name `written` accepts.
size_t removeLeftoverTemporaries(const fs::path& folder, const std::function<bool(std::string_view)>& written,
                                 std::chrono::system_clock::time_point before);
// Writes all of `bytes` to `fd` (retrying short writes and EINTR), then fsyncs it. Throws
// std::system_error naming `path` on failure.
void writeAndSync(int fd, std::string_view bytes, const fs::path& path);
// A rename that never replaces what is already at `to` (renameat2 RENAME_NOREPLACE; where the file
// system lacks it, a hard link and an unlink for files, a refusal for folders): for moves whose target
// may have appeared meanwhile, where a plain rename would silently lose a file. True when moved; false
// with `ec` set otherwise, std::errc::file_exists when the target exists.
bool renameNoReplace(const fs::path& from, const fs::path& to, std::error_code& ec);
// Appends with one write(2) on an O_APPEND descriptor, creating the file with `mode` when missing.
void append(const fs::path& path, std::string_view bytes, mode_t mode = 0600);
// Reads a whole file; empty when it does not exist; throws std::system_error on other failures.
std::optional<std::string> read(const fs::path& path);
// Creates the folder (and parents) with 0700 when missing; an existing folder keeps its mode.
void ensureFolder(const fs::path& path, mode_t mode = 0700);

// A name safe to use as one path component: 1 to 255 bytes, no "/" or NUL, not "." or "..",
// and only letters, digits, '-', '_' and '.'.
bool safeName(std::string_view name);

}  // namespace tarnwick::files
