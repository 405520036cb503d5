#pragma once

#include <sys/types.h>

#include <optional>

// The file-creation mask (umask) of a program that narrows its own: the
// window sets 077 before GTK and WebKit start, so that everything WebKit's
// processes make under the website data folders (they inherit the mask,
// each process it launches later too) is the user's alone. What the
// program makes for others to use (a download in ~/Downloads, an upload or
// a new folder in a shared folder) and the programs it launches for the
// user keep the mask the program was started with.
namespace quillet::core {

// Keeps the mask this process has now as its starting mask and sets
// `narrowed`. Call before any thread is started: the mask is the whole
// process's.
void narrow_creation_mask(mode_t narrowed);

// Sets the starting mask again and forgets it, as before the narrowing
// (for tests that narrow it for a while).
void restore_creation_mask();

// The mask the program was started with, once it has narrowed its own;
// none otherwise (the system applies the one mask there is).
std::optional<mode_t> starting_creation_mask();

// Gives `fd`, a file or folder just made for others to use with the mode
// `requested`, the mode the starting mask leaves of it. Nothing to do, and
// true, when the mask was never narrowed. False when the change failed.
bool apply_starting_mask(int fd, mode_t requested);
// The same for `name` in the folder `folder_fd`, not followed when it is a
// link.
bool apply_starting_mask_at(int folder_fd, const char* name, mode_t requested);

}  // namespace quillet::core
