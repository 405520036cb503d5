/*
 * Feeds hand-written multipart bodies to the parser and compares the parts and faults that come
 * out with tables of expected results. The reading loop answers NeedMore with the parser's unused
 * bytes plus the next piece, or with finish once the body is used up, and gathers the other events
 * into an outcome. Most bodies are read several times in pieces of different sizes, and the
 * outcomes must agree. Further tests drive the parser directly to check that faults persist and
 * that little of a large body is held back. The helpers that take a boundary from a Content-Type
 * value and a plain name from an uploaded path have tables of their own.
 */
#include "server/http/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::server::http {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::string_literals;
using Fault = MultipartError::Fault;

// Must stay above the strings built from it, because globals in one source file are initialised in
// order. It starts with dashes itself, so a delimiter line begins with six of them.
const std::string kB = "----qB0undary7";
const std::string kOpen = "--" + kB + "\r\n";      // first delimiter line
// The leading CRLF belongs to the delimiter and not to the content: "alpha\r\n" followed by this
// string reads back as "alpha\r\n", with one line end kept.
const std::string kNext = "\r\n--" + kB + "\r\n";  // delimiter after a part
const std::string kClose = "\r\n--" + kB + "--";   // closing delimiter

// Ends after its own header line, without the blank line, so a caller can add more headers and
// must then add "\r\n" before the content. The name and file name go in unescaped.
std::string file_headers(std::string_view name, std::string_view filename) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(filename) + "\"\r\n";
}

std::string field_headers(std::string_view name) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n";
}

// An absent value and an empty one differ here: a part without a filename parameter has nullopt,
// while filename="" gives an empty string.
struct Seen {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string content;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Tells whether the fault came while a part was open (Content) or before the next one had started
// (NextPart). Faults in a part's headers are NextPart, since PartStart has not been given yet.
enum class Where { NextPart, Content };

struct Failure {
  Fault fault;
  Where where;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// What a caller that reads every part in turn gets: the parts read whole, and
// the fault that stopped it (none after a clean end).
struct Outcome {
  std::vector<Seen> parts;
  std::optional<Failure> failure;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Present text is printed quoted and escaped, so the string "none" can't be mistaken for a missing
// value. The PrintTo below finds this overload through the enclosing namespace; argument lookup
// alone would search only std.
std::ostream& operator<<(std::ostream& out, const std::optional<std::string>& text) {
  return text ? out << testing::PrintToString(*text) : out << "none";
}

// GoogleTest finds PrintTo by the argument's type, so it has to stay in the same namespace as
// Seen.
void PrintTo(const Seen& s, std::ostream* out) {
  *out << "{name " << s.name << ", filename " << s.filename << ", type " << s.content_type << ", content "
       << testing::PrintToString(s.content) << "}";
}

void PrintTo(const Outcome& o, std::ostream* out) {
  for (const Seen& s : o.parts) {
    PrintTo(s, out);
    *out << " ";
  }
  if (o.failure) {
    *out << "fault " << static_cast<int>(o.failure->fault) << " at "
         << (o.failure->where == Where::NextPart ? "next_part" : "read_content");
  } else {
    *out << "end";
  }
}

// The body given to the parser `chunk` bytes at a time (all at once for 0),
// then its end; every part is read whole.
Outcome read_in_chunks(std::string_view body, bool cut, std::size_t chunk, std::string_view boundary = kB) {
  MultipartParser parser(boundary);
  Outcome outcome;
  // Engaged from PartStart to PartEnd. Whether it is set when an error arrives decides between
  // Content and NextPart.
  std::optional<Seen> part;
  std::string window;
  for (;;) {
    auto event = parser.next();
    // A part still open at the fault is dropped, so the outcome lists complete parts only. In
    // missing_final_boundary the text "beta" has been read, yet just the first file is reported,
    // with the fault in Content.
    if (!event) {
      EXPECT_EQ(event.error().text(), "Error parsing `multipart/form-data` request");
      outcome.failure = Failure{event.error().fault, part ? Where::Content : Where::NextPart};
      return outcome;
    }
    switch (event->kind) {
      case MultipartEvent::Kind::NeedMore: {
        // After finish, the next call has to give End or an error; another NeedMore would lead
        // back here without end.
        if (body.empty()) {
          parser.finish(cut);
          break;
        }
        const std::size_t n = chunk == 0 ? body.size() : std::min(chunk, body.size());
        // The unused bytes are copied into a new string before window is replaced, so they survive
        // even if they point into the old window. They must come first, as a delimiter may have
        // begun in them: in one-byte pieces it builds up here until it can be recognised.
        window = std::string(parser.unused()).append(body.substr(0, n));
        parser.feed(window);
        body.remove_prefix(n);
        break;
      }
      case MultipartEvent::Kind::PartStart:
        part = Seen{event->part.name, event->part.filename, event->part.content_type, {}};
        break;
      case MultipartEvent::Kind::Data:
        EXPECT_TRUE(part.has_value());
        if (part) part->content.append(event->data);
        break;
      case MultipartEvent::Kind::PartEnd:
        // The reset is needed as well as the move, because a moved-from optional is still engaged.
        // Without it a fault between two parts would be reported as Content.
        outcome.parts.push_back(std::move(*part));
        part.reset();
        break;
      case MultipartEvent::Kind::End:
        // End must repeat: asking again after the last event gives the same answer and not an
        // error.
        EXPECT_EQ(parser.next()->kind, MultipartEvent::Kind::End);
        return outcome;
    }
  }
}

// Whole, byte by byte and in uneven pieces, the parser sees the same.
Outcome read_all(std::string_view body, bool cut, std::string_view boundary = kB) {
  const Outcome whole = read_in_chunks(body, cut, 0, boundary);
  // A delimiter with its CRLF is 18 bytes here, so pieces of 7 always spread it over at least
  // three windows and single bytes try each possible split. Pieces of 64 can hold one whole, with
  // content around it.
  for (const std::size_t chunk : {1, 7, 64}) {
    EXPECT_EQ(read_in_chunks(body, cut, chunk, boundary), whole) << "in pieces of " << chunk;
  }
  return whole;
}

// What the parser should give for kFirstPart below; the two have to change together. The content
// ends in CRLF on purpose, right before the CRLF of the delimiter that follows it.
const Seen kFirst{"files", "a.txt", "text/plain", "alpha\r\n"};
const std::string kFirstPart = file_headers("files", "a.txt") + "Content-Type: text/plain\r\n\r\nalpha\r\n";

// One body and what reading it gives. The name becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct BodyCase {
  const char* name;
  std::string body;
  // Passed to finish and decides the fault when bytes run out: a body ending right after a
  // delimiter gives Incomplete when false and BodyCut when true. A cut body fails even if its
  // closing delimiter had arrived.
  bool cut;
  // Parts completed before a fault are still expected, so a bad header in the second part leaves
  // the first in the list.
  Outcome expected;
};

// Prints the name alone, which keeps whole bodies out of the test output.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class MultipartBodyTest : public testing::TestWithParam<BodyCase> {};

TEST_P(MultipartBodyTest, ReadsPartsInOrder) {
  const BodyCase& c = GetParam();
  EXPECT_EQ(read_all(c.body, c.cut), c.expected);
}

// The look-alike content starts right after the blank line, whose CRLF belongs to the headers, so
// "--" and the boundary there are plain content. Empty content therefore needs two line ends: the
// blank line's and the delimiter's own. A repeated header is ignored after its first use: name "f"
// stays although a later line says "second". The s suffix on some literals keeps the zero byte,
// where a plain literal would end the string. Text before the first delimiter and after the
// closing one is skipped, even if it contains the boundary.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MultipartBodyTest,
    testing::Values(
        BodyCase{"two_files_and_a_field",
                 kOpen + kFirstPart + kNext + field_headers("note") + "\r\nhello" + kNext +
                     file_headers("files", "b.jpg") + "Content-Type: image/jpeg\r\n\r\n\xFF\xD8\0\r\n\xFF"s +
                     kClose + "\r\n",
                 false,
                 {{kFirst,
                   {"note", std::nullopt, std::nullopt, "hello"},
                   {"files", "b.jpg", "image/jpeg", "\xFF\xD8\0\r\n\xFF"s}},
                  std::nullopt}},
        BodyCase{"preamble_and_epilogue",
                 "This is the preamble; it mentions --" + kB + " mid-line.\r\n" + kOpen + kFirstPart +
                     kClose + "\r\nepilogue\r\n--" + kB + "\r\nnot a part",
                 false,
                 {{kFirst}, std::nullopt}},
        BodyCase{"padding_after_delimiters",
                 "--" + kB + " \t\r\n" + kFirstPart + "\r\n--" + kB + "\t\r\n" + field_headers("n") +
                     "\r\nv" + kClose,
                 false,
                 {{kFirst, {"n", std::nullopt, std::nullopt, "v"}}, std::nullopt}},
        BodyCase{"no_parts", "--" + kB + "--", false, {{}, std::nullopt}},
        BodyCase{"closing_delimiter_without_line_end",
                 kOpen + kFirstPart + kClose,
                 false,
                 {{kFirst}, std::nullopt}},
        // Only CRLF "--" boundary ends a part: look-alikes stay in the content.
        BodyCase{
            "content_with_boundary_look_alikes",
            kOpen + file_headers("f", "x.bin") + "\r\n--" + kB + "\n--" + kB + "\r--" + kB + "\r\n-" + kB +
                "\r\n--" + std::string("----QB0UNDARY7") + "\r\n" + kClose,
            false,
            {{{"f", "x.bin", std::nullopt,
               "--" + kB + "\n--" + kB + "\r--" + kB + "\r\n-" + kB + "\r\n--" + "----QB0UNDARY7" + "\r\n"}},
             std::nullopt}},
        BodyCase{"empty_content_and_no_headers",
                 kOpen + "\r\n" + kNext + file_headers("f", "empty.txt") + "\r\n" + kClose,
                 false,
                 {{{std::nullopt, std::nullopt, std::nullopt, ""}, {"f", "empty.txt", std::nullopt, ""}},
                  std::nullopt}},
        BodyCase{
            "header_names_in_any_case",
            kOpen +
                "content-disposition: form-data; name=\"f\"; filename=\"a\"\r\nCONTENT-TYPE:text/csv\r\n" +
                "X-Other: 1\r\nContent-Disposition: form-data; name=\"second\"\r\n" +
                "Content-Type: text/plain\r\n\r\nc" + kClose,
            false,
            {{{"f", "a", "text/csv", "c"}}, std::nullopt}},
        BodyCase{"missing_final_boundary",
                 kOpen + kFirstPart + kNext + file_headers("files", "b.txt") + "\r\nbeta",
                 false,
                 {{kFirst}, Failure{Fault::Incomplete, Where::Content}}},
        BodyCase{"ends_after_a_delimiter",
                 kOpen + kFirstPart + "\r\n--" + kB,
                 false,
                 {{kFirst}, Failure{Fault::Incomplete, Where::NextPart}}},
        BodyCase{"ends_inside_the_closing_dashes",
                 kOpen + kFirstPart + "\r\n--" + kB + "-",
                 false,
                 {{kFirst}, Failure{Fault::Incomplete, Where::NextPart}}},
        BodyCase{"ends_before_a_line_end",
                 kOpen + kFirstPart + "\r\n--" + kB + "\r",
                 false,
                 {{kFirst}, Failure{Fault::Incomplete, Where::NextPart}}},
        BodyCase{"ends_inside_headers",
                 kOpen + "Content-Disposition: form-da",
                 false,
                 {{}, Failure{Fault::Incomplete, Where::NextPart}}},
        BodyCase{"ends_before_the_blank_line",
                 kOpen + file_headers("f", "a"),
                 false,
                 {{}, Failure{Fault::Incomplete, Where::NextPart}}},
        BodyCase{"empty_body", "", false, {{}, Failure{Fault::NoFirstBoundary, Where::NextPart}}},
        BodyCase{"other_boundary",
                 "--other\r\n" + kFirstPart + "\r\n--other--",
                 false,
                 {{}, Failure{Fault::NoFirstBoundary, Where::NextPart}}},
        BodyCase{"bare_line_feeds",
                 "--" + kB + "\n" + field_headers("n") + "\nv\n--" + kB + "--\n",
                 false,
                 {{}, Failure{Fault::BadBoundaryLine, Where::NextPart}}},
        BodyCase{"text_after_a_boundary",
                 kOpen + kFirstPart + "\r\n--" + kB + "junk\r\n" + kFirstPart + kClose,
                 false,
                 {{kFirst}, Failure{Fault::BadBoundaryLine, Where::NextPart}}},
        BodyCase{"boundary_as_prefix_of_first_line",
                 "--" + kB + "x\r\n" + kFirstPart + kClose,
                 false,
                 {{}, Failure{Fault::BadBoundaryLine, Where::NextPart}}},
        // Header faults show only when their part is reached.
        BodyCase{"header_without_name",
                 kOpen + kFirstPart + kNext + ": form-data; name=\"x\"\r\n\r\nv" + kClose,
                 false,
                 {{kFirst}, Failure{Fault::BadHeader, Where::NextPart}}},
        BodyCase{"header_without_colon",
                 kOpen + "Content-Disposition form-data\r\n\r\nv" + kClose,
                 false,
                 {{}, Failure{Fault::BadHeader, Where::NextPart}}},
        BodyCase{"space_before_colon",
                 kOpen + "Content-Disposition : form-data; name=\"x\"\r\n\r\nv" + kClose,
                 false,
                 {{}, Failure{Fault::BadHeader, Where::NextPart}}},
        BodyCase{"folded_header",
                 kOpen + field_headers("x") + " ; filename=\"a.txt\"\r\n\r\nv" + kClose,
                 false,
                 {{}, Failure{Fault::BadHeader, Where::NextPart}}},
        BodyCase{"control_byte_in_value",
                 kOpen + field_headers("x") + "Content-Type: text/plain\x01\r\n\r\nv" + kClose,
                 false,
                 {{}, Failure{Fault::BadHeader, Where::NextPart}}},
        BodyCase{"nul_in_file_name",
                 kOpen + file_headers("f", "a\0b.txt"s) + "\r\nv" + kClose,
                 false,
                 {{}, Failure{Fault::BadHeader, Where::NextPart}}},
        BodyCase{
            "bare_line_feed_inside_headers",
            kOpen + "Content-Type: text/plain\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv" + kClose,
            false,
            {{}, Failure{Fault::BadHeader, Where::NextPart}}},
        BodyCase{"unterminated_file_name",
                 kOpen + "Content-Disposition: form-data; filename=\"a.txt\r\n\r\nv" + kClose,
                 false,
                 {{}, Failure{Fault::BadHeader, Where::NextPart}}},
        // A body cut at the size cap (or broken off) fails where the bytes run out.
        BodyCase{"cut_inside_second_content",
                 kOpen + kFirstPart + kNext + file_headers("files", "big.bin") + "\r\n0123456789",
                 true,
                 {{kFirst}, Failure{Fault::BodyCut, Where::Content}}},
        BodyCase{"cut_inside_second_headers",
                 kOpen + kFirstPart + kNext + "Content-Dispos",
                 true,
                 {{kFirst}, Failure{Fault::BodyCut, Where::NextPart}}},
        BodyCase{"cut_right_after_a_delimiter",
                 kOpen + kFirstPart + "\r\n--" + kB,
                 true,
                 {{kFirst}, Failure{Fault::BodyCut, Where::NextPart}}},
        BodyCase{"cut_after_the_closing_delimiter",
                 kOpen + kFirstPart + kClose + "\r\n",
                 true,
                 {{kFirst}, Failure{Fault::BodyCut, Where::NextPart}}},
        BodyCase{"cut_before_the_first_delimiter",
                 "--" + kB.substr(0, 4),
                 true,
                 {{}, Failure{Fault::BodyCut, Where::NextPart}}}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// The value is placed after "Content-Disposition: " in an otherwise good part; field is the
// expected name parameter.
struct DispositionCase {
  const char* name;
  std::string value;
  std::optional<std::string> field;
  std::optional<std::string> filename;
};

void PrintTo(const DispositionCase& c, std::ostream* out) { *out << c.name; }

class ContentDispositionTest : public testing::TestWithParam<DispositionCase> {};

TEST_P(ContentDispositionTest, GivesNameAndFileName) {
  const DispositionCase& c = GetParam();
  const std::string body = kOpen + "Content-Disposition: " + c.value + "\r\n\r\ncontent" + kClose;
  // The part has no Content-Type header, so its type is expected to be nullopt and not some
  // default.
  EXPECT_EQ(read_all(body, false), (Outcome{{{c.field, c.filename, std::nullopt, "content"}}, std::nullopt}));
}

// A backslash escapes only a quote or another backslash: "say \"hi\".txt" loses its backslashes,
// while C:\dir\x.txt keeps them. Parameter names match in any case but values keep theirs, the
// first of a repeated parameter counts, and a semicolon inside quotes does not split. The extended
// form filename* is skipped, which leaves the file name unset.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentDispositionTest,
    testing::Values(
        DispositionCase{"quoted", R"(form-data; name="f"; filename="a.txt")", "f", "a.txt"},
        DispositionCase{"file_name_first", R"(form-data; filename="a.txt"; name="f")", "f", "a.txt"},
        DispositionCase{"unquoted", "form-data; name=f; filename=a.txt", "f", "a.txt"},
        DispositionCase{"no_spaces", R"(form-data;name="f";filename="a.txt")", "f", "a.txt"},
        DispositionCase{"loose_spacing", "form-data ;  name = \"f\"\t; filename=\"a.txt\" ;", "f", "a.txt"},
        DispositionCase{"parameter_names_in_any_case", R"(FORM-DATA; NAME="F"; FileName="A.TXT")", "F",
                        "A.TXT"},
        DispositionCase{"file_name_only", R"(form-data; filename="x")", std::nullopt, "x"},
        DispositionCase{"field_only", R"(form-data; name="note")", "note", std::nullopt},
        DispositionCase{"empty_file_name", R"(form-data; name="f"; filename="")", "f", ""},
        DispositionCase{"windows_path_keeps_backslashes", R"(form-data; name="f"; filename="C:\dir\x.txt")",
                        "f", R"(C:\dir\x.txt)"},
        DispositionCase{"escaped_quote", R"(form-data; name="f"; filename="say \"hi\".txt")", "f",
                        R"(say "hi".txt)"},
        DispositionCase{"escaped_backslash", R"(form-data; name="f"; filename="a\\b")", "f", R"(a\b)"},
        DispositionCase{"semicolon_inside_quotes", R"(form-data; name="f"; filename="a;b.txt")", "f",
                        "a;b.txt"},
        DispositionCase{"utf8_file_name", "form-data; name=\"f\"; filename=\"\xC3\xA9t\xC3\xA9.txt\"", "f",
                        "\xC3\xA9t\xC3\xA9.txt"},
        DispositionCase{"extended_file_name_is_not_the_file_name",
                        "form-data; name=\"f\"; filename*=UTF-8''%E2%82%AC.txt", "f", std::nullopt},
        DispositionCase{"first_of_each_wins", R"(form-data; name="a"; name="b"; filename="1"; filename="2")",
                        "a", "1"},
        DispositionCase{"other_parameters_skipped", R"(form-data; size=12; name="f"; creation-date="x")", "f",
                        std::nullopt}),
    [](const testing::TestParamInfo<DispositionCase>& info) { return std::string(info.param.name); });

class BrokenDispositionTest : public testing::TestWithParam<std::string> {};

// The rest of the body is well formed, so the fault can come only from the value. It must appear
// before PartStart, which leaves the list of parts empty.
TEST_P(BrokenDispositionTest, IsAHeaderFault) {
  const std::string body = kOpen + "Content-Disposition: " + GetParam() + "\r\n\r\ncontent" + kClose;
  EXPECT_EQ(read_all(body, false), (Outcome{{}, Failure{Fault::BadHeader, Where::NextPart}}));
}

// In order: an open quote, a parameter without a name, one without "=", a missing type, an empty
// value, text after a closing quote, and a missing semicolon. Such strings can't serve as test
// names, so GoogleTest numbers them.
INSTANTIATE_TEST_SUITE_P(Values, BrokenDispositionTest,
                         testing::Values(R"(form-data; name="f)", "form-data; =x", "form-data; name",
                                         "; name=x", "", R"(form-data; name="a" junk)", "form-data name=x"));

TEST(MultipartParser, FaultsStick) {
  // A complete, valid part follows the bad header. A parser that skipped ahead to the next
  // delimiter would return it, and the second next() below would then differ from the first.
  const std::string body = kOpen + "bad header\r\n\r\n" + kNext + kFirstPart + kClose;
  MultipartParser parser(kB);
  parser.feed(body);
  const auto fault = std::unexpected(MultipartError{Fault::BadHeader});
  EXPECT_EQ(parser.next(), fault);
  // Fresh input must not revive the parser: the same fault has to come back.
  parser.feed(body);
  EXPECT_EQ(parser.next(), fault);
}

// A body of any size passes through the caller's window with nothing of
// it kept: content leaves as it comes, less than a delimiter of it is left
// for the next window, and a preamble or epilogue is passed over.
TEST(MultipartParser, KeepsLittleOfALargeBody) {
  constexpr std::size_t kPiece = 64 * 1024;
  // 18 bytes: CRLF, two dashes and the 14-byte boundary. At most 17 may be held back, as a full 18
  // can already be judged to be a delimiter or not.
  const std::size_t delimiter = ("\r\n--" + kB).size();
  MultipartParser parser(kB);
  std::size_t content = 0;
  std::size_t largest = 0;
  std::size_t most_unused = 0;
  std::string window;
  auto give = [&](std::string_view bytes) {
    window = std::string(parser.unused()).append(bytes);
    parser.feed(window);
  };
  // Runs until the parser needs input, ends or fails, and returns that last event so the caller
  // can check which it was. PartStart and PartEnd are passed over; only content bytes are counted.
  auto drain = [&] {
    for (;;) {
      auto event = parser.next();
      if (!event || event->kind == MultipartEvent::Kind::NeedMore || event->kind == MultipartEvent::Kind::End)
        return event;
      if (event->kind == MultipartEvent::Kind::Data) {
        content += event->data.size();
        largest = std::max(largest, event->data.size());
      }
    }
  };
  // The 64 KiB of "p" before the first delimiter are preamble. They must not show up in content,
  // which the exact total at the end would reveal.
  give(std::string(kPiece, 'p') + "\r\n" + kOpen + file_headers("files", "big.bin") + "\r\n");
  ASSERT_EQ(drain()->kind, MultipartEvent::Kind::NeedMore);
  const std::string piece(kPiece, 'x');
  for (int i = 0; i < 256; ++i) {  // 16 MiB of content
    give(piece);
    ASSERT_EQ(drain()->kind, MultipartEvent::Kind::NeedMore);
    // Measured after draining, when what remains is what the parser could not yet decide on.
    most_unused = std::max(most_unused, parser.unused().size());
  }
  // The filler follows the closing dashes with no line end between. The parser still asks for
  // more, since only finish tells it that the body is over.
  give(kClose + std::string(kPiece, 'e'));
  ASSERT_EQ(drain()->kind, MultipartEvent::Kind::NeedMore);
  EXPECT_TRUE(parser.unused().empty()) << "the epilogue is kept";
  parser.finish(false);
  EXPECT_EQ(drain()->kind, MultipartEvent::Kind::End);
  // Exactly 16,777,216 bytes: a lost byte, or one of the preamble or epilogue counted as content,
  // would change the sum.
  EXPECT_EQ(content, 256 * kPiece);
  // A window is one piece plus what was carried over, at most 17 bytes, so the 20 bytes of kClose
  // leave enough room. A larger event would mean that content had been gathered across windows.
  EXPECT_LE(largest, kPiece + kClose.size());
  EXPECT_LT(most_unused, delimiter);
}

// A 3 MiB file after a 1 MiB one, cut midway by the transport: the first
// file arrives whole, then the parser fails in the second one's content.
TEST(MultipartParser, ABodyCutMidwayDeliversTheCompleteFirstPart) {
  std::string first(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 65536-byte pieces, so a lost or
  // swapped piece would show. A 13 is always followed by 20, so CRLF never occurs and no delimiter
  // can arise in the content.
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7 % 251);
  const std::string second(3 << 20, 'z');
  std::string body = kOpen + file_headers("files", "one.bin") + "\r\n" + first + kNext +
                     file_headers("files", "two.bin") + "\r\n" + second + kClose + "\r\n";
  // Shortens the body to 2 MiB. The first file and the headers take a little over 1 MiB, so the
  // cut falls almost 1 MiB into the second file's content.
  body.resize(2'097'152);
  // Read once, in 32 pieces, and not through read_all, whose one-byte pass would take over two
  // million steps.
  const Outcome outcome = read_in_chunks(body, true, 65536);
  ASSERT_EQ(outcome.parts.size(), 1u);
  EXPECT_EQ(outcome.parts[0].filename, "one.bin");
  EXPECT_TRUE(outcome.parts[0].content == first);
  EXPECT_EQ(outcome.failure, (Failure{Fault::BodyCut, Where::Content}));
}

// A missing Content-Type (nullopt) and an empty one are separate inputs, and both are refused.
struct BoundaryCase {
  const char* name;
  std::optional<std::string> content_type;
  std::optional<std::string> boundary;  // nullopt: refused
};

void PrintTo(const BoundaryCase& c, std::ostream* out) { *out << c.name; }

class MultipartBoundaryTest : public testing::TestWithParam<BoundaryCase> {};

TEST_P(MultipartBoundaryTest, ComesFromTheContentType) {
  const BoundaryCase& c = GetParam();
  const auto boundary = multipart_boundary(c.content_type);
  if (c.boundary) {
    ASSERT_TRUE(boundary.has_value());
    EXPECT_EQ(*boundary, *c.boundary);
  } else {
    // The streamed value is evaluated only if the assertion fails, which is just when boundary
    // holds one.
    ASSERT_FALSE(boundary.has_value()) << *boundary;
    // Each refused case expects the same status and text, whatever was wrong with the header.
    EXPECT_EQ(boundary.error().status, 400u);
    EXPECT_EQ(boundary.error().text, "Invalid `boundary` for `multipart/form-data` request");
  }
}

// Spaces around the whole header are dropped and those inside quotes are kept, but an unquoted
// "abc def" is refused because of the text after the value. The type and parameter names match in
// any case, while XyZ keeps its own. Of two boundaries the first is used.
INSTANTIATE_TEST_SUITE_P(
    ContentTypes, MultipartBoundaryTest,
    testing::Values(
        BoundaryCase{"plain", "multipart/form-data; boundary=abc123", "abc123"},
        BoundaryCase{"curl_style", "multipart/form-data; boundary=------------------------d74496d66958873e",
                     "------------------------d74496d66958873e"},
        BoundaryCase{"quoted", R"(multipart/form-data; boundary="a b:c/d=e")", "a b:c/d=e"},
        BoundaryCase{"no_space", "multipart/form-data;boundary=x", "x"},
        BoundaryCase{"case_of_names_ignored_value_kept", "Multipart/Form-Data; BOUNDARY=XyZ", "XyZ"},
        BoundaryCase{"after_other_parameter", "multipart/form-data; charset=utf-8; boundary=x", "x"},
        BoundaryCase{"first_boundary_wins", "multipart/form-data; boundary=one; boundary=two", "one"},
        BoundaryCase{"surrounding_whitespace", " \tmultipart/form-data; boundary=x \t", "x"},
        BoundaryCase{"absent", std::nullopt, std::nullopt}, BoundaryCase{"empty", "", std::nullopt},
        BoundaryCase{"no_boundary", "multipart/form-data", std::nullopt},
        BoundaryCase{"empty_boundary", "multipart/form-data; boundary=", std::nullopt},
        BoundaryCase{"empty_quoted_boundary", R"(multipart/form-data; boundary="")", std::nullopt},
        BoundaryCase{"other_subtype", "multipart/mixed; boundary=x", std::nullopt},
        BoundaryCase{"other_type", "application/json; boundary=x", std::nullopt},
        BoundaryCase{"no_subtype", "multipart; boundary=x", std::nullopt},
        BoundaryCase{"unterminated_quote", R"(multipart/form-data; boundary="abc)", std::nullopt},
        BoundaryCase{"text_after_value", "multipart/form-data; boundary=abc def", std::nullopt},
        BoundaryCase{"missing_semicolon", "multipart/form-data boundary=x", std::nullopt},
        BoundaryCase{"parameter_without_name", "multipart/form-data; =x", std::nullopt},
        BoundaryCase{"non_ascii", "multipart/form-data; boundary=\xC3\xA9", std::nullopt},
        BoundaryCase{"control_byte", "multipart/form-data; boundary=x\x01", std::nullopt}),
    [](const testing::TestParamInfo<BoundaryCase>& info) { return std::string(info.param.name); });

// Joins both halves: the value taken from the header, without its quotes, has to match the
// delimiters in the body. These are written out because kOpen and kClose carry a different
// boundary.
TEST(MultipartBoundary, QuotedBoundaryReadsItsBody) {
  const auto boundary = multipart_boundary(R"(multipart/form-data; boundary="with space")");
  ASSERT_TRUE(boundary);
  const std::string body = "--with space\r\n" + kFirstPart + "\r\n--with space--";
  EXPECT_EQ(read_all(body, false, *boundary), (Outcome{{kFirst}, std::nullopt}));
}

// nullopt means that no usable name is left.
struct FileNameCase {
  std::string filename;
  std::optional<std::string> expected;
};

void PrintTo(const FileNameCase& c, std::ostream* out) { *out << testing::PrintToString(c.filename); }

class UploadFileNameTest : public testing::TestWithParam<FileNameCase> {};

TEST_P(UploadFileNameTest, IsTheLastComponent) {
  EXPECT_EQ(upload_file_name(GetParam().filename), GetParam().expected) << GetParam().filename;
}

// Both kinds of slash split the path, and empty or "." components are skipped, so "a/b/" gives "b"
// and "a/." gives "a". A ".." is not resolved: "a/../b" gives "b", but as the last component it
// leaves no name. Only a single letter before a colon is a drive, so "C:photo.jpg" loses its
// prefix while "ab:c" and "1:x" stay whole. The invalid UTF-8 byte E9 becomes the replacement
// character, EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Names, UploadFileNameTest,
    testing::Values(FileNameCase{"a.txt", "a.txt"}, FileNameCase{"dir/sub/x.txt", "x.txt"},
                    FileNameCase{R"(dir\sub\x.txt)", "x.txt"}, FileNameCase{"a/b/c.txt", "c.txt"},
                    FileNameCase{R"(a\c.txt)", "c.txt"},
                    FileNameCase{R"(C:\Users\me\photo.jpg)", "photo.jpg"},
                    FileNameCase{"C:photo.jpg", "photo.jpg"}, FileNameCase{"/etc/passwd", "passwd"},
                    FileNameCase{"a/.", "a"}, FileNameCase{"./a", "a"}, FileNameCase{"a/./b", "b"},
                    FileNameCase{"a/b/", "b"}, FileNameCase{"a/../b", "b"}, FileNameCase{"...", "..."},
                    FileNameCase{" x ", " x "}, FileNameCase{"ab:c", "ab:c"}, FileNameCase{"1:x", "1:x"},
                    FileNameCase{".hidden", ".hidden"}, FileNameCase{"caf\xE9.txt", "caf\xEF\xBF\xBD.txt"},
                    FileNameCase{"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}, FileNameCase{"", std::nullopt},
                    FileNameCase{".", std::nullopt}, FileNameCase{"..", std::nullopt},
                    FileNameCase{"./", std::nullopt}, FileNameCase{"./.", std::nullopt},
                    FileNameCase{"a/..", std::nullopt}, FileNameCase{R"(a\..)", std::nullopt},
                    FileNameCase{"a/../..", std::nullopt}, FileNameCase{"/", std::nullopt},
                    FileNameCase{R"(\)", std::nullopt}, FileNameCase{"//", std::nullopt},
                    FileNameCase{"C:", std::nullopt}, FileNameCase{R"(C:\)", std::nullopt},
                    FileNameCase{"z:/", std::nullopt}, FileNameCase{"C:..", std::nullopt}));

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::http
