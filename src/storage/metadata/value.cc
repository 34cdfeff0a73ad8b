/*
 * Value carries one tagged payload: an integer or real sharing a 64-bit field, or a pointer and
 * byte size for a string or blob. The factory functions only point at caller memory. allocateValue
 * makes an owned copy, taking both the Value and any string or blob buffer from a caller-supplied
 * allocator. freeValue gives them back through the matching release function, and assignment
 * copies the payload bits shallowly, as the factories do.
 */
#include "storage/metadata/value.h"

#include <cstring>
#include <new>

#include "storage/metadata/metadata_log.h"
#include "storage/metadata/metadata_result.h"

namespace quvMetadataReaderWriter {
namespace {

constexpr char kSigOperatorAssign[] =
    "quvMetadataReaderWriter::Value &quvMetadataReaderWriter::Value::operator=(const "
    "quvMetadataReaderWriter::Value &)";
constexpr char kSigAllocateValue[] =
    "int32_t quvMetadataReaderWriter::allocateValue(const quvMetadataReaderWriter::Value &, "
    "quvMetadataReaderWriter::AllocFunc, quvMetadataReaderWriter::FreeFunc, "
    "quvMetadataReaderWriter::Value **)";

}  // namespace

// Type and size are taken from other even when its type fails the check, in which case the payload
// keeps its previous bits.
Value& Value::operator=(const Value& other) {
  m_type = other.m_type;
  m_size = other.m_size;
  if (!isCorrectType(other)) {
    QUV_MRW_ERROR(kSigOperatorAssign, "m_type(%d) is wrong.\n", other.m_type);
    return *this;
  }
  m_integer = other.m_integer;  // the 64 payload bits, whichever member they mean
  return *this;
}

Value Value::Integer(int64_t v) {
  Value value;
  value.m_integer = v;
  return value;
}

Value Value::Real(double v) {
  Value value;
  value.m_type = kValueReal;
  value.m_real = v;
  return value;
}

// Keeps the caller's pointer without copying; size counts the characters without a terminator,
// which allocateValue adds.
Value Value::String(const char* s, uint32_t size) {
  Value value;
  value.m_type = kValueString;
  value.m_size = size;
  value.m_string = s;
  return value;
}

Value Value::Blob(const void* data, uint32_t size) {
  Value value;
  value.m_type = kValueBlob;
  value.m_size = size;
  value.m_blob = data;
  return value;
}

bool isCorrectType(const Value& value) {
  return static_cast<uint32_t>(value.m_type) < 4;
}

int32_t allocateValue(const Value& in, AllocFunc alloc, FreeFunc release, Value** out) {
  *out = nullptr;
  auto* value = static_cast<Value*>(alloc(sizeof(Value)));
  if (value == nullptr) {
    QUV_MRW_ERROR(kSigAllocateValue, "memory allocation failed(Value).\n");
    return kMetadataErrNoMemory;
  }
  // alloc returns raw bytes, so a Value is constructed in them before its fields are set.
  new (value) Value();
  value->m_type = in.m_type;
  value->m_size = in.m_size;
  switch (in.m_type) {
    case kValueInteger:
    case kValueReal:
      // Reals copy through the integer member too, moving the same 64 bits.
      value->m_integer = in.m_integer;
      break;
    case kValueString: {
      // size + 1 must not wrap to an empty block that the copy would overrun.
      if (in.m_size == UINT32_MAX || (in.m_string == nullptr && in.m_size != 0)) {
        QUV_MRW_ERROR(kSigAllocateValue, "m_size(%u) is invalid for m_type(%d).\n", in.m_size,
                      in.m_type);
        release(value);
        return kMetadataErrInvalid;
      }
      // E.g. m_size 3 allocates 4 bytes, the last one for the terminator.
      size_t bytes = static_cast<size_t>(in.m_size) + 1;
      auto* copy = static_cast<char*>(alloc(bytes));
      if (copy == nullptr) {
        QUV_MRW_ERROR(kSigAllocateValue, "memory allocation failed(%lu).\n",
                      static_cast<unsigned long>(bytes));
        release(value);
        return kMetadataErrNoMemory;
      }
      // Copies at most m_size bytes and stops early at a NUL in the source, so "ab" with m_size 3
      // becomes "ab\0\0".
      if (in.m_size != 0) std::strncpy(copy, in.m_string, in.m_size);  // pads with NULs
      copy[in.m_size] = '\0';
      value->m_string = copy;
      break;
    }
    case kValueBlob: {
      if (in.m_blob == nullptr && in.m_size != 0) {
        QUV_MRW_ERROR(kSigAllocateValue, "m_size(%u) is invalid for m_type(%d).\n", in.m_size,
                      in.m_type);
        release(value);
        return kMetadataErrInvalid;
      }
      // An empty blob still gets a block of its own, so that a null payload never means "set".
      auto* copy = alloc(in.m_size != 0 ? in.m_size : 1);
      if (copy == nullptr) {
        QUV_MRW_ERROR(kSigAllocateValue, "memory allocation failed(%lu).\n",
                      static_cast<unsigned long>(in.m_size));
        release(value);
        return kMetadataErrNoMemory;
      }
      // A zero-size blob keeps its one-byte block uninitialised; only m_size bytes are ever
      // meaningful.
      if (in.m_size != 0) std::memcpy(copy, in.m_blob, in.m_size);
      value->m_blob = copy;
      break;
    }
    default:
      QUV_MRW_ERROR(kSigAllocateValue, "m_type(%d) is unknown.\n", in.m_type);
      release(value);
      return kMetadataErrInvalid;
  }
  *out = value;
  return kMetadataOk;
}

// Releases a string's or blob's owned buffer before the Value itself; meant for Values from
// allocateValue, with the release matching the alloc used there.
void freeValue(Value* value, FreeFunc release) {
  if (value == nullptr) return;
  if (value->m_type == kValueString) {
    release(const_cast<char*>(value->m_string));
  } else if (value->m_type == kValueBlob) {
    release(const_cast<void*>(value->m_blob));
  }
  release(value);
}

}  // namespace quvMetadataReaderWriter
