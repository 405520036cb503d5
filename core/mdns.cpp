#include "core/mdns.hpp"

#include <arpa/inet.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace quillet::core {
namespace {

// The service type and domain as the responder takes them apart.
constexpr const char* kServiceType = "_quillet._tcp";
constexpr const char* kDomain = "local";
constexpr std::string_view kAvahiLogTarget = "quillet_core::mdns::avahi";

template <auto Free>
struct AvahiDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using PollPtr = std::unique_ptr<AvahiThreadedPoll, AvahiDeleter<avahi_threaded_poll_free>>;
using ServerPtr = std::unique_ptr<AvahiServer, AvahiDeleter<avahi_server_free>>;
using GroupPtr = std::unique_ptr<AvahiSEntryGroup, AvahiDeleter<avahi_s_entry_group_free>>;
using BrowserPtr = std::unique_ptr<AvahiSServiceBrowser, AvahiDeleter<avahi_s_service_browser_free>>;
using ResolverPtr = std::unique_ptr<AvahiSServiceResolver, AvahiDeleter<avahi_s_service_resolver_free>>;
using StringListPtr = std::unique_ptr<AvahiStringList, AvahiDeleter<avahi_string_list_free>>;
using AvahiText = std::unique_ptr<char, AvahiDeleter<avahi_free>>;

std::string avahi_error_text(int error) { return avahi_strerror(error); }

// The responder logs through one process-wide hook; its messages are details
// of the protocol, so they go in at debug level.
void log_from_avahi(AvahiLogLevel level, const char* text) {
  static constexpr std::string_view kLevels[] = {"error", "warn", "notice", "info", "debug"};
  auto index = static_cast<std::size_t>(level);
  log::debug(kAvahiLogTarget, text ? text : "",
             {{"avahi_level", std::string(index < std::size(kLevels) ? kLevels[index] : "debug")}});
}

void install_log_hook() {
  static std::once_flag once;
  std::call_once(once, [] { avahi_set_log_function(log_from_avahi); });
}

// The settings both sides share: IPv4 multicast DNS in the local domain only.
// Publishing our own address records (see Responder) instead of the stack's
// keeps us clear of a system responder on the same machine, which would
// otherwise fight us over the reverse-address records.
class ServerConfig {
 public:
  explicit ServerConfig(const std::string* host_label) {
    avahi_server_config_init(&config_);
    if (host_label) config_.host_name = avahi_strdup(host_label->c_str());
    config_.use_ipv4 = 1;
    config_.use_ipv6 = 0;
    config_.publish_hinfo = 0;
    config_.publish_addresses = 0;
    config_.publish_workstation = 0;
    config_.publish_domain = 0;
    config_.publish_aaaa_on_ipv4 = 0;
    config_.publish_a_on_ipv6 = 0;
    config_.add_service_cookie = 0;
    config_.enable_wide_area = 0;
    config_.disable_publishing = host_label ? 0 : 1;
  }
  ~ServerConfig() { avahi_server_config_free(&config_); }
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  const AvahiServerConfig* get() const { return &config_; }

 private:
  AvahiServerConfig config_;
};

struct InterfaceAddress {
  unsigned ifindex = 0;
  std::uint32_t address = 0;  // network byte order
  friend auto operator<=>(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// The IPv4 addresses of the interfaces that the stack itself speaks mDNS on:
// up, multicast-capable or loopback, not point-to-point. Nothing when the
// system cannot list them.
std::optional<std::vector<InterfaceAddress>> ipv4_interface_addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, AvahiDeleter<::freeifaddrs>> list(raw);
  std::vector<InterfaceAddress> found;
  for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_name) continue;
    const unsigned flags = ifa->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & (IFF_MULTICAST | IFF_LOOPBACK)) || (flags & IFF_POINTOPOINT)) continue;
    // Labelled addresses come as "eth0:1"; the index belongs to "eth0".
    std::string name(ifa->ifa_name);
    name = name.substr(0, name.find(':'));
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) continue;
    InterfaceAddress entry;
    entry.ifindex = index;
    entry.address = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
    found.push_back(entry);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// A netlink socket that wakes us when links or IPv4 addresses change.
FileDescriptor open_interface_monitor() {
  FileDescriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return fd;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

// Avahi keeps TXT strings head first in reverse wire order.
std::vector<std::string> txt_strings(AvahiStringList* list) {
  std::vector<std::string> strings;
  for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
    strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                         avahi_string_list_get_size(item));
  }
  std::reverse(strings.begin(), strings.end());
  return strings;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string entry_name(std::string_view instance) {
  return lossy_utf8(instance.substr(0, instance.find('.')));
}

bool is_ipv4_text(const std::string& text) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

}  // namespace

std::string mdns_host_label(std::string_view host_name) {
  // Made valid first, so that each byte other than a continuation byte starts
  // a character, and a non-ASCII character becomes a single "-".
  const std::string text = lossy_utf8(host_name);
  std::string label;
  label.reserve(text.size());
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    label.push_back(keep ? c : '-');
  }
  const auto first = label.find_first_not_of('-');
  if (first == std::string::npos) return "quillet";
  return label.substr(first, label.find_last_not_of('-') - first + 1);
}

std::string mdns_scope_from_txt(std::span<const std::string> txt) {
  for (const auto& entry : txt) {
    const std::string_view text(entry);
    const auto equals = text.find('=');
    const auto key = text.substr(0, equals);
    // A string without a key carries nothing.
    if (key.empty()) continue;
    if (!ascii_iequal(key, kMdnsScopeKey)) continue;
    // Only the first occurrence of a key counts.
    if (equals == std::string_view::npos || equals + 1 == text.size()) return "local";
    return lossy_utf8(text.substr(equals + 1));
  }
  return "local";
}

bool MdnsBrowseResults::add(const MdnsResolution& resolution) {
  const auto ipv4 = std::find_if(resolution.addresses.begin(), resolution.addresses.end(), is_ipv4_text);
  if (ipv4 == resolution.addresses.end()) return false;
  auto name = entry_name(resolution.instance);
  if (by_name_.contains(name)) return false;
  BrowsedService entry{name, *ipv4, resolution.port, mdns_scope_from_txt(resolution.txt)};
  by_name_.emplace(std::move(name), std::move(entry));
  return true;
}

bool MdnsBrowseResults::contains(std::string_view name) const {
  return by_name_.find(name) != by_name_.end();
}

std::vector<BrowsedService> MdnsBrowseResults::entries() const {
  std::vector<BrowsedService> list;
  list.reserve(by_name_.size());
  for (const auto& [name, entry] : by_name_) list.push_back(entry);
  return list;
}

// ---------------------------------------------------------------------------
// Advertising

// One advertised host: the stack on its own thread, the service's entry group
// and an entry group of address records for the host name. After the thread
// has started, every member is touched only from the stack's callbacks (which
// run on that thread with its lock held) until the destructor has stopped it.
struct MdnsAdvertisement::Responder {
  std::string instance;  // current instance name; changes after a conflict
  std::string label;     // current host label; changes after a conflict
  std::uint16_t port = 0;
  StringListPtr txt;

  PollPtr poll;
  ServerPtr server;
  GroupPtr address_group;
  GroupPtr service_group;
  AvahiWatch* interface_watch = nullptr;
  FileDescriptor interface_monitor;
  std::vector<InterfaceAddress> published;

  Responder() = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Stop the thread first so no callback runs while we free; freeing the
  // groups and then the server sends the goodbye packets.
  ~Responder() {
    if (poll) avahi_threaded_poll_stop(poll.get());
    if (interface_watch) avahi_threaded_poll_get(poll.get())->watch_free(interface_watch);
    interface_monitor.reset();
    service_group.reset();
    address_group.reset();
    server.reset();
    poll.reset();
  }

  std::string host_fqdn() const { return label + "." + kDomain; }

  int add_service() {
    return avahi_server_add_service_strlst(server.get(), service_group.get(), AVAHI_IF_UNSPEC,
                                           AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_COOKIE, instance.c_str(),
                                           kServiceType, kDomain, host_fqdn().c_str(), port, txt.get());
  }

  // One A record per interface address, without reverse records.
  int add_addresses(const std::vector<InterfaceAddress>& addresses) {
    const auto fqdn = host_fqdn();
    for (const auto& entry : addresses) {
      AvahiAddress address{};
      address.proto = AVAHI_PROTO_INET;
      address.data.ipv4.address = entry.address;
      const int error =
          avahi_server_add_address(server.get(), address_group.get(), static_cast<int>(entry.ifindex),
                                   AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE, fqdn.c_str(), &address);
      if (error < 0) return error;
    }
    return AVAHI_OK;
  }

  int publish_addresses(const std::vector<InterfaceAddress>& addresses) {
    avahi_s_entry_group_reset(address_group.get());
    published = addresses;
    if (int error = add_addresses(addresses); error < 0) return error;
    if (addresses.empty()) return AVAHI_OK;
    return avahi_s_entry_group_commit(address_group.get());
  }

  void warn(std::string_view message, int error) {
    log::warn(kMdnsLogTarget, message, {{"name", instance}, {"error", avahi_error_text(error)}});
  }

  void republish_service() {
    avahi_s_entry_group_reset(service_group.get());
    int error = add_service();
    if (error >= 0) error = avahi_s_entry_group_commit(service_group.get());
    if (error < 0) warn("mDNS service could not be published again", error);
  }

  void refresh_addresses() {
    auto current = ipv4_interface_addresses();
    if (!current || *current == published) return;
    log::debug(kMdnsLogTarget, "interface addresses changed",
               {{"name", instance}, {"count", std::to_string(current->size())}});
    if (int error = publish_addresses(*current); error < 0) warn("mDNS address records not published", error);
  }

  static void on_server(AvahiServer* server, AvahiServerState state, void*) {
    if (state == AVAHI_SERVER_FAILURE) {
      log::warn(kMdnsLogTarget, "mDNS responder failed",
                {{"error", avahi_error_text(avahi_server_errno(server))}});
    }
  }

  // Someone else on the network holds our instance name: take the next
  // alternative ("Office PC #2") and register again.
  static void on_service_group(AvahiServer* server, AvahiSEntryGroup*, AvahiEntryGroupState state,
                               void* data) {
    auto& self = *static_cast<Responder*>(data);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      log::debug(kMdnsLogTarget, "mDNS service established",
                 {{"name", self.instance}, {"host", self.host_fqdn()}});
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      AvahiText next(avahi_alternative_service_name(self.instance.c_str()));
      if (!next) return self.warn("mDNS service name taken, no alternative", AVAHI_ERR_NO_MEMORY);
      log::info(kMdnsLogTarget, "mDNS service name taken on the network, renaming",
                {{"name", self.instance}, {"new_name", next.get()}});
      self.instance = next.get();
      self.republish_service();
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      self.warn("mDNS service registration failed", avahi_server_errno(server));
    }
  }

  // Another host holds our host name: take the next alternative
  // ("Office-PC-2") for the address records and the service's target.
  static void on_address_group(AvahiServer* server, AvahiSEntryGroup*, AvahiEntryGroupState state,
                               void* data) {
    auto& self = *static_cast<Responder*>(data);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      AvahiText next(avahi_alternative_host_name(self.label.c_str()));
      if (!next) return self.warn("mDNS host name taken, no alternative", AVAHI_ERR_NO_MEMORY);
      log::info(kMdnsLogTarget, "mDNS host name taken on the network, renaming",
                {{"host", self.host_fqdn()}, {"new_host", std::string(next.get()) + "." + kDomain}});
      self.label = next.get();
      auto addresses = ipv4_interface_addresses().value_or(self.published);
      if (int error = self.publish_addresses(addresses); error < 0) {
        self.warn("mDNS address records not published", error);
      }
      self.republish_service();
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      self.warn("mDNS address records failed", avahi_server_errno(server));
    }
  }

  static void on_interface_change(AvahiWatch*, int fd, AvahiWatchEvent, void* data) {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
      break;
    }
    static_cast<Responder*>(data)->refresh_addresses();
  }
};

MdnsAdvertisement::MdnsAdvertisement(std::string full_name, std::unique_ptr<Responder> responder)
    : full_name_(std::move(full_name)), responder_(std::move(responder)) {}
MdnsAdvertisement::MdnsAdvertisement(MdnsAdvertisement&&) noexcept = default;
MdnsAdvertisement& MdnsAdvertisement::operator=(MdnsAdvertisement&& other) noexcept {
  if (this != &other) {
    release();
    full_name_ = std::move(other.full_name_);
    responder_ = std::move(other.responder_);
  }
  return *this;
}
MdnsAdvertisement::~MdnsAdvertisement() { release(); }

void MdnsAdvertisement::release() {
  if (!responder_) return;
  responder_.reset();
  log::debug(kMdnsLogTarget, "mDNS service released", {{"name", full_name_}});
}

std::expected<MdnsAdvertisement, std::string> mdns_advertise(std::string_view host_name, std::uint16_t port,
                                                             bool any_remote) {
  install_log_hook();
  auto r = std::make_unique<MdnsAdvertisement::Responder>();
  r->poll.reset(avahi_threaded_poll_new());
  if (!r->poll) return std::unexpected("mDNS daemon: cannot create its event loop");
  r->label = mdns_host_label(host_name);
  int error = AVAHI_OK;
  {
    ServerConfig config(&r->label);
    // The state callback may already run in here, before the server pointer
    // is stored; it only uses the pointer it is given.
    r->server.reset(avahi_server_new(avahi_threaded_poll_get(r->poll.get()), config.get(),
                                     MdnsAdvertisement::Responder::on_server, r.get(), &error));
  }
  if (!r->server) return std::unexpected("mDNS daemon: " + avahi_error_text(error));

  const char* scope = any_remote ? "remote" : "local";
  r->txt.reset(avahi_string_list_add_pair(nullptr, std::string(kMdnsScopeKey).c_str(), scope));
  r->instance = std::string(host_name);
  r->port = port;
  AvahiServer* server = r->server.get();

  // Describing the service: the stack checks the names, type and port here.
  r->service_group.reset(
      avahi_s_entry_group_new(server, MdnsAdvertisement::Responder::on_service_group, r.get()));
  if (!r->service_group)
    return std::unexpected("mDNS service info: " + avahi_error_text(avahi_server_errno(server)));
  if (r->instance.find('\0') != std::string::npos) {
    return std::unexpected("mDNS service info: " + avahi_error_text(AVAHI_ERR_INVALID_SERVICE_NAME));
  }
  if (error = r->add_service(); error < 0)
    return std::unexpected("mDNS service info: " + avahi_error_text(error));

  // Registering: the address records for the host name, then the service.
  r->address_group.reset(
      avahi_s_entry_group_new(server, MdnsAdvertisement::Responder::on_address_group, r.get()));
  if (!r->address_group)
    return std::unexpected("mDNS register: " + avahi_error_text(avahi_server_errno(server)));
  auto addresses = ipv4_interface_addresses();
  if (!addresses) return std::unexpected("mDNS register: cannot list the network interfaces");
  if (error = r->publish_addresses(*addresses); error < 0) {
    return std::unexpected("mDNS register: " + avahi_error_text(error));
  }
  if (error = avahi_s_entry_group_commit(r->service_group.get()); error < 0) {
    return std::unexpected("mDNS register: " + avahi_error_text(error));
  }

  r->interface_monitor = open_interface_monitor();
  if (r->interface_monitor) {
    const AvahiPoll* api = avahi_threaded_poll_get(r->poll.get());
    r->interface_watch = api->watch_new(api, r->interface_monitor.get(), AVAHI_WATCH_IN,
                                        MdnsAdvertisement::Responder::on_interface_change, r.get());
  }
  if (!r->interface_watch) {
    log::warn(kMdnsLogTarget, "mDNS address records will not follow interface changes",
              {{"name", r->instance}});
  }

  if (avahi_threaded_poll_start(r->poll.get()) < 0)
    return std::unexpected("mDNS daemon: cannot start its thread");
  auto full_name = r->instance + "." + std::string(kMdnsServiceType);
  log::info(
      kMdnsLogTarget, "mDNS service registered",
      {{"name", full_name}, {"host", r->host_fqdn()}, {"port", std::to_string(port)}, {"scope", scope}});
  return MdnsAdvertisement(std::move(full_name), std::move(r));
}

// ---------------------------------------------------------------------------
// Browsing

namespace {

// One browse: the stack on its own thread, the service browser and a resolver
// for each instance it reports. Results are shared with the waiting caller
// under `mutex`.
struct BrowseSession {
  PollPtr poll;
  ServerPtr server;
  BrowserPtr browser;
  std::vector<ResolverPtr> resolvers;  // stack thread only

  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  MdnsBrowseResults results;

  BrowseSession() = default;
  BrowseSession(const BrowseSession&) = delete;
  BrowseSession& operator=(const BrowseSession&) = delete;

  ~BrowseSession() {
    if (poll) avahi_threaded_poll_stop(poll.get());
    resolvers.clear();
    browser.reset();
    server.reset();
    poll.reset();
  }

  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_changed.notify_all();
  }

  static void on_server(AvahiServer* server, AvahiServerState state, void* data) {
    if (state != AVAHI_SERVER_FAILURE) return;
    log::debug(kMdnsLogTarget, "mDNS responder failed during a browse",
               {{"error", avahi_error_text(avahi_server_errno(server))}});
    static_cast<BrowseSession*>(data)->end();
  }

  // A host that leaves (AVAHI_BROWSER_REMOVE) stays in the results.
  static void on_browser(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags, void* data) {
    auto& self = *static_cast<BrowseSession*>(data);
    if (event == AVAHI_BROWSER_FAILURE) {
      log::debug(kMdnsLogTarget, "mDNS browse failed",
                 {{"error", avahi_error_text(avahi_server_errno(self.server.get()))}});
      self.end();
      return;
    }
    if (event != AVAHI_BROWSER_NEW || !name) return;
    {
      std::lock_guard lock(self.mutex);
      if (self.results.contains(entry_name(name))) return;
    }
    // Reports come once per interface and protocol; each gets its own
    // resolver, and the first to resolve wins. Only IPv4 addresses count.
    ResolverPtr resolver(avahi_s_service_resolver_prepare(self.server.get(), interface, protocol, name, type,
                                                          domain, AVAHI_PROTO_INET,
                                                          AVAHI_LOOKUP_USE_MULTICAST, on_resolver, data));
    if (!resolver) {
      log::debug(kMdnsLogTarget, "mDNS resolver not started",
                 {{"name", name}, {"error", avahi_error_text(avahi_server_errno(self.server.get()))}});
      return;
    }
    AvahiSServiceResolver* started = resolver.get();
    self.resolvers.push_back(std::move(resolver));
    avahi_s_service_resolver_start(started);
  }

  // Called only once the instance's SRV, TXT and an address are all known.
  static void on_resolver(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                          const char* name, const char*, const char*, const char*,
                          const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                          AvahiLookupResultFlags, void* data) {
    if (event != AVAHI_RESOLVER_FOUND || !name || !address) return;
    auto& self = *static_cast<BrowseSession*>(data);
    MdnsResolution resolution;
    resolution.instance = name;
    char text[AVAHI_ADDRESS_STR_MAX];
    if (avahi_address_snprint(text, sizeof text, address)) resolution.addresses.emplace_back(text);
    resolution.port = port;
    resolution.txt = txt_strings(txt);
    std::lock_guard lock(self.mutex);
    if (self.results.add(resolution)) {
      log::debug(kMdnsLogTarget, "mDNS host found",
                 {{"name", resolution.instance},
                  {"ip", resolution.addresses.front()},
                  {"port", std::to_string(port)}});
    }
  }
};

}  // namespace

std::expected<std::vector<BrowsedService>, std::string> mdns_browse(std::chrono::milliseconds span) {
  install_log_hook();
  BrowseSession session;
  session.poll.reset(avahi_threaded_poll_new());
  if (!session.poll) return std::unexpected("mDNS daemon: cannot create its event loop");
  int error = AVAHI_OK;
  {
    ServerConfig config(nullptr);
    session.server.reset(avahi_server_new(avahi_threaded_poll_get(session.poll.get()), config.get(),
                                          BrowseSession::on_server, &session, &error));
  }
  if (!session.server) return std::unexpected("mDNS daemon: " + avahi_error_text(error));

  // Prepared and stored before it starts, so its callbacks find it.
  session.browser.reset(avahi_s_service_browser_prepare(
      session.server.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, kServiceType, kDomain,
      AVAHI_LOOKUP_USE_MULTICAST, BrowseSession::on_browser, &session));
  if (!session.browser) {
    return std::unexpected("mDNS browse: " + avahi_error_text(avahi_server_errno(session.server.get())));
  }
  avahi_s_service_browser_start(session.browser.get());
  if (avahi_threaded_poll_start(session.poll.get()) < 0) {
    return std::unexpected("mDNS daemon: cannot start its thread");
  }

  const auto deadline = std::chrono::steady_clock::now() + span;
  std::vector<BrowsedService> found;
  {
    std::unique_lock lock(session.mutex);
    session.ended_changed.wait_until(lock, deadline, [&] { return session.ended; });
    found = session.results.entries();
  }
  log::debug(kMdnsLogTarget, "mDNS browse done", {{"found", std::to_string(found.size())}});
  return found;
}

}  // namespace quillet::core
