// The terminal QR code: the renderer's exact text for small bitmaps, the refusal of blank ones, and
// the encoder's codes read back by zbarimg from the terminal text turned into pixels again.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "cli/Seams.hpp"
#include "core/Config.hpp"
#include "setup/SystemIntegration.hpp"
#include "support/Images.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

const std::string kStart = "\x1b[30;107m";
const std::string kEnd = "\x1b[0m\n";
const std::string kUp = "\u2580", kDown = "\u2584", kBoth = "\u2588";

// A bitmap of '#' (dark) and '.' (light) rows, with `pad` extra bytes after each row, all of them dark
// so a renderer that read them would show it.
struct Bitmap {
  int width = 0, height = 0;
  size_t bytesPerRow = 0;
  std::vector<uint8_t> pixels;
};
Bitmap bitmap(const std::vector<std::string>& rows, size_t pad = 0) {
  Bitmap b;
  b.height = static_cast<int>(rows.size());
  b.width = rows.empty() ? 0 : static_cast<int>(rows[0].size());
  b.bytesPerRow = static_cast<size_t>(b.width) * 4 + pad;
  b.pixels.assign(b.bytesPerRow * rows.size(), 0);
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < rows[y].size(); ++x) {
      uint8_t* p = &b.pixels[y * b.bytesPerRow + x * 4];
      // Only red decides; the other channels say the opposite, to show they are never read.
      p[0] = rows[y][x] == '#' ? 127 : 128;
      p[1] = p[2] = rows[y][x] == '#' ? 255 : 0;
      p[3] = 255;
    }
  return b;
}

std::string line(const std::string& cells) { return kStart + cells + kEnd; }
std::string blank(int width) { return line(std::string(static_cast<size_t>(width) + 8, ' ')); }

TEST(TerminalQR, RendersBitmapsCellByCell) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    size_t pad;
    std::string expected;
  };
  const std::string four(4, ' ');
  std::vector<Case> cases = {
      {"one dark pixel", {"#"}, 0, blank(1) + blank(1) + line(four + kUp + four) + blank(1) + blank(1)},
      {"odd height: the last line's lower half is light",
       {"#.", ".#", "##"},
       0,
       blank(2) + blank(2) + line(four + kUp + kDown + four) + line(four + kUp + kUp + four) + blank(2) + blank(2)},
      {"padded rows: the bytes past each row are never read",
       {"#.", "#."},
       8,
       blank(2) + blank(2) + line(four + kBoth + " " + four) + blank(2) + blank(2)},
      {"all four halves",
       {"#.#.", "##.."},
       0,
       blank(4) + blank(4) + line(four + kBoth + kDown + kUp + " " + four) + blank(4) + blank(4)},
      {"empty bitmap", {}, 0, blank(0) + blank(0) + blank(0) + blank(0)},
  };
  for (const Case& c : cases) {
    Bitmap b = bitmap(c.rows, c.pad);
    EXPECT_EQ(SystemIntegration::terminalQR(b.width, b.height, b.pixels, b.bytesPerRow), c.expected) << c.name;
  }
}

TEST(TerminalQR, BlankBitmapsAreRefused) {
  for (const auto& rows : std::vector<std::vector<std::string>>{{"#"}, {"##", "##"}, {"..", ".."}, {"."}}) {
    Bitmap b = bitmap(rows);
    try {
      SystemIntegration::drawnQR(b.width, b.height, b.pixels, b.bytesPerRow);
      ADD_FAILURE() << rows[0] << " was drawn";
    } catch (const IntegrationError& e) {
      EXPECT_EQ(std::string(e.what()), SystemIntegration::kQRBlank);
    }
  }
  Bitmap mixed = bitmap({"#.", ".."}, 4);
  EXPECT_EQ(SystemIntegration::drawnQR(mixed.width, mixed.height, mixed.pixels, mixed.bytesPerRow),
            SystemIntegration::terminalQR(mixed.width, mixed.height, mixed.pixels, mixed.bytesPerRow));
}

// The terminal text back into pixels (two rows per cell line), each module `scale` pixels wide, as an
// 8-bit grey PNG.
std::string pngOfTerminalText(const std::string& text, int scale) {
  std::vector<std::vector<bool>> dark;  // rows of pixels
  size_t at = 0;
  while (at < text.size()) {
    EXPECT_EQ(text.compare(at, kStart.size(), kStart), 0) << "line start at " << at;
    at += kStart.size();
    size_t end = text.find(kEnd, at);
    EXPECT_NE(end, std::string::npos);
    std::vector<bool> upper, lower;
    for (size_t i = at; i < end;) {
      if (text[i] == ' ') {
        upper.push_back(false), lower.push_back(false), ++i;
        continue;
      }
      const std::string cell = text.substr(i, 3);
      upper.push_back(cell == kUp || cell == kBoth);
      lower.push_back(cell == kDown || cell == kBoth);
      EXPECT_TRUE(cell == kUp || cell == kDown || cell == kBoth) << "cell at " << i;
      i += 3;
    }
    dark.push_back(upper);
    dark.push_back(lower);
    at = end + kEnd.size();
  }
  const uint32_t width = static_cast<uint32_t>(dark.at(0).size()) * scale;
  const uint32_t height = static_cast<uint32_t>(dark.size()) * scale;
  std::string rows;
  for (const auto& row : dark)
    for (int s = 0; s < scale; ++s) {
      rows += '\0';  // no filter
      for (bool d : row) rows += std::string(static_cast<size_t>(scale), d ? '\0' : '\xff');
    }
  const std::string ihdr = test::bigEndian(width) + test::bigEndian(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + test::pngChunk("IHDR", ihdr) +
         test::pngChunk("IDAT", test::deflated(rows)) + test::pngChunk("IEND", "");
}

std::string zbar(const fs::path& png) {
  EXPECT_TRUE(fs::exists("/usr/bin/zbarimg")) << "zbarimg is needed (scripts/setup installs zbar-tools)";
  auto r = process::run("/usr/bin/zbarimg", {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", png.string()},
                        {.timeout = 60, .outputOnly = true});
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

TEST(TerminalQR, ZbarReadsTheLinkBackFromTheTerminalText) {
  test::TempHome home;
  Config config;
  config.name = "Desk";
  const std::string shortLink = SystemIntegration::pairingURL(config, "desk.tail1234.ts.net.", "7QK-42M").link;
  // The longest: a 253-character DNS name, a code and a 63-character Mac name of spaces, an apostrophe,
  // accents and emoji, each of its bytes percent-encoded.
  std::string dns;
  while (dns.size() < 253 - 8) dns += "abcdefghi-";
  dns = dns.substr(0, 253 - 8) + ".ts.net.";
  config.name = "Ana's d\u00e9sk \U0001F680";
  while (config.name.size() < 63) config.name += "x";
  const std::string longLink = SystemIntegration::pairingURL(config, dns, "7QK-42M").link;
  ASSERT_GT(longLink.size(), 350u);
  for (const std::string& link : {shortLink, longLink}) {
    const std::string text = SystemIntegration::qrTerminal(link);
    const fs::path png = home.path() / "code.png";
    files::atomicWrite(png, pngOfTerminalText(text, 4), 0644);
    EXPECT_EQ(zbar(png), link + "\n");
    // The command line's own way to it, for the tunnel's invitations.
    EXPECT_EQ(seams::qrTerminal(link), text);
  }
  // A text no code can hold leaves the caller to show it as it is.
  EXPECT_EQ(seams::qrTerminal(std::string(3000, 'a')), "");
}

TEST(TerminalQR, TextsNoCodeCanHoldAreRefused) {
  for (size_t size : {size_t{0}, size_t{3000}, size_t{1} << 20}) {
    try {
      SystemIntegration::qrTerminal(std::string(size, 'a'));
      ADD_FAILURE() << size << " bytes were drawn";
    } catch (const IntegrationError& e) {
      EXPECT_EQ(std::string(e.what()), SystemIntegration::kQRCreate) << size;
    }
  }
}

}  // namespace
}  // namespace tarnwick
