// Reading the characters of a text that arrives in pieces, shared by the JSON and XML
// tokenizers: a character cut by the end of a piece waits in the context's carry until its
// other bytes come.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quv::qon::text {

inline constexpr size_t kMaxCharLength = 4;

// The carry fields of a tokenizer context: the bytes held and the bytes still missing.
struct Carry {
  uint8_t* bytes;
  uint32_t* count;
  uint32_t* need;
};

// Reads the next character from data[0, n) (n > 0), the carry first. Returns the bytes of data
// consumed; *length is the length of the character written to `out` (kMaxCharLength bytes of
// room), 0 when none is complete yet. A carried sequence that a non-continuation byte
// interrupts gives its bytes back one at a time, consuming nothing, before that byte is read.
size_t ReadChar(Carry carry, const char* data, size_t n, char* out, size_t* length);

// Whether two terminated names are equal over at most `max` bytes, ASCII letters compared
// without regard to case (whatever the locale).
bool EqualsIgnoringCase(const char* a, const char* b, size_t max);

}  // namespace quv::qon::text
