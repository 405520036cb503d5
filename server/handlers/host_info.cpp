#include "server/handlers/host_info.hpp"

#include <nlohmann/json.hpp>

#include "server/api_error.hpp"

namespace quillet::server::handlers {

namespace {
// The API's own version, whatever the state was built with.
constexpr std::string_view kApiVersion = "0.1.0";
}  // namespace

http::Response host_info(const RouterState& router_state, const http::Request&, const http::RouteParams&) {
  const ServerInfo& info = router_state.state->info();
  return json_response(nlohmann::json{{"deviceId", info.device_id},
                                      {"hostName", info.host_name},
                                      {"pairingRequired", info.pairing_required},
                                      {"version", std::string(kApiVersion)}});
}

}  // namespace quillet::server::handlers
