// Result codes of the update service (family 0x8018): 0x801822xx for the update-list checker,
// its parser and its records. Codes of the registry, the network library, the HTTP client, the
// TLS library and the XML parser are passed through unchanged and are not listed here.
#pragma once

#include <cstdint>

namespace quv::Updater {

inline constexpr int32_t kUpdOk = 0;

// The update list's content, recorded by the parser.
inline constexpr int32_t kUpdErrUpdateType = int32_t(0x80182200u);       // not "full" or "patch"
inline constexpr int32_t kUpdErrImageUrlTooLong = int32_t(0x80182201u);  // over 1,024 bytes
inline constexpr int32_t kUpdErrRegionId = int32_t(0x80182202u);         // region without id
inline constexpr int32_t kUpdErrForceSystem = int32_t(0x80182203u);
inline constexpr int32_t kUpdErrForceSystemEx = int32_t(0x80182204u);
inline constexpr int32_t kUpdErrProductRequirement = int32_t(0x80182205u);
inline constexpr int32_t kUpdErrSystemDak = int32_t(0x80182207u);
inline constexpr int32_t kUpdErrSystemExDak = int32_t(0x80182208u);
inline constexpr int32_t kUpdErrPreinstDak = int32_t(0x8018220Au);
inline constexpr int32_t kUpdErrRoot = int32_t(0x8018220Cu);      // root not update_data_list
inline constexpr int32_t kUpdErrNoRegion = int32_t(0x8018220Du);  // no region for the console
inline constexpr int32_t kUpdErrUpdateDataOrder = int32_t(0x8018220Fu);
inline constexpr int32_t kUpdErrEarlyEndTag = int32_t(0x80182210u);  // before update_data/image
// The checker and the records.
inline constexpr int32_t kUpdErrNotParsed = int32_t(0x80182211u);
inline constexpr int32_t kUpdErrNoData = int32_t(0x80182213u);  // no entry, text or URL
// Set-up and arguments.
inline constexpr int32_t kUpdErrParserInitialized = int32_t(0x80182240u);
inline constexpr int32_t kUpdErrNoMemory = int32_t(0x80182241u);
inline constexpr int32_t kUpdErrInvalidArgument = int32_t(0x80182242u);
inline constexpr int32_t kUpdErrNoListUrl = int32_t(0x80182243u);
inline constexpr int32_t kUpdErrCdnUrlDevelopment = int32_t(0x80182245u);
inline constexpr int32_t kUpdErrNoProcessor = int32_t(0x80182246u);
// The list download and the size lookups.
inline constexpr int32_t kUpdErrHttpStatus = int32_t(0x80182260u);
inline constexpr int32_t kUpdErrRequestId = int32_t(0x80182261u);
inline constexpr int32_t kUpdErrChunked = int32_t(0x80182262u);
inline constexpr int32_t kUpdErrNoContentLength = int32_t(0x80182263u);

// The patch checker (the 0x801822xx codes it shares with the list checker have names of its own).
inline constexpr int32_t kUpdErrPatchResultCode = kUpdErrEarlyEndTag;  // code not 0, 1 or 2
inline constexpr int32_t kUpdErrNoPatchResult = kUpdErrNotParsed;      // no successful Check
inline constexpr int32_t kUpdErrPatchRequestFlag = int32_t(0x80182244u);
inline constexpr int32_t kUpdErrPatchNotInitialized = kUpdErrNoProcessor;

// The scheduler, its triggers and the title source.
inline constexpr int32_t kUpdErrNoTitleSource = int32_t(0x80182500u);
inline constexpr int32_t kUpdErrNoObject = int32_t(0x80182503u);  // a trigger cannot be created
// A null argument, a title that is not listed, no current title.
inline constexpr int32_t kUpdErrSchedulerArgument = int32_t(0x80182504u);
inline constexpr int32_t kUpdErrNoTrigger = int32_t(0x80182509u);

// The task dispatcher.
inline constexpr int32_t kUpdErrDispatcherInitialized = int32_t(0x80182601u);
inline constexpr int32_t kUpdErrDispatcherNoManager = int32_t(0x80182602u);

}  // namespace quv::Updater
