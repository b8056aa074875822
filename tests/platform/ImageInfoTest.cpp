// The image decoder on files the real tools write, on every cut of them, on broken headers that make
// the libraries fail (which must refuse the data, never end the process), and on files whose chunks
// before the image inflate to far more than the file holds.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "platform/ImageInfo.hpp"
#include "support/Images.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

using platform::ImageInfo;
using platform::imageInfo;
using platform::ImageType;

struct Made {
  std::string name;
  std::string bytes;
  ImageInfo expected;
};

// One image of each shape the decoder reads, made by ImageMagick and cwebp.
std::vector<Made> madeImages(const TempHome& home) {
  auto at = [&](const std::string& name) { return (home.path() / name).string(); };
  std::vector<Made> out;
  out.push_back({"png", magick({"-size", "3x2", "xc:red", at("a.png")}), {ImageType::png, 3, 2}});
  out.push_back({"png 16-bit grey with alpha",
                 magick({"-size", "11x13", "xc:none", "-depth", "16", "-colorspace", "Gray", at("b.png")}),
                 {ImageType::png, 11, 13}});
  out.push_back({"jpeg", magick({"-size", "5x4", "xc:blue", at("a.jpg")}), {ImageType::jpeg, 5, 4}});
  out.push_back({"progressive jpeg",
                 magick({"-size", "40x30", "plasma:", "-interlace", "JPEG", at("b.jpg")}),
                 {ImageType::jpeg, 40, 30}});
  out.push_back({"gif", magick({"-size", "7x6", "xc:green", at("a.gif")}), {ImageType::gif, 7, 6}});
  // A first frame smaller than its canvas: the canvas is the image's size.
  out.push_back({"gif on a larger canvas",
                 magick({"-size", "4x4", "xc:red", "-repage", "9x8+2+1", at("b.gif")}),
                 {ImageType::gif, 9, 8}});
  out.push_back({"animated gif",
                 magick({"-delay", "10", "-size", "12x10", "xc:red", "xc:blue", "-loop", "0", at("c.gif")}),
                 {ImageType::gif, 12, 10}});
  magick({"-size", "6x5", "plasma:", at("p.png")});
  out.push_back({"lossy webp", cwebp(at("p.png"), at("a.webp")), {ImageType::webp, 6, 5}});
  out.push_back({"lossless webp", cwebp(at("p.png"), at("b.webp"), {"-lossless"}), {ImageType::webp, 6, 5}});
  magick({"-size", "17x3", "xc:none", "-fill", "red", "-draw", "point 1,1", at("t.png")});
  out.push_back({"extended webp (alpha)", cwebp(at("t.png"), at("c.webp")), {ImageType::webp, 17, 3}});
  return out;
}

// Where the headers end: the decoder must refuse every cut before that point.
size_t headerEnd(const Made& image) {
  const std::string& b = image.bytes;
  switch (image.expected.type) {
    case ImageType::png:
      return b.find("IDAT") + 4;
    case ImageType::jpeg: {
      size_t sos = b.find("\xff\xda");
      return sos + 2 + ((static_cast<unsigned char>(b[sos + 2]) << 8) | static_cast<unsigned char>(b[sos + 3]));
    }
    case ImageType::gif:
      return 13;  // the screen descriptor
    case ImageType::webp:
      return 20;  // the RIFF header and the first chunk's header
  }
  return 0;
}

// The images are made once for the suite: the tools take a while to start.
class ImageInfoMade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TempHome home;
    images_ = new std::vector<Made>(madeImages(home));
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }
  static const std::vector<Made>& images() { return *images_; }

 private:
  static inline std::vector<Made>* images_ = nullptr;
};

TEST_F(ImageInfoMade, NamesTheTypeAndSizeOfImagesTheToolsWrite) {
  for (const auto& image : images()) {
    auto info = imageInfo(image.bytes);
    ASSERT_TRUE(info) << image.name;
    EXPECT_EQ(*info, image.expected) << image.name;
  }
}

TEST_F(ImageInfoMade, ACutImageIsRefusedInsideItsHeadersAndNeverMisread) {
  for (const auto& image : images()) {
    size_t end = headerEnd(image);
    ASSERT_LT(end, image.bytes.size()) << image.name;
    for (size_t n = 0; n < image.bytes.size(); ++n) {
      auto info = imageInfo(std::string_view(image.bytes).substr(0, n));
      if (n < end) {
        EXPECT_FALSE(info) << image.name << " cut to " << n << " bytes";
      } else if (info) {
        EXPECT_EQ(*info, image.expected) << image.name << " cut to " << n << " bytes";
      }
    }
  }
}

TEST(ImageInfo, HandMadeHeadersGiveTheirSize) {
  EXPECT_EQ(imageInfo(pngHeader(16'000, 4'000)), (ImageInfo{ImageType::png, 16'000, 4'000}));
  EXPECT_EQ(imageInfo(pngHeader(20'000, 10)), (ImageInfo{ImageType::png, 20'000, 10}));
}

TEST(ImageInfo, BrokenHeadersAreRefusedWithoutEndingTheProcess) {
  std::string png = pngHeader(3, 2);
  std::string badCrc = png;
  badCrc[29] ^= 0x01;
  std::string zeroWide = std::string("\x89PNG\r\n\x1a\n", 8) +
                         pngChunk("IHDR", bigEndian(0) + bigEndian(2) + std::string("\x08\x02\x00\x00\x00", 5)) +
                         bigEndian(0) + "IDAT";
  // A JPEG whose frame header claims no components, and one whose first marker is garbage.
  std::string noComponents = std::string("\xff\xd8\xff\xc0\x00\x08\x08\x00\x02\x00\x03\x00", 12) + "\xff\xd9";
  std::string badMarker = std::string("\xff\xd8\xff\x01\x00\x00\x00\x00", 8);
  std::string gifNoImage = std::string("GIF89a\x02\x00\x02\x00\x00\x00\x00", 13) + ";";
  std::string gifGarbage = std::string("GIF89a\x02\x00\x02\x00\x00\x00\x00", 13) + "\x99garbage";
  std::string webpGarbage = std::string("RIFF\x20\x00\x00\x00WEBPVP8 \x10\x00\x00\x00", 20) + std::string(16, '\x7f');
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases{
      {"empty", ""},
      {"text", "just some text, not an image"},
      {"png with a damaged header checksum", badCrc},
      {"png zero pixels wide", zeroWide},
      {"png signature alone", png.substr(0, 8)},
      {"jpeg without components", noComponents},
      {"jpeg with a bad marker", badMarker},
      {"jpeg start marker alone", "\xff\xd8\xff"},
      {"gif without an image", gifNoImage},
      {"gif with garbage after its screen", gifGarbage},
      {"webp with a garbage frame", webpGarbage},
      {"bmp", "BM" + std::string(60, '\0')},
      {"heic", std::string("\x00\x00\x00\x18"
                           "ftypheic\x00\x00\x00\x00mif1heic",
                           24)},
  };
  for (const auto& c : cases) EXPECT_FALSE(imageInfo(c.bytes)) << c.name;
}

// The process's peak resident memory in KiB.
long peakKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(ImageInfo, CompressedTextBeforeTheImageIsNeverInflated) {
  // 89 chunks of about 7.7 KB, each 7.9 MB once inflated: about 700 MB for a reader that inflates them.
  const std::string bomb = pngTextBomb(64, 48, 89, 7'900'000);
  ASSERT_LT(bomb.size(), 700'000u);
  const long before = peakKiB();
  EXPECT_EQ(imageInfo(bomb), (ImageInfo{ImageType::png, 64, 48}));
  EXPECT_LT(peakKiB() - before, 16 * 1024) << "KiB more at the peak";
}

TEST(ImageInfo, PngChunksAreCheckedOnlyWhereTheImageNeedsThem) {
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  auto header = [](uint32_t w, uint32_t h, char colour) {
    return pngChunk("IHDR", bigEndian(w) + bigEndian(h) + std::string(1, '\x08') + colour + std::string(3, '\0'));
  };
  const std::string data = bigEndian(0) + "IDAT";
  std::string badText = pngChunk("tEXt", std::string("Title\0x", 7));
  badText[badText.size() - 1] ^= 0x01;
  std::string badPalette = pngChunk("PLTE", std::string(3, '\0'));
  badPalette[badPalette.size() - 1] ^= 0x01;
  // An ancillary chunk with a damaged checksum is passed over, as decoders do.
  EXPECT_EQ(imageInfo(signature + header(5, 6, 2) + badText + data), (ImageInfo{ImageType::png, 5, 6}));
  EXPECT_EQ(imageInfo(signature + header(5, 6, 3) + pngChunk("PLTE", std::string(6, '\0')) + data),
            (ImageInfo{ImageType::png, 5, 6}));
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases{
      {"palette image without its palette", signature + header(5, 6, 3) + data},
      {"damaged palette", signature + header(5, 6, 3) + badPalette + data},
      {"palette not a multiple of three", signature + header(5, 6, 3) + pngChunk("PLTE", std::string(4, '\0')) + data},
      {"colour type 5", signature + header(5, 6, 5) + data},
      {"text before the header", signature + pngChunk("tEXt", std::string("a\0b", 3)) + header(5, 6, 2) + data},
      {"unknown critical chunk", signature + header(5, 6, 2) + pngChunk("ZZZZ", "") + data},
      {"end before the data", signature + header(5, 6, 2) + pngChunk("IEND", "") + data},
      {"a second header", signature + header(5, 6, 2) + header(5, 6, 2) + data},
      {"chunk name not letters", signature + header(5, 6, 2) + pngChunk("t3Xt", "") + data},
      {"chunk longer than the file", signature + header(5, 6, 2) + bigEndian(1'000'000) + "tEXt" + "abc"},
      {"chunk length past the format's limit", signature + header(5, 6, 2) + bigEndian(0x80000000u) + "tEXt" + data},
      {"wider than the format allows", signature + header(0x80000000u, 6, 2) + data},
  };
  for (const auto& c : cases) EXPECT_FALSE(imageInfo(c.bytes)) << c.name;
}

}  // namespace
}  // namespace tarnwick::test
