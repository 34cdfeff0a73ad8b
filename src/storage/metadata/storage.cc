/*
 * Maps a file path to one of two storages by path prefix, then picks a parser record within that
 * storage by parser id, mime type or file extension. It then runs the parser's read, write or
 * thumbnail function through the global parser manager. StorageManager::initialize builds one
 * Storage per descriptor in the file-level table, and each Storage owns a StorageParserInfoTable
 * filled from g_parserManager->getParserInfos. Every file operation locks that table's mutex,
 * chooses a record, then requests, calls and releases the parser before unlocking, so update and
 * clear wait for it. finalize, also run by the destructor, deletes the storages and nulls the
 * descriptors.
 */
#include "storage/metadata/storage.h"

#include <cstring>
#include <new>

#include "storage/metadata/metadata.h"
#include "storage/metadata/metadata_log.h"
#include "storage/metadata/metadata_reader_writer.h"
#include "storage/metadata/metadata_result.h"
#include "storage/metadata/parser_manager.h"

namespace quvMetadataReaderWriter {
namespace {

// Signatures that QUV_MRW_ERROR writes into each message's prefix; the log helpers compare a given
// signature by its exact text.
constexpr char kSigExtractExtension[] =
    "int32_t quvMetadataReaderWriter::extractExtension(const std::string &, std::string &)";
constexpr char kSigTableCtor[] =
    "quvMetadataReaderWriter::StorageParserInfoTable::StorageParserInfoTable(uint32_t, int32_t *)";
constexpr char kSigTableUpdate[] =
    "int32_t quvMetadataReaderWriter::StorageParserInfoTable::update(uint32_t)";
constexpr char kSigStorageCtor[] = "quvMetadataReaderWriter::Storage::Storage(uint32_t, int32_t *)";
constexpr char kSigStorageUpdate[] =
    "int32_t quvMetadataReaderWriter::Storage::updateParserInfoTable()";
constexpr char kSigFindParser[] =
    "int32_t quvMetadataReaderWriter::Storage::_findParserByFilePath(const std::string &, "
    "quvMetadataReaderWriter::ParserInfo **)";
constexpr char kSigReadMetadata[] =
    "int32_t quvMetadataReaderWriter::Storage::readMetadata(const std::string &, const "
    "quvMetadataReaderWriter::Metadata &, uint32_t, quvMetadataReaderWriter::Metadata &)";
constexpr char kSigWriteMetadata[] =
    "int32_t quvMetadataReaderWriter::Storage::writeMetadata(const std::string &, const "
    "quvMetadataReaderWriter::Metadata &, uint32_t)";
constexpr char kSigExtractThumbnail[] =
    "int32_t quvMetadataReaderWriter::Storage::extractThumbnail(const std::string &, uint32_t, "
    "quvMetadataReaderWriter::Thumbnail &)";
constexpr char kSigManagerInitialize[] =
    "int32_t quvMetadataReaderWriter::StorageManager::initialize()";
constexpr char kSigManagerUpdate[] =
    "int32_t quvMetadataReaderWriter::StorageManager::updateParserInfoTable()";

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

// The storages by path prefix, in the order they are matched; "/app" also takes every path that
// no prefix matches.
StorageManager::Descriptor _storageHdd = {kStorageIdApp, "/app", nullptr};
// Tried after "/app"; since "/hostapp" does not begin with "/app", that order never hides it.
StorageManager::Descriptor _storageHost = {kStorageIdHostApp, "/hostapp", nullptr};
// Null-terminated; every loop over m_storageTable stops at the null entry.
StorageManager::Descriptor* _storageTable[] = {&_storageHdd, &_storageHost, nullptr};

// Which of the parser's functions a use of it calls.
enum class Operation { kRead, kWrite, kThumbnail };

}  // namespace

// Uses the last '.' anywhere in the path: "/app/x.jpg" gives "jpg", "/app/a.b/c" gives "b/c", and
// "/app/x." gives an empty extension, which matches only an empty registered extension.
int32_t extractExtension(const std::string& path, std::string& extension) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos) {
    QUV_MRW_ERROR(kSigExtractExtension, "%s has no extension and ZORA can't guess mimeType.\n",
                  path.c_str());
    return kMetadataErrInvalid;
  }
  extension.assign(path, dot + 1, std::string::npos);
  return kMetadataOk;
}

// Fills the list under the mutex, as update does; on failure the object still exists and error
// carries the parser manager's code, which Storage treats as fatal.
StorageParserInfoTable::StorageParserInfoTable(uint32_t storageId, int32_t* error)
    : m_mutex("GlobalParserInfoTable") {
  *error = kMetadataOk;
  Lock lock(m_mutex);
  int32_t rc = fill(storageId);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigTableCtor, "g_parserManager->getParserInfos() returned %#x.\n",
                  static_cast<unsigned>(rc));
    *error = rc;
  }
}

int32_t StorageParserInfoTable::fill(uint32_t storageId) {
  // Emptied first so no record from an earlier fill survives into this one.
  m_parserInfos.clear();
  return g_parserManager->getParserInfos(storageId, &m_parserInfos);
}

int32_t StorageParserInfoTable::update(uint32_t storageId) {
  Lock lock(m_mutex);
  int32_t rc = fill(storageId);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigTableUpdate, "g_parserManager->getParserInfos() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  return rc;
}

void StorageParserInfoTable::clear() {
  // Taking the mutex also waits for the storage's operation in progress, which may hold a record.
  Lock lock(m_mutex);
  m_parserInfos.clear();
}

// On any failure the table pointer is null and error is nonzero; the caller discards the object,
// as StorageManager::initialize does.
Storage::Storage(uint32_t storageId, int32_t* error)
    : m_storageId(storageId), m_storageParserInfoTable(nullptr) {
  *error = kMetadataOk;
  int32_t rc = kMetadataOk;
  // nothrow, so a failed allocation becomes kMetadataErrNoMemory instead of an exception.
  m_storageParserInfoTable = new (std::nothrow) StorageParserInfoTable(storageId, &rc);
  if (m_storageParserInfoTable == nullptr) {
    QUV_MRW_ERROR(kSigStorageCtor, "memory allocation failed(StorageParserInfoTable).\n");
    *error = kMetadataErrNoMemory;
    return;
  }
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigStorageCtor, "StorageParserInfoTable() returned %#x.\n",
                  static_cast<unsigned>(rc));
    // The table that failed to fill is deleted, so a Storage has either a filled table or none.
    delete m_storageParserInfoTable;
    m_storageParserInfoTable = nullptr;
    *error = rc;
  }
}

Storage::~Storage() {
  delete m_storageParserInfoTable;
}

// Takes no lock of its own: update takes the table's mutex and so waits for any file operation in
// progress.
int32_t Storage::updateParserInfoTable() {
  int32_t rc = m_storageParserInfoTable->update(m_storageId);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigStorageUpdate, "storageParserInfoTable->update() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  return rc;
}

void Storage::clearParserInfoTable() {
  m_storageParserInfoTable->clear();
}

// Scans in registration order and returns the first record listing the extension, compared exactly
// and case-sensitively, so "JPG" does not match "jpg"; records with kParserIdNone are returned
// too.
int32_t Storage::_findParserByFilePath(const std::string& path, ParserInfo** out) {
  *out = nullptr;
  std::string extension;
  int32_t rc = extractExtension(path, extension);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigFindParser, "extractExtension(%s) returned %#x.\n", path.c_str(),
                  static_cast<unsigned>(rc));
    return rc;
  }
  for (ParserInfo* info : m_storageParserInfoTable->m_parserInfos) {
    for (const SupportedExtension& supported : info->supportedExtensions) {
      if (supported.extension == extension) {
        *out = info;
        return kMetadataOk;
      }
    }
  }
  QUV_MRW_ERROR(kSigFindParser, "specified extension(%s) is not registered.\n", path.c_str());
  return kMetadataErrInvalid;
}

// The parser named by the metadata's parser id, else by its mime type, else by the file's
// extension.
int32_t Storage::_chooseParser(const std::string& path, const Metadata& metadata,
                               ParserInfo** out) {
  const std::vector<ParserInfo*>& list = m_storageParserInfoTable->m_parserInfos;
  // -1 means unset for both parserId and mimeType. An explicit parser id is sought in every
  // record, kParserIdNone included, and a miss fails without falling back to the mime type or
  // extension.
  if (metadata.parserId != -1) {
    for (ParserInfo* info : list) {
      if (info->parserId == static_cast<uint32_t>(metadata.parserId)) {
        *out = info;
        return kMetadataOk;
      }
    }
    QUV_MRW_ERROR(kSigFindParser, "specified parserId(%#x) is invalid.\n",
                  static_cast<unsigned>(metadata.parserId));
    return kMetadataErrInvalid;
  }
  if (metadata.mimeType != -1) {
    for (ParserInfo* info : list) {
      // Records without a parser are skipped for mime types, so a later record listing the same
      // type can still be chosen.
      if (info->parserId == kParserIdNone) continue;
      for (uint32_t mimeType : info->mimeTypes) {
        if (mimeType == static_cast<uint32_t>(metadata.mimeType)) {
          *out = info;
          return kMetadataOk;
        }
      }
    }
    QUV_MRW_ERROR(kSigFindParser, "specified mimeType(%#x) is invalid.\n",
                  static_cast<unsigned>(metadata.mimeType));
    return kMetadataErrInvalid;
  }
  // Reached only when both ids are -1, e.g. "/app/x.jpg" is then resolved through its "jpg"
  // extension.
  int32_t rc = _findParserByFilePath(path, out);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigFindParser, "findParserByFilePath(%s) returned %#x.\n", path.c_str(),
                  static_cast<unsigned>(rc));
    // Any failure from the extension lookup becomes kMetadataErrInvalid here.
    return kMetadataErrInvalid;
  }
  // An extension registered to a record with no parser is a failure, not a fallback.
  if ((*out)->parserId == kParserIdNone) return kMetadataErrInvalid;
  return kMetadataOk;
}

namespace {

// Requests the chosen parser, runs one of its functions and releases it. The parser's own code
// wins over a failed release.
int32_t UseParser(uint32_t parserId, uint32_t flags, const char* signature, const char* failure,
                  const std::string& path, Operation operation, const Metadata* requested,
                  Metadata* output, Thumbnail* thumbnail) {
  ParserInterface parser{};
  int32_t rc = g_parserManager->requestParser(parserId, flags, &parser);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(signature, "g_parserManager->acquireParser() returned %#x.\n",
                  static_cast<unsigned>(rc));
    return rc;
  }
  int32_t result;
  // The operation decides which pointers are used: requested and output for kRead, requested for
  // kWrite, thumbnail otherwise; the unused ones may be null.
  switch (operation) {
    case Operation::kRead:
      result = parser.readMetadata(path, *requested, *output);
      break;
    case Operation::kWrite:
      result = parser.writeMetadata(path, *requested);
      break;
    default:
      result = parser.extractThumbnail(path, *thumbnail);
      break;
  }
  if (result != kMetadataOk) {
    // The thumbnail message has a single conversion, so it receives only the path.
    if (operation == Operation::kThumbnail) {
      QUV_MRW_ERROR(signature, failure, path.c_str());
    } else {
      QUV_MRW_ERROR(signature, failure, path.c_str(), static_cast<unsigned>(result));
    }
  }
  // Runs whatever the parser returned, so a failed read or write still releases the parser.
  rc = g_parserManager->releaseParser(parserId);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(signature, "g_parserManager->releaseparser() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  // E.g. a parser failure with a failed release returns the parser's code; parser success with a
  // failed release returns the release code.
  return result != kMetadataOk ? result : rc;
}

}  // namespace

int32_t Storage::readMetadata(const std::string& path, const Metadata& requested, uint32_t flags,
                              Metadata& output) {
  // Held through choice, request, call and release, so the chosen record stays listed and update
  // or clear wait until the parser is released.
  Lock lock(m_storageParserInfoTable->m_mutex);
  ParserInfo* record = nullptr;
  int32_t rc = _chooseParser(path, requested, &record);
  if (rc != kMetadataOk) return rc;
  return UseParser(record->parserId, flags, kSigReadMetadata,
                   "parserInterface->readMetadata(%s) returned %#x.\n", path, Operation::kRead,
                   &requested, &output, nullptr);
}

int32_t Storage::writeMetadata(const std::string& path, const Metadata& metadata, uint32_t flags) {
  Lock lock(m_storageParserInfoTable->m_mutex);
  ParserInfo* record = nullptr;
  int32_t rc = _chooseParser(path, metadata, &record);
  if (rc != kMetadataOk) return rc;
  return UseParser(record->parserId, flags, kSigWriteMetadata,
                   "parserInterface->writeMetadata(%s) returned %#x.\n", path, Operation::kWrite,
                   &metadata, nullptr, nullptr);
}

// Chooses only by extension, with no parser-id or mime-type override and no kParserIdNone check
// before the parser is requested.
int32_t Storage::extractThumbnail(const std::string& path, uint32_t flags, Thumbnail& thumbnail) {
  Lock lock(m_storageParserInfoTable->m_mutex);
  ParserInfo* record = nullptr;
  int32_t rc = _findParserByFilePath(path, &record);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigExtractThumbnail, "findParserByFilePath(%s) returned %#x.\n", path.c_str(),
                  static_cast<unsigned>(rc));
    return rc;
  }
  return UseParser(record->parserId, flags, kSigExtractThumbnail,
                   "parserInterface->extractThumbnail(%s).\n", path, Operation::kThumbnail, nullptr,
                   nullptr, &thumbnail);
}

// The extension is taken before locking since it needs no table state; every matching record adds
// its type, so one type can appear twice, and mimeTypes is not emptied first.
int32_t Storage::getMimeType(const std::string& path, MimeTypeArray& mimeTypes) {
  std::string extension;
  int32_t rc = extractExtension(path, extension);
  if (rc != kMetadataOk) return rc;
  Lock lock(m_storageParserInfoTable->m_mutex);
  for (const ParserInfo* info : m_storageParserInfoTable->m_parserInfos) {
    for (const SupportedExtension& supported : info->supportedExtensions) {
      if (supported.extension == extension) mimeTypes.push_back(supported.mimeType);
    }
  }
  return kMetadataOk;
}

StorageManager::~StorageManager() {
  finalize();
}

int32_t StorageManager::initialize() {
  // Points at the shared global descriptors; a failure part-way returns with the earlier storages
  // already stored in their descriptors, for finalize to delete.
  m_storageTable = _storageTable;
  for (Descriptor** d = m_storageTable; *d != nullptr; ++d) {
    int32_t rc = kMetadataOk;
    auto* storage = new (std::nothrow) Storage((*d)->storageId, &rc);
    if (storage == nullptr) {
      QUV_MRW_ERROR(kSigManagerInitialize, "memory allocation failed(Storage).\n");
      return kMetadataErrNoMemory;
    }
    if (rc != kMetadataOk) {
      QUV_MRW_ERROR(kSigManagerInitialize, "Storage(%#x) returned %#x.\n", (*d)->storageId,
                    static_cast<unsigned>(rc));
      // A storage whose table failed is deleted here and never stored, so its descriptor keeps its
      // previous pointer.
      delete storage;
      return rc;
    }
    (*d)->storage = storage;
  }
  return kMetadataOk;
}

int32_t StorageManager::finalize() {
  // Null before initialize and after an earlier finalize, so a second call, including the
  // destructor's, does nothing.
  if (m_storageTable == nullptr) return kMetadataOk;
  for (Descriptor** d = m_storageTable; *d != nullptr; ++d) {
    delete (*d)->storage;
    (*d)->storage = nullptr;
  }
  m_storageTable = nullptr;
  return kMetadataOk;
}

int32_t StorageManager::updateParserInfoTable() {
  // Stops at the first failing storage; the storages after it keep their old lists.
  for (Descriptor** d = m_storageTable; d != nullptr && *d != nullptr; ++d) {
    if ((*d)->storage == nullptr) continue;
    int32_t rc = (*d)->storage->updateParserInfoTable();
    if (rc != kMetadataOk) {
      QUV_MRW_ERROR(kSigManagerUpdate, "storage->updateParserInfoTable() returned %#x.\n",
                    static_cast<unsigned>(rc));
      return rc;
    }
  }
  return kMetadataOk;
}

void StorageManager::clearParserInfoTable() {
  for (Descriptor** d = m_storageTable; d != nullptr && *d != nullptr; ++d) {
    if ((*d)->storage != nullptr) (*d)->storage->clearParserInfoTable();
  }
}

// Prefixes are tried in table order. E.g. "/hostapp/a.jpg" skips "/app" and gets the host storage,
// while "/data/a.jpg" matches neither and gets the "/app" storage, which is null before
// initialize.
int32_t StorageManager::getStorage(const std::string& path, Storage** storage) {
  for (Descriptor** d = m_storageTable; d != nullptr && *d != nullptr; ++d) {
    size_t n = std::strlen((*d)->pathPrefix);
    // A byte prefix: "/app" also serves "/apple/...".
    if (path.compare(0, n, (*d)->pathPrefix) == 0) {
      *storage = (*d)->storage;
      return kMetadataOk;
    }
  }
  *storage = _storageHdd.storage;
  return kMetadataOk;
}

}  // namespace quvMetadataReaderWriter
