// Value: one typed field of media metadata, a plain record of four words (type, size, payload).
// A Value that a caller hands in borrows its string or blob; one stored in a Metadata owns a
// private copy made by allocateValue, and the Values that accessors fill in share that copy's
// pointer until the field is deleted or its Metadata emptied or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quvMetadataReaderWriter {

// Every block of one Metadata comes from one such pair (malloc and free in the daemon).
using AllocFunc = void* (*)(size_t size);
using FreeFunc = void (*)(void* block);

inline constexpr int32_t kValueInteger = 0;  // 64-bit signed integer, size 8
inline constexpr int32_t kValueReal = 1;     // double, size 8
inline constexpr int32_t kValueString = 2;   // size: the length without the terminating NUL
inline constexpr int32_t kValueBlob = 3;     // size: the length in bytes

struct Value {
  // What the model uses where no value is given: an integer 0.
  Value() : m_type(kValueInteger), m_size(8), m_integer(0) {}
  Value(const Value& other) = default;
  // Shallow: type and size, then the payload bits or pointer; the characters are not copied.
  // An invalid type keeps this value's payload and is logged.
  Value& operator=(const Value& other);

  static Value Integer(int64_t v);
  static Value Real(double v);
  // Borrows `s`: a stored copy takes `size` bytes of it, stopping at a NUL and padding with NULs.
  static Value String(const char* s, uint32_t size);
  static Value Blob(const void* data, uint32_t size);

  int32_t m_type;
  uint32_t m_size;
  union {
    int64_t m_integer;
    double m_real;
    const char* m_string;
    const void* m_blob;
  };
};
static_assert(sizeof(Value) == 16, "four words");
static_assert(offsetof(Value, m_size) == 4 && offsetof(Value, m_integer) == 8,
              "type, size, then the 64-bit payload");

// True when the type, read as unsigned, is one of the four above.
bool isCorrectType(const Value& value);

// Makes a private copy of `in` with `alloc` (the string or blob as well) and stores it in *out;
// *out is null on failure. 0, kMetadataErrNoMemory, or kMetadataErrInvalid for an invalid type,
// a string whose size cannot take its terminating NUL, or a null string or blob with a size.
int32_t allocateValue(const Value& in, AllocFunc alloc, FreeFunc freeFunc, Value** out);
// Releases a copy made by allocateValue (its string or blob first).
void freeValue(Value* value, FreeFunc freeFunc);

}  // namespace quvMetadataReaderWriter
