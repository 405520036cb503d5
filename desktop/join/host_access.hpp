#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/mdns.hpp"
#include "desktop/join/records.hpp"

// Finding another host, listing its shares and asking its owner for access:
// each call builds its own HTTP exchange and keeps nothing. Failures are the
// one line of text the page shows.
namespace quillet::desktop::join {

// Browses the local network for `span` (blocking the calling thread) and maps
// every host found to its LAN base "http://{ip}:{port}". This computer's own
// host answers the browse too: with `own_device_id`, each host found is asked
// for its device id and the one that has ours is left out (a host that does
// not answer is kept).
using LocalBrowser =
    std::function<std::expected<std::vector<core::BrowsedService>, std::string>(std::chrono::milliseconds)>;
std::expected<std::vector<DiscoveredHost>, std::string> discover_local(const LocalBrowser& browse,
                                                                      std::string_view own_device_id = {});
std::vector<DiscoveredHost> discovered_hosts(const std::vector<core::BrowsedService>& found);

std::expected<std::vector<JoinShare>, std::string> list_shares(const std::string& base);

std::expected<PairRequest, std::string> request_access(const std::string& base, const std::string& share,
                                                       const std::string& client_name);

std::expected<PairPollResp2, std::string> poll_access(const std::string& base, const std::string& share,
                                                      const std::string& request_id);

// The local base when it answers within its probe, else the relay base when
// it does, else whichever is given (local first), else none. Empty texts
// count as none; neither base is changed.
std::optional<std::string> pick_base(const std::optional<std::string>& local_base,
                                     const std::optional<std::string>& relay_base);

// True when "{base}/api/v1/info" answers 2xx within `timeout` (body unread).
bool probe_base(const std::string& base, std::chrono::milliseconds timeout);

}  // namespace quillet::desktop::join
