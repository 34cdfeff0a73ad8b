// Result codes of the progressive-install (Tesvin) family, 0x80B2, which the task model converts
// the service's errors into for its Tesvin callers. The service's own codes are in
// pyrk/base/obr_result.h.
#pragma once

#include <cstdint>

namespace obr {

inline constexpr int32_t kTesvinErrNotFound = int32_t(0x80B20001u);  // also: any other error
inline constexpr int32_t kTesvinErrFailed = int32_t(0x80B20002u);    // also: a bad chunk table
inline constexpr int32_t kTesvinErrNoMemory = int32_t(0x80B20003u);
inline constexpr int32_t kTesvinErrInvalidArgument = int32_t(0x80B20004u);
inline constexpr int32_t kTesvinErrNoState = int32_t(0x80B20008u);
// No Tesvin task with that handle (task id).
inline constexpr int32_t kTesvinErrNoTask = int32_t(0x80B20009u);
inline constexpr int32_t kTesvinErrBadChunkList = int32_t(0x80B2000Bu);
inline constexpr int32_t kTesvinErrBadChunkId = int32_t(0x80B2000Cu);
// An install speed outside 0 to 2.
inline constexpr int32_t kTesvinErrBadSpeed = int32_t(0x80B2000Du);
inline constexpr int32_t kTesvinErrNotSupported = int32_t(0x80B2000Eu);
inline constexpr int32_t kTesvinErrRefused = int32_t(0x80B2000Fu);
inline constexpr int32_t kTesvinErrBadLocus = int32_t(0x80B20010u);

}  // namespace obr
