/*
 * Declares what the page can ask of other hosts: find them, list their shares, request access,
 * list and download media, pair a phone, and protect the tokens it saves. Every function reports
 * failure as text in std::expected. Access takes more than one call: a request comes first, then
 * polls that carry its id.
 */
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop/command_table.hpp"
#include "desktop/join/records.hpp"

// The join client's commands of the page: each a thin row body over
// desktop/join/, which does the work.
namespace quillet::desktop {

std::expected<std::vector<join::DiscoveredHost>, std::string> connect_discover_local(CommandContext& context);
std::expected<std::vector<join::JoinShare>, std::string> connect_list_shares(CommandContext& context,
                                                                            std::string base);
std::expected<join::PairRequest, std::string> connect_pair_request(CommandContext& context, std::string base,
                                                                   std::string share, std::string client_name);
// Needs the base and share along with the request id on every poll, since nothing is remembered
// from connect_pair_request.
std::expected<join::PairPollResp2, std::string> connect_pair_poll(CommandContext& context, std::string base,
                                                                  std::string share, std::string request_id);
// Either base may be absent. Success without a value is a result of its own, apart from an error,
// so the caller has to test both layers.
std::expected<std::optional<std::string>, std::string> join_pick_base(CommandContext& context,
                                                                      std::optional<std::string> local_base,
                                                                      std::optional<std::string> relay_base);
// The token may be absent here, while connect_download takes one in every call.
std::expected<std::vector<join::JoinMedia>, std::string> join_media(CommandContext& context, std::string base,
                                                                    std::string share,
                                                                    std::optional<std::string> token);

std::expected<std::string, std::string> connect_download(CommandContext& context, std::string base,
                                                        std::string share, std::string token, std::string path,
                                                        std::string filename);

// Phone pairing through the pairing service.
std::expected<join::TvPairStart, std::string> tv_pair_start(CommandContext& context,
                                                            std::optional<std::string> device_name);
std::expected<join::PairPollResp, std::string> tv_pair_poll(CommandContext& context, std::string session_id,
                                                            std::string code);

// Saved hosts' tokens at rest.
std::expected<std::string, std::string> protect_token(CommandContext& context, std::string token);
// Text saved before protection existed comes back unchanged, so the page can pass every saved
// token through here. On kTokenKeyUnavailable the saved text should be kept, because the place
// that did not answer may still hold its key.
std::expected<std::string, std::string> unprotect_token(CommandContext& context, std::string token);

}  // namespace quillet::desktop
