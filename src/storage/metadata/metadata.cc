/*
 * A Metadata is a list of keyed values held in a KeyValueArray. The array is created on the first
 * setField and freed by clear or the destructor, all through m_alloc and m_free, which default to
 * malloc and free. Insertion appends, then grows the array when its last slot fills, so the next
 * insertion has a slot. Deletions release an entry and then shrink, keeping the occupied slots a
 * prefix that the index-based readers walk until last is set. _selectSubset drops every field
 * whose key the given Metadata lacks.
 */
#include "storage/metadata/metadata.h"

#include <cstdlib>

#include "storage/metadata/metadata_log.h"
#include "storage/metadata/metadata_result.h"

namespace quvMetadataReaderWriter {
namespace {

constexpr char kSigGetValue[] =
    "virtual int32_t quvMetadataReaderWriter::Metadata::getValue(const std::string &, "
    "quvMetadataReaderWriter::Value &) const";
constexpr char kSigSetField[] =
    "virtual int32_t quvMetadataReaderWriter::Metadata::setField(const std::string &, const "
    "quvMetadataReaderWriter::Value &)";
constexpr char kSigDeleteField[] =
    "virtual int32_t quvMetadataReaderWriter::Metadata::deleteField(const std::string &)";
constexpr char kSigGetField[] =
    "virtual int32_t quvMetadataReaderWriter::Metadata::getField(int32_t, std::string &, "
    "quvMetadataReaderWriter::Value &, bool &) const";
constexpr char kSigIterateAllField[] =
    "virtual int32_t quvMetadataReaderWriter::Metadata::iterateAllField("
    "quvMetadataReaderWriter::Metadata::IterateCallback) const";
constexpr char kSigSelectSubset[] =
    "virtual int32_t quvMetadataReaderWriter::Metadata::_selectSubset(const "
    "quvMetadataReaderWriter::Metadata &)";

}  // namespace

// parserId and mimeType start at -1, and the array is absent until the first setField.
Metadata::Metadata()
    : parserId(-1),
      mimeType(-1),
      mimeTypeFormatVersion(0),
      promoterFormatVersion(0),
      keyValueArray(nullptr),
      m_alloc(&std::malloc),
      m_free(&std::free) {}

Metadata::~Metadata() {
  clear();
}

void Metadata::clear() {
  // The pointer is nulled, so a second clear, or the destructor after clear, does nothing.
  if (keyValueArray == nullptr) return;
  keyValueArray->release(m_free);
  keyValueArray = nullptr;
}

int32_t Metadata::getValue(const std::string& key, Value& value) const {
  if (keyValueArray == nullptr) {
    QUV_MRW_ERROR(kSigGetValue, "field has not been set yet.\n");
    return kMetadataErrNotInitialized;
  }
  return keyValueArray->get(key, value);
}

int32_t Metadata::setField(const std::string& key, const Value& value) {
  int32_t rc = kMetadataOk;
  if (keyValueArray == nullptr) {
    keyValueArray = KeyValueArray::allocate(m_alloc, m_free, &rc);
    if (keyValueArray == nullptr) {
      QUV_MRW_ERROR(kSigSetField, "KeyValueArray::allocate() returned %#x.\n",
                    static_cast<unsigned>(rc));
      return rc;
    }
  }
  // Keys are not checked for duplicates: a second setField of the same key adds another entry, and
  // getValue finds the older one.
  KeyValue* entry = KeyValue::allocate(key, value, m_alloc, m_free, &rc);
  if (entry == nullptr) {
    QUV_MRW_ERROR(kSigSetField, "KeyValue::allocate() returned %#x.\n", static_cast<unsigned>(rc));
    return rc;
  }
  rc = keyValueArray->set(entry);
  if (rc != kMetadataOk) {  // full only after an earlier growth failed; set() has said so
    entry->release(m_free);
    return rc;
  }
  // Example: with 10 slots the tenth field fills slot 9, so the array grows to 20 and slot 10 is
  // free for the eleventh.
  if (keyValueArray->lastSlotUsed()) {
    rc = keyValueArray->expand(m_alloc, m_free);
    if (rc != kMetadataOk) {
      // The field stays: only the next insertion lacks a slot.
      QUV_MRW_ERROR(kSigSetField, "keyValueArray->expand() returned %#x.\n",
                    static_cast<unsigned>(rc));
      return rc;
    }
  }
  return kMetadataOk;
}

int32_t Metadata::setField(const std::string& key) {
  // A key-only field carries a default-constructed Value.
  return setField(key, Value());
}

int32_t Metadata::deleteField(const std::string& key) {
  if (keyValueArray == nullptr) {
    QUV_MRW_ERROR(kSigDeleteField, "no filed has been set yet.\n");
    return kMetadataErrNotInitialized;
  }
  int32_t rc = keyValueArray->release(key, m_free);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigDeleteField, "KeyValueArray::release(%s) returned %#x.\n", key.c_str(),
                  static_cast<unsigned>(rc));
    return rc;
  }
  // Release leaves a hole; shrink closes it so readers that stop at the first empty slot still see
  // the later fields.
  return keyValueArray->shrink();
}

int32_t Metadata::getField(int32_t index, std::string& key, Value& value, bool& last) const {
  if (keyValueArray == nullptr) {
    QUV_MRW_MSG(kSigGetField, "Metadata contains no field.\n");
    return kMetadataErrNotInitialized;
  }
  int32_t rc = keyValueArray->get(index, key, value, last);
  // Only a failure at index 0 is logged; a failure at a later index is returned without a message.
  if (rc != kMetadataOk && index == 0) {
    QUV_MRW_ERROR(kSigGetField, "no field has been registered.");
  }
  return rc;
}

int32_t Metadata::iterateAllField(IterateCallback callback) const {
  if (callback == nullptr) {
    QUV_MRW_ERROR(kSigIterateAllField, "callback is NULL.\n");
    return kMetadataErrInvalid;
  }
  if (keyValueArray == nullptr) {
    QUV_MRW_ERROR(kSigIterateAllField, "no value has been set yet.\n");
    return kMetadataErrNotInitialized;
  }
  std::string key;
  Value value;
  for (int32_t index = 0;; ++index) {
    bool last = false;
    int32_t rc = keyValueArray->get(index, key, value, last);
    if (rc != kMetadataOk) {
      if (index == 0 && last) return kMetadataOk;  // every field was deleted
      QUV_MRW_ERROR(kSigIterateAllField, "keyValueArray->get() returned %#x.\n",
                    static_cast<unsigned>(rc));
      return rc;
    }
    // The callback receives last, so it can tell which field is final. Any non-zero return stops
    // the walk and still counts as success.
    int32_t result = callback(key, value, last);
    if (result != 0) {
      QUV_MRW_MSG(kSigIterateAllField, "callback returned %#x and %s terminates loop.\n",
                  static_cast<unsigned>(result), "iterateAllField");
      return kMetadataOk;
    }
    if (last) return kMetadataOk;
  }
}

int32_t Metadata::_selectSubset(const Metadata& subset) {
  // A subset that never had a field changes nothing. One whose fields were all deleted still has
  // its array, so every field here is removed.
  if (subset.keyValueArray == nullptr) return kMetadataOk;
  if (keyValueArray == nullptr) {
    QUV_MRW_ERROR(kSigSelectSubset, "field has not been set yet.\n");
    return kMetadataErrNotInitialized;
  }
  std::string key;
  Value value;
  Value wanted;
  for (int32_t index = 0;; ++index) {
    bool last = false;
    int32_t rc = keyValueArray->get(index, key, value, last);
    if (rc != kMetadataOk) {
      if (index == 0) {
        QUV_MRW_MSG(kSigSelectSubset, "no field has been registered.\n");
        return kMetadataOk;
      }
      QUV_MRW_ERROR(kSigSelectSubset, "keyValueArray->get(%d) returned %#x.\n", index,
                    static_cast<unsigned>(rc));
      return rc;
    }
    // Only membership of the key matters; the subset's value for it is fetched and ignored.
    if (subset.getValue(key, wanted) != kMetadataOk) {
      // The slot stays empty until the compaction below, so later indexes keep their entries.
      rc = keyValueArray->release(index, m_free);
      if (rc != kMetadataOk) {
        QUV_MRW_ERROR(kSigSelectSubset, "keyValueArray->release(%s) returned %#x.\n", key.c_str(),
                      static_cast<unsigned>(rc));
        return rc;
      }
    }
    if (last) break;
  }
  // Example: fields a, b, c with a subset holding b. Slots 0 and 2 are released, and shrink moves
  // b to slot 0.
  return keyValueArray->shrink();
}

}  // namespace quvMetadataReaderWriter
