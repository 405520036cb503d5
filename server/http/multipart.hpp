#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/limits.hpp"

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
    BadHeader,        // a part header that is not "Name: value", a broken Content-Disposition, or
                      // a part's headers past kMultipartHeaderLimit
    Incomplete,       // the body ends inside a part or before the closing delimiter
    BodyCut,          // the body was cut (size cap or read error) before the reader was done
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

// What the parser found next in the bytes it was given.
struct MultipartEvent {
  enum class Kind {
    NeedMore,   // every byte given is used: feed() more, or finish()
    PartStart,  // the headers of the next part are in `part`
    Data,       // the next bytes of the part's content are in `data`
    PartEnd,    // the part's content is complete
    End,        // the closing delimiter, and the transport's end: the body is complete
  };
  Kind kind = Kind::NeedMore;
  MultipartPart part;
  // A view into the window last given to feed().
  std::string_view data;
};

// Reads a multipart/form-data body as it arrives, part by part, in order,
// so each part can be dealt with before the next one is looked at (a fault
// in a later part shows only when that part is reached). It reads the
// body in place, in a window of the caller's, and keeps nothing of it:
// the content of a part leaves as Data events, views into the window, as
// soon as it cannot be the start of a delimiter, and a preamble or an
// epilogue is passed over (the body is still read to its end: only the
// transport can tell that it arrived whole). So a body of any size passes
// through a buffer of the caller's choosing, with no copy made here.
//
// Whenever next() asks for more, the caller gives the next window with
// feed(): the bytes that unused() names (what the parser could not use
// yet: less than a delimiter in a part's content, at most a header line
// elsewhere), followed by as many new bytes as it likes. It says with
// finish() that there are no more: `cut` when the transport stopped before
// the end of the body (it broke off, or it was refused for its size);
// running out of bytes is then a BodyCut fault, and a cut body never ends
// cleanly, even when its closing delimiter arrived.
class MultipartParser {
 public:
  explicit MultipartParser(std::string_view boundary);

  // The next window, to stay unchanged until next() asks for more again;
  // only after next() answered NeedMore. A window given after the end or a
  // fault is not looked at.
  void feed(std::string_view window);
  void finish(bool cut);
  // After NeedMore: the end of the last window that is still to be used,
  // which the next window must begin with (empty once the end or a fault
  // is reached).
  std::string_view unused() const { return rest(); }

  // The next event; after a fault every call gives the same fault, after
  // the end every call gives End.
  std::expected<MultipartEvent, MultipartError> next();

  // True between a PartStart and its PartEnd: a fault now is one in the
  // content of a part.
  bool in_content() const { return state_ == State::Content; }

 private:
  enum class State { Start, DelimiterLine, Headers, Content, Epilogue, Done, Failed };

  MultipartError fail(MultipartError::Fault fault);
  MultipartError ran_out();
  std::string_view rest() const { return window_.substr(pos_); }
  // Each answers the event it found, or nullopt to go on in the state it
  // moved to.
  std::expected<std::optional<MultipartEvent>, MultipartError> start();
  std::expected<std::optional<MultipartEvent>, MultipartError> delimiter_line();
  std::expected<std::optional<MultipartEvent>, MultipartError> headers();
  std::expected<std::optional<MultipartEvent>, MultipartError> content();

  std::string delimiter_;    // CRLF "--" boundary
  std::string_view window_;  // the caller's bytes, used up to pos_
  std::size_t pos_ = 0;
  State state_ = State::Start;
  MultipartError::Fault fault_{};
  bool at_body_start_ = true;
  bool finished_ = false;
  bool cut_ = false;
  MultipartPart part_;
  bool seen_disposition_ = false;
  std::size_t header_bytes_ = 0;
};

// The name under which an uploaded part is stored: the last component of
// `filename`, where "/" and "\" both separate components, a leading drive
// letter ("C:") is no component and "." components are skipped; invalid UTF-8
// becomes U+FFFD. nullopt when `filename` is empty, only ".", only a root or a
// drive, or ends in "..".
std::optional<std::string> upload_file_name(std::string_view filename);

}  // namespace quillet::server::http
