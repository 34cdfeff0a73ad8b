// The library's log: every line goes to standard output in two pieces, a prefix naming the level,
// the full signature of the reporting operation and a source line, then the message:
//   "ERROR MetadataReaderWriter(<signature> <line>):\n\t<message>"
// Both pieces leave in one print, so that lines of two threads never interleave.
#pragma once

namespace quvMetadataReaderWriter::log {

enum class Level { kError, kMsg, kWarning };

void Print(Level level, const char* signature, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace quvMetadataReaderWriter::log

#define QUV_MRW_ERROR(signature, ...)                                                             \
  ::quvMetadataReaderWriter::log::Print(::quvMetadataReaderWriter::log::Level::kError, signature, \
                                        __LINE__, __VA_ARGS__)
#define QUV_MRW_MSG(signature, ...)                                                             \
  ::quvMetadataReaderWriter::log::Print(::quvMetadataReaderWriter::log::Level::kMsg, signature, \
                                        __LINE__, __VA_ARGS__)
#define QUV_MRW_WARNING(signature, ...)                                                  \
  ::quvMetadataReaderWriter::log::Print(::quvMetadataReaderWriter::log::Level::kWarning, \
                                        signature, __LINE__, __VA_ARGS__)
