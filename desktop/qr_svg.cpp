#include "desktop/qr_svg.hpp"

#include <qrcodegen.hpp>

#include <cstddef>
#include <exception>
#include <stdexcept>

#include "desktop/texts.hpp"

namespace quillet::desktop {

namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

std::vector<QrSegment> segments_of(std::string_view text) {
  // The segment helper reads a C string; a text with a NUL byte goes whole
  // into one byte segment instead.
  if (text.find('\0') != std::string_view::npos) {
    return {QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))};
  }
  return QrSegment::makeSegments(std::string(text).c_str());
}

}  // namespace

std::expected<QrSymbol, std::string> encode_qr(std::string_view text) {
  try {
    // No boost: the encoder would otherwise raise the level whenever the
    // symbol has room for it, and the level must stay M.
    const QrCode code = QrCode::encodeSegments(segments_of(text), QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                               QrCode::MAX_VERSION, -1, false);
    const int size = code.getSize();
    std::vector<bool> modules(static_cast<std::size_t>(size) * size);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) modules[static_cast<std::size_t>(y) * size + x] = code.getModule(x, y);
    }
    return QrSymbol(size, std::move(modules));
  } catch (const qrcodegen::data_too_long&) {
    return std::unexpected(std::string(kQrDataTooLong));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

int qr_module_pixels(int modules, int min_side) {
  const int across = modules + 2 * kQrQuietZone;
  const int pixels = (min_side + across - 1) / across;
  return pixels < 1 ? 1 : pixels;
}

std::string qr_svg(const QrSymbol& symbol, int min_side) {
  const int module = qr_module_pixels(symbol.size(), min_side);
  const std::string side = std::to_string(module * (symbol.size() + 2 * kQrQuietZone));
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + side + "\" height=\"" + side +
         "\" viewBox=\"0 0 " + side + " " + side + "\" shape-rendering=\"crispEdges\">";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + side + "\" height=\"" + side + "\" fill=\"#fff\"/>";
  svg += "<path fill=\"#000\" d=\"";
  // Each run of dark modules in a row is one rectangle of the path.
  const std::string height = std::to_string(module);
  for (int y = 0; y < symbol.size(); ++y) {
    for (int x = 0; x < symbol.size();) {
      if (!symbol.dark(x, y)) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < symbol.size() && symbol.dark(x, y)) ++x;
      const std::string width = std::to_string((x - start) * module);
      svg += "M" + std::to_string((start + kQrQuietZone) * module) + "," +
             std::to_string((y + kQrQuietZone) * module) + "h" + width + "v" + height + "h-" + width + "z";
    }
  }
  svg += "\"/></svg>\n";
  return svg;
}

std::expected<std::string, std::string> qr_svg_of(std::string_view text, int min_side) {
  auto symbol = encode_qr(text);
  if (!symbol) return std::unexpected(std::move(symbol.error()));
  return qr_svg(*symbol, min_side);
}

}  // namespace quillet::desktop
