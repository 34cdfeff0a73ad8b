// The platform library's formatted print: every log line of the daemon goes to standard output
// through here. Tests can install a sink that receives each printed text as well.
#pragma once

#include <cstdarg>
#include <functional>
#include <string_view>

namespace platform {

// printf-style; returns the number of characters printed, like printf.
int Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int VPrintf(const char* format, va_list args);

// Receives every printed text in addition to standard output (nullptr removes it).
using LogSink = std::function<void(std::string_view)>;
void SetLogSink(LogSink sink);

void FlushOutput();

}  // namespace platform
