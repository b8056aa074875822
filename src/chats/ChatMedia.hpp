#pragma once
// Chat images both ways: the pictures the phone uploads for a later message (kept in
// ~/.tarnwick/chat-media, never replaced), and the images agents' transcripts hold inline or as local
// files. Every image passes one check of its real type and size. Nothing here keeps state: the
// operations run on any thread, and in the service on the blocking pool (they read and decode up to
// 20 MiB), never on an actor's strand.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ImageInfo.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

struct ChatMedia {
  using Path = std::filesystem::path;

  // An accepted image type: the decoder's name for it, its MIME type and an upload's file extension.
  struct Type {
    platform::ImageType id;
    std::string_view mime;
    std::string_view extension;
  };
  static constexpr std::array<Type, 4> types{{
      {platform::ImageType::png, "image/png", "png"},
      {platform::ImageType::jpeg, "image/jpeg", "jpg"},
      {platform::ImageType::gif, "image/gif", "gif"},
      {platform::ImageType::webp, "image/webp", "webp"},
  }};

  // An image ready to use: its bytes, the type they turned out to be, and where it lies (uploads and
  // local files; none for inline data).
  struct Resolved {
    std::string data;
    std::string mime;
    std::optional<Path> url;
  };

  // The MIME type the bytes really are. ServiceError badRequest unless they are 1 byte to 20 MiB of
  // PNG, JPEG, GIF or WebP whose first image is 1 to 16,000 pixels each way and at most 64,000,000 in
  // all; what a caller claims plays no part.
  static std::string validate(std::string_view bytes);

  // The image folder, home + ".tarnwick/chat-media", created (0700) when missing. ServiceError
  // badRequest when ".tarnwick" or "chat-media" is a symbolic link; a failure to create it is passed on.
  static Path directory(const Path& home);

  // Stores an upload as "<id>.<extension>" (0600). ServiceError badRequest for an id that is no UUID,
  // base64 over 940,000 characters or not strict standard base64, over 700,000 bytes, bytes that fail
  // validate or are another type than `mime`, and for an id already stored with other bytes (the same
  // bytes again answer as the first upload did). File-system failures are passed on.
  static FeedImage upload(const Path& home, std::string_view id, std::string_view mime, std::string_view base64);

  // The stored upload with that id: the first of "<id>.jpg", ".png", ".gif", ".webp" that exists.
  // ServiceError badRequest when there is none, or it is no regular file of at most 700,000 bytes, or
  // its bytes fail validate; a failure to read it is passed on.
  static Resolved uploaded(const Path& home, std::string_view id);

  // A transcript image: its inline data (at most 29,360,128 characters of strict base64), else its
  // local file, which with links resolved must lie inside the home folder, end in .png, .jpg, .jpeg,
  // .webp or .gif and be a regular file of at most 20 MiB. ServiceError notFound when it has neither,
  // badRequest when the bytes fail validate; a failure to read the file is passed on.
  static Resolved resolve(const Path& home, const SessionImage& image);
};

}  // namespace tarnwick
