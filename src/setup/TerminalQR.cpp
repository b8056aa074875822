// The pairing QR code for the terminal: libqrencode's modules painted into an RGBA bitmap, one pixel
// per module and no margin of its own, and that bitmap drawn in half blocks.
#include <qrencode.h>

#include <memory>
#include <vector>

#include "base/Errors.hpp"
#include "setup/SystemIntegration.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kLineStart = "\x1b[30;107m";
constexpr std::string_view kLineEnd = "\x1b[0m\n";
constexpr std::string_view kUpper = "\u2580";
constexpr std::string_view kLower = "\u2584";
constexpr std::string_view kFull = "\u2588";
constexpr int kMargin = 4;  // cells on each side, pixel rows above and below

}  // namespace

std::string SystemIntegration::terminalQR(int width, int height, std::span<const uint8_t> pixels, size_t bytesPerRow) {
  auto dark = [&](int row, int column) {
    if (row < 0 || row >= height || column < 0 || column >= width) return false;
    const size_t at = static_cast<size_t>(row) * bytesPerRow + static_cast<size_t>(column) * 4;
    return at < pixels.size() && pixels[at] < 128;
  };
  std::string out;
  const int cells = width + 2 * kMargin;
  out.reserve(static_cast<size_t>((height + 2 * kMargin) / 2 + 1) * (static_cast<size_t>(cells) * 3 + 14));
  for (int r = -kMargin; r < height + kMargin; r += 2) {
    out += kLineStart;
    for (int c = -kMargin; c < width + kMargin; ++c) {
      const bool upper = dark(r, c);
      const bool lower = dark(r + 1, c);
      if (upper && lower)
        out += kFull;
      else if (upper)
        out += kUpper;
      else if (lower)
        out += kLower;
      else
        out += ' ';
    }
    out += kLineEnd;
  }
  return out;
}

std::string SystemIntegration::drawnQR(int width, int height, std::span<const uint8_t> pixels, size_t bytesPerRow) {
  size_t darkPixels = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t at = static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x) * 4;
      if (at >= pixels.size()) throw IntegrationError(std::string(kQRPixels));
      if (pixels[at] < 128) ++darkPixels;
    }
  const size_t all = static_cast<size_t>(width > 0 ? width : 0) * static_cast<size_t>(height > 0 ? height : 0);
  if (darkPixels == 0 || darkPixels == all) throw IntegrationError(std::string(kQRBlank));
  return terminalQR(width, height, pixels, bytesPerRow);
}

std::string SystemIntegration::qrTerminal(std::string_view text) {
  // No QR code holds more than 2,953 bytes; a longer text is refused before its length is narrowed.
  if (text.size() > 4096) throw IntegrationError(std::string(kQRCreate));
  // 8-bit mode over the UTF-8 bytes as they are, the smallest version that holds them, level M.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  if (!code || !code->data || code->width <= 0) throw IntegrationError(std::string(kQRCreate));
  const int side = code->width;
  const size_t bytesPerRow = static_cast<size_t>(side) * 4;
  std::vector<uint8_t> pixels(bytesPerRow * static_cast<size_t>(side));
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // Bit 0 of a module is its colour: 1 dark.
      const uint8_t value = (code->data[static_cast<size_t>(y) * side + x] & 1) ? 0 : 255;
      uint8_t* p = &pixels[static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x) * 4];
      p[0] = p[1] = p[2] = value;
      p[3] = 255;
    }
  return drawnQR(side, side, pixels, bytesPerRow);
}

}  // namespace tarnwick
