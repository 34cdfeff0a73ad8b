/*
 * Formats a module log message into a fixed buffer and prints it with its tag, mark and function
 * in a single platform Printf call. The two public entry points differ only in the mark: empty, or
 * "E" for errors.
 */
#include "qon/common/qon_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/log.h"

namespace quv::qon {
namespace {

// Longer messages are cut; the module's messages are short lines.
constexpr size_t kMessageSize = 512;

void Log(const char* mark, const char* tag, const char* function, const char* format,
         va_list args) {
  char message[kMessageSize];
  // Output longer than 511 characters is cut, and vsnprintf always terminates the buffer.
  std::vsnprintf(message, sizeof message, format, args);
  // Building the whole line in one Printf is what keeps it from mixing with other threads' lines.
  platform::Printf("[%s\t%s] %s() %s", tag, mark, function, message);
}

}  // namespace

void ModuleLog(const char* tag, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log("", tag, function, format, args);
  va_end(args);
}

void ModuleErrorLog(const char* tag, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log("E", tag, function, format, args);
  va_end(args);
}

}  // namespace quv::qon
