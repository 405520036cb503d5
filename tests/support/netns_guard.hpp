#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <expected>
#include <string>

// Programs that may send mDNS run only inside a network namespace that the
// test driver made. The driver passes the inode of the namespace it was
// started in as QUILLET_MDNS_CALLER_NETNS; ours must differ from it and from
// that of process 1, the machine's own namespace.
namespace quillet::test_support {

inline std::expected<void, std::string> check_private_netns() {
  const char* caller = std::getenv("QUILLET_MDNS_CALLER_NETNS");
  if (!caller || !*caller) {
    return std::unexpected("QUILLET_MDNS_CALLER_NETNS is not set: run me through tests/mdns/run-netns-tests");
  }
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) return std::unexpected("cannot read /proc/self/ns/net");
  const std::string own = std::to_string(self.st_ino);
  if (own == caller) return std::unexpected("still in the caller's network namespace (" + own + ")");
  struct stat init {};
  if (::stat("/proc/1/ns/net", &init) == 0 && init.st_ino == self.st_ino) {
    return std::unexpected("in the network namespace of process 1 (" + own + ")");
  }
  return {};
}

}  // namespace quillet::test_support
