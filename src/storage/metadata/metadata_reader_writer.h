// The media metadata reader/writer: reads and writes the metadata of media files, extracts
// thumbnails and tells mime types, through the parser that the file's storage chooses. The
// daemon's storage layer starts it with initialize and ends it with finalize; these two must not
// overlap with each other or with any other call. Every other entry point answers
// kMetadataErrNotInitialized outside that span.
#pragma once

#include <cstdint>
#include <string>

#include "storage/metadata/metadata.h"
#include "storage/metadata/metadata_result.h"
#include "storage/metadata/parser_info.h"

namespace quvMetadataReaderWriter {

class ParserManager;
class StorageManager;

// Both null until initialize and after finalize; the library is initialised when both are set.
extern ParserManager* g_parserManager;
extern StorageManager* g_storageManager;

// Creates the parser manager and the storages; a second call keeps what exists and returns 0.
int32_t initialize();
// Deletes the storages, then unloads every parser and deletes the manager; both globals end null
// even when a step fails (whose code is returned).
int32_t finalize();

// Empties `output`, then fills it with the fields of `requested` that the file's parser gives
// (everything it gives when `requested` has no fields). Flags bit 0: do not wait for a busy
// parser.
int32_t readMetadata(const std::string& path, const Metadata& requested, uint32_t flags,
                     Metadata& output);
// Writes the fields that the file's media type allows; the others go into `refused`.
int32_t writeMetadata(const std::string& path, const Metadata& input, uint32_t flags,
                      Metadata* refused);
int32_t writeMetadata(const std::string& path, const Metadata& input, uint32_t flags);
int32_t extractThumbnail(const std::string& path, uint32_t flags, Thumbnail& thumbnail);
// Empties `mimeTypes`, then appends the media types that the registered parsers give the path's
// extension (none is no failure).
int32_t getMimeType(const std::string& path, MimeTypeArray& mimeTypes);

// Registers the parser records (once, until unregisterParserInfo) and refreshes the storages.
int32_t registerParserInfo(const ParserInfoArray& list);
// Removes every record; kMetadataErrBusy while a parser is in use.
int32_t unregisterParserInfo();
int32_t registerParserInterface(uint32_t parserId, const ParserInterface& parserInterface);
// Appends copies of the registered records.
int32_t getParserInfoList(ParserInfoArray& list);

}  // namespace quvMetadataReaderWriter
