#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/dispatcher.hpp"
#include "desktop/shell/responder.hpp"
#include "desktop/shell/shell.hpp"

// The calls of the page's bridge as the window's message handler receives
// them: one JSON text {"kind":"command"|"shell","name":…,"args":{…}} per
// call, answered exactly once with a JSON envelope text,
// {"ok":true,"value":…} or {"ok":false,"error":"…"}.
namespace quillet::desktop {

// The envelope of an answer.
std::string answer_envelope(const shell::Answer& answer);

// Runs one call on the main thread: a command through `dispatcher`, a shell
// call through `shell`. `reply` gets the envelope once, on whatever thread
// the call answers (an async command answers on the command pool). A call
// that cannot be read, or names nothing known, answers an error.
void run_bridge_call(std::string_view request, CommandDispatcher& dispatcher, shell::Shell& shell,
                     std::function<void(std::string envelope)> reply);

}  // namespace quillet::desktop
