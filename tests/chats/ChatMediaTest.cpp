// The check every chat image passes, the image folder and its link rules, uploads on disk, and the
// loading of transcript images (inline data and local files, with the home-folder and link rules).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Base64.hpp"
#include "chats/ChatMedia.hpp"
#include "core/ServiceError.hpp"
#include "support/Images.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using Kind = ServiceError::Kind;

const std::string kMediaChat = "4d0c5d5e-7a51-4b7b-9a3e-1f2e3d4c5b6a";

// What a call threw: nothing, a ServiceError of some kind, or something else (`other`).
struct Outcome {
  std::optional<Kind> kind;
  bool other = false;
};
Outcome outcomeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ServiceError& e) {
    return {e.kind(), false};
  } catch (...) {
    return {std::nullopt, true};
  }
  return {};
}
std::optional<Kind> errorOf(const std::function<void()>& f) { return outcomeOf(f).kind; }

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ChatMediaTest : public ::testing::Test {
 protected:
  std::string png(int w, int h, const std::string& color = "red") {
    return magick({"-size", std::to_string(w) + "x" + std::to_string(h), "xc:" + color, at("made.png")});
  }
  std::string at(const std::string& name) const { return (home.path() / name).string(); }
  fs::path media() const { return home.state() / "chat-media"; }
  std::vector<std::string> mediaFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(media(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempHome home;
};

TEST_F(ChatMediaTest, ValidateNamesTheRealTypeWithinTheSizeLimits) {
  magick({"-size", "6x5", "plasma:", at("p.png")});
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> mime;  // none: refused
  };
  std::string header = pngHeader(16'000, 4'000);
  std::vector<Case> cases{
      {"png", png(3, 2), "image/png"},
      {"jpeg", magick({"-size", "5x4", "xc:blue", at("a.jpg")}), "image/jpeg"},
      {"gif", magick({"-size", "7x6", "xc:green", at("a.gif")}), "image/gif"},
      {"webp", cwebp(at("p.png"), at("a.webp")), "image/webp"},
      {"16,000 x 4,000 (64,000,000 pixels)", header, "image/png"},
      {"1 x 16,000", pngHeader(1, 16'000), "image/png"},
      {"16,001 x 1", pngHeader(16'001, 1), std::nullopt},
      {"1 x 16,001", pngHeader(1, 16'001), std::nullopt},
      {"8,001 x 8,000 (over 64,000,000 pixels)", pngHeader(8'001, 8'000), std::nullopt},
      {"20,000 x 10", pngHeader(20'000, 10), std::nullopt},
      {"a cut header", header.substr(0, 20), std::nullopt},
      {"empty", "", std::nullopt},
      {"text", "not an image at all", std::nullopt},
      {"exactly 20 MiB", header + std::string(20'971'520 - header.size(), '\0'), "image/png"},
      {"one byte over 20 MiB", header + std::string(20'971'521 - header.size(), '\0'), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.mime) {
      std::string mime;
      EXPECT_NO_THROW(mime = ChatMedia::validate(c.bytes)) << c.name;
      EXPECT_EQ(mime, *c.mime) << c.name;
    } else {
      EXPECT_EQ(errorOf([&] { ChatMedia::validate(c.bytes); }), Kind::badRequest) << c.name;
    }
  }
}

TEST_F(ChatMediaTest, TheFolderIsMadePrivateAndRefusedWhenItsOwnFoldersAreLinks) {
  fs::path folder = ChatMedia::directory(home.path());
  EXPECT_EQ(folder, home.path() / ".tarnwick/chat-media");
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(home.state()), 0700u);

  // ~/.tarnwick as a link to another folder: refused, and nothing is made in that folder.
  TempHome other;
  fs::create_directory(other.path() / "elsewhere");
  fs::rename(home.state(), other.path() / "moved");
  fs::create_directory_symlink(other.path() / "elsewhere", home.state());
  EXPECT_EQ(errorOf([&] { ChatMedia::directory(home.path()); }), Kind::badRequest);
  EXPECT_EQ(errorOf([&] { ChatMedia::uploaded(home.path(), kMediaChat); }), Kind::badRequest);
  EXPECT_FALSE(fs::exists(other.path() / "elsewhere/chat-media"));

  // chat-media itself a link.
  fs::remove(home.state());
  fs::create_directory(home.state());
  fs::create_directory_symlink(other.path() / "elsewhere", media());
  EXPECT_EQ(errorOf([&] { ChatMedia::directory(home.path()); }), Kind::badRequest);
}

TEST_F(ChatMediaTest, AHomeReachedThroughALinkedAncestorWorks) {
  // The home folder's own path runs through a link (as /home linked elsewhere would).
  fs::create_directories(home.path() / "real/me");
  fs::create_directory_symlink(home.path() / "real", home.path() / "linked");
  fs::path linkedHome = home.path() / "linked/me";
  std::string bytes = png(3, 2);
  auto image = ChatMedia::upload(linkedHome, kMediaChat, "image/png", base64::encode(bytes));
  EXPECT_EQ(image, (FeedImage{kMediaChat, "image/png"}));
  EXPECT_EQ(readBytes(home.path() / "real/me/.tarnwick/chat-media" / (kMediaChat + ".png")), bytes);
  EXPECT_EQ(ChatMedia::uploaded(linkedHome, kMediaChat).data, bytes);

  // A local image named through the same link is inside that home.
  home.writeFile("real/me/shot.png", bytes);
  auto resolved = ChatMedia::resolve(linkedHome, SessionImage{"image/png", std::nullopt, linkedHome / "shot.png"});
  EXPECT_EQ(resolved.data, bytes);
  EXPECT_EQ(resolved.url, home.path() / "real/me/shot.png");
}

TEST_F(ChatMediaTest, AnUploadIsCreatedPrivateAndNeverReplaced) {
  mode_t old = ::umask(022);
  std::string first = png(3, 2, "red");
  std::string second = png(3, 2, "blue");
  auto image = ChatMedia::upload(home.path(), kMediaChat, "image/png", base64::encode(first));
  ::umask(old);
  EXPECT_EQ(image, (FeedImage{kMediaChat, "image/png"}));
  fs::path file = media() / (kMediaChat + ".png");
  EXPECT_EQ(modeOf(file), 0600u);

  // The same bytes again answer the same; other bytes are refused, also under another type's name.
  EXPECT_EQ(ChatMedia::upload(home.path(), kMediaChat, "image/png", base64::encode(first)), image);
  EXPECT_EQ(errorOf([&] { ChatMedia::upload(home.path(), kMediaChat, "image/png", base64::encode(second)); }),
            Kind::badRequest);
  std::string gif = magick({"-size", "3x2", "xc:red", at("a.gif")});
  EXPECT_EQ(errorOf([&] { ChatMedia::upload(home.path(), kMediaChat, "image/gif", base64::encode(gif)); }),
            Kind::badRequest);
  EXPECT_EQ(readBytes(file), first);
  EXPECT_EQ(mediaFiles(), std::vector<std::string>{kMediaChat + ".png"});

  auto stored = ChatMedia::uploaded(home.path(), kMediaChat);
  EXPECT_EQ(stored.data, first);
  EXPECT_EQ(stored.mime, "image/png");
  EXPECT_EQ(stored.url, file);
}

TEST_F(ChatMediaTest, WhatStandsAtTheTargetDecidesAndIsNeverWrittenThrough) {
  std::string bytes = png(3, 2);
  const std::string id2 = "4d0c5d5e-7a51-4b7b-9a3e-000000000002";
  const std::string id3 = "4d0c5d5e-7a51-4b7b-9a3e-000000000003";
  ChatMedia::directory(home.path());

  // A link at the upload's name (to a file elsewhere): refused, and the file it names is untouched.
  home.writeFile("victim.txt", "keep me");
  fs::create_symlink(home.path() / "victim.txt", media() / (kMediaChat + ".png"));
  EXPECT_EQ(errorOf([&] { ChatMedia::upload(home.path(), kMediaChat, "image/png", base64::encode(bytes)); }),
            Kind::badRequest);
  EXPECT_EQ(home.readFile("victim.txt"), "keep me");

  // A dangling link there: not followed to create a file.
  fs::create_symlink(home.path() / "made-through-link.png", media() / (id2 + ".png"));
  EXPECT_EQ(errorOf([&] { ChatMedia::upload(home.path(), id2, "image/png", base64::encode(bytes)); }),
            Kind::badRequest);
  EXPECT_FALSE(fs::exists(home.path() / "made-through-link.png"));

  // A file another writer put there with the same bytes counts as this upload; a folder does not.
  fs::copy_file(at("made.png"), media() / (id3 + ".png"));
  EXPECT_EQ(ChatMedia::upload(home.path(), id3, "image/png", base64::encode(bytes)), (FeedImage{id3, "image/png"}));
  fs::create_directory(media() / (kMediaChat + ".jpg"));
  EXPECT_EQ(errorOf([&] { ChatMedia::uploaded(home.path(), kMediaChat); }), Kind::badRequest);
}

TEST_F(ChatMediaTest, AnUploadIsLookedUpByItsNamesInOrder) {
  std::string jpeg = magick({"-size", "5x4", "xc:blue", at("a.jpg")});
  std::string pngBytes = png(3, 2);
  home.writeFile(".tarnwick/chat-media/" + kMediaChat + ".png", pngBytes);
  EXPECT_EQ(ChatMedia::uploaded(home.path(), kMediaChat).mime, "image/png");
  // A ".jpg" is tried first; the others are then not looked at.
  home.writeFile(".tarnwick/chat-media/" + kMediaChat + ".jpg", jpeg);
  EXPECT_EQ(ChatMedia::uploaded(home.path(), kMediaChat).mime, "image/jpeg");
  home.writeFile(".tarnwick/chat-media/" + kMediaChat + ".jpg", "garbage");
  EXPECT_EQ(errorOf([&] { ChatMedia::uploaded(home.path(), kMediaChat); }), Kind::badRequest);
  // Too large to be an upload, though a valid image.
  std::string big = pngHeader(3, 2);
  big.resize(700'001, '\0');
  home.writeFile(".tarnwick/chat-media/" + kMediaChat + ".jpg", big);
  EXPECT_EQ(errorOf([&] { ChatMedia::uploaded(home.path(), kMediaChat); }), Kind::badRequest);

  EXPECT_EQ(errorOf([&] { ChatMedia::uploaded(home.path(), "4d0c5d5e-0000-4000-8000-00000000ffff"); }),
            Kind::badRequest);
  EXPECT_EQ(errorOf([&] { ChatMedia::uploaded(home.path(), "../" + kMediaChat); }), Kind::badRequest);
}

TEST_F(ChatMediaTest, TranscriptImagesLoadInlineOrFromFilesInsideTheHome) {
  std::string bytes = png(3, 2);
  std::string jpeg = magick({"-size", "5x4", "xc:blue", at("a.jpg")});
  home.writeFile("pics/shot.png", bytes);
  home.writeFile("pics/SHOT.JPEG", jpeg);
  home.writeFile("pics/notes.png", "just text");
  home.writeFile("pics/photo.heic", bytes);
  home.writeFile("pics/noext", bytes);
  fs::create_directory(home.path() / "pics/folder.png");
  ASSERT_EQ(::mkfifo((home.path() / "pics/pipe.png").c_str(), 0600), 0);
  TempHome outside;
  outside.writeFile("out.png", bytes);
  fs::create_symlink(outside.path() / "out.png", home.path() / "pics/link-out.png");
  fs::create_symlink(home.path() / "pics/shot.png", outside.path() / "link-in.png");
  fs::create_symlink(home.path() / "pics/shot.png", home.path() / "pics/link-inside.gif");

  auto local = [&](const fs::path& p) { return SessionImage{"image/png", std::nullopt, p.string()}; };
  struct Case {
    const char* name;
    SessionImage image;
    std::optional<std::string> mime;  // served with this type
    std::optional<Kind> error;        // else refused so
    std::optional<fs::path> url = std::nullopt;
  };
  std::vector<Case> cases{
      // The claimed type plays no part.
      {"inline", SessionImage{"image/gif", base64::encode(bytes), std::nullopt}, "image/png", {}},
      {"inline that is text", SessionImage{"image/png", base64::encode("text"), std::nullopt}, {}, Kind::badRequest},
      {"inline that does not decode", SessionImage{"image/png", "!!!!", std::nullopt}, {}, Kind::notFound},
      {"inline that does not decode, with a file",
       SessionImage{"image/png", "!!!!", (home.path() / "pics/shot.png").string()},
       "image/png",
       {},
       home.path() / "pics/shot.png"},
      {"neither", SessionImage{"image/png", std::nullopt, std::nullopt}, {}, Kind::notFound},
      {"a file inside", local(home.path() / "pics/shot.png"), "image/png", {}, home.path() / "pics/shot.png"},
      {"an upper-case .JPEG", local(home.path() / "pics/SHOT.JPEG"), "image/jpeg", {}},
      {"through a link outside to inside",
       local(outside.path() / "link-in.png"),
       "image/png",
       {},
       home.path() / "pics/shot.png"},
      {"the link's target decides the name",
       local(home.path() / "pics/link-inside.gif"),
       "image/png",
       {},
       home.path() / "pics/shot.png"},
      {"a path with dots", local(home.path() / "pics/../pics/./shot.png"), "image/png", {}},
      {"a file outside", local(outside.path() / "out.png"), {}, Kind::notFound},
      {"a link out of the home", local(home.path() / "pics/link-out.png"), {}, Kind::notFound},
      {".heic", local(home.path() / "pics/photo.heic"), {}, Kind::notFound},
      {"no extension", local(home.path() / "pics/noext"), {}, Kind::notFound},
      {"missing", local(home.path() / "pics/gone.png"), {}, Kind::notFound},
      {"a folder", local(home.path() / "pics/folder.png"), {}, Kind::notFound},
      {"a pipe (never waited on)", local(home.path() / "pics/pipe.png"), {}, Kind::notFound},
      {"a .png holding text", local(home.path() / "pics/notes.png"), {}, Kind::badRequest},
  };
  for (const auto& c : cases) {
    std::optional<ChatMedia::Resolved> r;
    auto outcome = outcomeOf([&] { r = ChatMedia::resolve(home.path(), c.image); });
    EXPECT_FALSE(outcome.other) << c.name;
    if (c.mime) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->mime, *c.mime) << c.name;
      EXPECT_EQ(r->data, *c.mime == "image/jpeg" ? jpeg : bytes) << c.name;
      if (c.url) {
        EXPECT_EQ(r->url, c.url) << c.name;
      }
      if (c.image.base64 && !c.image.path) {
        EXPECT_FALSE(r->url) << c.name;
      }
    } else {
      EXPECT_EQ(outcome.kind, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnwick::test
