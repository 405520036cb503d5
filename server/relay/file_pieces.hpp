#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "server/http/response.hpp"

namespace quillet::server::relay {

// The next pieces of a body that is a stretch of a file, read many at a
// time: one system call reads up to `count` pieces of the file stream's
// own size (handlers::kPieceSize, the last one shorter at the stretch's
// end), so each still travels as one RESPONSE_BODY of the same size as
// the stream's next() would give, and the stream is told how far they
// reach (BodyStream::skip). Only what the page cache holds is read, so the
// serving task never waits for the disk; nothing (an empty list) when the
// body is no file, or the read would wait, fail or come up short: the
// stream's own next() then reads the next piece, with its error or end.
// The pieces are read into `pieces`, whose buffers are reused: it ends up
// holding the whole pieces read.
void read_file_pieces(http::BodyStream& body, std::vector<std::string>& pieces, std::size_t count);

}  // namespace quillet::server::relay
