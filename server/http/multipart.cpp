#include "server/http/multipart.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "server/http/syntax.hpp"

namespace quillet::server::http {
namespace {

using Fault = MultipartError::Fault;

constexpr std::string_view kCrlf = "\r\n";

// A quoted string at the front of `text`, whose first character is the
// opening quote. Only \" and \\ are read as escapes: clients send Windows
// paths such as "C:\dir\a.txt" with lone backslashes, which must survive.
std::optional<std::string> take_quoted(std::string_view& text) {
  std::string out;
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      out += text[i + 1];
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return std::nullopt;
}

struct Parameter {
  std::string name;
  std::string value;
};

// `*( OWS ";" OWS name "=" value ) OWS`, value a quoted string or a run of
// characters without space, tab, ";" or quote. nullopt when malformed.
// A lone ";" (also a trailing one) is allowed.
std::optional<std::vector<Parameter>> parse_parameters(std::string_view text) {
  std::vector<Parameter> parameters;
  for (;;) {
    skip_ows(text);
    if (text.empty()) return parameters;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    skip_ows(text);
    if (text.empty() || text.front() == ';') continue;
    Parameter parameter;
    parameter.name = take_token(text);
    if (parameter.name.empty()) return std::nullopt;
    skip_ows(text);
    if (text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    skip_ows(text);
    if (!text.empty() && text.front() == '"') {
      auto quoted = take_quoted(text);
      if (!quoted) return std::nullopt;
      parameter.value = std::move(*quoted);
    } else {
      const auto end = text.find_first_of("; \t\"");
      parameter.value = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    parameters.push_back(std::move(parameter));
  }
}

const std::string* find_parameter(const std::vector<Parameter>& parameters, std::string_view name) {
  const auto it =
      std::ranges::find_if(parameters, [&](const Parameter& p) { return iequals_ascii(p.name, name); });
  return it == parameters.end() ? nullptr : &it->value;
}

// Header values take tab, space, visible ASCII and bytes from 0x80 on (UTF-8
// file names); every other control byte, including CR and LF, is refused.
bool is_header_value(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// Content-Disposition: a disposition type, then parameters of which name and
// filename are kept (the first of each).
bool read_disposition(std::string_view value, MultipartPart& part) {
  if (take_token(value).empty()) return false;
  const auto parameters = parse_parameters(value);
  if (!parameters) return false;
  if (const std::string* name = find_parameter(*parameters, "name")) part.name = *name;
  if (const std::string* filename = find_parameter(*parameters, "filename")) part.filename = *filename;
  return true;
}

}  // namespace

std::expected<std::string, MultipartRejection> multipart_boundary(
    std::optional<std::string_view> content_type) {
  const auto refuse = std::unexpected(MultipartRejection{});
  if (!content_type || !is_visible_ascii_or_tab(*content_type)) return refuse;
  std::string_view text = trim_ows(*content_type);
  const std::string_view type = take_token(text);
  if (type.empty() || !text.starts_with('/')) return refuse;
  text.remove_prefix(1);
  const std::string_view subtype = take_token(text);
  if (subtype.empty() || !iequals_ascii(type, "multipart") || !iequals_ascii(subtype, "form-data"))
    return refuse;
  const auto parameters = parse_parameters(text);
  if (!parameters) return refuse;
  const std::string* boundary = find_parameter(*parameters, "boundary");
  if (boundary == nullptr || boundary->empty()) return refuse;
  return *boundary;
}

MultipartReader::MultipartReader(std::string_view body, bool body_cut, std::string_view boundary)
    : body_(body), body_cut_(body_cut), delimiter_("\r\n--" + std::string(boundary)) {}

MultipartError MultipartReader::fail(MultipartError::Fault fault) {
  state_ = State::Failed;
  fault_ = fault;
  return MultipartError{fault};
}

MultipartError MultipartReader::ran_out() { return fail(body_cut_ ? Fault::BodyCut : Fault::Incomplete); }

std::expected<std::optional<MultipartPart>, MultipartError> MultipartReader::next_part() {
  switch (state_) {
    case State::Failed:
      return std::unexpected(MultipartError{fault_});
    case State::Done:
      return std::nullopt;
    case State::Start: {
      // The first delimiter opens the body, or ends a preamble (ignored) and
      // then starts a line of its own.
      const std::string_view dash_boundary = std::string_view(delimiter_).substr(kCrlf.size());
      if (body_.starts_with(dash_boundary)) {
        pos_ = dash_boundary.size();
      } else if (const auto at = body_.find(delimiter_); at != std::string_view::npos) {
        pos_ = at + delimiter_.size();
      } else {
        return std::unexpected(fail(body_cut_ ? Fault::BodyCut : Fault::NoFirstBoundary));
      }
      break;
    }
    case State::InPart:
      if (auto found = find_content_end(); !found) return std::unexpected(found.error());
      pos_ = *content_end_ + delimiter_.size();
      content_end_.reset();
      break;
  }

  const auto more = read_delimiter_line();
  if (!more) return std::unexpected(more.error());
  if (!*more) {
    state_ = State::Done;
    return std::nullopt;
  }
  auto part = read_headers();
  if (!part) return std::unexpected(part.error());
  state_ = State::InPart;
  return std::move(*part);
}

// After a boundary: "--" closes the body (the epilogue after it is ignored);
// otherwise optional spaces or tabs and a line end lead to the next part.
std::expected<bool, MultipartError> MultipartReader::read_delimiter_line() {
  std::string_view rest = body_.substr(pos_);
  if (rest.starts_with("--")) {
    // A cut body lost whatever followed; it must not look complete.
    if (body_cut_) return std::unexpected(fail(Fault::BodyCut));
    return false;
  }
  if (rest == "-") return std::unexpected(ran_out());
  skip_ows(rest);
  if (rest.empty() || rest == "\r") return std::unexpected(ran_out());
  if (!rest.starts_with(kCrlf)) return std::unexpected(fail(Fault::BadBoundaryLine));
  pos_ = body_.size() - rest.size() + kCrlf.size();
  return true;
}

std::expected<MultipartPart, MultipartError> MultipartReader::read_headers() {
  MultipartPart part;
  bool seen_disposition = false;
  for (;;) {
    const auto eol = body_.find(kCrlf, pos_);
    if (eol == std::string_view::npos) return std::unexpected(ran_out());
    const std::string_view line = body_.substr(pos_, eol - pos_);
    pos_ = eol + kCrlf.size();
    if (line.empty()) break;

    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(fail(Fault::BadHeader));
    const std::string_view name = line.substr(0, colon);
    if (name.empty() || !std::ranges::all_of(name, is_token_char))
      return std::unexpected(fail(Fault::BadHeader));
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (!is_header_value(value)) return std::unexpected(fail(Fault::BadHeader));

    if (iequals_ascii(name, "content-disposition") && !seen_disposition) {
      seen_disposition = true;
      if (!read_disposition(value, part)) return std::unexpected(fail(Fault::BadHeader));
    } else if (iequals_ascii(name, "content-type") && !part.content_type) {
      part.content_type = std::string(value);
    }
  }
  content_start_ = pos_;
  return part;
}

std::expected<void, MultipartError> MultipartReader::find_content_end() {
  if (content_end_) return {};
  const auto at = body_.find(delimiter_, content_start_);
  if (at == std::string_view::npos) return std::unexpected(ran_out());
  content_end_ = at;
  return {};
}

std::expected<std::string_view, MultipartError> MultipartReader::read_content() {
  if (state_ == State::Failed) return std::unexpected(MultipartError{fault_});
  if (state_ != State::InPart) return std::unexpected(MultipartError{Fault::NoPart});
  if (auto found = find_content_end(); !found) return std::unexpected(found.error());
  return body_.substr(content_start_, *content_end_ - content_start_);
}

std::optional<std::string> upload_file_name(std::string_view filename) {
  std::string_view rest = filename;
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    rest.remove_prefix(2);
  }
  std::string_view last;
  while (!rest.empty()) {
    const auto end = rest.find_first_of("/\\");
    const std::string_view component = rest.substr(0, end);
    if (!component.empty() && component != ".") last = component;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (last.empty() || last == "..") return std::nullopt;
  return core::lossy_utf8(last);
}

}  // namespace quillet::server::http
