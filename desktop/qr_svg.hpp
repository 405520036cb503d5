#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// QR codes of pairing links, drawn as SVG: the host's share links and the
// join client's phone-pairing link both go through here, each with its own
// smallest image side.
namespace quillet::desktop {

// A QR symbol: `size` modules per side, row by row, true for dark.
class QrSymbol {
 public:
  QrSymbol(int size, std::vector<bool> modules) : size_(size), modules_(std::move(modules)) {}
  int size() const { return size_; }
  bool dark(int x, int y) const { return modules_[static_cast<std::size_t>(y) * size_ + x]; }

 private:
  int size_;
  std::vector<bool> modules_;
};

// Encodes `text` (its bytes, as UTF-8) at error-correction level M exactly,
// in the smallest symbol that holds it; segmentation and mask are the
// encoder's choice. A text that no symbol holds at level M is
// "data too long"; any other refusal is the encoder's own text.
std::expected<QrSymbol, std::string> encode_qr(std::string_view text);

// The quiet zone around the symbol, in modules, on every side.
inline constexpr int kQrQuietZone = 4;

// The side of one module in pixels: the smallest whole number that makes
// the image, quiet zone included, at least `min_side` pixels wide, and at
// least 1.
int qr_module_pixels(int modules, int min_side);

// A standalone SVG 1.1 document of `symbol` with its quiet zone: width,
// height and view box are the image's side in pixels, a "#fff" background
// rectangle and the dark modules as one "#000" path, with crisp edges.
std::string qr_svg(const QrSymbol& symbol, int min_side);

// encode_qr, then qr_svg.
std::expected<std::string, std::string> qr_svg_of(std::string_view text, int min_side);

}  // namespace quillet::desktop
