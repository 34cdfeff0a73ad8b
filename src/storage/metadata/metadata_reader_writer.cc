/*
 * The library's front end: a process-wide parser manager and storage manager, created by
 * initialize and torn down by finalize, behind free functions that each first check that both
 * exist. File operations go through Begin, which also looks up the path's Storage, and then
 * delegate to that storage. Parser registration goes to the parser manager and then asks the
 * storage manager to refresh its parser table. Every failing step is logged under the operation's
 * full signature and its code returned unchanged. The one exception is the field check in
 * writeMetadata, whose failure is logged and passed over.
 */
#include "storage/metadata/metadata_reader_writer.h"

#include <new>

#include "storage/metadata/metadata_log.h"
#include "storage/metadata/parser_manager.h"
#include "storage/metadata/storage.h"

namespace quvMetadataReaderWriter {

// Created with new (std::nothrow) in initialize and deleted only in _finalize, which sets each
// pointer to null after deleting it.
ParserManager* g_parserManager = nullptr;
StorageManager* g_storageManager = nullptr;

namespace {

constexpr char kSigInitialize[] = "int32_t quvMetadataReaderWriter::initialize()";
constexpr char kSigFinalize[] = "int32_t quvMetadataReaderWriter::finalize()";
constexpr char kSigInternalFinalize[] = "int32_t quvMetadataReaderWriter::_finalize()";
constexpr char kSigReadMetadata[] =
    "int32_t quvMetadataReaderWriter::readMetadata(const std::string &, const "
    "quvMetadataReaderWriter::Metadata &, uint32_t, quvMetadataReaderWriter::Metadata &)";
constexpr char kSigWriteMetadata[] =
    "int32_t quvMetadataReaderWriter::writeMetadata(const std::string &, const "
    "quvMetadataReaderWriter::Metadata &, uint32_t, quvMetadataReaderWriter::Metadata *)";
constexpr char kSigExtractThumbnail[] =
    "int32_t quvMetadataReaderWriter::extractThumbnail(const std::string &, uint32_t, "
    "quvMetadataReaderWriter::Thumbnail &)";
constexpr char kSigGetMimeType[] =
    "int32_t quvMetadataReaderWriter::getMimeType(const std::string &, "
    "quvMetadataReaderWriter::MimeTypeArray &)";
constexpr char kSigRegisterParserInfo[] =
    "int32_t quvMetadataReaderWriter::registerParserInfo(const "
    "quvMetadataReaderWriter::ParserInfoArray &)";
constexpr char kSigUnregisterParserInfo[] =
    "int32_t quvMetadataReaderWriter::unregisterParserInfo()";
constexpr char kSigRegisterParserInterface[] =
    "int32_t quvMetadataReaderWriter::registerParserInterface(uint32_t, const "
    "quvMetadataReaderWriter::ParserInterface &)";
constexpr char kSigGetParserInfoList[] =
    "int32_t quvMetadataReaderWriter::getParserInfoList(quvMetadataReaderWriter::ParserInfoArray "
    "&)";

// Initialised means both managers exist. A half-built state, which initialize never leaves behind,
// also reads as not initialised.
int32_t _checkStatus() {
  return g_parserManager != nullptr && g_storageManager != nullptr ? kMetadataOk
                                                                   : kMetadataErrNotInitialized;
}

// The same check, but a failure is logged under the caller's signature, so the log names the
// public entry point.
int32_t CheckStatus(const char* signature) {
  int32_t rc = _checkStatus();
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(signature, "_checkStatus() returned %#x.\n", static_cast<unsigned>(rc));
  }
  return rc;
}

// The file operations' common start: the library is initialised and the path has a storage.
int32_t Begin(const char* signature, const std::string& path, Storage** storage) {
  int32_t rc = CheckStatus(signature);
  if (rc != kMetadataOk) return rc;
  // On failure the caller returns this code at once and never uses *storage.
  rc = g_storageManager->getStorage(path, storage);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(signature, "g_storageManager->getStorage(%s) returned %#x.\n", path.c_str(),
                  static_cast<unsigned>(rc));
  }
  return rc;
}

// Tears down the storages before the parser manager, and always both: a failing finalize of one is
// logged but does not stop the deletion of either.
int32_t _finalize() {
  int32_t storageResult = kMetadataOk;
  int32_t parserResult = kMetadataOk;
  if (g_storageManager != nullptr) {
    storageResult = g_storageManager->finalize();
    if (storageResult != kMetadataOk) {
      QUV_MRW_ERROR(kSigInternalFinalize, "g_storageManger->finalize() returned %#x.\n",
                    static_cast<unsigned>(storageResult));
    }
    delete g_storageManager;
    g_storageManager = nullptr;
  }
  if (g_parserManager != nullptr) {
    parserResult = g_parserManager->finalize();
    if (parserResult != kMetadataOk) {
      QUV_MRW_ERROR(kSigInternalFinalize, "g_parserManager->finalize() returned %#x.\n",
                    static_cast<unsigned>(parserResult));
    }
    delete g_parserManager;
    g_parserManager = nullptr;
  }
  // The storage code wins when both fail. For example, storage kMetadataErrBusy and parser
  // kMetadataErrInvalid give kMetadataErrBusy.
  return storageResult != kMetadataOk ? storageResult : parserResult;
}

}  // namespace

// Each manager is built only when its pointer is null, so a repeat call after success changes
// nothing. Any failure undoes both managers through _finalize, leaving the library uninitialised
// rather than half built.
int32_t initialize() {
  if (g_parserManager == nullptr) {
    g_parserManager = new (std::nothrow) ParserManager();
    if (g_parserManager == nullptr) {
      QUV_MRW_ERROR(kSigInitialize, "memory allocation failed.\n");
      return kMetadataErrNoMemory;
    }
    int32_t rc = g_parserManager->initialize();
    if (rc != kMetadataOk) {
      QUV_MRW_ERROR(kSigInitialize, "g_parserManager->initialize() returned %#x.\n",
                    static_cast<unsigned>(rc));
      // _finalize's own result is ignored; the caller sees the initialise code.
      _finalize();
      return rc;
    }
  }
  if (g_storageManager == nullptr) {
    g_storageManager = new (std::nothrow) StorageManager();
    if (g_storageManager == nullptr) {
      QUV_MRW_ERROR(kSigInitialize, "memory allocation failed.\n");
      _finalize();
      return kMetadataErrNoMemory;
    }
    int32_t rc = g_storageManager->initialize();
    if (rc != kMetadataOk) {
      QUV_MRW_ERROR(kSigInitialize, "g_storageManager->iniialize() returned %#x.\n",
                    static_cast<unsigned>(rc));
      _finalize();
      return rc;
    }
  }
  return kMetadataOk;
}

// Adds one log line under the public signature; the globals are null on return whatever the
// result.
int32_t finalize() {
  int32_t rc = _finalize();
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigFinalize, "_finalize() returned %#x.\n", static_cast<unsigned>(rc));
  }
  return rc;
}

int32_t readMetadata(const std::string& path, const Metadata& requested, uint32_t flags,
                     Metadata& output) {
  // Emptied before the status check, so output holds no stale fields even when the call fails
  // early.
  output.clear();
  Storage* storage = nullptr;
  int32_t rc = Begin(kSigReadMetadata, path, &storage);
  if (rc != kMetadataOk) return rc;
  // Only to fail a path without an extension before any parser runs, even one named by id.
  MimeTypeArray mimeTypes;
  rc = storage->getMimeType(path, mimeTypes);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigReadMetadata, "Storage::getMimeType() returned %#x.\n",
                  static_cast<unsigned>(rc));
    return rc;
  }
  // Whatever the storage fills in, the subset step below trims output to the keys of requested.
  rc = storage->readMetadata(path, requested, flags, output);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigReadMetadata, "storage->readMetadata() returned %#x.\n",
                  static_cast<unsigned>(rc));
    return rc;
  }
  // A requested object with no fields keeps every field read. Otherwise, for example, requested
  // {a} and read {a, b} leave output with only a.
  rc = output._selectSubset(requested);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigReadMetadata, "outputMetadata.selsectSubset() returned %#x.\n",
                  static_cast<unsigned>(rc));
    return rc;
  }
  return kMetadataOk;
}

int32_t writeMetadata(const std::string& path, const Metadata& input, uint32_t flags,
                      Metadata* refused) {
  Storage* storage = nullptr;
  int32_t rc = Begin(kSigWriteMetadata, path, &storage);
  if (rc != kMetadataOk) return rc;
  MimeTypeArray mimeTypes;
  rc = storage->getMimeType(path, mimeTypes);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigWriteMetadata, "Storage::getMimeType() returned %#x.\n",
                  static_cast<unsigned>(rc));
    return rc;
  }
  // getMimeType reports an unknown extension as success with no types, so that case is caught here
  // instead.
  if (mimeTypes.empty()) {
    QUV_MRW_WARNING(kSigWriteMetadata, "mimeTypes none\n");
    return kMetadataErrNoMimeType;
  }
  // Gives checkWriteField somewhere to put refused fields when the caller passes null.
  Metadata discarded;
  if (refused == nullptr) refused = &discarded;
  // A fresh object without parser id or mime type: the storage chooses by the file's extension.
  Metadata accepted;
  bool allWritable = false;
  // Only the first mime type decides which fields are accepted.
  rc = input.checkWriteField(mimeTypes[0], accepted, *refused, &allWritable);
  if (rc != kMetadataOk) {
    // A media type without a field check: nothing is accepted, and the write goes on.
    QUV_MRW_ERROR(kSigWriteMetadata, "Metadata::checkFormat(inputMetadata) returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  // The storage's code becomes the function's result; a failed field check does not change it.
  rc = storage->writeMetadata(path, accepted, flags);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigWriteMetadata, "storage->writeMetadata() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  return rc;
}

// Refused fields go into a local object and are dropped on return.
int32_t writeMetadata(const std::string& path, const Metadata& input, uint32_t flags) {
  Metadata refused;
  return writeMetadata(path, input, flags, &refused);
}

// Goes straight to the storage after Begin; unlike read and write, no mime type lookup precedes
// it.
int32_t extractThumbnail(const std::string& path, uint32_t flags, Thumbnail& thumbnail) {
  Storage* storage = nullptr;
  int32_t rc = Begin(kSigExtractThumbnail, path, &storage);
  if (rc != kMetadataOk) return rc;
  rc = storage->extractThumbnail(path, flags, thumbnail);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigExtractThumbnail, "storage->extractThumbnail() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  return rc;
}

int32_t getMimeType(const std::string& path, MimeTypeArray& mimeTypes) {
  // Cleared before the status check, so a failure leaves the array empty rather than holding
  // earlier entries.
  mimeTypes.clear();
  Storage* storage = nullptr;
  int32_t rc = Begin(kSigGetMimeType, path, &storage);
  if (rc != kMetadataOk) return rc;
  rc = storage->getMimeType(path, mimeTypes);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigGetMimeType, "storage->getMimeType(%s) returned %#x.\n", path.c_str(),
                  static_cast<unsigned>(rc));
  }
  return rc;
}

// The storages' parser tables are refreshed only after the parser manager accepts the records.
int32_t registerParserInfo(const ParserInfoArray& list) {
  int32_t rc = CheckStatus(kSigRegisterParserInfo);
  if (rc != kMetadataOk) return rc;
  rc = g_parserManager->registerParserInfo(list);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigRegisterParserInfo, "g_parserManager->registerParser() returned %#x.\n",
                  static_cast<unsigned>(rc));
    return rc;
  }
  // A failure here leaves the records registered while the storages' tables may be stale; the code
  // is returned without undoing the registration.
  rc = g_storageManager->updateParserInfoTable();
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigRegisterParserInfo,
                  "g_storageManager->updateParserInfoTable() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  return rc;
}

int32_t unregisterParserInfo() {
  int32_t rc = CheckStatus(kSigUnregisterParserInfo);
  if (rc != kMetadataOk) return rc;
  // The storages forget the records first (each after its operation in progress), so that no
  // storage can hold one while it is freed.
  g_storageManager->clearParserInfoTable();
  // A failure such as kMetadataErrBusy does not skip the refresh below.
  rc = g_parserManager->unregisterParserInfo();
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigUnregisterParserInfo,
                  "g_parserManager->unregisterParserInfo() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  // Runs even after a failed unregister, so the storages get back a table matching whatever
  // records remain.
  int32_t refreshed = g_storageManager->updateParserInfoTable();
  if (refreshed != kMetadataOk) {
    QUV_MRW_ERROR(kSigUnregisterParserInfo,
                  "g_storageManager->updateParserInfoTable() returned %#x.\n",
                  static_cast<unsigned>(refreshed));
  }
  // The unregister code wins over the refresh code when both fail.
  return rc != kMetadataOk ? rc : refreshed;
}

// Passes straight to the parser manager once initialised; the storages' tables are not refreshed
// here.
int32_t registerParserInterface(uint32_t parserId, const ParserInterface& parserInterface) {
  int32_t rc = CheckStatus(kSigRegisterParserInterface);
  if (rc != kMetadataOk) return rc;
  rc = g_parserManager->registerParserInterface(parserId, parserInterface);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigRegisterParserInterface,
                  "g_parserManager->registerParserInterface() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  return rc;
}

int32_t getParserInfoList(ParserInfoArray& list) {
  int32_t rc = CheckStatus(kSigGetParserInfoList);
  if (rc != kMetadataOk) return rc;
  rc = g_parserManager->getParserInfoList(list);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigGetParserInfoList, "g_parserManager->getParserInfoList() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  return rc;
}

}  // namespace quvMetadataReaderWriter
