// printf-style formatting appended to a string of any allocator (the service string, or a
// process-heap string for log lines).
#pragma once

#include <cstdarg>
#include <cstdio>

namespace obr {

// Appends the formatted text to out; returns the measure of the text (negative on a format
// error, when nothing is appended).
template <class String>
int AppendVFormat(String& out, const char* fmt, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n > 0) {
    size_t at = out.size();
    out.resize(at + size_t(n));
    std::vsnprintf(out.data() + at, size_t(n) + 1, fmt, args);
  }
  return n;
}

}  // namespace obr
