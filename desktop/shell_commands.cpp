/*
 * Opens web addresses through the shell and finds the connected Wi-Fi network by running nmcli and
 * parsing its output. The parsing is separate from the run, so it works on plain text without the
 * tool.
 */
#include "desktop/shell_commands.hpp"

#include <vector>

#include "core/text.hpp"
#include "desktop/child_process.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/texts.hpp"

namespace quillet::desktop {

namespace {

// The fields of one line of nmcli's terse output, unescaped.
std::vector<std::string> terse_fields(std::string_view line) {
  // Starts with one field, so n unescaped colons give n + 1 fields. "yes:Cafe\: 2" becomes "yes"
  // and "Cafe: 2"; a lone backslash at the end is kept.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace

std::expected<void, std::string> open_url(CommandContext& context, std::string url) {
  // Keeps other schemes, such as file:, from reaching the default application. The test is
  // case-sensitive.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return std::unexpected(std::string(kOnlyHttpUrls));
  }
  return context.shell.open_uri(url);
}

std::optional<std::string> active_wifi_from_nmcli(std::string_view output) {
  const std::string text = core::lossy_utf8(output);
  // A view into text, which must outlive the loop.
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = terse_fields(line);
    // From "no:Home" then "yes:Cafe" this returns "Cafe".
    if (fields.size() == 2 && fields[0] == "yes" && !fields[1].empty()) return fields[1];
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> wifi_name(CommandContext& /*context*/) {
  ProgramOptions options;
  options.timeout = kWifiToolTimeout;
  options.output_limit = kChildOutputLimit;
  // The ACTIVE column is translated in other locales.
  options.environment = {"LC_ALL=C"};
  auto run = run_program(
      {std::string(kWifiTool), "-t", "-f", "ACTIVE,SSID", "device", "wifi", "list", "--rescan", "no"}, options);
  // A failed run is reported as no network, not as an error.
  if (!run || run->exit_status != 0) return std::nullopt;
  return active_wifi_from_nmcli(run->out);
}

}  // namespace quillet::desktop
