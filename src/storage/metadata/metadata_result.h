// Result codes of the media metadata library (family 0x809D4000). The media type table answers
// with a code of its own, outside the family, that its callers compare against.
#pragma once

#include <cstdint>

namespace quvMetadataReaderWriter {

inline constexpr int32_t kMetadataOk = 0;
// A value, key copy, entry, field array or its growth, parser record, loaded-parser entry,
// manager or storage could not be allocated.
inline constexpr int32_t kMetadataErrNoMemory = int32_t(0x809D4001u);
// Invalid argument or not found: unknown value type, null callback, absent key, index beyond the
// array or at an empty slot, no file extension, unregistered extension, parser id or mime type,
// parser not loaded.
inline constexpr int32_t kMetadataErrInvalid = int32_t(0x809D4002u);
// The parser table already holds records.
inline constexpr int32_t kMetadataErrAlreadySetUp = int32_t(0x809D4003u);
// No free slot in the field array; a parser busy for a caller that does not wait; no idle parser
// that could be unloaded.
inline constexpr int32_t kMetadataErrBusy = int32_t(0x809D4004u);
// The storage knows no mime type for the file.
inline constexpr int32_t kMetadataErrNoMimeType = int32_t(0x809D4005u);
// Not initialised or nothing set yet: no field array, library not initialised, parser interface
// not registered, media type not handled by a field check.
inline constexpr int32_t kMetadataErrNotInitialized = int32_t(0x809D4011u);

}  // namespace quvMetadataReaderWriter

namespace quvMediaType {

// The media type id or MIME type text is not in the table.
inline constexpr int32_t kMediaTypeErrUnsupported = int32_t(0x87654301u);

}  // namespace quvMediaType
