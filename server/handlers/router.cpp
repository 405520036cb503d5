#include "server/handlers/router.hpp"

#include <string_view>
#include <utility>

#include "server/handlers/admin.hpp"
#include "server/handlers/events.hpp"
#include "server/handlers/file_changes.hpp"
#include "server/handlers/files.hpp"
#include "server/handlers/host_info.hpp"
#include "server/handlers/media.hpp"
#include "server/handlers/owner.hpp"
#include "server/handlers/shares_and_pairing.hpp"
#include "server/handlers/upload.hpp"

namespace quillet::server::handlers {

namespace {

// Where a route exists.
enum class Reach {
  Everywhere,
  LanOnly,  // the owner and local administration routes: a 404 through the tunnel
};

// What a route refuses from the head alone, before the body is read.
using ApiHeadCheck = std::optional<http::Response> (*)(const HandlerContext& context, const http::Request& head,
                                                       const http::RouteParams& params);

struct ApiRoute {
  std::string_view method;  // "GET" answers HEAD as well
  std::string_view path;    // under /api/v1
  ApiHandler handler;
  Reach reach = Reach::Everywhere;
  ApiHeadCheck head_check = nullptr;
  http::BodyUse body = http::BodyUse::Whole;
};

// Every route of the API. Where two methods share a path, "allow" lists
// them in this order (GET,HEAD,DELETE on /shares/:id/files).
constexpr ApiRoute kRoutes[] = {
    {"GET", "/health", health},
    {"GET", "/info", host_info},
    // The share list and pairing: no token asked.
    {"GET", "/shares", shares_list},
    {"POST", "/shares/:id/pair/start", pair_start},
    {"POST", "/shares/:id/pair/confirm", pair_confirm},
    {"POST", "/shares/:id/pair/request", pair_request},
    {"GET", "/shares/:id/pair/poll", pair_poll},
    // A share's files, behind the share gate.
    {"GET", "/shares/:id/files", list_files},
    {"DELETE", "/shares/:id/files", delete_file},
    {"GET", "/shares/:id/files/download", download_file},
    {"PATCH", "/shares/:id/files/rename", rename_file},
    {"POST", "/shares/:id/folders", create_folder},
    // Files of any size: the body is read as it arrives, never whole.
    {"POST", "/shares/:id/files/upload", upload_files, Reach::Everywhere, upload_head_check,
     http::BodyUse::Streamed},
    {"GET", "/shares/:id/events", share_events},
    {"GET", "/shares/:id/media", list_media},
    {"GET", "/shares/:id/media/stream", stream_media},
    // Local administration: loopback callers only.
    {"GET", "/_admin/pairs", admin_pairs, Reach::LanOnly},
    {"POST", "/_admin/pairs/approve", admin_approve, Reach::LanOnly},
    {"POST", "/_admin/pairs/deny", admin_deny, Reach::LanOnly},
    // The owner, by the host PIN.
    {"GET", "/owner/requests", owner_requests, Reach::LanOnly},
    {"POST", "/owner/requests/approve", owner_approve, Reach::LanOnly},
    {"POST", "/owner/requests/deny", owner_deny, Reach::LanOnly},
    {"GET", "/owner/devices", owner_devices, Reach::LanOnly},
    {"GET", "/owner/transfers", owner_transfers, Reach::LanOnly},
};

// The route handler of `handler`: each request gets its own copy of the
// context.
http::Handler bind(const HandlerContext& context, ApiHandler handler) {
  return [context, handler](http::Request request, http::RouteParams params) {
    return handler(context, std::move(request), std::move(params));
  };
}

http::HeadCheck bind_head_check(const HandlerContext& context, ApiHeadCheck check) {
  if (check == nullptr) return {};
  return [context, check](const http::Request& head, const http::RouteParams& params) {
    return check(context, head, params);
  };
}

void add(http::RouterBuilder& builder, const HandlerContext& context, const ApiRoute& route) {
  if (route.method == "GET") {
    builder.get(route.path, bind(context, route.handler));
  } else {
    builder.route(std::string(route.method), route.path, bind(context, route.handler),
                  bind_head_check(context, route.head_check), route.body);
  }
}

}  // namespace

http::Router build_router(HandlerContext context) {
  http::RouterBuilder api;
  for (const ApiRoute& route : kRoutes) {
    if (route.reach == Reach::LanOnly && context.exposure != Exposure::Lan) continue;
    add(api, context, route);
  }
  // Browsers get nothing from the local administration paths, whichever
  // listener they come through.
  api.rules("/_admin", admin_path_rules());

  http::RouterBuilder outer;
  outer.nest("/api/v1", api).get("/health", bind(context, health));
  return outer.build();
}

http::Router build_router(std::shared_ptr<ServerState> state, Exposure exposure) {
  return build_router(HandlerContext{std::move(state), exposure});
}

}  // namespace quillet::server::handlers
