/*
 * Fetches the media list of one share with a single GET and hands back its items, or a sentence
 * saying why there are none.
 */
#include "desktop/join/media.hpp"

#include "desktop/join/http_client.hpp"
#include "desktop/join/texts.hpp"
#include "desktop/join/url_encoding.hpp"

namespace quillet::desktop::join {

std::expected<std::vector<JoinMedia>, std::string> list_media(const std::string& base, const std::string& share,
                                                              const std::optional<std::string>& token) {
  HttpRequest request;
  request.url = base + "/api/v1/shares/" + path_segment(share) + "/media";
  request.headers = bearer_header(token);
  request.timeout = kMediaTimeout;
  const auto answer = http_exchange(request);
  // Tested ahead of read_answer, which would word a 401 like any other status outside 2xx.
  if (answer && answer->status == 401) return std::unexpected(std::string(kShareAgain));
  auto media = read_answer<MediaResp>(answer, kReachThisDevice, kLoadFolderStatus);
  if (!media) return std::unexpected(std::move(media.error()));
  return std::move(media->items);
}

}  // namespace quillet::desktop::join
