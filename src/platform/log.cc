/*
 * Formats printf-style text, writes it to standard output and passes the same text to an optional
 * sink set by SetLogSink. One mutex keeps writes from different threads whole and guards the sink
 * pointer.
 */
#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace platform {
namespace {
std::mutex g_mutex;
LogSink* g_sink = nullptr;
}  // namespace

// Formats into the 512-byte stack buffer using a copy of args, so args stays usable for a second
// pass. A longer result, say 700 characters, is formatted again into a 701-byte string. Output is
// flushed only when the text ends in a newline.
int VPrintf(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return n;
  std::string big;
  const char* text = small;
  if (static_cast<size_t>(n) >= sizeof small) {
    big.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    text = big.data();
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  std::fwrite(text, 1, static_cast<size_t>(n), stdout);
  if (n > 0 && text[n - 1] == '\n') std::fflush(stdout);
  if (g_sink && *g_sink) (*g_sink)(std::string_view(text, static_cast<size_t>(n)));
  return n;
}

int Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = VPrintf(format, args);
  va_end(args);
  return n;
}

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  delete g_sink;
  g_sink = sink ? new LogSink(std::move(sink)) : nullptr;
}

void FlushOutput() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::fflush(stdout);
}

}  // namespace platform
