// The kernel's random source, for values that must not be guessed (protocol nonces).
#pragma once

#include <cstddef>

namespace platform::random {

// Fills `size` bytes; false (the bytes undefined) when the source cannot be read.
bool Fill(void* out, size_t size);

}  // namespace platform::random
