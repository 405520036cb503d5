// multipart/form-data: the boundary of a Content-Type, the parser that
// reads a body as it arrives, and the stored name of an uploaded file.
//
// FuzzInput: a flag line ("0": the body arrived whole, "1": it was cut), the
// Content-Type line, then the body.
//
// Invariants: the parser ends (a bounded number of events per body byte);
// part contents hold no delimiter, and no event holds more than what was
// given plus a delimiter's length; the body given whole, byte by byte or in
// uneven pieces gives the same parts, contents and end; after a fault every
// call repeats it; a cut body never ends cleanly; a stored file name is one
// plain, non-empty UTF-8 component.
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
using server::http::MultipartEvent;
using server::http::MultipartParser;

void check_file_name(std::string_view filename) {
  const auto name = server::http::upload_file_name(filename);
  if (!name) return;
  fuzz_check(!name->empty(), "an empty upload name");
  fuzz_check(*name != "." && *name != "..", "an upload name that is a dot component");
  fuzz_check(name->find_first_of("/\\") == std::string::npos, "an upload name with a separator");
  fuzz_check(core::is_valid_utf8(*name), "an upload name that is not UTF-8");
}

struct Part {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string content;
  friend bool operator==(const Part&, const Part&) = default;
};

struct Outcome {
  std::vector<Part> parts;  // complete parts
  std::optional<MultipartError> error;  // none: ended at the closing delimiter
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The body given in pieces whose sizes come from `sizes` in turn (0: the
// rest at once).
Outcome read_all(std::string_view body, bool body_cut, std::string_view boundary,
                 const std::vector<std::size_t>& sizes) {
  MultipartParser parser(boundary);
  const std::string delimiter = "\r\n--" + std::string(boundary);
  Outcome outcome;
  std::optional<Part> part;
  std::size_t given = 0;
  std::size_t turn = 0;
  std::string window;  // what the parser left unused, then the next bytes
  const std::size_t total = body.size();
  for (std::size_t events = 0;; ++events) {
    fuzz_check(events <= 4 * total + 16, "more events than the body can hold");
    auto event = parser.next();
    if (!event) {
      outcome.error = event.error();
      fuzz_check(parser.next() == std::unexpected(*outcome.error), "a fault that does not repeat");
      return outcome;
    }
    switch (event->kind) {
      case MultipartEvent::Kind::NeedMore: {
        fuzz_check(!parser.in_content() || parser.unused().size() < delimiter.size(),
                   "more of a part's content left unused than a delimiter");
        if (body.empty()) {
          parser.finish(body_cut);
          break;
        }
        const std::size_t size = sizes[turn++ % sizes.size()];
        given = size == 0 ? body.size() : std::min(size, body.size());
        window = std::string(parser.unused()).append(body.substr(0, given));
        parser.feed(window);
        body.remove_prefix(given);
        break;
      }
      case MultipartEvent::Kind::PartStart:
        fuzz_check(!part.has_value(), "a part inside a part");
        if (event->part.filename) check_file_name(*event->part.filename);
        part = Part{event->part.name, event->part.filename, event->part.content_type, {}};
        break;
      case MultipartEvent::Kind::Data:
        fuzz_check(part.has_value(), "content outside a part");
        fuzz_check(!event->data.empty(), "an empty piece of content");
        fuzz_check(event->data.size() <= given + delimiter.size(), "a piece larger than what was given");
        if (part) part->content.append(event->data);
        break;
      case MultipartEvent::Kind::PartEnd:
        fuzz_check(part.has_value(), "the end of no part");
        fuzz_check(part->content.find(delimiter) == std::string::npos, "content that holds a delimiter");
        outcome.parts.push_back(std::move(*part));
        part.reset();
        break;
      case MultipartEvent::Kind::End:
        fuzz_check(!part.has_value(), "the end inside a part");
        fuzz_check(parser.next()->kind == MultipartEvent::Kind::End, "the parser does not stay at its end");
        return outcome;
    }
  }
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

  const Outcome whole = read_all(body, body_cut, *boundary, {0});
  fuzz_check(!body_cut || whole.error, "a cut body ended cleanly");
  const std::size_t uneven = body.empty() ? 1 : 1 + static_cast<unsigned char>(body[0]) % 97;
  fuzz_check(read_all(body, body_cut, *boundary, {1}) == whole, "byte by byte differs from whole");
  fuzz_check(read_all(body, body_cut, *boundary, {uneven, 3, 250}) == whole, "in pieces differs from whole");
  return 0;
}
