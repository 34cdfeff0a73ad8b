// Result codes of the mox:: framework (family 0x80AF). Platform failures that the framework passes
// through unchanged (-1 from the C library, positive error numbers from threads) are not listed.
#pragma once

#include <cstdint>

namespace mox {

// Threads.
inline constexpr int32_t kMoxErrThreadAlreadyStarted = int32_t(0x80AF0702u);

// Files.
inline constexpr int32_t kMoxErrFileBadOpenArg = int32_t(0x80AF5002u);    // missing, or not local
inline constexpr int32_t kMoxErrFileNoImpl = int32_t(0x80AF5003u);        // no implementation
inline constexpr int32_t kMoxErrFileNotSupported = int32_t(0x80AF5004u);  // not on this platform
inline constexpr int32_t kMoxErrFileFlagNotSupported = int32_t(0x80AF5005u);  // SetFlag/ClearFlag
inline constexpr int32_t kMoxErrFileNotFound = int32_t(0x80AF5022u);
inline constexpr int32_t kMoxErrFileAlreadyOpen = int32_t(0x80AF5028u);
inline constexpr int32_t kMoxErrFileNotOpen = int32_t(0x80AF5029u);
inline constexpr int32_t kMoxErrFileAsyncPending = int32_t(0x80AF5041u);
inline constexpr int32_t kMoxErrFileNoAsyncPending = int32_t(0x80AF5042u);

// Directories.
inline constexpr int32_t kMoxErrDirCannotOpen = int32_t(0x80AF5901u);  // also: null argument
inline constexpr int32_t kMoxErrDirNoMoreEntries = int32_t(0x80AF5902u);

}  // namespace mox
