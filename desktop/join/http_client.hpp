#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_record.hpp"
#include "desktop/join/texts.hpp"

// The join client's HTTP exchanges with another host or the pairing service,
// on libcurl: one handle per exchange, one total time-out from connecting to
// the last byte of the body, no redirects, only http and https (bases come
// from other machines), TLS verified against the system's trust store (or the
// file SSL_CERT_FILE names, so a test's own CA or a private deployment is
// trusted the way the rest of the program trusts it).
namespace quillet::desktop::join {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  // Extra header lines, "Name: value".
  std::vector<std::string> headers;
  // A POST's body; none sends an empty body without a content type.
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};  // 0: no limit
};

// Why an exchange gave no usable answer.
enum class HttpFailure {
  Connect,     // the connection (or TLS handshake) could not be made: worth another try
  NoResponse,  // no response head: time-out, an unusable URL, a connection that broke early
  Body,        // the head arrived but the body could not be read (or the sink refused it)
};

struct HttpError {
  HttpFailure kind = HttpFailure::NoResponse;
  std::string text;  // the HTTP client's own text
};

// How an exchange hands over its response. `head` is called once with the
// final status and answers whether the body is wanted; `body`, when given,
// receives it piece by piece and answers false to stop (a Body failure);
// without it the body is collected into the response.
struct HttpSink {
  std::function<bool(long status)> head;
  std::function<bool(std::string_view piece)> body;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty when the sink took the body or none was wanted
};

// Runs one exchange. The response comes back whatever its status; the body
// is collected unless `sink.body` takes it, up to kMaxAnswerBytes (past it
// the exchange fails as a Body failure with kAnswerTooLarge). A head that `sink.head` declines
// ends the exchange at once, body unread, as a success.
std::expected<HttpResponse, HttpError> http_exchange(const HttpRequest& request,
                                                     const HttpSink* sink = nullptr);

// "Authorization: Bearer {token}" when the token is present and not empty.
std::vector<std::string> bearer_header(const std::optional<std::string>& token);

// Every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view base);

// "{code} {reason}", "<unknown status code>" for a code without a registered
// reason phrase.
std::string status_text(long status);

// `sentence` with its "{}" replaced by status_text(status).
std::string with_status(std::string_view sentence, long status);

// Decodes a 2xx body as a T: any failure is kDecodeError (the detail stays
// here; the page never shows it).
template <class T>
std::expected<T, std::string> decode_body(std::string_view body) {
  auto record = core::read_json_record<T>(body);
  if (!record) return std::unexpected(std::string(kDecodeError));
  return std::move(*record);
}

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// The three outcome classes of an exchange whose 2xx body is a T: no
// response gives `reach_sentence`, a status outside 2xx `status_sentence`
// with its status, a body that cannot be read the client's text.
template <class T>
std::expected<T, std::string> read_answer(const std::expected<HttpResponse, HttpError>& answer,
                                          std::string_view reach_sentence, std::string_view status_sentence) {
  if (!answer) {
    if (answer.error().kind == HttpFailure::Body) return std::unexpected(answer.error().text);
    return std::unexpected(std::string(reach_sentence));
  }
  if (!is_success(answer->status)) return std::unexpected(with_status(status_sentence, answer->status));
  return decode_body<T>(answer->body);
}

}  // namespace quillet::desktop::join
