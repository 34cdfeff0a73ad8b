// quvMediaType: media type ids and their MIME type texts and file extensions. An id's upper 16
// bits give the kind of medium (2 image, 4 video), the lower 16 the format. The table has two
// rows; lookups are exact (no case folding, no parameters stripped) and leave the out argument
// alone on failure, answering kMediaTypeErrUnsupported.
#pragma once

#include <cstdint>
#include <string>

namespace quvMediaType {

inline constexpr uint32_t kJpeg = 0x20001;  // "image/jpeg", "jpeg"
inline constexpr uint32_t kMp4 = 0x4000B;   // "video/mp4", "mp4"
inline constexpr uint32_t kKindImage = 2;
inline constexpr uint32_t kKindVideo = 4;

inline constexpr uint32_t Kind(uint32_t id) {
  return id >> 16;
}

int32_t getString(const uint32_t id, std::string& mimeType);
int32_t getExtension(const uint32_t id, std::string& extension);
int32_t getInt(const std::string& mimeType, uint32_t& id);

}  // namespace quvMediaType
