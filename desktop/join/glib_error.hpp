#pragma once

#include <glib.h>

#include <memory>

namespace quillet::desktop::join {

// Owns a GError that a GLib call handed back.
struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace quillet::desktop::join
