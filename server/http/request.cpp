#include "server/http/request.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quillet::server::http {

namespace {

// The target without a fragment (clients should not send one, but it is never
// part of the path or the query).
std::string_view without_fragment(std::string_view target) { return target.substr(0, target.find('#')); }

// Path and query of the target: origin form as it is, absolute form from the
// first "/" after the authority.
std::string_view path_and_query(std::string_view target) {
  target = without_fragment(target);
  if (target.starts_with('/')) return target;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;  // "*" or not a target at all
  const auto path_start = target.find_first_of("/?", scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  return target.substr(path_start);
}

// A body the transport read whole, handed out in pieces; it ends as the
// transport found it: complete, or cut with the reason.
class BufferedBody final : public RequestBody {
 public:
  BufferedBody(std::string bytes, BodyState state, std::string error)
      : bytes_(std::move(bytes)), state_(state), error_(std::move(error)) {}

  asio::awaitable<std::expected<std::size_t, std::string>> read(std::span<char> into) override {
    const std::size_t n = std::min(into.size(), bytes_.size() - offset_);
    if (n == 0 && !into.empty() && state_ != BodyState::Complete) {
      if (state_ == BodyState::OverLimit) co_return std::unexpected(std::string("length limit exceeded"));
      if (state_ == BodyState::TimedOut) co_return std::unexpected(std::string(kBodyTimedOut));
      co_return std::unexpected(error_);
    }
    std::memcpy(into.data(), bytes_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  BodyState state_;
  std::string error_;
};

}  // namespace

std::shared_ptr<RequestBody> take_body(Request& request) {
  if (request.streamed_body) return std::move(request.streamed_body);
  return std::make_shared<BufferedBody>(std::exchange(request.body, {}), request.body_state, request.body_error);
}

std::string_view Request::path() const {
  const std::string_view rest = path_and_query(target);
  const std::string_view path = rest.substr(0, rest.find('?'));
  return path.empty() && !rest.empty() ? std::string_view("/") : path;
}

std::optional<std::string_view> Request::query() const {
  const std::string_view rest = path_and_query(target);
  const auto mark = rest.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return rest.substr(mark + 1);
}

}  // namespace quillet::server::http
