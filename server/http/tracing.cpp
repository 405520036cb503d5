/*
 * Turns one request into log events that share the same leading fields. The RequestTrace
 * constructor builds those fields, with the target already redacted, and finish() adds latency and
 * status once the response exists. A streamed body is still unread at that point, so finish()
 * wraps it in a TracedStream, which holds its own copy of the fields and start time and logs the
 * outcome as the body is pulled.
 */
#include "server/http/tracing.hpp"

#include <boost/beast/http/status.hpp>

#include <optional>

#include "server/http/form.hpp"

namespace quillet::server::http {

namespace {

namespace log = core::log;
using Clock = std::chrono::steady_clock;

// Cuts off the fraction: 1.9 ms gives "1 ms", and less than one millisecond gives "0 ms".
std::string millis(Clock::duration elapsed) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + " ms";
}

std::string status_text(std::uint16_t status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return "Status code: " + std::to_string(status) + " " + std::string(reason);
}

// Takes fields by value, so callers can pass fields_ again for the next event without the earlier
// additions.
std::vector<log::Field> with(std::vector<log::Field> fields, std::vector<log::Field> more) {
  for (auto& field : more) fields.push_back(std::move(field));
  return fields;
}

// Reports the end or the failure of a streamed body, then passes it on.
class TracedStream final : public BodyStream {
 public:
  TracedStream(StreamBody inner, std::vector<log::Field> fields, Clock::time_point start)
      : inner_(std::move(inner)), fields_(std::move(fields)), start_(start) {}

  bool open_ended() const override { return inner_->open_ended(); }
  std::optional<FileSpan> file_span() const override { return inner_->file_span(); }
  void skip(std::uint64_t n) override { inner_->skip(n); }

  asio::awaitable<Pull> next() override {
    Pull pull = co_await inner_->next();
    if (!pull) {
      log::error(
          kTraceTarget, "response failed",
          with(fields_, {{"classification", pull.error()}, {"latency", millis(Clock::now() - start_)}}));
    } else if (!*pull) {
      // Counted from the start of the request, so it includes the time before the first pull.
      log::debug(kTraceTarget, "end of stream",
                 with(fields_, {{"stream_duration", millis(Clock::now() - start_)}}));
    }
    co_return pull;
  }

 private:
  StreamBody inner_;
  std::vector<log::Field> fields_;
  Clock::time_point start_;
};

}  // namespace

std::string redacted_target(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, mark + 1));
  std::string_view query = target.substr(mark + 1);
  bool first = true;
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The flag, not the length of a piece, decides on the separator, so "&&" and a trailing "&"
    // come out as sent.
    if (!first) out += '&';
    first = false;
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    // Compares the decoded name but writes the raw one. Without "=", substr(0, npos) takes the
    // whole piece as the name.
    if (const std::string decoded = decode_form_component(name); decoded == "token" || decoded == "requestId") {
      out += name;
      out += "=redacted";
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

RequestTrace::RequestTrace(const Request& request)
    : fields_{{"method", request.method},
              {"uri", redacted_target(request.target)},
              {"version", request.version == 10 ? "HTTP/1.0" : "HTTP/1.1"}},
      start_(Clock::now()) {
  log::debug(kTraceTarget, "started processing request", fields_);
}

// Must run before the body is read, or the pulls made by then go untraced.
void RequestTrace::finish(Response& response) {
  const std::string latency = millis(Clock::now() - start_);
  log::debug(kTraceTarget, "finished processing request",
             with(fields_, {{"latency", latency}, {"status", std::to_string(response.status)}}));
  if (response.status >= 500) {
    log::error(kTraceTarget, "response failed",
               with(fields_, {{"classification", status_text(response.status)}, {"latency", latency}}));
  }
  // TracedStream calls its inner stream without a null check, so a null pointer is left unwrapped.
  if (auto* stream = std::get_if<StreamBody>(&response.body); stream != nullptr && *stream != nullptr) {
    *stream = std::make_unique<TracedStream>(std::move(*stream), fields_, start_);
  }
}

}  // namespace quillet::server::http
