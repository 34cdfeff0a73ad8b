#include "pyrk/base/obr_param_image.h"

#include <cstring>

#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

uint32_t Word(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutWord(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

void PutHeader(unsigned char* p, uint32_t key, uint32_t capacity, uint32_t length) {
  PutWord(p, key);
  PutWord(p + 4, capacity);
  PutWord(p + 8, length);
}

}  // namespace

int ObrParamFind(const unsigned char* copy, uint64_t size, ObrParamKey key, ObrParamSpot& spot) {
  uint64_t at = kObrParamHeaderSize;
  while (at < size) {
    if (size - at < kObrParamChunkHeaderSize) return kObrErrShortIo;
    const unsigned char* p = copy + at;
    ObrParamChunkHeader h{Word(p), Word(p + 4), Word(p + 8)};
    uint64_t next = at + kObrParamChunkHeaderSize + h.capacity;
    // A chunk whose data would run past the end is a cut copy: neither its value nor whatever
    // an append after it would be found again.
    if (next > size) return kObrErrShortIo;
    if (h.key == key) {
      spot.at = at;
      spot.header = h;
      return 0;
    }
    at = next;
  }
  spot.at = at;
  spot.header = ObrParamChunkHeader{};
  return kObrErrKeyAbsent;
}

int ObrParamStore(ObrBuffer& image, ObrParamKey key, const void* data, unsigned len) {
  if (len > 0 && !data) return kObrErrInvalidArgument;
  ObrParamSpot spot;
  int rc = ObrParamFind(image.begin(), image.size(), key, spot);
  if (rc == kObrErrShortIo) return rc;
  if (rc == 0 && spot.header.capacity >= len) {
    unsigned char* p = image.begin() + spot.at;
    // An unchanged length leaves the header as it is.
    if (!(spot.header.capacity == len && spot.header.length == len)) {
      PutHeader(p, key, spot.header.capacity, len);
    }
    if (len) std::memcpy(p + kObrParamChunkHeaderSize, data, len);
    return 0;
  }
  // A new chunk at the end: where the scan stopped, which is 4 for a copy too short to hold a
  // chunk (the bytes before it read as they were, or as zeros).
  uint64_t old_size = image.size();
  uint64_t at = rc == 0 ? old_size : spot.at;
  uint64_t new_size = at + kObrParamChunkHeaderSize + len;
  if (new_size > 0xFFFFFFFFu) return kObrErrNoMemory;
  // The value may lie inside the image, which the resize may move: keep a copy of it first.
  ObrBuffer value;
  if (len && value.assign(data, len) != 0) return kObrErrNoMemory;
  if (image.resize(unsigned(new_size)) != 0) return kObrErrNoMemory;
  unsigned char* base = image.begin();
  if (at > old_size) std::memset(base + old_size, 0, size_t(at - old_size));
  if (rc == 0) PutWord(base + spot.at, 0);  // the outgrown chunk stays, deleted
  PutHeader(base + at, key, len, len);
  if (len) std::memcpy(base + at + kObrParamChunkHeaderSize, value.begin(), len);
  return 0;
}

}  // namespace obr
