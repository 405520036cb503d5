#pragma once

#include <expected>
#include <string_view>

#include "desktop/command_args.hpp"
#include "desktop/shell/responder.hpp"
#include "desktop/shell/shell.hpp"

// The shell facilities the page reaches through the shell's script
// interface (dialogs, clipboard, notifications), as named calls answered
// through the same channel as the commands:
//
//   dialog.pick_folder      {title?}                  -> the folder's path, or null when cancelled
//   dialog.ask              {title, message, kind?}   -> true for yes
//   dialog.message          {title, message, kind?}   -> null once dismissed
//   clipboard.write_text    {text}                    -> null
//   clipboard.read_text     {}                        -> the text, or null when there is none
//   notification.permission {}                        -> "granted"
//   notification.request_permission {}                -> "granted"
//   notification.send       {title, body}             -> null
//
// kind is "info" (the default), "warning" or "error".
namespace quillet::desktop {

// Called on the main thread. Dialogs answer once the user has answered; the
// others before this returns. An unknown name gives the responder back
// unanswered, as dispatch_command does.
std::expected<void, shell::Responder> dispatch_shell_call(shell::Shell& shell, std::string_view name,
                                                          const CommandArgs& args, shell::Responder responder);

}  // namespace quillet::desktop
