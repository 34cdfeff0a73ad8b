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

// Walks the chunks from `at` to the first one with *key (null: to the end of the copy).
int Walk(const unsigned char* copy, uint64_t size, uint64_t at, const ObrParamKey* key,
         ObrParamSpot& spot) {
  while (at < size) {
    if (size - at < kObrParamChunkHeaderSize) return kObrErrShortIo;
    const unsigned char* p = copy + at;
    ObrParamChunkHeader h{Word(p), Word(p + 4), Word(p + 8)};
    uint64_t next = at + kObrParamChunkHeaderSize + h.capacity;
    // A chunk whose data would run past the end is a cut copy: neither its value nor whatever
    // an append after it would be found again.
    if (next > size) return kObrErrShortIo;
    if (key && h.key == *key) {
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

}  // namespace

int ObrParamFind(const unsigned char* copy, uint64_t size, ObrParamKey key, ObrParamSpot& spot) {
  return Walk(copy, size, kObrParamHeaderSize, &key, spot);
}

bool ObrParamWhole(const unsigned char* copy, uint64_t size) {
  ObrParamSpot end;
  return size >= kObrParamHeaderSize &&
         Walk(copy, size, kObrParamHeaderSize, nullptr, end) == kObrErrKeyAbsent;
}

bool ObrParamView::has(ObrParamKey key) const {
  ObrParamSpot spot;
  return ObrParamFind(m_copy, m_size, key, spot) == 0;
}

int ObrParamView::get(ObrParamKey key, uint32_t& out) const {
  ObrParamSpot spot;
  if (int rc = ObrParamFind(m_copy, m_size, key, spot); rc != 0) return rc;
  // A length past the capacity is damage: the value would run into the next chunk.
  if (spot.header.length != sizeof out || spot.header.capacity < sizeof out) {
    return kObrErrSizeMismatch;
  }
  out = Word(m_copy + spot.at + kObrParamChunkHeaderSize);
  return 0;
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
  // chunk (the bytes before it read as they were, or as zeros). Behind an outgrown chunk the
  // rest of the copy must be whole too, or the new chunk could never be found again.
  uint64_t old_size = image.size();
  uint64_t rest = spot.at + kObrParamChunkHeaderSize + spot.header.capacity;
  if (rc == 0) {
    ObrParamSpot end;
    if (Walk(image.begin(), old_size, rest, nullptr, end) == kObrErrShortIo) return kObrErrShortIo;
  }
  uint64_t at = rc == 0 ? old_size : spot.at;
  uint64_t new_size = at + kObrParamChunkHeaderSize + len;
  if (new_size > 0xFFFFFFFFu) return kObrErrNoMemory;
  // The value may lie inside the image, which the resize may move: keep a copy of it first.
  ObrBuffer value;
  if (len && value.assign(data, len) != 0) return kObrErrNoMemory;
  if (image.resize(unsigned(new_size)) != 0) return kObrErrNoMemory;
  unsigned char* base = image.begin();
  if (at > old_size) std::memset(base + old_size, 0, size_t(at - old_size));
  if (rc == 0) {
    // The outgrown chunk stays, deleted. A damaged copy may hold the key again further on;
    // those go too, or the first of them would be read instead of the new value.
    PutWord(base + spot.at, 0);
    ObrParamSpot later;
    while (Walk(base, old_size, rest, &key, later) == 0) {
      PutWord(base + later.at, 0);
      rest = later.at + kObrParamChunkHeaderSize + later.header.capacity;
    }
  }
  PutHeader(base + at, key, len, len);
  if (len) std::memcpy(base + at + kObrParamChunkHeaderSize, value.begin(), len);
  return 0;
}

}  // namespace obr
