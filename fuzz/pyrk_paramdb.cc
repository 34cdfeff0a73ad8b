// libFuzzer target: copies of a task parameter database as a damaged disk might hold them. The
// first 8 bytes pick a key to store, the value's length and a second key to watch (bytes 0-1 and
// 6-7 little-endian: the low 9 bits a key below 512, or with the top bit set the low 10 bits an
// item's field from key 5000); the rest is the copy.
// Lookups must stay inside the copy; a store that succeeds must read back, and must not change the
// value of any other key.
// The copy is also read as the start-up repair reads it: through ObrParamView, whose answers must
// be ObrParamFind's (a 4-byte value read from the found chunk, inside it and inside the copy),
// and by the task manager's test of a copy, ObrTaskFactory::HoldsRegistration. Both see the copy
// in a heap block of exactly its size, so a read outside it is caught. A copy that the test
// passes holds what its contract names (the item count, each counted item's source, the size of
// each item before the current one); and since keys are never taken out of a database, a store
// that succeeds keeps it passing unless it changes a key the test reads a value of.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param_image.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_factory.h"

namespace {

uint32_t Word(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A key from two bytes of the input (see the top).
obr::ObrParamKey KeyOf(const uint8_t* p) {
  const unsigned bits = p[0] | unsigned(p[1]) << 8;
  return (bits & 0x8000) ? obr::kObrParamItemBase + (bits & 0x3FF) : bits & 0x1FF;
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

// A copy in a heap block of its own, exactly its size.
struct Copy {
  Copy(const unsigned char* bytes, uint64_t n) : data(new unsigned char[n]), size(n) {
    if (n) std::memcpy(data.get(), bytes, n);
  }
  obr::ObrParamView view() const { return obr::ObrParamView(data.get(), size); }
  std::unique_ptr<unsigned char[]> data;
  uint64_t size;
};

// The view's answers for key are ObrParamFind's.
void CheckView(const Copy& copy, obr::ObrParamKey key) {
  const obr::ObrParamView view = copy.view();
  obr::ObrParamSpot spot;
  const int found = obr::ObrParamFind(copy.data.get(), copy.size, key, spot);
  if (view.has(key) != (found == 0)) __builtin_trap();
  uint32_t value = 0x5EED;
  const int rc = view.get(key, value);
  if (found != 0) {
    if (rc != found || value != 0x5EED) __builtin_trap();
    return;
  }
  const uint64_t data = spot.at + obr::kObrParamChunkHeaderSize;
  if (spot.at < obr::kObrParamHeaderSize || data + spot.header.capacity > copy.size) {
    __builtin_trap();
  }
  if (spot.header.length != sizeof value || spot.header.capacity < sizeof value) {
    if (rc != obr::kObrErrSizeMismatch || value != 0x5EED) __builtin_trap();
    return;
  }
  if (rc != 0 || value != Word(copy.data.get() + data)) __builtin_trap();
}

// The keys whose values the registration test reads; every other key it only looks for.
constexpr obr::ObrParamKey kValueKeys[] = {obr::kObrParamKind, obr::kObrParamSubType,
                                           obr::kObrParamTesvinType, obr::kObrParamItemCount,
                                           obr::kObrParamItemIndex};

bool ReadsValueOf(obr::ObrParamKey key) {
  for (obr::ObrParamKey k : kValueKeys) {
    if (k == key) return true;
  }
  return false;
}

// Runs the registration test; when it passes, the keys its contract names are there.
bool Holds(const Copy& copy) {
  const obr::ObrParamView view = copy.view();
  if (!obr::ObrTaskFactory::HoldsRegistration(view)) return false;
  uint32_t count = 0, index = 0;
  if (!view.has(obr::kObrParamKind) || view.get(obr::kObrParamItemCount, count) != 0) {
    __builtin_trap();
  }
  const bool current = view.get(obr::kObrParamItemIndex, index) == 0 && int32_t(index) >= 0;
  for (unsigned i = 0; i < count && i < obr::kObrParamItemMax; ++i) {
    if (!view.has(obr::ObrParamItemSource(i))) __builtin_trap();
    if (current && i < index && !view.has(obr::ObrParamItemSize(i))) __builtin_trap();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool heap = obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") == 0;
  if (!heap || size < 8) return 0;
  obr::ObrParamKey key = KeyOf(data);
  unsigned length = data[4] | (data[5] & 0x3) << 8;
  obr::ObrParamKey other = KeyOf(data + 6);
  if (key == 0 || other == 0) return 0;  // key 0 marks deleted chunks

  const Copy damaged(data + 8, size - 8);
  CheckView(damaged, key);
  CheckView(damaged, other);
  for (obr::ObrParamKey k : kValueKeys) CheckView(damaged, k);
  const bool held = Holds(damaged);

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
    const Copy stored(image.begin(), image.size());
    CheckView(stored, key);
    const bool heldAfter = Holds(stored);
    if (held && !heldAfter && !ReadsValueOf(key)) __builtin_trap();
  } else if (rc != obr::kObrErrShortIo && rc != obr::kObrErrNoMemory) {
    __builtin_trap();
  }
  return 0;
}
