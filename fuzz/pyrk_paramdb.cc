// libFuzzer target: copies of a task parameter database as a damaged disk might hold them. The
// first 8 bytes pick a key to store, the value's length and a second key to watch; the rest is
// the copy. Lookups must stay inside the copy; a store that succeeds must read back, and must not
// change the value of any other key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param_image.h"
#include "pyrk/base/obr_result.h"

namespace {

uint32_t Word(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The value of key in the copy, or false when it is not found whole. A value longer than its
// chunk (damage) reads on into the next chunk's bytes, so it is not held to stay unchanged.
bool ValueOf(const obr::ObrBuffer& image, obr::ObrParamKey key, std::vector<uint8_t>& out) {
  obr::ObrParamSpot spot;
  if (obr::ObrParamFind(image.begin(), image.size(), key, spot) != 0) return false;
  uint64_t data = spot.at + obr::kObrParamChunkHeaderSize;
  if (spot.at + obr::kObrParamChunkHeaderSize + spot.header.capacity > image.size()) {
    __builtin_trap();  // a found chunk always lies inside the copy
  }
  if (spot.header.length > spot.header.capacity) return false;
  out.assign(image.begin() + data, image.begin() + data + spot.header.length);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool heap = obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") == 0;
  if (!heap || size < 8) return 0;
  obr::ObrParamKey key = Word(data) & 0x1FF;  // small keys, so that they meet the copy's
  unsigned length = data[4] | (data[5] & 0x3) << 8;
  obr::ObrParamKey other = data[6] | (data[7] & 0x1) << 8;
  if (key == 0 || other == 0) return 0;  // key 0 marks deleted chunks
  obr::ObrBuffer image;
  if (image.assign(data + 8, unsigned(size - 8)) != 0) return 0;

  std::vector<uint8_t> before;
  bool other_before = key != other && ValueOf(image, other, before);
  std::vector<uint8_t> value(length);
  for (unsigned i = 0; i < length; ++i) value[i] = uint8_t(i * 7 + key);
  int rc = obr::ObrParamStore(image, key, value.data(), length);
  if (rc == 0) {
    std::vector<uint8_t> back;
    if (!ValueOf(image, key, back) || back != value) __builtin_trap();
    std::vector<uint8_t> after;
    if (other_before && (!ValueOf(image, other, after) || after != before)) __builtin_trap();
  } else if (rc != obr::kObrErrShortIo && rc != obr::kObrErrNoMemory) {
    __builtin_trap();
  }
  return 0;
}
