#include "qon/common/qon_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/log.h"

namespace quv::qon {
namespace {

// Longer messages are cut; the module's messages are short lines.
constexpr size_t kMessageSize = 512;

}  // namespace

void ModuleLog(const char* tag, const char* function, const char* format, ...) {
  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  platform::Printf("[%s\t] %s() %s", tag, function, message);
}

}  // namespace quv::qon
