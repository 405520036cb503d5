#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/file_descriptor.hpp"

// A network namespace of a test's own, for addresses this machine has not
// got (a whole IPv6 /64, many parties of one line): made on a thread of its
// own with unshare(2), held by a descriptor, and gone once the descriptor
// is closed and the last process in it has ended. Nothing in it reaches
// the machine's own networks.
//
// Work handed to run() runs on a thread inside the namespace: the sockets
// it opens and the processes it starts (curl, the relay, a host) belong to
// the namespace for their whole life, whatever thread uses them later.
namespace quillet::test_support {

class NetworkNamespace {
 public:
  // Loopback up, then each of `ip_commands` (the arguments of one ip(8)
  // command) and each of `sysctls` ("net.ipv6.ip_nonlocal_bind=1") inside
  // it. An error names what failed: the machine may not let this process
  // make one (it needs CAP_SYS_ADMIN), which the caller may take as a
  // reason to skip.
  static std::expected<NetworkNamespace, std::string> make(const std::vector<std::vector<std::string>>& ip_commands,
                                                           const std::vector<std::string>& sysctls = {});

  // Runs `work` on a thread inside the namespace and waits for it.
  void run(const std::function<void()>& work) const;
  // Runs one ip(8) command (its arguments) inside the namespace: an
  // address or a route that comes or goes while a test runs.
  std::expected<void, std::string> ip(const std::vector<std::string>& args) const;

 private:
  explicit NetworkNamespace(core::FileDescriptor fd) : fd_(std::move(fd)) {}
  core::FileDescriptor fd_;
};

// A namespace with the IPv6 documentation prefix 2001:db8::/32 routed to its
// loopback, where any address of it can be bound: a relay at one address
// and the clients of as many /64 lines as a test wants.
std::expected<NetworkNamespace, std::string> make_ipv6_lines_namespace();

}  // namespace quillet::test_support
