#pragma once

// A host to call in process: a server state over shares in temporary
// folders, on a clock that moves only when told, the routers of both
// exposures, and requests made in a line.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/version.hpp"
#include "server/handlers/handler_context.hpp"
#include "server/handlers/router.hpp"
#include "server/server_state.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/server_facts.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::test_support {

// The shares of the two share sets below, by id.
inline constexpr std::string_view kLocalShare = "11111111-1111-4111-8111-111111111111";     // "Movies"
inline constexpr std::string_view kRemoteShare = "22222222-2222-4222-8222-222222222222";    // "Music"
inline constexpr std::string_view kWritableShare = "33333333-3333-4333-8333-333333333333";  // "Docs"
inline constexpr std::string_view kReadOnlyShare = "44444444-4444-4444-8444-444444444444";  // "Sealed"
// The client paired with "Docs" when the host starts.
inline constexpr std::string_view kClientName = "Ana's phone";

// One share of a test host: its record but for the root, which is the
// folder `folder` below the host's temporary folder, made with the host.
struct TestShare {
  std::string id;
  std::string name;
  std::string slug;
  core::ShareMode scope = core::ShareMode::Local;
  bool read_only = false;
  std::optional<std::string> password;
  std::string folder;
  // A client paired with the share when the host starts.
  std::optional<std::string> paired_client;
};
using ShareSet = std::vector<TestShare>;

// "Movies" (local, writable, password "open sesame") and "Music" (remote,
// read-only).
inline ShareSet movies_and_music() {
  return {{std::string(kLocalShare), "Movies", "Movies", core::ShareMode::Local, false, "open sesame", "movies", {}},
          {std::string(kRemoteShare), "Music", "Music", core::ShareMode::Remote, true, {}, "music", {}}};
}

// "Docs" (writable) and "Sealed" (read-only), both local, with a client
// paired with each: kClientName with Docs, then "Sealed reader" with Sealed.
inline ShareSet docs_and_sealed() {
  return {{std::string(kWritableShare), "Docs", "Docs", core::ShareMode::Local, false, {}, "docs",
           std::string(kClientName)},
          {std::string(kReadOnlyShare), "Sealed", "Sealed", core::ShareMode::Local, true, {}, "sealed",
           "Sealed reader"}};
}

struct HostOptions {
  ShareSet shares = movies_and_music();
  bool pairing_required = true;
  // What the state's ServerInfo says; the API answers its own version.
  std::string version = std::string(core::kVersion);
};

inline std::optional<boost::asio::ip::tcp::endpoint> peer_at(std::string_view address) {
  return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 50000);
}

inline server::http::Headers bearer(std::string_view token) {
  return {{"authorization", "Bearer " + std::string(token)}};
}

// "/api/v1/shares/<id>" followed by `rest`.
inline std::string share_path(std::string_view share_id, std::string_view rest) {
  return "/api/v1/shares/" + std::string(share_id) + std::string(rest);
}

// Percent-encodes everything but the unreserved characters.
inline std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// share_path with "?path=" and the encoded path.
inline std::string path_target(std::string_view share_id, std::string_view rest, std::string_view path) {
  return share_path(share_id, rest) + "?path=" + url_encode(path);
}

class TestHost {
 public:
  explicit TestHost(HostOptions options = {})
      : clock_(std::make_shared<ManualClock>()), folder_("quillet-host") {
    server::ServerInfo info = make_info(options.pairing_required);
    info.version = std::move(options.version);
    std::vector<server::Share> shares;
    for (const TestShare& share : options.shares) {
      shares.push_back(server::Share{share.id, share.name, share.slug, folder_.folder(share.folder),
                                     share.password, share.scope, share.read_only});
    }
    state_ = server::ServerState::create(std::move(info), std::move(shares), clock_);
    for (const TestShare& share : options.shares) {
      if (share.paired_client) tokens_.emplace(share.id, pair(share.id, *share.paired_client));
    }
    lan_ = server::handlers::build_router(state_, server::Exposure::Lan);
    tunnel_ = server::handlers::build_router(state_, server::Exposure::Tunnel);
  }

  server::ServerState& state() const { return *state_; }
  const std::shared_ptr<server::ServerState>& state_handle() const { return state_; }
  ManualClock& clock() const { return *clock_; }
  server::handlers::HandlerContext context(server::Exposure exposure) const { return {state_, exposure}; }
  const server::http::Router& router(server::Exposure exposure = server::Exposure::Lan) const {
    return exposure == server::Exposure::Lan ? lan_ : tunnel_;
  }

  // The folder of a share, to fill and to look into.
  Folder files(std::string_view share_id) const { return Folder(state_->share(share_id)->root); }
  // The folder that holds every share's folder: a place outside them all.
  const std::filesystem::path& outside() const { return folder_.path(); }

  // The bearer token of a new client of `share_id`.
  std::string pair(std::string_view share_id, std::string_view client_name) const {
    return state_->create_client(share_id, client_name, "2025-03-01T09:15:02Z");
  }
  // The token of the client paired with `share_id` when the host started.
  const std::string& token(std::string_view share_id) const { return tokens_.at(std::string(share_id)); }

  // A request through the router of `exposure`; a LAN request comes from
  // 127.0.0.1 unless `peer` says otherwise, and carries the Host field the
  // LAN listener insists on ("127.0.0.1:7391" unless `headers` has one).
  Answer call(std::string method, std::string target, server::http::Headers headers = {}, std::string body = {},
              server::Exposure exposure = server::Exposure::Lan,
              std::optional<boost::asio::ip::tcp::endpoint> peer = peer_at("127.0.0.1")) const {
    if (exposure == server::Exposure::Lan && !headers.contains("host")) headers.add("host", "127.0.0.1:7391");
    server::http::Request request =
        make_request(std::move(method), std::move(target), std::move(headers), std::move(body));
    if (exposure == server::Exposure::Lan) request.peer = std::move(peer);
    return test_support::call(router(exposure), std::move(request));
  }
  // A request as made, peer and all.
  Answer call(server::http::Request request, server::Exposure exposure = server::Exposure::Lan) const {
    return test_support::call(router(exposure), std::move(request));
  }
  // With a JSON body.
  Answer json(std::string method, std::string target, std::string body, server::http::Headers headers = {},
              server::Exposure exposure = server::Exposure::Lan) const {
    headers.add("content-type", "application/json");
    return call(std::move(method), std::move(target), std::move(headers), std::move(body), exposure);
  }
  Answer post_json(std::string target, std::string body, server::http::Headers headers = {},
                   server::Exposure exposure = server::Exposure::Lan) const {
    return json("POST", std::move(target), std::move(body), std::move(headers), exposure);
  }

  // The activity log, oldest first; only the events of `kind` when given.
  std::vector<server::ActivityEvent> activity(std::optional<std::string_view> kind = std::nullopt) const {
    std::vector<server::ActivityEvent> events;
    for (auto& event : state_->recent_activity()) {
      if (!kind || event.kind == *kind) events.push_back(std::move(event));
    }
    std::ranges::reverse(events);
    return events;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  TempDir folder_;
  std::shared_ptr<server::ServerState> state_;
  std::map<std::string, std::string> tokens_;
  server::http::Router lan_ = server::http::RouterBuilder().build();
  server::http::Router tunnel_ = server::http::RouterBuilder().build();
};

}  // namespace quillet::test_support
