// What describes a metadata parser: its five functions (ParserInterface), its registration record
// (ParserInfo) and the global table of records (ParserInfoTable). The library itself parses no
// file format; a parser is added by registering its record list and then its interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mox/thread.h"

namespace quvMetadataReaderWriter {

class Metadata;
// A thumbnail record: its layout belongs to the parser and its caller; the library passes it on.
struct Thumbnail;

struct ParserInterface {
  int32_t (*initialize)();  // when the parser is loaded
  int32_t (*finalize)();    // when it is unloaded
  // Fills `output` (fields and mime type) with what the file holds of `requested`.
  int32_t (*readMetadata)(const std::string& path, const Metadata& requested, Metadata& output);
  int32_t (*writeMetadata)(const std::string& path, const Metadata& metadata);
  int32_t (*extractThumbnail)(const std::string& path, Thumbnail& thumbnail);
};

// One extension a parser handles (no dot, compared exactly) and the media type of such files.
struct SupportedExtension {
  std::string extension;
  uint32_t mimeType;
};

// Attributes bit 0: several callers may use the parser at once; clear: one at a time.
inline constexpr uint32_t kParserAttrShared = 0x1;
// The parser id that the choice of a parser for reads and writes passes over.
inline constexpr uint32_t kParserIdNone = 0xFFFFFFFFu;
// Flags bit 0 of a request: fail with kMetadataErrBusy instead of waiting for a busy parser.
inline constexpr uint32_t kRequestNoWait = 0x1;

struct ParserInfo {
  ParserInfo() = default;
  // A copy takes everything but the interface, which stays with the table's record.
  ParserInfo(const ParserInfo& other);
  ParserInfo& operator=(const ParserInfo& other);

  uint32_t parserId = kParserIdNone;
  std::string name;
  std::vector<uint32_t> mimeTypes;
  std::vector<SupportedExtension> supportedExtensions;
  std::vector<uint32_t> storageIds;  // 1 "/app", 2 "/hostapp"
  uint32_t attributes = 0;
  std::unique_ptr<ParserInterface> parserInterface;  // the table's own copy, or null
};

using ParserInfoArray = std::vector<ParserInfo>;
using MimeTypeArray = std::vector<uint32_t>;

// The registry of parser records, in registration order, under the mutex
// "GlobalParserInfoTable". It owns the records; pointers handed out stay valid until
// unregisterParserInfo.
class ParserInfoTable {
 public:
  ParserInfoTable();
  ~ParserInfoTable();
  ParserInfoTable(const ParserInfoTable&) = delete;
  ParserInfoTable& operator=(const ParserInfoTable&) = delete;

  // Copies every record of `list`; kMetadataErrAlreadySetUp while the table holds records.
  int32_t registerParserInfo(const ParserInfoArray& list);
  // Frees every record with its interface. 0.
  int32_t unregisterParserInfo();
  // The first record with this id (kMetadataErrInvalid when none); `out` may be null.
  int32_t getParserInfo(uint32_t parserId, ParserInfo** out);
  // Appends every record that serves the storage, in table order. 0.
  int32_t getParserInfos(uint32_t storageId, std::vector<ParserInfo*>* out);
  // Appends a copy of every record (without interfaces). 0.
  int32_t getParserInfoList(ParserInfoArray& list);
  // Gives the first record with this id a private copy of the interface, replacing an earlier
  // one; no such record: 0 and nothing changes. The copy of the record's interface that a loaded
  // parser runs on was taken when it was loaded.
  int32_t registerParserInterface(uint32_t parserId, const ParserInterface& parserInterface);
  // A copy of the record's interface (false when the record has none).
  bool copyInterface(const ParserInfo* record, ParserInterface* out);

 private:
  mox::thread::Mutex m_mutex;
  std::vector<ParserInfo*> m_parserInfos;
};

}  // namespace quvMetadataReaderWriter
