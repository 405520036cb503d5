/*
 * Builds the texts CommandArgs::read refuses an argument with: a raw payload or a missing key
 * supplies the reason, and argument_error wraps it with the key and command.
 */
#include "desktop/command_args.hpp"

namespace quillet::desktop {

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " is missing the required key `" + std::string(key) + "`";
}

std::string raw_payload_reason() { return "the call carried raw bytes, not JSON arguments"; }

}  // namespace quillet::desktop
