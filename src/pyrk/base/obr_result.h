// Result codes of the transfer service (family 0x8099). Errors of the layers underneath (the
// kernel family 0x80020000 + errno, the framework's 0x80AF codes, -1 from the framework's path
// operations) are passed through unchanged and are not listed here.
#pragma once

#include <cstdint>

namespace obr {

inline constexpr int32_t kObrOk = 0;
inline constexpr int32_t kObrErrAlreadyStarted = int32_t(0x80990001u);
inline constexpr int32_t kObrErrNotStarted = int32_t(0x80990002u);
inline constexpr int32_t kObrErrNoHeap = int32_t(0x80990003u);  // service heap not created
inline constexpr int32_t kObrErrInvalidArgument = int32_t(0x80990004u);
// A JSON request without its "data" object.
inline constexpr int32_t kObrErrNoData = int32_t(0x80990005u);
inline constexpr int32_t kObrErrNotSupported = int32_t(0x80990006u);  // not on this processor
inline constexpr int32_t kObrErrInvalidState = int32_t(0x80990007u);
inline constexpr int32_t kObrErrFailed = int32_t(0x80990008u);  // an underlying call failed
// A JSON request whose API id has no handler.
inline constexpr int32_t kObrErrNoHandler = int32_t(0x80990009u);
// A progressive-install status document that breaks its grammar or its chunk table.
inline constexpr int32_t kObrErrInvalidStatusDoc = int32_t(0x8099000Au);
inline constexpr int32_t kObrErrCanceled = int32_t(0x8099000Bu);
inline constexpr int32_t kObrErrNoMemory = int32_t(0x80990011u);  // service heap exhausted
// A registration finds a like task already queued.
inline constexpr int32_t kObrErrAlreadyQueued = int32_t(0x80990015u);
inline constexpr int32_t kObrErrQueueRefused = int32_t(0x80990018u);
inline constexpr int32_t kObrErrNoSuchTask = int32_t(0x80990019u);
// Parameter and history store.
inline constexpr int32_t kObrErrKeyAbsent = int32_t(0x80990020u);
inline constexpr int32_t kObrErrValueTooLong = int32_t(0x80990021u);
inline constexpr int32_t kObrErrStoreNotOpen = int32_t(0x80990022u);
inline constexpr int32_t kObrErrShortIo = int32_t(0x80990023u);
inline constexpr int32_t kObrErrSizeMismatch = int32_t(0x80990024u);
inline constexpr int32_t kObrErrHttpStatus = int32_t(0x80990027u);
// An HTTP response without a length that applies (none, chunked or gzip-encoded).
inline constexpr int32_t kObrErrNoContentLength = int32_t(0x80990028u);
// A response header value that names no realm, or no media type with a "/"; an uploaded item
// without a path name.
inline constexpr int32_t kObrErrNoHeaderValue = int32_t(0x8099002Fu);
// A server certificate with a verification error that the transaction refuses.
inline constexpr int32_t kObrErrSslRefused = int32_t(0x80990036u);
// A package (on a disc, or downloaded) that belongs to another content id than the task's.
inline constexpr int32_t kObrErrOtherContent = int32_t(0x80990038u);
inline constexpr int32_t kObrErrNoFreeSpace = int32_t(0x80990039u);  // reserve not exceeded
// A read that brought fewer bytes than were due: a file shorter than its length, a download
// source that ended before its item's registered length, an item file of another length, a
// package piece shorter than its manifest says, a read at the end of a split package.
inline constexpr int32_t kObrErrShortRead = int32_t(0x8099003Au);
// An upload's parameter file missing, empty, longer than the act's transfer buffer or unreadable.
inline constexpr int32_t kObrErrNoUploadParam = int32_t(0x8099003Bu);
inline constexpr int32_t kObrErrNoIpAddress = int32_t(0x80990045u);  // network never got one
inline constexpr int32_t kObrErrNoAct = int32_t(0x80990050u);
inline constexpr int32_t kObrErrStreamCannotSeek = int32_t(0x80990051u);
// Block bitmaps: a block of the range is not set; a bitmap file (and its backup) unusable. The
// second also stands for data that does not match what it must: a package digest other than the
// manifest's, a block of chunk data missing or short.
inline constexpr int32_t kObrErrBlockNotSet = int32_t(0x80990052u);
inline constexpr int32_t kObrErrBadBitmapFile = int32_t(0x80990053u);
// A package file to copy that is empty, missing, or not of the size its header gives.
inline constexpr int32_t kObrErrBadPackageFile = kObrErrBadBitmapFile;
// The same code for a package whose header names no chunk table.
inline constexpr int32_t kObrErrNoChunkTable = kObrErrBadBitmapFile;
inline constexpr int32_t kObrErrStreamShortWrite = int32_t(0x80990054u);
// A content id with a character outside its pattern.
inline constexpr int32_t kObrErrBadContentId = int32_t(0x80990055u);
// An upload's parameter file without a usable "meta" list (absent, null, empty, an element null;
// for Twitter also text that is not JSON), or an album id that is not one plain path segment.
inline constexpr int32_t kObrErrBadUploadMeta = int32_t(0x80990058u);
// Act answers.
inline constexpr int32_t kObrActInstallLater = int32_t(0x80990080u);
inline constexpr int32_t kObrActStopQuietly = int32_t(0x80990081u);
inline constexpr int32_t kObrActRetry = int32_t(0x80990082u);

}  // namespace obr
