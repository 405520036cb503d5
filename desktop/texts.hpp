#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The desktop's own texts and limits, in one place so that tests can hold
// them and a change of wording happens once.
namespace quillet::desktop {

// ---------------------------------------------------------------------------
// Log targets

inline constexpr std::string_view kHostLogTarget = "quillet_desktop_lib::host";
inline constexpr std::string_view kCommandLogTarget = "quillet_desktop_lib::commands";

// ---------------------------------------------------------------------------
// Host manager

// The state database, beside config.db.
inline constexpr std::string_view kStateDbName = "quillet-state.db";

inline constexpr std::string_view kAddFolderFirst = "Add at least one folder first.";
inline constexpr std::string_view kInvalidBindAddress = "invalid bind address";
inline constexpr std::string_view kRemoteConnecting = "Connecting\u2026";
inline constexpr std::string_view kRemoteReconnecting = "Reconnecting\u2026";
// The remote note once a registered tunnel has ended, until the next attempt.
inline constexpr std::string_view kRemoteLinkDown = "Relay link is down \u2014 reconnecting\u2026";
inline constexpr std::string_view kTunnelEndedLog = "relay tunnel ended; the public URL is gone until a reconnect";
// The remote note when an attempt's runtime cannot be built; the system's
// reason follows.
inline constexpr std::string_view kRemoteRuntimeFailed = "remote runtime: ";
// The host's secret towards relays (desktop/relay_host_secret.hpp); the
// system's reason follows the first two.
inline constexpr std::string_view kRelaySecretUnreadable = "cannot read the relay host secret: ";
inline constexpr std::string_view kRelaySecretUnwritable = "cannot store a relay host secret: ";
inline constexpr std::string_view kRelaySecretDamaged =
    "the relay host secret file holds no secret; it is kept as it is (remove it to make a new one)";
// Logged when a host registers without a secret: its public URL is then not
// kept for it across dropped connections.
inline constexpr std::string_view kRelayWithoutSecretLog = "registering with the relay without a host secret: ";
inline constexpr std::string_view kStartingHostLog = "starting host: binding LAN listener";
inline constexpr std::string_view kListenerCleanLog = "LAN listener shut down cleanly";
inline constexpr std::string_view kListenerStoppedLog = "LAN listener stopped: ";
inline constexpr std::string_view kMdnsFailedLog = "mDNS advertisement failed (discovery only): ";
inline constexpr std::string_view kRestartFailedLog = "host restart failed: ";
// A shared folder found gone while hosting, and found back; logged once each.
inline constexpr std::string_view kFolderMissingLog = "shared folder is missing; its devices stay paired";
inline constexpr std::string_view kFolderBackLog = "shared folder is back";
// A listener that cannot bind: "Port 7391 is already in use by another
// program." when the port is taken, else "Cannot listen on ADDRESS: " and
// the system's reason.
inline constexpr std::string_view kPortInUseStart = "Port ";
inline constexpr std::string_view kPortInUseEnd = " is already in use by another program.";
inline constexpr std::string_view kCannotListen = "Cannot listen on ";
// Shown once per episode in which wrong guesses lock out the host PIN.
inline constexpr std::string_view kPinGuessingNotice = "Someone is trying to guess this computer's PIN.";
inline constexpr std::string_view kListenerNoAnswer = "the LAN listener did not start in time";
// How long a start waits for the listener's bind, retries included (about
// three seconds), with room for a busy machine.
inline constexpr std::chrono::seconds kBindOutcomeWait{15};
// The first address a UDP socket is connected to, to learn the LAN address
// (nothing is sent).
inline constexpr std::string_view kLanProbeAddress = "8.8.8.8";
inline constexpr unsigned short kLanProbePort = 80;
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";
inline constexpr std::string_view kLanAddressChangedLog = "the LAN address changed";

// "Can’t start sharing — the shared folder(s) no longer exist: …" is built by
// missing_folders_message (host_manager.cpp) from these parts.
inline constexpr std::string_view kMissingFoldersStart = "Can\u2019t start sharing \u2014 the shared folder";
inline constexpr std::string_view kMissingFoldersMiddle = " no longer exist: ";
inline constexpr std::string_view kMissingFoldersEnd = ". Re-add or relocate ";
inline constexpr std::string_view kMissingFoldersTail = " in Shares.";

// ---------------------------------------------------------------------------
// Shares and settings commands

inline constexpr std::string_view kDeviceNameEmpty = "Device name can\u2019t be empty.";
// Followed by the path exactly as the page sent it.
inline constexpr std::string_view kFolderNotFound = "folder not found: ";
// A folder added again (the same folder, whatever path led to it).
inline constexpr std::string_view kFolderAlreadyShared = "This folder is already shared.";
// The activity events of a share removed while the host runs: one
// "disconnected" by the host, then one "device_removed" per revoked device.
inline constexpr std::string_view kDisconnectedKind = "disconnected";
inline constexpr std::string_view kDeviceRemovedKind = "device_removed";
inline constexpr std::string_view kHostDevice = "Host";

// ---------------------------------------------------------------------------
// Owner, device, activity and file commands

inline constexpr std::string_view kHostNotRunning = "host is not running";
inline constexpr std::string_view kUnknownShare = "unknown share";
inline constexpr std::string_view kNotADirectory = "not a directory";
inline constexpr std::string_view kNotAFile = "not a file";
inline constexpr std::string_view kFileTooLarge = "file too large to preview";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kFolderEntry = "folder";
inline constexpr std::string_view kFileEntry = "file";

// ---------------------------------------------------------------------------
// QR codes and pairing links

inline constexpr std::string_view kPairingLinkStart = "quillet://connect?url=";
// The QR encoder's answer to a text that no symbol holds at level M.
inline constexpr std::string_view kQrDataTooLong = "data too long";

// ---------------------------------------------------------------------------
// Command table and shell

inline constexpr std::string_view kOnlyHttpUrls = "only http(s) urls are allowed";
// Answer of a call whose command never answered (a task dropped at shutdown).
inline constexpr std::string_view kNoAnswer = "the command ended without an answer";

// Shell calls.
inline constexpr std::string_view kNotificationGranted = "granted";

// ---------------------------------------------------------------------------
// The program: identity, start-up, window and tray

inline constexpr std::string_view kProductName = "Zephlet";
inline constexpr std::string_view kAppVersion = "1.0.2";
// Names the program to the system; the single-instance lock and socket and
// the window's class are named after it.
inline constexpr std::string_view kAppIdentifier = "app.morvane.quillet";
inline constexpr std::string_view kDesktopLogTarget = "quillet_desktop_lib";
inline constexpr std::string_view kStartingLog = "Zephlet starting";
inline constexpr std::string_view kLogFilePrefix = "zephlet.log";
inline constexpr std::string_view kLogFolderName = "logs";
inline constexpr std::string_view kBuildFailed = "error while building Zephlet desktop: ";
inline constexpr std::string_view kShowItem = "Show Zephlet";
inline constexpr std::string_view kQuitItem = "Quit Zephlet";
// The one argument the program reads: lets WebKitWebDriver drive the window.
inline constexpr std::string_view kAutomationFlag = "--automation";
// The window program's file-creation mask: what it and WebKit make is the
// user's alone, unless made for others (core/creation_mask.hpp).
inline constexpr unsigned kPrivateCreationMask = 077;
// Exit codes: quit and a second launch, and a start-up that stops.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStartupFailed = 101;
// Environment: the usage-report endpoint handed to the page ("" sends
// nothing).
inline constexpr const char* kUsageUrlVariable = "QUILLET_USAGE_URL";

// ---------------------------------------------------------------------------
// Limits

// Threads of the runtime that serves the LAN listener and its requests.
inline constexpr unsigned kListenerThreads = 4;
// Threads that run the async commands. Command bodies block their thread
// (file work, launching a program), so several may run at once.
inline constexpr unsigned kCommandThreads = 8;
// The most blocking commands (the join client's, the token key's) that run
// at once, each on a thread of its own; more wait their turn. Each ends
// within its time-out.
inline constexpr std::size_t kBlockingCommandLimit = 64;
// How long wifi_name waits for nmcli.
inline constexpr std::chrono::milliseconds kWifiToolTimeout{2000};
// The most output taken from a helper program.
inline constexpr std::size_t kChildOutputLimit = 1 << 20;
// The window: its size at start and its smallest size, in logical pixels.
inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 880;
inline constexpr int kWindowMinHeight = 620;
// The most a second launch's message may hold.
inline constexpr std::size_t kSecondLaunchMessageLimit = 64 * 1024;
// How long a second launch tries to reach the first instance, which may
// still be starting.
inline constexpr std::chrono::milliseconds kSecondLaunchConnectTime{3000};
// The largest file read_text_file previews, in bytes (inclusive).
inline constexpr std::uint64_t kPreviewLimit = 2'097'152;
// The smallest side of a pairing link's QR image, in pixels.
inline constexpr int kPairingQrMinSide = 200;

}  // namespace quillet::desktop
