#pragma once
// Images for tests, made at test time by the real tools (ImageMagick and cwebp) rather than kept as
// binaries, and PNG headers made by hand for sizes no tool should have to draw.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/Process.hpp"

namespace tarnwick::test {

// ImageMagick's command: "magick" (version 7), else Debian's "convert" of version 6, looked up where
// Debian puts it.
inline std::string imageMagick() {
  if (auto found = process::find("magick")) return *found;
  if (auto found = process::find("convert-im6.q16", {"/usr/bin"})) return *found;
  ADD_FAILURE() << "ImageMagick is needed (scripts/setup installs it)";
  return "/usr/bin/convert";
}

inline std::string cwebpProgram() {
  auto found = process::find("cwebp");
  EXPECT_TRUE(found) << "cwebp is needed (scripts/setup installs the webp package)";
  return found.value_or("/usr/bin/cwebp");
}

inline std::string readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs ImageMagick with `args` (the last one names the output file) and answers the file's bytes.
// One thread: ImageMagick's OpenMP workers spin for every core, which on a loaded machine makes a
// picture that takes a second take minutes.
inline std::string magick(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-limit", "thread", "1"};
  all.insert(all.end(), args.begin(), args.end());
  auto result = process::run(imageMagick(), all, {.timeout = 60});
  EXPECT_EQ(result.status, 0) << result.output;
  return readBytes(args.back());
}

// Encodes the image file `input` as WebP with cwebp and its `options`.
inline std::string cwebp(const std::filesystem::path& input, const std::filesystem::path& output,
                         const std::vector<std::string>& options = {}) {
  std::vector<std::string> args{"-quiet"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {input.string(), "-o", output.string()});
  auto result = process::run(cwebpProgram(), args, {.timeout = 60});
  EXPECT_EQ(result.status, 0) << result.output;
  return readBytes(output);
}

inline uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string bigEndian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

inline std::string pngChunk(const std::string& type, const std::string& data) {
  return bigEndian(static_cast<uint32_t>(data.size())) + type + data + bigEndian(crc32(type + data));
}

// The head of a PNG of any size, up to where its pixel data would begin: the signature, the header
// chunk (8-bit RGB) and the first image-data chunk's length and name. No pixels follow.
inline std::string pngHeader(uint32_t width, uint32_t height) {
  std::string ihdr = bigEndian(width) + bigEndian(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + bigEndian(0) + "IDAT";
}

inline std::string deflated(const std::string& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                      static_cast<uLong>(bytes.size()), 9),
            Z_OK);
  out.resize(size);
  return out;
}

// A whole PNG (8-bit RGB, black) whose image data follows `texts` compressed international text chunks
// of `inflated` bytes each: a few KB per chunk on disk, megabytes each once inflated.
inline std::string pngTextBomb(uint32_t width, uint32_t height, int texts, size_t inflated) {
  std::string ihdr = bigEndian(width) + bigEndian(height) + std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr);
  // Keyword, compressed flag and method, no language, no translated keyword, then the text.
  const std::string text = std::string("Comment\0\x01\x00\0\0", 12) + deflated(std::string(inflated, 'A'));
  for (int i = 0; i < texts; ++i) out += pngChunk("iTXt", text);
  std::string rows;
  for (uint32_t y = 0; y < height; ++y) rows += std::string(1 + 3 * static_cast<size_t>(width), '\0');
  return out + pngChunk("IDAT", deflated(rows)) + pngChunk("IEND", "");
}

}  // namespace tarnwick::test
