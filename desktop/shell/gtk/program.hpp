#pragma once

// The desktop program from start to quit: logging, the single-instance
// guard, GTK, the host manager and the command table, the window with the
// page and its bridge, the local file server and the tray. Returns the exit
// code: 0 for "Quit Zephlet" and for a later launch that handed over to
// the running one, 101 when start-up stops.
namespace quillet::desktop::shell {

int run(int argc, char** argv);

}  // namespace quillet::desktop::shell
