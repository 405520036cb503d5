#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

// The join client's texts and limits, in one place so that tests can hold
// them and a change of wording happens once.
namespace quillet::desktop::join {

inline constexpr std::string_view kDefaultScope = "local";

// ---------------------------------------------------------------------------
// Sentences of the commands. "{}" stands for status_text of a status.

inline constexpr std::string_view kReachThatDevice =
    "Couldn\u2019t reach that device. Make sure it\u2019s on and on the same Wi\u2011Fi.";
inline constexpr std::string_view kReachThisDevice =
    "Couldn\u2019t reach this device. Make sure it\u2019s on and on the same Wi\u2011Fi.";
inline constexpr std::string_view kLostConnection = "Lost connection to that device.";
inline constexpr std::string_view kReachToDownload = "Couldn\u2019t reach that device to download.";
inline constexpr std::string_view kListFoldersStatus = "Couldn't list folders ({}).";
inline constexpr std::string_view kRequestFolderStatus = "Couldn't request this folder ({}).";
inline constexpr std::string_view kPairingFailedStatus = "Pairing failed ({}).";
inline constexpr std::string_view kLoadFolderStatus = "Couldn't load this folder ({}).";
inline constexpr std::string_view kShareAgain = "This folder needs to be shared again from your phone.";
inline constexpr std::string_view kDownloadStatus = "Couldn't download this file ({}).";
inline constexpr std::string_view kNoHomeFolder = "Couldn\u2019t find your home folder.";
inline constexpr std::string_view kPairingServiceStatus = "pairing service error ({})";
inline constexpr std::string_view kNoFreeName = "There are already too many files with this name in Downloads.";
inline constexpr std::string_view kDiskFull =
    "There isn\u2019t enough free space in Downloads for this file; nothing was saved.";

// The HTTP client's own texts.
inline constexpr std::string_view kDecodeError = "error decoding response body";
inline constexpr std::string_view kAnswerTooLarge =
    "That device sent a far larger answer than any list of folders or files; it was not read.";
inline constexpr std::string_view kUnsupportedScheme = "unsupported URL scheme: only http and https are allowed";
inline constexpr std::string_view kBadHeaderValue = "invalid header value: control characters are not allowed";
inline constexpr std::string_view kUnknownStatus = "<unknown status code>";

// ---------------------------------------------------------------------------
// Time-outs of one exchange, connecting through the last byte of the body.

inline constexpr std::chrono::milliseconds kListTimeout{8000};
inline constexpr std::chrono::milliseconds kPairRequestTimeout{8000};
inline constexpr std::chrono::milliseconds kPairPollTimeout{8000};
inline constexpr std::chrono::milliseconds kLocalProbeTimeout{4000};
inline constexpr std::chrono::milliseconds kRelayProbeTimeout{6000};
// Asking a host found on the LAN whether it is this computer's own.
inline constexpr std::chrono::milliseconds kOwnHostProbeTimeout{1500};
inline constexpr std::chrono::milliseconds kMediaTimeout{12000};
inline constexpr std::chrono::milliseconds kDownloadTimeout{120000};
inline constexpr std::chrono::milliseconds kTvPairStartTimeout{10000};
inline constexpr std::chrono::milliseconds kTvPairPollTimeout{8000};

// The largest JSON answer read into memory (a listing of shares or media,
// a pairing request or poll). A media list of 10,000 files is about 2 MiB;
// an answer past this is refused as it arrives, so that a hostile host
// cannot fill the desktop's memory.
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

// Listing shares retries connection failures: at most this many attempts,
// the n-th wait (n from 1) lasting n times the step.
inline constexpr int kListAttempts = 5;
inline constexpr std::chrono::milliseconds kListRetryStep{300};

// How long discovery listens.
inline constexpr std::chrono::milliseconds kDiscoverySpan{2500};

// ---------------------------------------------------------------------------
// Downloads and showing the saved file

inline constexpr std::string_view kDownloadsFolder = "Downloads";
inline constexpr std::string_view kFallbackFileName = "download";
// Numbered names tried after the plain one: "name (1).ext" to "name (999).ext".
inline constexpr int kMaxNameNumber = 999;
// How long showing a file may take over D-Bus before xdg-open is used.
inline constexpr int kFileManagerCallTimeoutMs = 3000;
inline constexpr std::string_view kFolderOpener = "xdg-open";

// ---------------------------------------------------------------------------
// Phone pairing

// The pairing service's base when QUILLET_PAIRING_URL does not set one: the
// host of the default relay endpoint (a reserved placeholder name).
inline constexpr std::string_view kDefaultPairingBase = "https://relay.quillet.invalid";
inline constexpr std::string_view kPairingUrlVariable = "QUILLET_PAIRING_URL";
inline constexpr std::string_view kPairingPath = "/api/tv/pair";
inline constexpr std::string_view kPairingLinkStart = "quillet://tvpair?session=";
// The smallest width of the phone pairing QR image, in pixels.
inline constexpr int kPhoneQrMinimumPixels = 220;

}  // namespace quillet::desktop::join
