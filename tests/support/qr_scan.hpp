#pragma once

#include <expected>
#include <string>

#include "tests/support/file_contents.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::test_support {

// What a QR reader reads from an SVG document: rendered to PNG by
// rsvg-convert, then decoded by zbarimg. An error text when either fails.
inline std::expected<std::string, std::string> scan_qr_svg(const std::string& svg) {
  TempDir dir;
  const auto source = dir.path() / "code.svg";
  const auto image = dir.path() / "code.png";
  write_file(source, svg);
  auto rendered = run_process({"rsvg-convert", "-o", image.string(), source.string()});
  if (!rendered || rendered->exit_code != 0) return std::unexpected(std::string("rsvg-convert failed"));
  auto read = run_process({"zbarimg", "--nodbus", "--raw", "-q", image.string()});
  if (!read) return std::unexpected(read.error());
  if (read->exit_code != 0) return std::unexpected("zbarimg exit " + std::to_string(read->exit_code));
  std::string text = read->out;
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace quillet::test_support
