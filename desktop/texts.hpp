#pragma once

#include <chrono>
#include <cstddef>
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

// The version the sharing server reports.
inline constexpr std::string_view kServerVersion = "0.1.0";
// The state database, beside config.db.
inline constexpr std::string_view kStateDbName = "quillet-state.db";

inline constexpr std::string_view kAddFolderFirst = "Add at least one folder first.";
inline constexpr std::string_view kInvalidBindAddress = "invalid bind address";
inline constexpr std::string_view kRemoteConnecting = "Connecting\u2026";
inline constexpr std::string_view kStartingHostLog = "starting host: binding LAN listener";
inline constexpr std::string_view kListenerCleanLog = "LAN listener shut down cleanly";
inline constexpr std::string_view kListenerStoppedLog = "LAN listener stopped: ";
inline constexpr std::string_view kMdnsFailedLog = "mDNS advertisement failed (discovery only): ";
inline constexpr std::string_view kRestartFailedLog = "host restart failed: ";
// The first address a UDP socket is connected to, to learn the LAN address
// (nothing is sent).
inline constexpr std::string_view kLanProbeAddress = "8.8.8.8";
inline constexpr unsigned short kLanProbePort = 80;
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";

// "Can’t start sharing — the shared folder(s) no longer exist: …" is built by
// missing_folders_message (host_manager.cpp) from these parts.
inline constexpr std::string_view kMissingFoldersStart = "Can\u2019t start sharing \u2014 the shared folder";
inline constexpr std::string_view kMissingFoldersMiddle = " no longer exist: ";
inline constexpr std::string_view kMissingFoldersEnd = ". Re-add or relocate ";
inline constexpr std::string_view kMissingFoldersTail = " in Shares.";

// ---------------------------------------------------------------------------
// Command table and shell

inline constexpr std::string_view kOnlyHttpUrls = "only http(s) urls are allowed";
// Answer of a call whose command never answered (a task dropped at shutdown).
inline constexpr std::string_view kNoAnswer = "the command ended without an answer";

// Shell calls.
inline constexpr std::string_view kNotificationGranted = "granted";

// ---------------------------------------------------------------------------
// Limits

// Threads of the runtime that serves the LAN listener and its requests.
inline constexpr unsigned kListenerThreads = 4;
// Threads that run the async commands. Command bodies block their thread
// (file work, HTTP calls of the join client), so several may run at once.
inline constexpr unsigned kCommandThreads = 8;
// How long wifi_name waits for nmcli.
inline constexpr std::chrono::milliseconds kWifiToolTimeout{2000};
// The most output taken from a helper program.
inline constexpr std::size_t kChildOutputLimit = 1 << 20;

}  // namespace quillet::desktop
