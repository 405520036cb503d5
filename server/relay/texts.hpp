#pragma once

#include <string_view>

// The relay side's own texts: errors of an attempt and the notes the user
// sees as the remote note.
namespace quillet::server::relay::texts {

// Notes of an attempt's outcome.
inline constexpr std::string_view kReachable = "Reachable anywhere via the Quillet relay.";
inline constexpr std::string_view kTimedOut = "relay did not respond (timed out)";

// Failures of the registration; the prefixes are followed by the WebSocket
// client's error text.
inline constexpr std::string_view kConnectFailed = "relay connect failed: ";
inline constexpr std::string_view kRegisterFailed = "relay register failed: ";
inline constexpr std::string_view kRelayError = "relay error: ";
inline constexpr std::string_view kClosedBeforeRegistering = "relay closed before registering";
inline constexpr std::string_view kBadRegistration = "relay sent a bad registration";
// {} is the status code, a space and its reason phrase ("404 Not Found").
inline constexpr std::string_view kNotUpgraded =
    "relay endpoint returned HTTP {} (expected a WebSocket upgrade) \u2014 `/__tunnel` is routed to the wrong "
    "service";
inline constexpr std::string_view kUnknownStatusReason = "<unknown status code>";

// The WebSocket client's error texts, by kind.
inline constexpr std::string_view kClosedNormally = "Connection closed normally";
inline constexpr std::string_view kAlreadyClosed = "Trying to work with closed connection";
inline constexpr std::string_view kIoError = "IO error: ";
inline constexpr std::string_view kNoAddress = "could not resolve to any address";
inline constexpr std::string_view kTlsError = "TLS error: ";
inline constexpr std::string_view kSpaceLimit = "Space limit exceeded: ";
inline constexpr std::string_view kProtocolError = "WebSocket protocol error: ";
inline constexpr std::string_view kUrlError = "URL error: ";
inline constexpr std::string_view kUrlScheme = "URL scheme not supported";
inline constexpr std::string_view kUrlNoHost = "No host name in the URL";
inline constexpr std::string_view kUrlEmptyHost = "URL contains empty host name";
inline constexpr std::string_view kUrlUnparsable = "the URL does not parse";
inline constexpr std::string_view kHttpFormatError = "HTTP format error: ";
// After kRegisterFailed: OpenSSL could not make the host's key for this relay.
inline constexpr std::string_view kNoHostKey = "the host's key for this relay cannot be made";

// Why a relayed body that its route reads as it arrives stopped short.
inline constexpr std::string_view kBodyAborted = "the relay aborted the request";
inline constexpr std::string_view kBodyClosed = "the request is over";
inline constexpr std::string_view kBodySpoolFailed = "the request body could not be held: ";

// Logged (target kLogTarget) when a response body fails after its head went out.
inline constexpr std::string_view kLogTarget = "quillet_server::relay";
inline constexpr std::string_view kBodyFailedMidway = "tunnelled response body failed midway; request aborted";

}  // namespace quillet::server::relay::texts
