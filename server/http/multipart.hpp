#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::server::http {

// The plain-text refusal of an upload whose Content-Type names no usable
// multipart/form-data boundary, made before the handler runs.
inline constexpr std::string_view kInvalidBoundaryText =
    "Invalid `boundary` for `multipart/form-data` request";
// The multipart reader's text for every kind of failure.
inline constexpr std::string_view kMultipartErrorText = "Error parsing `multipart/form-data` request";

struct MultipartRejection {
  unsigned status = 400;
  std::string_view text = kInvalidBoundaryText;
};

// The boundary of a `multipart/form-data` Content-Type (quoted or not). Refused
// when the header is absent, holds a byte outside visible ASCII and tab, is not
// a well-formed media type, is another type, or has no non-empty boundary.
std::expected<std::string, MultipartRejection> multipart_boundary(
    std::optional<std::string_view> content_type);

struct MultipartError {
  // Why the body could not be read; the text the client sees is the same for all.
  enum class Fault {
    NoFirstBoundary,  // the body holds no delimiter at all
    BadBoundaryLine,  // a delimiter followed by neither "--" nor a line end
    BadHeader,        // a part header that is not "Name: value", or a broken Content-Disposition
    Incomplete,       // the body ends inside a part or before the closing delimiter
    BodyCut,          // the body was cut (size cap or read error) before the reader was done
    NoPart,           // read_content() without a part in hand
  };

  Fault fault;
  std::string_view text() const { return kMultipartErrorText; }
  friend bool operator==(const MultipartError&, const MultipartError&) = default;
};

// The headers of one part. Texts are the bytes as sent (not checked as UTF-8).
struct MultipartPart {
  std::optional<std::string> name;          // Content-Disposition's name
  std::optional<std::string> filename;      // Content-Disposition's filename
  std::optional<std::string> content_type;  // the part's Content-Type
};

// Reads a buffered multipart/form-data body part by part, in order, so each
// part can be dealt with before the next one is looked at: a fault in a later
// part shows only when that part is reached.
//
// `body` must outlive the reader. `body_cut` says the transport stopped before
// the end of the body (size cap reached, or the body could not be read to its
// end); running out of bytes is then a BodyCut fault, and a body that was cut
// never ends cleanly, even when its closing delimiter is in the part kept.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, bool body_cut, std::string_view boundary);

  // The headers of the next part; nullopt after the closing delimiter. The
  // content of the part before is skipped when it was not read. After a fault
  // every call gives the same fault.
  std::expected<std::optional<MultipartPart>, MultipartError> next_part();

  // The content of the part that next_part() gave last: a view into `body`.
  std::expected<std::string_view, MultipartError> read_content();

 private:
  enum class State { Start, InPart, Done, Failed };

  MultipartError fail(MultipartError::Fault fault);
  MultipartError ran_out();
  std::expected<void, MultipartError> find_content_end();
  std::expected<bool, MultipartError> read_delimiter_line();
  std::expected<MultipartPart, MultipartError> read_headers();

  std::string_view body_;
  bool body_cut_;
  std::string delimiter_;  // CRLF "--" boundary
  State state_ = State::Start;
  MultipartError::Fault fault_{};
  std::size_t pos_ = 0;
  std::size_t content_start_ = 0;
  std::optional<std::size_t> content_end_;
};

// The name under which an uploaded part is stored: the last component of
// `filename`, where "/" and "\" both separate components, a leading drive
// letter ("C:") is no component and "." components are skipped; invalid UTF-8
// becomes U+FFFD. nullopt when `filename` is empty, only ".", only a root or a
// drive, or ends in "..".
std::optional<std::string> upload_file_name(std::string_view filename);

}  // namespace quillet::server::http
