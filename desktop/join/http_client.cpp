/*
 * Runs one blocking HTTP exchange with libcurl on a handle of its own. http_exchange checks the
 * URL and headers, sets the options and performs the transfer, during which on_header and on_body
 * note the final status, the collected body and the reason for stopping in a Transfer on its
 * stack. Those notes then decide whether curl's result becomes a response or an HttpError. A sink
 * can decline the body at the head or take it piece by piece; otherwise it is collected up to a
 * limit. Small helpers for bearer headers, base URLs and status texts close the file.
 */
#include "desktop/join/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace quillet::desktop::join {

namespace {

void global_init() {
  // Exchanges may start on several threads at once, while curl's global set-up must run once,
  // before the first handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A line break inside a header value would begin another header, and a NUL would cut the text
// short where it is passed on as a C string.
bool has_control_characters(std::string_view text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

// Compares the scheme without regard to ASCII case, as URLs do.
bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    // Only the URL's letters are lowered, so `scheme` must be given in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

// What the callbacks share with the exchange.
struct Transfer {
  // Borrowed: the unique_ptr in http_exchange owns the handle.
  CURL* handle = nullptr;
  const HttpSink* sink = nullptr;
  std::string body;
  long status = 0;  // the final status once its head is complete
  bool head_done = false;
  bool declined = false;  // the sink wanted no body
  bool refused = false;   // the sink stopped taking the body
  bool too_large = false;  // the collected body passed kMaxAnswerBytes
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // curl hands over one header line per call, and the empty line marks the end of a head. Other
  // lines are passed over.
  if (line != "\r\n" && line != "\n") return size * count;
  long code = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &code);
  // Interim (1xx) heads are followed by the real one.
  if (code < 200) return size * count;
  transfer.status = code;
  transfer.head_done = true;
  if (transfer.sink && transfer.sink->head && !transfer.sink->head(code)) {
    transfer.declined = true;
    // Any count other than the line's size makes curl stop with CURLE_WRITE_ERROR; `declined` lets
    // http_exchange tell this choice from a real failure.
    return 0;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view piece(data, size * count);
  // A sink without a body callback also gets its body collected, under the same limit.
  if (!transfer.sink || !transfer.sink->body) {
    // Checked before appending, so the limit itself is still accepted: with a limit of 10 and 8
    // bytes held, a piece of 2 fits and a piece of 3 ends the transfer.
    if (transfer.body.size() + piece.size() > kMaxAnswerBytes) {
      transfer.too_large = true;
      return 0;
    }
    transfer.body.append(piece);
    return piece.size();
  }
  if (!transfer.sink->body(piece)) {
    transfer.refused = true;
    return 0;
  }
  return piece.size();
}

// Failures that come before any request is sent, TLS set-up and certificate refusal included. A
// time-out while connecting has its own curl code and is not among them, so get_with_retry does
// not repeat it.
bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    default:
      return false;
  }
}

struct Reason {
  long code;
  std::string_view phrase;
};

// The registered reason phrases (IANA's HTTP status code registry).
constexpr std::array kReasons{
    Reason{100, "Continue"},
    Reason{101, "Switching Protocols"},
    Reason{102, "Processing"},
    Reason{103, "Early Hints"},
    Reason{200, "OK"},
    Reason{201, "Created"},
    Reason{202, "Accepted"},
    Reason{203, "Non-Authoritative Information"},
    Reason{204, "No Content"},
    Reason{205, "Reset Content"},
    Reason{206, "Partial Content"},
    Reason{207, "Multi-Status"},
    Reason{208, "Already Reported"},
    Reason{226, "IM Used"},
    Reason{300, "Multiple Choices"},
    Reason{301, "Moved Permanently"},
    Reason{302, "Found"},
    Reason{303, "See Other"},
    Reason{304, "Not Modified"},
    Reason{305, "Use Proxy"},
    Reason{307, "Temporary Redirect"},
    Reason{308, "Permanent Redirect"},
    Reason{400, "Bad Request"},
    Reason{401, "Unauthorized"},
    Reason{402, "Payment Required"},
    Reason{403, "Forbidden"},
    Reason{404, "Not Found"},
    Reason{405, "Method Not Allowed"},
    Reason{406, "Not Acceptable"},
    Reason{407, "Proxy Authentication Required"},
    Reason{408, "Request Timeout"},
    Reason{409, "Conflict"},
    Reason{410, "Gone"},
    Reason{411, "Length Required"},
    Reason{412, "Precondition Failed"},
    Reason{413, "Content Too Large"},
    Reason{414, "URI Too Long"},
    Reason{415, "Unsupported Media Type"},
    Reason{416, "Range Not Satisfiable"},
    Reason{417, "Expectation Failed"},
    Reason{421, "Misdirected Request"},
    Reason{422, "Unprocessable Content"},
    Reason{423, "Locked"},
    Reason{424, "Failed Dependency"},
    Reason{425, "Too Early"},
    Reason{426, "Upgrade Required"},
    Reason{428, "Precondition Required"},
    Reason{429, "Too Many Requests"},
    Reason{431, "Request Header Fields Too Large"},
    Reason{451, "Unavailable For Legal Reasons"},
    Reason{500, "Internal Server Error"},
    Reason{501, "Not Implemented"},
    Reason{502, "Bad Gateway"},
    Reason{503, "Service Unavailable"},
    Reason{504, "Gateway Timeout"},
    Reason{505, "HTTP Version Not Supported"},
    Reason{506, "Variant Also Negotiates"},
    Reason{507, "Insufficient Storage"},
    Reason{508, "Loop Detected"},
    Reason{510, "Not Extended"},
    Reason{511, "Network Authentication Required"},
};

}  // namespace

// A failing status such as 404 is still a response, not an error, so callers must check the status
// themselves.
std::expected<HttpResponse, HttpError> http_exchange(const HttpRequest& request, const HttpSink* sink) {
  if (!starts_with_scheme(request.url, "http://") && !starts_with_scheme(request.url, "https://")) {
    return std::unexpected(HttpError{HttpFailure::NoResponse, std::string(kUnsupportedScheme)});
  }
  if (has_control_characters(request.url)) {
    return std::unexpected(HttpError{HttpFailure::NoResponse, "URL using bad/illegal format or missing URL"});
  }
  global_init();
  const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(HttpError{HttpFailure::NoResponse, "could not create an HTTP client"});
  CURL* curl = handle.get();

  // curl keeps only a pointer to this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // Appending to a list that is not empty returns the same head. Without release(), reset()
    // would free the very list it was just given.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
    return headers != nullptr;
  };
  for (const auto& line : request.headers) {
    if (has_control_characters(line)) {
      return std::unexpected(HttpError{HttpFailure::NoResponse, std::string(kBadHeaderValue)});
    }
    if (!add_header(line)) return std::unexpected(HttpError{HttpFailure::NoResponse, "out of memory"});
  }

  Transfer transfer;
  transfer.handle = curl;
  transfer.sink = sink;
  // Zeroed so that an empty text after the transfer means curl wrote no message.
  std::array<char, CURL_ERROR_SIZE> error{};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its 3xx status, and the request's headers go to no other host.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl does not read SSL_CERT_FILE itself.
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file && *ca_file) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file);
  }
  // Covers the whole exchange, body included, not just the wait for an answer.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (request.method == "POST") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The size must be set before COPYPOSTFIELDS: curl would otherwise measure the body with
    // strlen and stop at a NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // curl takes its own copy, as `body` ends with this block, before the transfer runs.
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    // libcurl would announce a form; a body without a type names none.
    if (!request.body && !add_header("Content-Type:")) {
      return std::unexpected(HttpError{HttpFailure::NoResponse, "out of memory"});
    }
    // Small bodies go at once, without waiting for "100 Continue".
    if (!add_header("Expect:")) return std::unexpected(HttpError{HttpFailure::NoResponse, "out of memory"});
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Set only now because the POST branch may still have added lines.
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(curl);
  // A body the sink refused and one over the limit also end in CURLE_WRITE_ERROR, so the code
  // alone does not show that the head was declined.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.declined)) {
    return HttpResponse{transfer.status, std::move(transfer.body)};
  }
  std::string text = error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(code));
  // No final head arrived. The kind matters to get_with_retry, which repeats Connect failures but
  // not NoResponse.
  if (!transfer.head_done) {
    return std::unexpected(
        HttpError{is_connect_failure(code) ? HttpFailure::Connect : HttpFailure::NoResponse, std::move(text)});
  }
  // curl's own text would speak only of a failed write.
  if (transfer.too_large) text = std::string(kAnswerTooLarge);
  HttpError failure{HttpFailure::Body, std::move(text)};
  // The status is known: callers that do not need the body still use it.
  if (transfer.status < 200 || transfer.status > 299) return HttpResponse{transfer.status, {}};
  // Reached only for a 2xx answer whose body broke off: a cut-off 200 is a Body error, while a
  // cut-off 404 was returned above with an empty body.
  return std::unexpected(std::move(failure));
}

std::vector<std::string> bearer_header(const std::optional<std::string>& token) {
  // No token and an empty one both mean a request without the header.
  if (!token || token->empty()) return {};
  return {"Authorization: Bearer " + *token};
}

std::string trim_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// 404 gives "404 Not Found"; a code outside the table, such as 599, gets the number and
// kUnknownStatus.
std::string status_text(long status) {
  for (const auto& reason : kReasons) {
    if (reason.code == status) return std::to_string(status) + " " + std::string(reason.phrase);
  }
  return std::to_string(status) + " " + std::string(kUnknownStatus);
}

std::string with_status(std::string_view sentence, long status) {
  std::string out(sentence);
  // Only the first "{}" is filled in; a sentence without one is returned unchanged.
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, status_text(status));
  return out;
}

}  // namespace quillet::desktop::join
