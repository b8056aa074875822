#include "chats/ChatMedia.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/Base64.hpp"
#include "base/FdIo.hpp"
#include "base/Files.hpp"
#include "base/UniqueFd.hpp"
#include "base/Uuid.hpp"
#include "core/ServiceError.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

namespace {

constexpr size_t kLargestImage = 20'971'520;
constexpr int64_t kWidest = 16'000;
constexpr int64_t kMostPixels = 64'000'000;
constexpr size_t kLongestUpload = 940'000;
constexpr size_t kLargestUpload = 700'000;
constexpr size_t kLongestInline = 29'360'128;
// An upload's names are tried in this order; the first that exists is the upload.
constexpr std::array<std::string_view, 4> kUploadExtensions{"jpg", "png", "gif", "webp"};
constexpr std::array<std::string_view, 5> kLocalExtensions{"png", "jpg", "jpeg", "webp", "gif"};

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error = errno) {
  throw std::system_error(error, std::generic_category(), std::string(what) + " " + path.string());
}

// Refuses a folder of the image's path that is a symbolic link itself. Only the two folders this
// service owns are looked at, so a home folder reached through a linked ancestor (/home linked
// elsewhere) still works, while a linked ~/.tarnwick cannot send uploads somewhere else.
void refuseLink(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw ServiceError::badRequest();
}

// The home folder with its links resolved, once, so the folders under it are compared as they are.
std::filesystem::path resolvedHome(const std::filesystem::path& home) {
  if (auto resolved = platform::resolvedPath(home)) return *resolved;
  return files::standardize(home.string());
}

// Opens an image through the one opening of such files (no link followed, no wait on a pipe, a regular
// file checked on the descriptor) and checks it holds at most `limit` bytes. Nothing when it is not
// such a file; a failure to open it that says nothing about what it is (no permission, too many open
// files) is passed on.
std::optional<UniqueFd> openImage(const std::filesystem::path& path, size_t limit) {
  auto file = platform::openRegular(path);
  if (!file) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == EINVAL) return std::nullopt;
    fail("could not open", path);
  }
  if (static_cast<uint64_t>(file->size) > limit) return std::nullopt;
  return std::move(file->fd);
}

// The bytes of an opened file; nothing when it grew past `limit` since it was checked.
std::optional<std::string> readAll(int fd, size_t limit, const std::filesystem::path& path) {
  std::string out;
  if (!fdio::readAll(fd, out, limit + 1)) fail("could not read", path);
  if (out.size() > limit) return std::nullopt;
  return out;
}

std::string lowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

const ChatMedia::Type* typeOfMime(std::string_view mime) {
  for (const auto& type : ChatMedia::types)
    if (type.mime == mime) return &type;
  return nullptr;
}

// Writes a new upload. The file is created with its final mode and never over anything: false when a
// file of that name appeared meanwhile (the caller compares it instead).
bool writeNew(const std::filesystem::path& target, std::string_view bytes) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return false;
    fail("could not create", target);
  }
  try {
    files::writeAndSync(fd.get(), bytes, target);
    if (fd.close() != 0) fail("could not write", target);
  } catch (...) {
    // Ours alone (it did not exist before): a torn upload would refuse every later one of this id.
    ::unlink(target.c_str());
    throw;
  }
  return true;
}

}  // namespace

std::string ChatMedia::validate(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kLargestImage) throw ServiceError::badRequest();
  auto info = platform::imageInfo(bytes);
  if (!info) throw ServiceError::badRequest();
  if (info->width < 1 || info->width > kWidest || info->height < 1 || info->height > kWidest ||
      info->width * info->height > kMostPixels)
    throw ServiceError::badRequest();
  for (const auto& type : types)
    if (type.id == info->type) return std::string(type.mime);
  throw ServiceError::badRequest();
}

ChatMedia::Path ChatMedia::directory(const Path& home) {
  Path state = resolvedHome(home) / ".tarnwick";
  Path folder = state / "chat-media";
  refuseLink(state);
  refuseLink(folder);
  files::ensureFolder(folder, 0700);
  // Looked at again: a link put in place meanwhile would have been followed by the creation.
  refuseLink(state);
  refuseLink(folder);
  return folder;
}

FeedImage ChatMedia::upload(const Path& home, std::string_view id, std::string_view mime, std::string_view base64) {
  if (!uuid::isValid(id)) throw ServiceError::badRequest();
  if (base64.size() > kLongestUpload) throw ServiceError::badRequest();
  auto bytes = base64::decode(base64);
  if (!bytes || bytes->size() > kLargestUpload) throw ServiceError::badRequest();
  std::string detected = validate(*bytes);
  if (detected != mime) throw ServiceError::badRequest();
  const Type* type = typeOfMime(detected);
  if (!type) throw ServiceError::badRequest();
  Path target = directory(home) / (std::string(id) + "." + std::string(type->extension));
  FeedImage answer{std::string(id), detected};

  // An id already stored keeps its first bytes: the same bytes again answer as before, others are
  // refused. An earlier upload that cannot be used does not stop this one from being stored.
  std::optional<Resolved> earlier;
  try {
    earlier = uploaded(home, id);
  } catch (const ServiceError&) {
  }
  if (!earlier) {
    struct stat st {};
    bool standing = ::lstat(target.c_str(), &st) == 0;
    if (!standing && writeNew(target, *bytes)) return answer;
    // Something stands at the target (or appeared there just now): it decides, and its failure is
    // this upload's.
    earlier = uploaded(home, id);
  }
  if (earlier->data != *bytes) throw ServiceError::badRequest();
  return answer;
}

ChatMedia::Resolved ChatMedia::uploaded(const Path& home, std::string_view id) {
  if (!uuid::isValid(id)) throw ServiceError::badRequest();
  Path folder = directory(home);
  for (std::string_view extension : kUploadExtensions) {
    Path file = folder / (std::string(id) + "." + std::string(extension));
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      fail("could not inspect", file);
    }
    auto fd = openImage(file, kLargestUpload);
    if (!fd) throw ServiceError::badRequest();
    auto bytes = readAll(fd->get(), kLargestUpload, file);
    if (!bytes) throw ServiceError::badRequest();
    std::string mime = validate(*bytes);
    return Resolved{std::move(*bytes), std::move(mime), file};
  }
  throw ServiceError::badRequest();
}

ChatMedia::Resolved ChatMedia::resolve(const Path& home, const SessionImage& image) {
  if (image.base64 && image.base64->size() <= kLongestInline) {
    if (auto bytes = base64::decode(*image.base64)) {
      std::string mime = validate(*bytes);
      return Resolved{std::move(*bytes), std::move(mime), std::nullopt};
    }
  }
  if (!image.path) throw ServiceError::notFound();
  auto resolved = platform::resolvedPath(*image.path);
  if (!resolved) throw ServiceError::notFound();
  Path file = files::standardize(resolved->string());
  std::string inside = resolvedHome(home).string() + "/";
  if (!file.string().starts_with(inside)) throw ServiceError::notFound();
  std::string extension = file.extension().string();
  if (extension.empty()) throw ServiceError::notFound();
  extension = lowercase(extension.substr(1));
  bool accepted = false;
  for (std::string_view e : kLocalExtensions) accepted = accepted || e == extension;
  if (!accepted) throw ServiceError::notFound();
  // The resolved path is opened without following links, and what was opened is checked: a link
  // swapped in after the resolution cannot lead outside the home folder.
  auto fd = openImage(file, kLargestImage);
  if (!fd) throw ServiceError::notFound();
  auto bytes = readAll(fd->get(), kLargestImage, file);
  if (!bytes) throw ServiceError::notFound();
  std::string mime = validate(*bytes);
  return Resolved{std::move(*bytes), std::move(mime), file};
}

}  // namespace tarnwick
