/*
 * Runs requests through the handlers without opening a socket. TestHost creates one ServerState
 * and builds two routers on it; call() makes the request, picks the router by exposure and returns
 * the Answer, and post_json() goes through call(). Both routers and state() share that one state,
 * so a change made through one is visible through the others. share_path() builds targets for the
 * share ids the host is created with.
 */
#pragma once

// A host to call in process: a server state with two shares and the routers
// of both exposures, requests built in a line.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/handlers/router.hpp"
#include "server/handlers/router_state.hpp"
#include "server/http/tests/test_support.hpp"
#include "server/server_state.hpp"
#include "server/tests/state_test_support.hpp"

namespace quillet::server::handlers::testing {

using http::testing::Answer;

inline constexpr std::string_view kPin = "123456";  // make_info()'s PIN
// Fixed ids, so that tests can write targets and expected values without asking a host for them.
inline constexpr std::string_view kLocalShare = "11111111-1111-4111-8111-111111111111";
inline constexpr std::string_view kRemoteShare = "22222222-2222-4222-8222-222222222222";

// Throws if the text is not an IP address. The port is arbitrary but constant.
inline std::optional<boost::asio::ip::tcp::endpoint> peer_at(std::string_view address) {
  return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 50000);
}

// "Movies" (local, writable, password "open sesame") and "Music" (remote,
// read-only), on a clock that moves only when told.
class TestHost {
 public:
  explicit TestHost(bool pairing_required = true, std::string version = "0.1.0")
      : clock_(std::make_shared<testing_support::ManualClock>(testing_support::fixed_moment())) {
    ServerInfo info = testing_support::make_info(pairing_required);
    info.version = std::move(version);
    std::vector<Share> shares{
        testing_support::make_share(std::string(kLocalShare), "Movies", core::ShareMode::Local, false,
                                    "open sesame"),
        testing_support::make_share(std::string(kRemoteShare), "Music", core::ShareMode::Remote, true)};
    // The state gets the same clock object that clock() hands out, so moving it in a test moves
    // the server's time.
    state_ = ServerState::create(std::move(info), std::move(shares), clock_);
    lan_ = build_router(state_, Exposure::Lan);
    tunnel_ = build_router(state_, Exposure::Tunnel);
  }

  // Const, yet gives a mutable state, so a test can prepare or inspect it through a const host.
  ServerState& state() const { return *state_; }
  testing_support::ManualClock& clock() { return *clock_; }
  RouterState router_state(Exposure exposure) const { return {state_, exposure}; }

  // A request through the router of `exposure`; a LAN request comes from
  // 127.0.0.1 unless `peer` says otherwise.
  Answer call(std::string method, std::string target, http::Headers headers = {}, std::string body = {},
              Exposure exposure = Exposure::Lan,
              std::optional<boost::asio::ip::tcp::endpoint> peer = peer_at("127.0.0.1")) const {
    http::Request request = http::testing::make_request(std::move(method), std::move(target),
                                                        std::move(headers), std::move(body));
    // A tunnel request does not get the peer argument, even when the caller passes one.
    if (exposure == Exposure::Lan) request.peer = std::move(peer);
    return http::testing::call(exposure == Exposure::Lan ? lan_ : tunnel_, std::move(request));
  }

  Answer post_json(std::string target, std::string body, http::Headers headers = {},
                   Exposure exposure = Exposure::Lan) const {
    // The headers were taken by value, so the caller's own set is left unchanged.
    headers.add("content-type", "application/json");
    return call("POST", std::move(target), std::move(headers), std::move(body), exposure);
  }

 private:
  std::shared_ptr<testing_support::ManualClock> clock_;
  std::shared_ptr<ServerState> state_;
  // Empty routers fill the members until the constructor body can build the real ones, which need
  // state_ to exist.
  http::Router lan_ = http::RouterBuilder().build();
  http::Router tunnel_ = http::RouterBuilder().build();
};

inline std::string share_path(std::string_view share_id, std::string_view rest) {
  // The rest must bring its own leading slash and any query already encoded, as it is appended
  // unchanged: "/files" gives /api/v1/shares/<id>/files.
  return "/api/v1/shares/" + std::string(share_id) + std::string(rest);
}

}  // namespace quillet::server::handlers::testing
