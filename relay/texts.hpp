/*
 * Supplies the relay's wording as views over string literals, which stay valid for the whole run
 * and need no owner. Texts with {} are templates: the number and order of their slots must match
 * the values that the code filling them supplies. Tunnel::read_frames shows how the logging part
 * fits together: a kLog name first, then the event's text, then fields such as the slug and a
 * reason.
 */
#pragma once

#include <string_view>

// Every text of the relay service in one place: the command line's, the
// answers it gives the public, and what it logs.
namespace quillet::relay::texts {

// --- command line ------------------------------------------------------------

inline constexpr std::string_view kUsageHead =
    "usage: quillet-relay [--listen HOST:PORT] [--public-base URL] [--tunnel-prefix PATH]\n"
    "                     [--tls-cert FILE --tls-key FILE] [limit flags...]\n"
    "\n"
    "A relay for Quillet hosts and a pairing service. Once listening it prints one JSON\n"
    "line, {\"listen\":\"HOST:PORT\",\"publicBase\":\"URL\"}; SIGTERM or SIGINT stop it.\n"
    "A flag's value may follow it or be joined with \"=\". DURATION: 250ms, 30s, 5m\n"
    "(a bare number is seconds). SIZE: bytes, or with KiB, MiB or GiB.\n"
    "\n";
// Two spaces before the flag and six before its description set the layout that flag texts printed
// between kUsageHead and this one need to line up.
inline constexpr std::string_view kUsageTail = "  --help\n      this text\n";
// {} is the program's own error line.
inline constexpr std::string_view kCommandLineError = "quillet-relay: {}\n(--help lists the flags)\n";
inline constexpr std::string_view kStartError = "quillet-relay: {}\n";

// The sentences from here to kUnspecifiedPublicBase have neither program name nor newline, so they
// fit the {} of kCommandLineError or kStartError, which bring both.
inline constexpr std::string_view kUnknownFlag = "unknown flag {}";
inline constexpr std::string_view kMissingValue = "{} needs a value ({})";
// The last slot suits one of the "expected" phrases below: filled with --max-frame-bytes, 0 and
// kBadSize it reads "--max-frame-bytes 0: expected a size above 0 (bytes, KiB, MiB or GiB)".
inline constexpr std::string_view kBadValue = "{} {}: {}";
inline constexpr std::string_view kBadCount = "expected a whole number above 0";
inline constexpr std::string_view kBadSize = "expected a size above 0 (bytes, KiB, MiB or GiB)";
inline constexpr std::string_view kBadDuration = "expected a duration above 0 (250ms, 30s, 5m)";
// An IPv6 address has colons of its own, so without the brackets it would be unclear where the
// port starts.
inline constexpr std::string_view kBadListen = "expected HOST:PORT (IPv6 as [ADDRESS]:PORT)";
inline constexpr std::string_view kBadPublicBase =
    "expected an http or https URL without user, query or fragment";
inline constexpr std::string_view kBadTunnelPrefix = "expected a path of letters, digits, \"-._~\" and \"/\"";
inline constexpr std::string_view kBadHeaderName = "expected a header name";
inline constexpr std::string_view kBadProxies =
    "expected IP addresses or ADDRESS/BITS ranges separated by commas";
inline constexpr std::string_view kTlsPair = "--tls-cert and --tls-key go together";
// Tunnel::keep_alive counts the timeout from the last sign of life. With an interval of 30s and a
// timeout of 20s, a quiet host would be cut off at 20s, before its first ping was due at 30s.
inline constexpr std::string_view kPingOrder = "--ping-timeout must be longer than --ping-interval";
inline constexpr std::string_view kFrameOverMessage = "--max-frame-bytes must not exceed --max-message-bytes";
// 16MiB is 16777216 bytes, so the largest value this wording allows is 16777211.
inline constexpr std::string_view kBodyFrameTooLarge =
    "--body-frame-bytes must leave 5 bytes below 16MiB, the largest frame hosts take";

// Start-up failures; {} is the system's reason.
inline constexpr std::string_view kResolveFailed = "cannot resolve {}: {}";
inline constexpr std::string_view kBindFailed = "cannot listen on {}: {}";
inline constexpr std::string_view kTlsFailed = "cannot load the TLS certificate or key: {}";
// The one slot is the listening address; the URLs are fixed examples. A wildcard address makes a
// socket accept on every interface, but it is no destination that a device elsewhere could connect
// to.
inline constexpr std::string_view kWildcardNeedsPublicBase =
    "listening on {} (every address of this machine) gives hosts no address that devices can reach: pass "
    "--public-base with the URL at which the public reaches this relay (--public-base https://relay.example.org, "
    "or http://192.0.2.10:8080 on one network)";
inline constexpr std::string_view kUnspecifiedPublicBase =
    "expected the address devices reach, not 0.0.0.0 or [::]";

// --- answers to the public (JSON {"error": …} bodies) ---------------------------

inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kNoSuchHost = "no host is connected at this address";
// Tunnel::open reports a full tunnel as Busy and a client's used-up share as AddressBusy, and it
// checks the share first. A client at its share is therefore turned away even while the tunnel has
// room for others.
inline constexpr std::string_view kHostBusy = "the host has too many requests open; try again";
inline constexpr std::string_view kAddressBusy =
    "too many requests open to this host from your address; try again once they are done";
inline constexpr std::string_view kTooManyTunnelsFromAddress = "too many hosts from your address";
inline constexpr std::string_view kHostGone = "the host went away before it answered";
inline constexpr std::string_view kHostRefused = "the host could not take the request";
inline constexpr std::string_view kTooManyTunnels = "the relay has no room for another host";
inline constexpr std::string_view kUpgradeRequired = "this address takes WebSocket upgrades only";
inline constexpr std::string_view kBadRequest = "malformed request";
inline constexpr std::string_view kBadTarget = "the request target must be a path of visible ASCII";
inline constexpr std::string_view kHeadTooLarge = "request head too large";
inline constexpr std::string_view kHeadTimeout = "request head not received in time";
inline constexpr std::string_view kBodyTooLarge = "request body too large";
inline constexpr std::string_view kMethodNotAllowed = "method not allowed";

// The pairing service.
inline constexpr std::string_view kPairingFull = "too many pairing sessions; try again later";
inline constexpr std::string_view kTooManyPairingsFromAddress =
    "too many pairing sessions from your address; try again later";
inline constexpr std::string_view kPollQueryMissing = "sessionId and code are required";
inline constexpr std::string_view kNoSuchPairing = "no such pairing session";
inline constexpr std::string_view kPairingExpired = "pairing session expired";
// The quotes inside belong to the text, so it has to be escaped when it goes into a JSON string;
// pasted in raw, it would end that string early.
inline constexpr std::string_view kBadClaim = "expected {\"code\":…,\"host\":{…}}";
inline constexpr std::string_view kHostNotObject = "host must be a JSON object";
inline constexpr std::string_view kClaimTooLarge = "claim too large";
inline constexpr std::string_view kWrongCode = "no pairing session waits for this code";
inline constexpr std::string_view kTooManyWrongClaims = "too many wrong claims; try again later";

// --- logging ------------------------------------------------------------------

inline constexpr std::string_view kLogService = "quillet_relay";
inline constexpr std::string_view kLogTunnel = "quillet_relay::tunnel";
inline constexpr std::string_view kLogPublic = "quillet_relay::public";
inline constexpr std::string_view kLogPairing = "quillet_relay::pairing";

inline constexpr std::string_view kListening = "relay listening";
inline constexpr std::string_view kShuttingDown = "shutting down";
inline constexpr std::string_view kStopped = "relay stopped";
inline constexpr std::string_view kAcceptFailed = "accept failed";
inline constexpr std::string_view kTooManyConnections = "connection refused: too many open";

inline constexpr std::string_view kTunnelRefused = "tunnel refused";
inline constexpr std::string_view kTunnelRegistered = "tunnel registered";
// Tunnel::end logs this with the slug and no reason. It also comes after a warning such as
// kTunnelMalformed, so one tunnel can leave two lines.
inline constexpr std::string_view kTunnelClosed = "tunnel closed";
inline constexpr std::string_view kTunnelMalformed = "host sent a malformed frame; tunnel closed";
// Tunnel::keep_alive logs this once nothing has come from the host for the ping timeout; data
// counts as a sign of life just as control frames do. While the reader is paused for a slow client
// no verdict is given, since the relay itself is not reading.
inline constexpr std::string_view kTunnelSilent = "host stopped answering pings; tunnel closed";
inline constexpr std::string_view kTunnelMessageRefused = "host's message refused; tunnel closed";
inline constexpr std::string_view kTunnelReplaced = "the host registered again; its old tunnel closed";

// Reasons (the "reason" field) of a refused or closed tunnel.
inline constexpr std::string_view kReasonNoRegister = "the first message was not a REGISTER";
inline constexpr std::string_view kReasonBadRegister = "malformed REGISTER";
inline constexpr std::string_view kReasonRegisterTimeout = "no REGISTER in time";
inline constexpr std::string_view kReasonUpgradeFailed = "WebSocket upgrade failed";
inline constexpr std::string_view kReasonFull = "too many tunnels";
inline constexpr std::string_view kReasonAddressFull = "too many tunnels from this address";
inline constexpr std::string_view kReasonHostClosed = "the host closed it";
inline constexpr std::string_view kReasonShutdown = "the relay is shutting down";
inline constexpr std::string_view kReasonMessageTooBig = "a message or frame past its bound";
// Tunnel::handle checks each piece of a head against what is left of max_head_bytes. With a bound
// of 65536 and 60000 bytes gathered, a piece of 5536 still fits and one of 5537 ends the tunnel.
inline constexpr std::string_view kReasonHeadTooBig = "a response head past its bound";
inline constexpr std::string_view kReasonTextMessage = "a text message";

inline constexpr std::string_view kRequest = "request";
inline constexpr std::string_view kRequestAborted = "request aborted";
inline constexpr std::string_view kReasonNoProgress = "no progress";
inline constexpr std::string_view kReasonClientGone = "the client went away";
inline constexpr std::string_view kReasonHostAborted = "the host aborted it";
inline constexpr std::string_view kReasonHostGone = "the tunnel closed";
inline constexpr std::string_view kReasonBodyLimit = "request body too large";
inline constexpr std::string_view kReasonBadLength = "the host's body did not match its length";
// Tunnel::open looks for a request to displace only once max_open_requests are open: at a limit of
// 100, the 101st can cost a slow upload its place, and the total stays at 100.
inline constexpr std::string_view kReasonGaveWay = "the tunnel was full and its body had moved least: its place went to a newcomer";

inline constexpr std::string_view kPairingStarted = "pairing session started";
inline constexpr std::string_view kPairingClaimed = "pairing session claimed";
inline constexpr std::string_view kPairingCollected = "pairing session handed out";
inline constexpr std::string_view kWrongClaim = "wrong pairing claim";
inline constexpr std::string_view kClaimsLimited = "pairing claims limited";
inline constexpr std::string_view kPairingsLimited = "pairing sessions limited";

// What stands in for a secret in a logged request target.
inline constexpr std::string_view kRedacted = "[redacted]";

}  // namespace quillet::relay::texts
