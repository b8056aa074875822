// Pictures decoded for upload: every kind made by the real tools, EXIF orientation, the header limits
// before any pixel, files that are no pictures or no regular files, area scaling and the JPEG read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include "base/Process.hpp"
#include "platform/Image.hpp"
#include "support/Images.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

std::string program(const std::string& name) {
  auto found = process::find(name);
  EXPECT_TRUE(found) << name << " is needed (scripts/setup installs it)";
  return found.value_or(name);
}

void run(const std::string& name, const std::vector<std::string>& args) {
  auto r = process::run(program(name), args, {.timeout = 120});
  ASSERT_EQ(r.status, 0) << name << ": " << r.output;
}

// The pixel at (x, y) of a decoded picture.
std::array<int, 4> at(const Image& image, int x, int y) {
  const uint8_t* p = &image.rgba()[(static_cast<size_t>(y) * image.width() + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

::testing::AssertionResult near(std::array<int, 4> a, std::array<int, 4> b, int slack) {
  for (int i = 0; i < 4; ++i)
    if (std::abs(a[i] - b[i]) > slack)
      return ::testing::AssertionFailure()
             << ::testing::PrintToString(a) << " is not near " << ::testing::PrintToString(b);
  return ::testing::AssertionSuccess();
}

class PlatformImage : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path dir = home.path();
  // A 64×48 picture: red left half, blue right half, green bottom-left quarter.
  fs::path quarters(const std::string& name) {
    const fs::path png = dir / (name + ".png");
    test::magick({"-size", "64x48", "xc:red", "-fill", "blue", "-draw", "rectangle 32,0 63,47", "-fill", "lime",
                  "-draw", "rectangle 0,24 31,47", png.string()});
    return png;
  }
};

TEST_F(PlatformImage, EveryKindMadeByItsToolDecodesToTheSamePicture) {
  const fs::path png = quarters("source");
  const fs::path webp = dir / "p.webp", tiff = dir / "p.tiff", tiffcp = dir / "p2.tiff", heic = dir / "p.heic";
  test::cwebp(png, webp, {"-lossless"});
  test::magick({png.string(), "-compress", "lzw", tiff.string()});
  run("tiffcp", {"-c", "zip", tiff.string(), tiffcp.string()});
  // heif-enc reads a palette PNG's colours wrongly: it gets a true-colour one.
  const fs::path rgb = dir / "rgb.png";
  test::magick({png.string(), "PNG24:" + rgb.string()});
  run("heif-enc", {"-q", "95", "-o", heic.string(), rgb.string()});
  test::magick({png.string(), "-quality", "95", (dir / "p.jpg").string()});
  test::magick({png.string(), (dir / "p.gif").string()});
  test::magick({png.string(), (dir / "p.bmp").string()});
  const fs::path rows[] = {png, dir / "p.jpg", dir / "p.gif", dir / "p.bmp", webp, tiff, tiffcp, heic};
  for (const fs::path& file : rows) {
    SCOPED_TRACE(file.string());
    auto image = Image::read(file);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 64);
    EXPECT_EQ(image->height(), 48);
    const int slack = file.extension() == ".jpg" || file.extension() == ".heic" ? 40 : 2;
    EXPECT_TRUE(near(at(*image, 8, 8), {255, 0, 0, 255}, slack));
    EXPECT_TRUE(near(at(*image, 56, 8), {0, 0, 255, 255}, slack));
    EXPECT_TRUE(near(at(*image, 8, 40), {0, 255, 0, 255}, slack));
  }
}

// A JPEG with an EXIF block recording `orientation` in the byte order `big` or not, set in after the
// start marker (ImageMagick 6 writes no EXIF block of its own).
std::string withOrientation(const std::string& jpeg, int orientation, bool big) {
  auto u16 = [&](int v) {
    return big ? std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}
               : std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  };
  auto u32 = [&](int v) { return big ? u16(0) + u16(v) : u16(v) + u16(0); };
  std::string exif = std::string("Exif\0\0", 6) + (big ? "MM" : "II") + u16(42) + u32(8) + u16(1);
  // One entry: Orientation (0x0112), SHORT, one value, held in the entry itself.
  exif += u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0) + u32(0);
  const size_t length = exif.size() + 2;
  const std::string app1 =
      std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length) + exif;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

TEST_F(PlatformImage, EveryExifOrientationOfAJpegArrivesUpright) {
  const fs::path png = quarters("upright");
  // The transform that stores the upright picture so that orientation n shows it upright again.
  const std::pair<int, std::vector<std::string>> rows[] = {
      {1, {}},
      {2, {"-flop"}},
      {3, {"-rotate", "180"}},
      {4, {"-flip"}},
      {5, {"-transpose"}},
      {6, {"-rotate", "-90"}},
      {7, {"-transverse"}},
      {8, {"-rotate", "90"}},
  };
  for (const auto& [orientation, stored] : rows) {
    SCOPED_TRACE(orientation);
    const fs::path plain = dir / ("o" + std::to_string(orientation) + "-plain.jpg");
    std::vector<std::string> args{png.string()};
    args.insert(args.end(), stored.begin(), stored.end());
    args.insert(args.end(), {"-quality", "95", plain.string()});
    const fs::path jpg = dir / ("o" + std::to_string(orientation) + ".jpg");
    std::ofstream(jpg, std::ios::binary) << withOrientation(test::magick(args), orientation, orientation % 2 == 0);
    auto r = process::run(program("identify"), {"-format", "%[EXIF:Orientation]", jpg.string()});
    EXPECT_EQ(r.output, std::to_string(orientation));
    auto image = Image::read(jpg);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 64);
    EXPECT_EQ(image->height(), 48);
    EXPECT_EQ(image->fullWidth(), 64);
    EXPECT_TRUE(near(at(*image, 8, 8), {255, 0, 0, 255}, 40));
    EXPECT_TRUE(near(at(*image, 56, 8), {0, 0, 255, 255}, 40));
    EXPECT_TRUE(near(at(*image, 8, 40), {0, 255, 0, 255}, 40));
  }
}

TEST_F(PlatformImage, ALargeJpegDecodesReducedKeepingTheLongSideAtLeastAsAsked) {
  const fs::path jpg = dir / "wide.jpg";
  test::magick({"-size", "6400x800", "gradient:white-black", "-quality", "80", jpg.string()});
  struct Row {
    int atLeast, width, height;
  } rows[] = {{0, 6400, 800}, {1600, 1600, 200}, {1601, 3200, 400}, {3300, 6400, 800}, {800, 800, 100}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.atLeast);
    auto image = Image::read(jpg, row.atLeast);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), row.width);
    EXPECT_EQ(image->height(), row.height);
    EXPECT_EQ(image->fullWidth(), 6400);
    EXPECT_EQ(image->fullHeight(), 800);
  }
}

TEST_F(PlatformImage, APhotoOverThePixelLimitIsReadOnlyReduced) {
  // 9,000 × 8,000 grey pixels (72,000,000, over the limit), through libjpeg-turbo's own cjpeg.
  const fs::path pgm = dir / "big.pgm", jpg = dir / "big.jpg";
  {
    std::ofstream out(pgm, std::ios::binary);
    out << "P5\n9000 8000\n255\n";
    const std::string line(9000, '\x60');
    for (int y = 0; y < 8000; ++y) out << line;
  }
  auto r = process::run(program("cjpeg"), {"-quality", "50", "-outfile", jpg.string(), pgm.string()}, {.timeout = 120});
  ASSERT_EQ(r.status, 0) << r.output;
  fs::remove(pgm);
  EXPECT_FALSE(Image::read(jpg));
  auto reduced = Image::read(jpg, 1600);
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->width(), 2250);
  EXPECT_EQ(reduced->height(), 2000);
  EXPECT_EQ(reduced->fullWidth(), 9000);
  EXPECT_TRUE(near(at(*reduced, 100, 100), {0x60, 0x60, 0x60, 255}, 2));
}

TEST_F(PlatformImage, WhatIsNoPictureOrNoRegularFileIsRefusedWithoutWaiting) {
  const fs::path png = quarters("whole");
  const std::string whole = test::readBytes(png);
  const std::string jpg = test::readBytes(test::magick({png.string(), (dir / "cut.jpg").string()}));
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  const fs::path fifo = dir / "pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.jpg");
  fs::create_directory(dir / "folder.png");
  const fs::path rows[] = {
      write("empty.png", ""),
      write("huge.png", test::pngHeader(100000, 100000)),
      write("wide.png", test::pngHeader(16001, 10)),
      write("many.png", test::pngHeader(8001, 8000)),
      write("cut.png", whole.substr(0, whole.size() / 2)),
      write("cut.jpg", jpg.substr(0, jpg.size() / 2)),
      write("text.png", "not a picture at all"),
      write("bmp-head.bmp", "BM\x10\0\0\0"),
      write("tiff-head.tiff", std::string("II*\0\x08\0\0\0", 8)),
      write("heic-head.heic", std::string("\0\0\0\x18"
                                          "ftypheic\0\0\0\0mif1heic",
                                          24)),
      fifo,
      dir / "zero.jpg",
      dir / "folder.png",
      dir / "missing.png",
  };
  for (const fs::path& file : rows) {
    SCOPED_TRACE(file.string());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Image::read(file));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
}

// A PNG's chunks as (type, data), and back to a file with their CRCs made anew.
using Chunks = std::vector<std::pair<std::string, std::string>>;
Chunks chunksOf(const std::string& png) {
  Chunks out;
  for (size_t at = 8; at + 12 <= png.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    const size_t n = static_cast<size_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    out.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, n));
    at += 12 + n;
  }
  return out;
}
std::string pngOf(const Chunks& chunks) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  for (const auto& [type, data] : chunks) out += test::pngChunk(type, data);
  return out;
}
// `chunks` with `chunk` set in before the first one of type `before`.
Chunks inserted(Chunks chunks, const std::string& before, std::pair<std::string, std::string> chunk) {
  auto at = std::find_if(chunks.begin(), chunks.end(), [&](const auto& c) { return c.first == before; });
  chunks.insert(at, std::move(chunk));
  return chunks;
}
std::string be16s(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
  return out;
}

TEST_F(PlatformImage, EveryPngLayoutDecodesAsImageMagickReadsIt) {
  // Photo-like pixels, so every filter comes up.
  const std::vector<std::string> scene{"-size", "37x23", "-seed", "3", "plasma:fractal"};
  // ImageMagick writes 2 colours at 2 bits, 4 at 4 and more at 8.
  struct Row {
    std::string name;
    std::vector<std::string> args;  // after the scene
    std::string trns;               // a tRNS chunk set in before the data, when not empty
    int slack;                      // 16-bit samples: ImageMagick rounds where we keep the high byte
  };
  const std::vector<Row> rows{
      {"palette-2-colours", {"-depth", "8", "-colors", "2"}, "", 0},
      {"palette-4-colours", {"-depth", "8", "-colors", "4"}, std::string("\x00\x80", 2), 0},
      {"palette-16-colours", {"-depth", "8", "-colors", "16"}, std::string("\x10\x20\xff\x00\x7f", 5), 0},
      {"palette-200-colours-clear-left",
       {"-depth", "8", "-colors", "200", "-alpha", "set", "-channel", "A", "-fx", "i<4?0:1", "+channel", "-colors",
        "200"},
       "",
       0},
      {"grey-1", {"-colorspace", "Gray", "-depth", "1"}, "", 0},
      {"grey-2", {"-colorspace", "Gray", "-depth", "2"}, be16s({1}), 0},
      {"grey-4", {"-colorspace", "Gray", "-depth", "4"}, "", 0},
      {"grey-8", {"-colorspace", "Gray", "-depth", "8"}, "", 0},
      {"grey-16", {"-colorspace", "Gray", "-depth", "16"}, "", 1},
      {"grey-alpha-8",
       {"-colorspace", "Gray", "-alpha", "set", "-channel", "A", "-fx", "i/w", "+channel", "-depth", "8"},
       "",
       0},
      {"grey-alpha-16",
       {"-colorspace", "Gray", "-alpha", "set", "-channel", "A", "-fx", "i/w", "+channel", "-depth", "16"},
       "",
       1},
      {"rgb-8", {"-depth", "8", "-define", "png:color-type=2"}, "", 0},
      // A flat area of the transparent colour, told from its neighbours only by the low bytes.
      {"rgb-16",
       {"-fill", "#123456789ABC", "-draw", "rectangle 2,2 9,7", "-fill", "#123556789ABC", "-draw",
        "rectangle 10,2 12,7", "-depth", "16", "-define", "png:color-type=2"},
       be16s({0x1234, 0x5678, 0x9ABC}),
       1},
      {"rgba-8", {"-alpha", "set", "-channel", "A", "-fx", "j/h", "+channel", "-depth", "8"}, "", 0},
      {"rgba-16", {"-alpha", "set", "-channel", "A", "-fx", "j/h", "+channel", "-depth", "16"}, "", 1},
      // An alpha channel that is all opaque, and one that is opaque but for the last row.
      {"rgba-8-opaque", {"-alpha", "set", "-depth", "8", "-define", "png:color-type=6"}, "", 0},
      {"rgba-8-last-row-clear",
       {"-alpha", "set", "-channel", "A", "-fx", "j<h-1?1:0", "+channel", "-depth", "8", "-define", "png:color-type=6"},
       "",
       0},
  };
  for (const Row& row : rows)
    for (const std::string interlace : {"None", "PNG"}) {
      SCOPED_TRACE(row.name + " interlace " + interlace);
      std::vector<std::string> args = scene;
      args.insert(args.end(), row.args.begin(), row.args.end());
      args.insert(args.end(), {"-interlace", interlace, (dir / (row.name + ".png")).string()});
      std::string bytes = test::magick(args);
      if (!row.trns.empty()) bytes = pngOf(inserted(chunksOf(bytes), "IDAT", {"tRNS", row.trns}));
      const fs::path file = dir / (row.name + "-" + interlace + ".png");
      std::ofstream(file, std::ios::binary) << bytes;
      test::magick({file.string(), "-depth", "8", "rgba:" + (dir / (row.name + ".rgba")).string()});
      const std::string expected = test::readBytes(dir / (row.name + ".rgba"));
      auto image = Image::read(file);
      ASSERT_TRUE(image);
      ASSERT_EQ(image->width(), 37);
      ASSERT_EQ(image->height(), 23);
      ASSERT_EQ(expected.size(), image->rgba().size());
      int worst = 0, clear = 0;
      for (size_t i = 0; i < expected.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<uint8_t>(expected[i]) - image->rgba()[i]));
        clear += i % 4 == 3 && image->rgba()[i] == 0;
      }
      EXPECT_LE(worst, row.slack);
      if (!row.trns.empty() || row.name == "palette-200-colours-clear-left" || row.name == "rgba-8-last-row-clear")
        EXPECT_GT(clear, 0);
      // Brought down to 20 pixels across as the rows are read (interlaced: whole, then scaled), and
      // each at its own size: the same pixels as the whole picture scaled.
      for (auto [longest, w, h] : {std::array{20, 20, 12}, std::array{36, 36, 22}, std::array{37, 37, 23}}) {
        SCOPED_TRACE(longest);
        auto fitted = Image::decodeFitted(bytes, longest);
        ASSERT_TRUE(fitted);
        ASSERT_EQ(fitted->width(), w);
        ASSERT_EQ(fitted->height(), h);
        EXPECT_EQ(fitted->fullWidth(), 37);
        EXPECT_EQ(fitted->rgba(), image->scaled(w, h).rgba());
      }
    }
}

TEST_F(PlatformImage, APngDamagedAnywhereIsRefusedAndItsTextIsNeverInflated) {
  const std::string good = test::magick({"-size", "40x30", "-seed", "5", "plasma:fractal", "-define",
                                         "png:compression-level=1", (dir / "good.png").string()});
  const Chunks chunks = chunksOf(good);
  auto idat = std::find_if(chunks.begin(), chunks.end(), [](const auto& c) { return c.first == "IDAT"; });
  ASSERT_NE(idat, chunks.end());
  const size_t at = static_cast<size_t>(idat - chunks.begin());
  auto with = [&](auto change) {
    Chunks c = chunks;
    change(c);
    return pngOf(c);
  };
  auto rowsOfData = [&](int rows) {
    return with([&](Chunks& c) {
      std::string raw;
      for (int y = 0; y < rows; ++y) raw += std::string(1 + 40 * 3, '\0');
      uLongf size = compressBound(raw.size());
      std::string z(size, '\0');
      EXPECT_EQ(
          compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
          Z_OK);
      z.resize(size);
      c.erase(std::remove_if(c.begin(), c.end(), [](const auto& k) { return k.first == "IDAT"; }), c.end());
      c.insert(c.end() - 1, {"IDAT", z});
    });
  };
  std::string badCrc = good;
  badCrc[good.find("IDAT") + 4 + chunks[at].second.size()] ^= 1;
  const std::string damaged[] = {
      good.substr(0, good.find("IDAT") + 4 + chunks[at].second.size() / 2),
      badCrc,
      // The data cut, or with a byte changed, under right CRCs (zlib's own checksum catches the change).
      with([&](Chunks& c) { c[at].second.resize(c[at].second.size() / 2); }),
      with([&](Chunks& c) { c[at].second.resize(c[at].second.size() - 4); }),
      with([&](Chunks& c) { c[at].second[c[at].second.size() / 2] ^= 0x20; }),
      with([&](Chunks& c) { c.erase(c.begin() + static_cast<long>(at)); }),
      with([&](Chunks& c) {
        c.insert(c.begin() + static_cast<long>(at), {"CrIt", "?"});
      }),
      with([&](Chunks& c) {
        c.insert(c.begin() + static_cast<long>(at), {"IHDR", c[0].second});
      }),
      with([&](Chunks& c) { c[0].second[9] = 5; }),   // no such colour type
      with([&](Chunks& c) { c[0].second[8] = 4; }),   // RGB has no 4-bit depth
      with([&](Chunks& c) { c[0].second[12] = 2; }),  // no such interlace
      // 31 rows' worth of data for 30 rows, and 29.
      rowsOfData(31),
      rowsOfData(29),
  };
  for (size_t i = 0; i < std::size(damaged); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(Image::decode(damaged[i]));
    // Also when the rows go straight into the scaler as they are read.
    EXPECT_FALSE(Image::decodeFitted(damaged[i], 20));
  }
  // Compressed text around the data, which would inflate to 500 MB, costs nothing: it is passed over,
  // and the data split over many IDATs, some empty, reads the same.
  std::string bomb(1 << 20, '\0');
  uLongf size = compressBound(bomb.size());
  std::string z(size, '\0');
  ASSERT_EQ(
      compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(bomb.data()), bomb.size(), 9),
      Z_OK);
  z.resize(size);
  Chunks crowded;
  bool before = true;
  for (const auto& c : chunks) {
    if (c.first == "IDAT" && std::exchange(before, false))
      for (int k = 0; k < 200; ++k) {
        crowded.emplace_back("zTXt", std::string("Comment\0\0", 9) + z);
        crowded.emplace_back("iTXt", std::string("Comment\0\1\0\0\0", 12) + z);
      }
    if (c.first == "IDAT") {
      for (size_t k = 0; k < c.second.size(); k += 97) crowded.emplace_back("IDAT", c.second.substr(k, 97));
      crowded.emplace_back("IDAT", "");
      continue;
    }
    if (c.first == "IEND")
      for (int k = 0; k < 100; ++k) crowded.emplace_back("zTXt", std::string("Comment\0\0", 9) + z);
    crowded.push_back(c);
  }
  auto plain = Image::decode(good);
  ASSERT_TRUE(plain);
  const auto started = std::chrono::steady_clock::now();
  auto read = Image::decode(pngOf(crowded));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rgba(), plain->rgba());
  auto fitted = Image::decodeFitted(pngOf(crowded), 20);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->rgba(), plain->scaled(20, 15).rgba());
}

TEST_F(PlatformImage, NoiseOfFortyMegabytesDecodesAndScales) {
  // 3,400 × 3,000 random RGBA pixels barely compress: about 40 MB of PNG.
  const size_t w = 3400, h = 3000;
  std::string raw(w * h * 4, '\0');
  std::mt19937 random(7);
  for (size_t i = 0; i < raw.size(); i += 4) {
    const uint32_t v = random();
    std::memcpy(&raw[i], &v, 4);
  }
  std::ofstream(dir / "noise.rgba", std::ios::binary) << raw;
  const fs::path png = dir / "noise.png";
  test::magick({"-size", "3400x3000", "-depth", "8", "rgba:" + (dir / "noise.rgba").string(), "-define",
                "png:compression-level=1", png.string()});
  EXPECT_GT(fs::file_size(png), 35u << 20);
  auto image = Image::read(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 3400);
  const Image small = image->scaled(1600, 1411);
  EXPECT_EQ(small.width(), 1600);
  EXPECT_EQ(small.height(), 1411);
  EXPECT_TRUE(small.jpeg(82));
  // Scaled as it is read, weighing by alpha from the first row on: the same pixels.
  auto fitted = Image::readFitted(png, 1600);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->rgba(), small.rgba());
}

TEST(PlatformImageScaling, EachNewPixelAveragesTheAreaItCoversWeightedByAlpha) {
  // Three columns 0, 90, 255 (opaque) to two: the middle column shares itself between both halves.
  auto three = Image::fromRgba(3, 1, {0, 0, 0, 255, 90, 90, 90, 255, 255, 255, 255, 255});
  ASSERT_TRUE(three);
  const Image two = three->scaled(2, 1);
  EXPECT_EQ(at(two, 0, 0), (std::array<int, 4>{30, 30, 30, 255}));
  EXPECT_EQ(at(two, 1, 0), (std::array<int, 4>{200, 200, 200, 255}));
  // A transparent pixel lends no colour, only its transparency.
  auto halfClear = Image::fromRgba(2, 1, {255, 0, 0, 255, 0, 255, 0, 0});
  const Image one = halfClear->scaled(1, 1);
  EXPECT_EQ(at(one, 0, 0), (std::array<int, 4>{255, 0, 0, 128}));
  // Growing repeats; the sizes are kept at least 1.
  EXPECT_EQ(three->scaled(0, 0).width(), 1);
  EXPECT_EQ(at(three->scaled(6, 2), 5, 1), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_FALSE(Image::fromRgba(2, 2, std::vector<uint8_t>(15)));
}

TEST_F(PlatformImage, TheJpegReadsBackWithItsSizeQualityAndTransparencyOnWhite) {
  auto clear = Image::fromRgba(40, 30, std::vector<uint8_t>(40 * 30 * 4, 0));
  ASSERT_TRUE(clear);
  auto bytes = clear->jpeg(82);
  ASSERT_TRUE(bytes);
  std::ofstream(dir / "out.jpg", std::ios::binary) << *bytes;
  auto r = process::run(program("identify"), {"-format", "%m %w %h %Q %[fx:mean]", (dir / "out.jpg").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.substr(0, r.output.rfind(' ')), "JPEG 40 30 82");
  EXPECT_GT(std::stod(r.output.substr(r.output.rfind(' ') + 1)), 0.99);
  // An opaque picture goes to the encoder with its alpha bytes passed over: the colours come back.
  std::vector<uint8_t> pixels;
  for (int i = 0; i < 40 * 30; ++i) pixels.insert(pixels.end(), {200, 30, 90, 255});
  auto opaque = Image::fromRgba(40, 30, pixels);
  ASSERT_TRUE(opaque);
  bytes = opaque->jpeg(82);
  ASSERT_TRUE(bytes);
  auto back = Image::decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(near(at(*back, 20, 15), {200, 30, 90, 255}, 3));
}

}  // namespace
}  // namespace tarnwick::platform
