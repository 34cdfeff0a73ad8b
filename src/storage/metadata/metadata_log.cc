/*
 * Builds each log line in one std::string (level word, reporting signature and line, then the
 * formatted message) and hands the whole text to platform::Printf in a single call. A message
 * longer than the stack buffer is formatted a second time, straight into the string.
 */
#include "storage/metadata/metadata_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/log.h"

namespace quvMetadataReaderWriter::log {
namespace {

// Appends printf-style text of any length (messages carry paths and keys).
void AppendV(std::string& out, const char* format, va_list args) {
  char buffer[256];
  va_list again;
  // The first vsnprintf uses up args, so this copy serves the second pass when the text outgrows
  // the buffer.
  va_copy(again, args);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n >= static_cast<int>(sizeof buffer)) {
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
    // The extra byte held vsnprintf's terminating NUL. For example, n = 300 resizes to at + 301,
    // writes, then shrinks to at + 300.
    out.resize(at + static_cast<size_t>(n));
  } else if (n > 0) {
    out.append(buffer, static_cast<size_t>(n));
  }
  va_end(again);
}

void Append(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendV(out, format, args);
  va_end(args);
}

}  // namespace

void Print(Level level, const char* signature, int line, const char* format, ...) {
  const char* word = level == Level::kError ? "ERROR" : level == Level::kMsg ? "MSG" : "WARNING";
  std::string text;
  Append(text, "%s MetadataReaderWriter(%s %d):\n\t", word, signature, line);
  va_list args;
  va_start(args, format);
  AppendV(text, format, args);
  va_end(args);
  platform::Printf("%s", text.c_str());
}

}  // namespace quvMetadataReaderWriter::log
