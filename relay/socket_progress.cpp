#include "relay/socket_progress.hpp"

// The kernel's own tcp_info: the C library's lacks the acknowledged bytes.
// This file includes nothing that brings the C library's in.
#include <linux/tcp.h>
#include <stddef.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quillet::relay {

std::optional<std::uint64_t> bytes_acknowledged(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // An older kernel fills less of the record.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

}  // namespace quillet::relay
