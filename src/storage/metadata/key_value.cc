/*
 * Allocates, looks up and frees the fields of a Metadata. Each KeyValue owns a NUL-terminated key
 * copy and a Value made by allocateValue, and KeyValueArray keeps pointers to them in a
 * zero-filled slot block whose occupied slots are expected to form a prefix. Every allocation and
 * release goes through the function pair the caller passes in. Removal by index or by key leaves a
 * hole, and shrink must follow to restore the prefix: the key lookup, the index get and release by
 * key all stop at the first empty slot.
 */
#include "storage/metadata/key_value.h"

#include <cstring>
#include <new>

#include "storage/metadata/metadata_log.h"
#include "storage/metadata/metadata_result.h"

namespace quvMetadataReaderWriter {
namespace {

constexpr char kSigKeyValueAllocate[] =
    "static quvMetadataReaderWriter::KeyValue *quvMetadataReaderWriter::KeyValue::allocate("
    "quvMetadataReaderWriter::AllocFunc, int32_t *)";
constexpr char kSigKeyValueAllocateWith[] =
    "static quvMetadataReaderWriter::KeyValue *quvMetadataReaderWriter::KeyValue::allocate(const "
    "std::string &, const quvMetadataReaderWriter::Value &, quvMetadataReaderWriter::AllocFunc, "
    "quvMetadataReaderWriter::FreeFunc, int32_t *)";
constexpr char kSigArrayAllocate[] =
    "static quvMetadataReaderWriter::KeyValueArray "
    "*quvMetadataReaderWriter::KeyValueArray::allocate(quvMetadataReaderWriter::AllocFunc, "
    "quvMetadataReaderWriter::FreeFunc, int32_t *)";
constexpr char kSigArrayExpand[] =
    "int32_t quvMetadataReaderWriter::KeyValueArray::expand(quvMetadataReaderWriter::AllocFunc, "
    "quvMetadataReaderWriter::FreeFunc)";
constexpr char kSigArrayGetIndex[] =
    "int32_t quvMetadataReaderWriter::KeyValueArray::get(int32_t, std::string &, "
    "quvMetadataReaderWriter::Value &, bool &) const";
constexpr char kSigArraySet[] =
    "int32_t quvMetadataReaderWriter::KeyValueArray::set(quvMetadataReaderWriter::KeyValue *)";
constexpr char kSigArrayReleaseIndex[] =
    "int32_t quvMetadataReaderWriter::KeyValueArray::release(int32_t, "
    "quvMetadataReaderWriter::FreeFunc)";
constexpr char kSigArrayReleaseKey[] =
    "int32_t quvMetadataReaderWriter::KeyValueArray::release(const std::string &, "
    "quvMetadataReaderWriter::FreeFunc)";
constexpr char kSigArrayShrink[] = "int32_t quvMetadataReaderWriter::KeyValueArray::shrink()";

// Stored keys are NUL-terminated copies; a key is equal when its bytes are those of the stored
// key and then the stored key ends. The scan never reads past the stored key's NUL.
bool KeyEquals(const char* stored, const std::string& key) {
  const char* k = key.data();
  size_t n = key.size();
  // Example: stored "size" against key "sizes" matches four bytes, then stored[4] is NUL and the
  // loop returns false. Against "siz" the loop ends and stored[3] is 'e', so the result is false
  // too. A key holding a NUL byte can never match.
  for (size_t i = 0; i < n; ++i) {
    if (stored[i] != k[i] || stored[i] == '\0') return false;
  }
  return stored[n] == '\0';
}

}  // namespace

// *error is written only when allocation fails; on success it keeps whatever the caller put there.
KeyValue* KeyValue::allocate(AllocFunc alloc, int32_t* error) {
  auto* entry = static_cast<KeyValue*>(alloc(sizeof(KeyValue)));
  if (entry == nullptr) {
    QUV_MRW_ERROR(kSigKeyValueAllocate, "memory allocation failed(KeyValue).\n");
    *error = kMetadataErrNoMemory;
    return nullptr;
  }
  // Both pointers start null, so the entry owns nothing until it is filled.
  entry->key = nullptr;
  entry->value = nullptr;
  return entry;
}

KeyValue* KeyValue::allocate(const std::string& key, const Value& value, AllocFunc alloc,
                             FreeFunc freeFunc, int32_t* error) {
  *error = kMetadataOk;
  auto* entry = static_cast<KeyValue*>(alloc(sizeof(KeyValue)));
  if (entry == nullptr) {
    QUV_MRW_ERROR(kSigKeyValueAllocateWith, "memory allocation failed(KeyValue).\n");
    *error = kMetadataErrNoMemory;
    return nullptr;
  }
  // One extra byte for the terminator that KeyEquals and the index get rely on.
  entry->key = static_cast<char*>(alloc(key.size() + 1));
  entry->value = nullptr;
  if (entry->key == nullptr) {
    QUV_MRW_ERROR(kSigKeyValueAllocateWith, "memory allocation failed(string%d).\n",
                  static_cast<int>(key.size() + 1));
    freeFunc(entry);
    *error = kMetadataErrNoMemory;
    return nullptr;
  }
  std::memcpy(entry->key, key.data(), key.size());
  entry->key[key.size()] = '\0';
  int32_t rc = allocateValue(value, alloc, freeFunc, &entry->value);
  // Undo in reverse order of allocation, key then entry, so a failed value copy leaves nothing
  // allocated.
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigKeyValueAllocateWith, "allocateValue() returned %#x.\n",
                  static_cast<unsigned>(rc));
    freeFunc(entry->key);
    freeFunc(entry);
    *error = rc;
    return nullptr;
  }
  return entry;
}

// The entry's own block is freed last because key and value are read from it; callers must drop
// every pointer to the entry afterwards.
void KeyValue::release(FreeFunc freeFunc) {
  freeFunc(key);
  freeValue(value, freeFunc);
  freeFunc(this);
}

KeyValueArray* KeyValueArray::allocate(AllocFunc alloc, FreeFunc freeFunc, int32_t* error) {
  *error = kMetadataOk;
  auto* array = static_cast<KeyValueArray*>(alloc(sizeof(KeyValueArray)));
  if (array == nullptr) {
    QUV_MRW_ERROR(kSigArrayAllocate, "memory allocation(keyValueArray) failed.\n");
    *error = kMetadataErrNoMemory;
    return nullptr;
  }
  // The first block has kGrowth slots, that is 10.
  auto* slots = static_cast<KeyValue**>(alloc(sizeof(KeyValue*) * kGrowth));
  if (slots == nullptr) {
    QUV_MRW_ERROR(kSigArrayAllocate, "memory allocation failed.\n");
    freeFunc(array);
    *error = kMetadataErrNoMemory;
    return nullptr;
  }
  // Slots are zeroed because every scan treats a null slot as free or as the end of the fields.
  std::memset(static_cast<void*>(slots), 0, sizeof(KeyValue*) * kGrowth);
  array->m_capacity = kGrowth;
  array->m_keyValues = slots;
  return array;
}

void KeyValueArray::release(FreeFunc freeFunc) {
  // Every occupied slot, not only the prefix: a caller may stop between releasing slots and
  // compacting them.
  for (int32_t i = 0; i < m_capacity; ++i) {
    if (m_keyValues[i] != nullptr) m_keyValues[i]->release(freeFunc);
  }
  freeFunc(m_keyValues);
  freeFunc(this);
}

int32_t KeyValueArray::expand(AllocFunc alloc, FreeFunc freeFunc) {
  // Example: capacity 10 grows to 20. Ten pointers are copied and the ten new slots are zeroed.
  int32_t capacity = m_capacity + kGrowth;
  auto* slots = static_cast<KeyValue**>(alloc(sizeof(KeyValue*) * static_cast<size_t>(capacity)));
  if (slots == nullptr) {
    QUV_MRW_ERROR(kSigArrayExpand, "memory allocation failed((KeyValue*)*%d).\n", capacity);
    return kMetadataErrNoMemory;
  }
  std::memcpy(static_cast<void*>(slots), m_keyValues,
              sizeof(KeyValue*) * static_cast<size_t>(m_capacity));
  std::memset(static_cast<void*>(slots + m_capacity), 0, sizeof(KeyValue*) * kGrowth);
  // The old block is freed only after the copy, so a failed allocation leaves the array as it was.
  freeFunc(m_keyValues);
  m_keyValues = slots;
  m_capacity = capacity;
  return kMetadataOk;
}

int32_t KeyValueArray::get(const std::string& key, Value& out) const {
  for (int32_t i = 0; i < m_capacity; ++i) {
    const KeyValue* entry = m_keyValues[i];
    // The first empty slot ends the search, so entries after a hole are not found until shrink
    // closes it.
    if (entry == nullptr) break;
    if (KeyEquals(entry->key, key)) {
      out = *entry->value;
      return kMetadataOk;
    }
  }
  return kMetadataErrInvalid;
}

int32_t KeyValueArray::get(int32_t index, std::string& key, Value& out, bool& last) const {
  // An out-of-range index returns before last is touched. An empty slot in range sets last, which
  // callers use to stop.
  if (index < 0 || index >= m_capacity) return kMetadataErrInvalid;
  const KeyValue* entry = m_keyValues[index];
  if (entry == nullptr) {
    QUV_MRW_MSG(kSigArrayGetIndex, "index(%d) points NULL entry.\n", index);
    last = true;
    return kMetadataErrInvalid;
  }
  key.assign(entry->key);
  out = *entry->value;
  // Example: with capacity 10 and slots 0 to 2 occupied, index 2 gives last true. Index 9, the
  // final slot, always gives true.
  last = index + 1 == m_capacity || m_keyValues[index + 1] == nullptr;
  return kMetadataOk;
}

int32_t KeyValueArray::set(KeyValue* entry) {
  // A value that isCorrectType rejects is refused before any slot is taken; the entry then stays
  // the caller's to release.
  if (!isCorrectType(*entry->value)) return kMetadataErrInvalid;
  for (int32_t i = 0; i < m_capacity; ++i) {
    // Takes the first null slot, which is the end of the prefix only when holes have been closed
    // by shrink.
    if (m_keyValues[i] == nullptr) {
      m_keyValues[i] = entry;
      return kMetadataOk;
    }
  }
  QUV_MRW_ERROR(kSigArraySet, "array is full.\n");
  return kMetadataErrBusy;
}

int32_t KeyValueArray::release(int32_t index, FreeFunc freeFunc) {
  if (m_keyValues == nullptr) {
    QUV_MRW_ERROR(kSigArrayReleaseIndex, "not initialized yet.\n");
    return kMetadataErrNotInitialized;
  }
  // An index out of range or an empty slot is refused without logging.
  if (index < 0 || index >= m_capacity || m_keyValues[index] == nullptr) {
    return kMetadataErrInvalid;
  }
  m_keyValues[index]->release(freeFunc);
  m_keyValues[index] = nullptr;
  return kMetadataOk;
}

int32_t KeyValueArray::release(const std::string& key, FreeFunc freeFunc) {
  if (m_keyValues == nullptr) {
    QUV_MRW_ERROR(kSigArrayReleaseKey, "not initialized yet.\n");
    return kMetadataErrNotInitialized;
  }
  // Only the prefix is searched, and only the oldest entry with this key is released; later
  // duplicates remain.
  for (int32_t i = 0; i < m_capacity && m_keyValues[i] != nullptr; ++i) {
    if (KeyEquals(m_keyValues[i]->key, key)) {
      m_keyValues[i]->release(freeFunc);
      m_keyValues[i] = nullptr;
      return kMetadataOk;
    }
  }
  QUV_MRW_ERROR(kSigArrayReleaseKey, "field(key=%s) is not exists in the array.\n", key.c_str());
  return kMetadataErrInvalid;
}

int32_t KeyValueArray::shrink() {
  if (m_keyValues == nullptr) {
    QUV_MRW_ERROR(kSigArrayShrink, "not initialized yet.\n");
    return kMetadataErrNotInitialized;
  }
  int32_t to = 0;
  // Stable compaction keeps occupied entries in order. Example: slots A, empty, C become A, C,
  // empty.
  for (int32_t from = 0; from < m_capacity; ++from) {
    if (m_keyValues[from] == nullptr) continue;
    KeyValue* entry = m_keyValues[from];
    // The slot is cleared before the write, so when to equals from the entry is written back
    // rather than lost.
    m_keyValues[from] = nullptr;
    m_keyValues[to++] = entry;
  }
  return kMetadataOk;
}

}  // namespace quvMetadataReaderWriter
