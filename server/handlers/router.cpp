#include "server/handlers/router.hpp"

#include <utility>

#include "server/handlers/admin.hpp"
#include "server/handlers/events.hpp"
#include "server/handlers/files.hpp"
#include "server/handlers/host_info.hpp"
#include "server/handlers/media.hpp"
#include "server/handlers/owner.hpp"
#include "server/handlers/router_state.hpp"
#include "server/handlers/shares_and_pairing.hpp"
#include "server/handlers/upload.hpp"
#include "server/http/health.hpp"

namespace quillet::server::handlers {

http::Router build_router(std::shared_ptr<ServerState> state, Exposure exposure) {
  const RouterState router_state{std::move(state), exposure};

  // The routes of both exposures, in the order of the API's route table:
  // where two methods share a path, "allow" lists them in this order.
  http::RouterBuilder api;
  api.get("/health", http::health).get("/info", with_state(router_state, host_info));
  // One line per group of share routes, in the table's order; the listing's
  // GET comes before the delete's DELETE on /shares/:id/files, so that
  // "allow" there reads GET,HEAD,DELETE.
  register_share_routes(api, router_state);
  register_file_routes(api, router_state);
  register_upload_routes(api, router_state);
  register_event_routes(api, router_state);
  register_media_routes(api, router_state);

  // The owner and local administration routes exist on the LAN listener only.
  if (exposure == Exposure::Lan) {
    register_admin_routes(api, router_state);
    register_owner_routes(api, router_state);
  }

  http::RouterBuilder outer;
  outer.nest("/api/v1", api).get("/health", http::health);
  return outer.build();
}

}  // namespace quillet::server::handlers
