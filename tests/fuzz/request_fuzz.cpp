// Whole requests off the wire: the bytes go through Beast's request parser
// as the LAN listener reads them, become our Request (from a loopback
// peer), and go through the server's router on a fresh state for every
// input. The state serves two shares, small trees under the temporary folder
// (put back after any request that may have changed them), beside a folder
// with a sentinel.
//
// FuzzInput: what a client sends on one connection: up to four requests in a
// row, as long as each keeps the connection open.
//
// Invariants: every request whose head parses is answered, no handler
// throws, the status lies in 100..599, response header names are tokens and
// their values hold no CR, LF or NUL; a response body that is not an event
// stream can be read to its end; nothing beside the shares appears, goes or
// changes. A hang shows as the engine's time-out.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "core/version.hpp"
#include "tests/support/fuzz_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "server/handlers/router.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "server/server_state.hpp"

namespace quillet::fuzz {

using test_support::fuzz_check;
using test_support::fuzz_fail;
using test_support::FuzzInput;
using test_support::TempDir;
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
namespace http = server::http;

// Ids, PIN and password the seeds use.
constexpr std::string_view kOpenShareId = "0b6f9a52-3f0e-4c4b-9d1e-6a1f2c3d4e01";
constexpr std::string_view kLockedShareId = "7d2c1e4f-8a9b-4c3d-a2e1-b5f6c7d8e902";
constexpr std::string_view kMasterPin = "246810";
constexpr std::string_view kSharePassword = "letmein";
constexpr std::string_view kSentinelText = "outside every share";
// The listener's limit on a request's head.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr int kMaxRequests = 4;

// A handler that throws is a fault; the router logs it and answers 500.
class HandlerFailureSink final : public core::log::Sink {
 public:
  void write(const core::log::Event& event) override {
    if (event.message == "request handler failed") {
      const std::string* error = event.field("error");
      fuzz_fail("a handler threw: " + (error != nullptr ? *error : std::string("?")));
    }
  }
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename());
  return names;
}

class World {
 public:
  World()
      : folder_("quillet-request-fuzz"), sink_(core::log::add_sink(std::make_shared<HandlerFailureSink>())) {
    fuzz_check(!folder_.path().empty(), "cannot make a temporary folder");
    core::log::set_filter(*core::log::Filter::parse("error"));
    const fs::path base = folder_.path();
    open_root_ = base / "open";
    locked_root_ = base / "locked";
    outside_ = base / "outside";
    fs::create_directories(outside_);
    std::ofstream(outside_ / "sentinel") << kSentinelText;
  }

  // Puts both share trees back as they were after a request that may have
  // changed them; every input starts from them.
  void reset_trees_if_changed() {
    if (!may_have_changed_) return;
    may_have_changed_ = false;
    std::error_code ec;
    for (const fs::path& root : {open_root_, locked_root_}) {
      fs::remove_all(root, ec);
      fs::create_directories(root / "sub" / "deeper");
      std::ofstream(root / "a.txt") << "alpha";
      std::ofstream(root / "sub" / "b.txt") << "bravo";
      std::ofstream(root / "song.mp3") << std::string(300, 'm');
      fs::create_directory_symlink("../outside", root / "out");
      fs::create_directory_symlink("sub", root / "in");
    }
  }

  void check_outside() const {
    fuzz_check(names_in(folder_.path()) == std::set<std::string>{"locked", "open", "outside"},
          "an entry appeared or went beside the shares");
    fuzz_check(names_in(outside_) == std::set<std::string>{"sentinel"}, "the folder outside the shares changed");
    fuzz_check(read_text(outside_ / "sentinel") == kSentinelText, "the sentinel outside the shares changed");
  }

  // Only requests other than GET, HEAD and OPTIONS change files.
  void saw_method(std::string_view method) {
    if (method != "GET" && method != "HEAD" && method != "OPTIONS") may_have_changed_ = true;
  }

  std::shared_ptr<server::ServerState> fresh_state() const {
    // Pairing is not required: tokens are random, so behind a token the
    // share routes would stay out of the engine's reach.
    server::ServerInfo info{"Fuzz Host", "5a1d7c3e-2b4f-4e6a-8c9d-0e1f2a3b4c5d", std::string(core::kVersion),
                            std::string(kMasterPin), false};
    std::vector<server::Share> shares{
        {std::string(kOpenShareId), "Open", "open", open_root_, std::nullopt, core::ShareMode::Local, false},
        {std::string(kLockedShareId), "Locked", "locked", locked_root_, std::string(kSharePassword),
         core::ShareMode::Remote, true},
    };
    return server::ServerState::create(std::move(info), std::move(shares));
  }

 private:
  TempDir folder_;
  core::log::SinkRegistration sink_;
  fs::path open_root_;
  fs::path locked_root_;
  fs::path outside_;
  bool may_have_changed_ = true;
};

World& world() {
  static World made;
  return made;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

void check_response(const http::Response& response) {
  fuzz_check(response.status >= 100 && response.status <= 599, "a status outside 100..599");
  for (const http::Header& header : response.headers) {
    fuzz_check(is_token(header.name), "a response header name that is not a token");
    fuzz_check(header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
          "a response header value with CR, LF or NUL");
  }
}

bool is_event_stream(const http::Response& response) {
  const std::string* type = response.headers.find("content-type");
  return type != nullptr && type->starts_with("text/event-stream");
}

asio::awaitable<void> serve(http::Router router, http::Request request) {
  http::Response response = co_await router.handle(std::move(request));
  check_response(response);
  // An event stream only ends when the client goes; like a client that
  // hangs up, drop it after its head.
  if (response.has_stream() && is_event_stream(response)) co_return;
  (void)co_await http::collect_body(response);
}

// One request off the front of `bytes`, as the listener reads it: nullopt
// when its head does not parse (the listener answers 400 itself, or sees
// the connection end). A body that cannot be read to its end arrives as a
// read error, with the bytes that were read.
struct Parsed {
  http::Request request;
  bool keep_alive = false;
};

std::optional<Parsed> parse_one(std::string_view& bytes) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the listener applies its cap itself
  parser.eager(false);
  beast::error_code ec;
  const std::size_t head = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  bytes.remove_prefix(head);

  Parsed parsed;
  http::Request& request = parsed.request;
  parser.eager(true);
  // The body as far as the bytes go; running out of them is the end of
  // the connection.
  while (!parser.is_done() && !ec && !bytes.empty()) {
    const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == bhttp::error::need_more) ec = {};
    if (used == 0 && !ec) break;
  }
  if (!parser.is_done() && !ec) ec = bhttp::error::partial_message;
  const auto& message = parser.get();
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  request.peer = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 40000);
  for (const auto& field : message) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  if (request.body.size() > http::kBodyLimit) {
    request.body.resize(http::kBodyLimit);
    request.body_state = http::BodyState::OverLimit;
  } else if (ec) {
    request.body_state = http::BodyState::ReadError;
    request.body_error = ec.message();
  }
  parsed.keep_alive = message.keep_alive() && request.body_state == http::BodyState::Complete;
  return parsed;
}

}  // namespace
}  // namespace quillet::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::fuzz;
  World& w = world();
  w.reset_trees_if_changed();
  const auto state = w.fresh_state();
  const auto router = quillet::server::handlers::build_router(state, quillet::server::Exposure::Lan);

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < kMaxRequests && !bytes.empty(); ++i) {
    auto parsed = parse_one(bytes);
    if (!parsed) break;
    w.saw_method(parsed->request.method);
    asio::io_context io;
    bool answered = false;
    asio::co_spawn(io, serve(router, std::move(parsed->request)), [&](std::exception_ptr error) {
      fuzz_check(error == nullptr, "serving a request threw");
      answered = true;
    });
    io.run();
    fuzz_check(answered, "a request was never answered");
    if (!parsed->keep_alive) break;
  }
  w.check_outside();
  return 0;
}
