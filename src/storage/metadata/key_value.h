// The field store of a Metadata: KeyValue (one key with its value, both private copies) and
// KeyValueArray (a slot array that grows by 10 and never shrinks). Occupied slots form a prefix in
// insertion order, and after every successful insertion the last slot is empty, so a scan from
// slot 0 always meets an empty slot. A key may occur more than once; lookups find the oldest.
// Every operation takes the owner's allocation functions, so all blocks of one owner come from
// one pair.
#pragma once

#include <cstdint>
#include <string>

#include "storage/metadata/value.h"

namespace quvMetadataReaderWriter {

struct KeyValue {
  // A zeroed entry, or null with *error set to kMetadataErrNoMemory.
  static KeyValue* allocate(AllocFunc alloc, int32_t* error);
  // An entry holding copies of `key` (NUL-terminated) and `value`; null on failure with *error
  // set, nothing left allocated.
  static KeyValue* allocate(const std::string& key, const Value& value, AllocFunc alloc,
                            FreeFunc freeFunc, int32_t* error);
  // Releases the key, the value (its payload first) and the entry itself.
  void release(FreeFunc freeFunc);

  char* key;
  Value* value;
};
static_assert(sizeof(KeyValue) == 2 * sizeof(void*), "two pointers");

class KeyValueArray {
 public:
  static constexpr int32_t kGrowth = 10;

  // A new array of kGrowth empty slots, or null with *error set.
  static KeyValueArray* allocate(AllocFunc alloc, FreeFunc freeFunc, int32_t* error);
  // Releases every entry, the slots and the array object itself.
  void release(FreeFunc freeFunc);
  // kGrowth more empty slots; on failure nothing changes.
  int32_t expand(AllocFunc alloc, FreeFunc freeFunc);

  // The first entry with this key: its value, shallow (kMetadataErrInvalid when absent).
  int32_t get(const std::string& key, Value& out) const;
  // The entry in slot `index`; `last` tells whether it is the last occupied slot. An empty slot
  // sets `last` and fails; an index outside the array fails leaving `last` alone.
  int32_t get(int32_t index, std::string& key, Value& out, bool& last) const;
  // Into the first empty slot; kMetadataErrBusy when none is left.
  int32_t set(KeyValue* entry);
  // Release the entry in one slot, or the first with a key, leaving the slot empty (no
  // compaction: callers shrink).
  int32_t release(int32_t index, FreeFunc freeFunc);
  int32_t release(const std::string& key, FreeFunc freeFunc);
  // Moves the occupied slots to the front, in order.
  int32_t shrink();

  int32_t capacity() const { return m_capacity; }
  // True when the last slot is occupied: the owner grows the array before the next insertion.
  bool lastSlotUsed() const { return m_keyValues[m_capacity - 1] != nullptr; }

 private:
  int32_t m_capacity;
  KeyValue** m_keyValues;
};

}  // namespace quvMetadataReaderWriter
