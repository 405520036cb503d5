// multipart/form-data: the boundary of a Content-Type, the part-by-part
// reader, and the stored name of an uploaded file.
//
// FuzzInput: a flag line ("0": the body arrived whole, "1": it was cut), the
// Content-Type line, then the body.
//
// Invariants: the reader ends (at most one part per body byte); part
// contents are views into the body that hold no delimiter; reading or
// skipping the contents gives the same parts and the same end; after a
// fault every call repeats it; a cut body never ends cleanly; a stored file
// name is one plain, non-empty UTF-8 component.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "tests/support/fuzz_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "server/http/multipart.hpp"

namespace quillet::fuzz {

using test_support::fuzz_check;
using test_support::fuzz_fail;
using test_support::FuzzInput;
using test_support::TempDir;
namespace {

using server::http::MultipartError;
using server::http::MultipartPart;
using server::http::MultipartReader;

void check_file_name(std::string_view filename) {
  const auto name = server::http::upload_file_name(filename);
  if (!name) return;
  fuzz_check(!name->empty(), "an empty upload name");
  fuzz_check(*name != "." && *name != "..", "an upload name that is a dot component");
  fuzz_check(name->find_first_of("/\\") == std::string::npos, "an upload name with a separator");
  fuzz_check(core::is_valid_utf8(*name), "an upload name that is not UTF-8");
}

struct Outcome {
  std::vector<MultipartPart> parts;
  std::optional<MultipartError> error;  // none: ended at the closing delimiter
};

bool same_part(const MultipartPart& a, const MultipartPart& b) {
  return a.name == b.name && a.filename == b.filename && a.content_type == b.content_type;
}

Outcome read_all(std::string_view body, bool body_cut, std::string_view boundary, bool read_contents) {
  MultipartReader reader(body, body_cut, boundary);
  Outcome outcome;
  for (std::size_t round = 0;; ++round) {
    fuzz_check(round <= body.size() + 1, "more parts than bytes");
    auto part = reader.next_part();
    if (!part) {
      outcome.error = part.error();
      break;
    }
    if (!*part) {
      fuzz_check(reader.next_part() == std::nullopt, "the reader does not stay at its end");
      fuzz_check(!reader.read_content().has_value(), "content after the end");
      break;
    }
    if ((*part)->filename) check_file_name(*(*part)->filename);
    outcome.parts.push_back(std::move(**part));
    if (!read_contents) continue;
    auto content = reader.read_content();
    if (!content) {
      outcome.error = content.error();
      break;
    }
    fuzz_check(content->data() >= body.data() && content->data() + content->size() <= body.data() + body.size(),
          "content outside the body");
    fuzz_check(content->find("\r\n--" + std::string(boundary)) == std::string_view::npos,
          "content that holds a delimiter");
    auto again = reader.read_content();
    fuzz_check(again.has_value() && again->data() == content->data() && again->size() == content->size(),
          "reading the content twice differs");
  }
  if (outcome.error) {
    fuzz_check(reader.next_part() == std::unexpected(*outcome.error), "a fault that does not repeat");
    fuzz_check(reader.read_content() == std::unexpected(*outcome.error), "a fault that does not repeat");
  }
  return outcome;
}

}  // namespace
}  // namespace quillet::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::fuzz;
  FuzzInput input(data, size);
  const bool body_cut = input.until('\n') == "1";
  const std::string_view content_type = input.until('\n');
  const std::string_view body = input.rest();

  check_file_name(content_type);
  const auto boundary = quillet::server::http::multipart_boundary(content_type);
  if (!boundary) return 0;
  fuzz_check(!boundary->empty(), "an empty boundary");

  const Outcome reading = read_all(body, body_cut, *boundary, true);
  const Outcome skipping = read_all(body, body_cut, *boundary, false);
  fuzz_check(!body_cut || reading.error, "a cut body ended cleanly");
  fuzz_check(reading.parts.size() == skipping.parts.size(), "reading and skipping see other parts");
  for (std::size_t i = 0; i < reading.parts.size(); ++i) {
    fuzz_check(same_part(reading.parts[i], skipping.parts[i]), "reading and skipping see other parts");
  }
  fuzz_check(reading.error == skipping.error, "reading and skipping end differently");
  return 0;
}
