// The metadata library's own storages (not the storage layer's): one per path prefix, "/app"
// (id 1, also the default) and "/hostapp" (id 2), each with the list of parser records that serve
// it. A storage chooses the parser for a file and holds its mutex from that choice to the parser's
// release, so operations on files of one storage never overlap, while two storages only meet in
// the parser manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mox/thread.h"
#include "storage/metadata/parser_info.h"

namespace quvMetadataReaderWriter {

inline constexpr uint32_t kStorageIdApp = 1;
inline constexpr uint32_t kStorageIdHostApp = 2;

// Everything after the last '.' of the path (directories included), possibly empty;
// kMetadataErrInvalid when the path has no '.'.
int32_t extractExtension(const std::string& path, std::string& extension);

// The records that serve one storage, in registration order. Its mutex guards the list and
// serialises the storage's file operations.
class StorageParserInfoTable {
 public:
  StorageParserInfoTable(uint32_t storageId, int32_t* error);
  ~StorageParserInfoTable() = default;
  StorageParserInfoTable(const StorageParserInfoTable&) = delete;
  StorageParserInfoTable& operator=(const StorageParserInfoTable&) = delete;

  // Reads the list again from the parser manager.
  int32_t update(uint32_t storageId);
  // Forgets every record (before the records themselves go).
  void clear();

 private:
  friend class Storage;
  int32_t fill(uint32_t storageId);

  mox::thread::Mutex m_mutex;
  std::vector<ParserInfo*> m_parserInfos;
};

class Storage {
 public:
  Storage(uint32_t storageId, int32_t* error);
  virtual ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  int32_t updateParserInfoTable();
  void clearParserInfoTable();
  int32_t readMetadata(const std::string& path, const Metadata& requested, uint32_t flags,
                       Metadata& output);
  int32_t writeMetadata(const std::string& path, const Metadata& metadata, uint32_t flags);
  int32_t extractThumbnail(const std::string& path, uint32_t flags, Thumbnail& thumbnail);
  // Appends the media type of every record extension equal to the path's; 0 also when none.
  int32_t getMimeType(const std::string& path, MimeTypeArray& mimeTypes);

  uint32_t storageId() const { return m_storageId; }

 private:
  // Called with the storage's mutex held.
  int32_t _findParserByFilePath(const std::string& path, ParserInfo** out);
  int32_t _chooseParser(const std::string& path, const Metadata& metadata, ParserInfo** out);

  uint32_t m_storageId;
  StorageParserInfoTable* m_storageParserInfoTable;
};

// One storage per descriptor; the first descriptor whose prefix begins the path serves it.
class StorageManager {
 public:
  struct Descriptor {
    uint32_t storageId;
    const char* pathPrefix;
    Storage* storage;
  };

  StorageManager() = default;
  ~StorageManager();
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  int32_t initialize();
  int32_t finalize();
  int32_t updateParserInfoTable();
  void clearParserInfoTable();
  // Always 0: a path under no prefix goes to the "/app" storage.
  int32_t getStorage(const std::string& path, Storage** storage);

 private:
  Descriptor** m_storageTable = nullptr;
};

}  // namespace quvMetadataReaderWriter
