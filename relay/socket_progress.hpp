#pragma once

#include <cstdint>
#include <optional>

// How much of what the relay sent a client has taken: the bytes its TCP
// peer has acknowledged. A write waits while the kernel's send buffer is
// full, and that buffer holds megabytes, so a slow client that reads
// steadily may keep one write waiting far longer than any time-out; the
// bytes it acknowledges show that it is still reading.
namespace quillet::relay {

// Bytes the peer of TCP socket `fd` has acknowledged so far; nothing when
// the system does not say.
std::optional<std::uint64_t> bytes_acknowledged(int fd);

}  // namespace quillet::relay
