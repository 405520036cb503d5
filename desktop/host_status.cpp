/*
 * Turns configured shares into the records the page reads, and asks the file system whether a
 * share's folder is there.
 */
#include "desktop/host_status.hpp"

#include <sys/stat.h>

#include "core/text.hpp"

namespace quillet::desktop {

// Values go in by position, so their order must follow ShareView's members: swapped neighbours of
// one type would still compile.
ShareView share_view(const core::ShareConfig& share) {
  return ShareView{share.id,
                   share.name,
                   core::lossy_utf8(share.path.native()),
                   std::string(core::share_mode_text(share.scope)),
                   share.read_only,
                   share.password.has_value(),
                   core::share_slug(share),
                   {}};
}

bool share_folder_missing(const core::ShareConfig& share) {
  struct stat info {};
  // Any stat failure counts, a refused permission too.
  return ::stat(share.path.c_str(), &info) != 0;
}

std::vector<ShareView> share_views(const std::vector<core::ShareConfig>& shares) {
  std::vector<ShareView> views;
  views.reserve(shares.size());
  for (const core::ShareConfig& share : shares) views.push_back(share_view(share));
  return views;
}

}  // namespace quillet::desktop
