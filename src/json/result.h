// Result codes of the JSON library (family 0x8084).
#pragma once

#include <cstdint>

namespace quv::Json {

inline constexpr int32_t kResultOk = 0;
// The text is not JSON (also: nested deeper than kMaxDepth, or a file read with no buffer).
inline constexpr int32_t kResultSyntaxError = static_cast<int32_t>(0x80848101u);
// The heap ran out while parsing or writing. The library has one failure code for a parse, and
// its callers already treat it as "no usable document", so running out of memory shares it.
inline constexpr int32_t kResultNoMemory = kResultSyntaxError;
// The file of a parse from a file cannot be opened.
inline constexpr int32_t kResultFileOpen = static_cast<int32_t>(0x80848103u);
// A null-access callback was set on a value that is not a root with a root record.
inline constexpr int32_t kResultNotRoot = static_cast<int32_t>(0x80848104u);
// The library is not initialised, or terminate() on a handle that did not initialise it.
inline constexpr int32_t kResultNotInitialized = static_cast<int32_t>(0x80848110u);
inline constexpr int32_t kResultAlreadyInitialized = static_cast<int32_t>(0x80848111u);

}  // namespace quv::Json
