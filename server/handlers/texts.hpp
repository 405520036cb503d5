#pragma once

#include <string_view>

// The API's own texts: the messages of its error answers, the names and
// kinds it records in the activity log, and the messages it logs.
namespace quillet::server::handlers {

// Log targets.
inline constexpr std::string_view kHandlersLogTarget = "quillet_server::handlers";
inline constexpr std::string_view kErrorLogTarget = "quillet_server::error";

// Error answers ({"error": …}). What CoreError kinds answer:
inline constexpr std::string_view kPathEscapes = "path escapes the shared folder";
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kInvalidPath = "invalid path";
inline constexpr std::string_view kInternalError = "internal error";
// The share gate and the other checks of who asks:
inline constexpr std::string_view kShareNotFound = "share not found";
inline constexpr std::string_view kMissingBearerToken = "missing bearer token";
inline constexpr std::string_view kNotPaired = "not paired with this share";
inline constexpr std::string_view kPermissionDenied = "permission denied for this operation";
inline constexpr std::string_view kOwnerPinRequired = "this action requires the owner master PIN";
inline constexpr std::string_view kAdminLocalOnly = "admin endpoints are local-only";
// Event streams past their caps (per token, per peer, overall):
inline constexpr std::string_view kTooManyEventStreams = "too many open event streams";
// Pairing and its requests:
inline constexpr std::string_view kUnknownRequest = "unknown request";
inline constexpr std::string_view kNoPendingRequest = "no pending request with that code";
// Files:
inline constexpr std::string_view kNotADirectory = "path is not a directory";
inline constexpr std::string_view kPathIsNotAFile = "path is not a file";
inline constexpr std::string_view kRefusingRootDelete = "refusing to delete the shared root";
inline constexpr std::string_view kCannotRenameRoot = "cannot rename the root folder";
inline constexpr std::string_view kCannotCreateRoot = "cannot create the root folder";
// Uploads (the two prefixes are followed by the multipart reader's text):
inline constexpr std::string_view kUploadTargetNotDirectory = "upload target is not a directory";
inline constexpr std::string_view kMalformedUpload = "malformed upload: ";
inline constexpr std::string_view kUploadReadError = "upload read error: ";
inline constexpr std::string_view kInvalidFilename = "invalid filename";
inline constexpr std::string_view kNoFilesInUpload = "no files in upload";
inline constexpr std::string_view kUploadDiskFull =
    "There is not enough free space on the host's disk for this upload; nothing of the file was kept.";
inline constexpr std::string_view kUploadNameTaken =
    "A file of this name appeared in the folder during the upload; it was not replaced.";

// Who did something, as the activity log names them.
inline constexpr std::string_view kDefaultDeviceName = "Device";  // a pairing request without a name
inline constexpr std::string_view kAnonymousDevice = "A device";  // a request whose token names no client
inline constexpr std::string_view kOwnerDevice = "Owner";         // the PIN holder, who deletes
// What they did (activity kinds).
inline constexpr std::string_view kDownloadKind = "download";
inline constexpr std::string_view kUploadKind = "upload";
inline constexpr std::string_view kDeleteKind = "delete";

// Logged events.
inline constexpr std::string_view kLogPairingFailed = "pairing failed";
inline constexpr std::string_view kLogClientPaired = "client paired";
inline constexpr std::string_view kLogPairingRequested = "reverse pairing requested";
inline constexpr std::string_view kLogOwnerApproved = "owner approved pairing";
inline constexpr std::string_view kLogOwnerDenied = "owner denied pairing";
inline constexpr std::string_view kLogOperatorApproved = "operator approved pairing";
inline constexpr std::string_view kLogDownloaded = "file downloaded";
inline constexpr std::string_view kLogUploaded = "file uploaded";
inline constexpr std::string_view kLogDeleted = "deleted";
inline constexpr std::string_view kLogInternalError = "internal error";

}  // namespace quillet::server::handlers
