#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/exchange.hpp"

// The HTTP/1.1 bytes the relay writes to public clients: the head of a
// relayed response and how its body is framed, and the relay's own small
// answers.
namespace quillet::relay {

enum class Framing {
  None,        // no body: HEAD, 1xx, 204, 304
  Length,      // the host gave a content-length
  Chunked,     // no length, an HTTP/1.1 client
  UntilClose,  // no length, an HTTP/1.0 client: the end of the connection ends the body
};

struct ResponsePlan {
  Framing framing = Framing::None;
  std::uint64_t length = 0;  // for Framing::Length
  bool keep_alive = false;
  std::string head;  // status line, headers and the empty line
};

// The host's status and headers, without hop-by-hop ones, with the framing
// and connection headers this hop needs. `version` is the client's (10, 11).
ResponsePlan plan_response(const ResponseHead& host_head, bool head_request, unsigned version, bool keep_alive);

// The line that opens a chunk of `bytes` bytes; the chunk ends with kChunkEnd.
std::string chunk_size_line(std::size_t bytes);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A whole answer of the relay's own with a JSON body {"error": `message`}.
std::string error_answer(unsigned status, std::string_view message, bool keep_alive,
                         const std::vector<std::pair<std::string, std::string>>& headers = {});
// A whole answer with a JSON body, never cached (it may hold tokens).
std::string json_answer(unsigned status, std::string_view json, bool keep_alive,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace quillet::relay
