#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// LAN discovery: a running host advertises itself as a DNS-SD service over
// multicast DNS, and the join client browses for such hosts. Each call runs its
// own in-process mDNS responder on a thread of its own; no system daemon is
// involved.
namespace quillet::core {

inline constexpr std::string_view kMdnsServiceType = "_quillet._tcp.local.";
// The TXT property that tells whether any served share has the scope remote.
inline constexpr std::string_view kMdnsScopeKey = "scope";
// Log target of this module and of the responder's own messages.
inline constexpr std::string_view kMdnsLogTarget = "quillet_core::mdns";

// One host found by mdns_browse.
struct BrowsedService {
  std::string name;  // instance name up to its first "."
  std::string ip;    // one IPv4 address, dotted decimal
  std::uint16_t port = 0;
  std::string scope;  // the TXT property "scope", "local" when absent or empty

  friend bool operator==(const BrowsedService&, const BrowsedService&) = default;
};

// A live advertisement. It owns its responder; dropping it withdraws the
// service (goodbye packets go out) and shuts the responder down without
// waiting on the network.
class MdnsAdvertisement {
 public:
  MdnsAdvertisement(MdnsAdvertisement&&) noexcept;
  MdnsAdvertisement& operator=(MdnsAdvertisement&&) noexcept;
  MdnsAdvertisement(const MdnsAdvertisement&) = delete;
  MdnsAdvertisement& operator=(const MdnsAdvertisement&) = delete;
  ~MdnsAdvertisement();

  // "<instance name>._quillet._tcp.local." as registered. If the responder
  // later has to rename the service after a name conflict on the network, this
  // keeps the name it was registered under.
  const std::string& full_name() const { return full_name_; }

 private:
  struct Responder;
  friend std::expected<MdnsAdvertisement, std::string> mdns_advertise(std::string_view, std::uint16_t, bool);

  MdnsAdvertisement(std::string full_name, std::unique_ptr<Responder> responder);
  void release();

  std::string full_name_;
  std::unique_ptr<Responder> responder_;
};

// Registers the service with `host_name` as instance name, `port`, and the TXT
// property scope = "remote" when `any_remote`, else "local". Returns once the
// registration is handed to the responder; probing and announcing go on in
// its thread. Errors: "mDNS daemon: …", "mDNS service info: …" or
// "mDNS register: …" followed by the responder's reason.
std::expected<MdnsAdvertisement, std::string> mdns_advertise(std::string_view host_name, std::uint16_t port,
                                                             bool any_remote);

// Listens for hosts for `span` and returns those found, at most one per name,
// in no particular order. Blocks the calling thread for the whole span (less
// only when the responder fails early, which ends the browse with what was
// found). Errors: "mDNS daemon: …" or "mDNS browse: …".
std::expected<std::vector<BrowsedService>, std::string> mdns_browse(std::chrono::milliseconds span);

// The DNS label the host is published under: ASCII letters (case kept) and
// digits stay, every other character becomes "-", leading and trailing "-" go;
// "quillet" when nothing is left. "Office PC (2)" -> "Office-PC--2".
std::string mdns_host_label(std::string_view host_name);

// The scope named by a service's TXT strings (each "key" or "key=value", in
// wire order): the value of the first "scope" key (keys compare without regard
// to ASCII case), or "local" when there is none or it has no or an empty value.
std::string mdns_scope_from_txt(std::span<const std::string> txt);

// One resolution of a service instance as the responder reports it.
struct MdnsResolution {
  std::string instance;                // instance name, unescaped ("Studio.2")
  std::vector<std::string> addresses;  // textual addresses of any family
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // TXT strings in wire order
};

// Gathers the results of one browse: the first usable resolution of a name
// wins; a resolution without an IPv4 address is skipped.
class MdnsBrowseResults {
 public:
  // True when the resolution added an entry.
  bool add(const MdnsResolution& resolution);
  bool contains(std::string_view name) const;
  std::vector<BrowsedService> entries() const;

 private:
  std::map<std::string, BrowsedService, std::less<>> by_name_;
};

}  // namespace quillet::core
