/*
 * Runs the life cycle of metadata parsers: a ParserInfoTable holds the registered records and
 * their interfaces, and a LoadedParserInfoList holds the loaded parsers with their users.
 * initialize must create both before any other call, and _checkStatus refuses every call until it
 * has. requestParser takes a loaded parser from the list or, under m_lock, unloads idle ones to
 * make room, copies the record's interface, calls its initialize and lists it. releaseParser drops
 * one use, then unloads idle parsers beyond m_keepLimit through their finalize. Every load and
 * unload runs under m_lock.
 */
#include "storage/metadata/parser_manager.h"

#include <new>

#include "storage/metadata/metadata_log.h"
#include "storage/metadata/metadata_result.h"

namespace quvMetadataReaderWriter {
namespace {

// The method names that error log lines are tagged with; _unloadCandidate logs under the
// _unloadLruParser name.
constexpr char kSigInitialize[] = "int32_t quvMetadataReaderWriter::ParserManager::initialize()";
constexpr char kSigFinalize[] = "int32_t quvMetadataReaderWriter::ParserManager::finalize()";
constexpr char kSigRegisterParserInfo[] =
    "int32_t quvMetadataReaderWriter::ParserManager::registerParserInfo(const "
    "quvMetadataReaderWriter::ParserInfoArray &)";
constexpr char kSigUnregisterParserInfo[] =
    "int32_t quvMetadataReaderWriter::ParserManager::unregisterParserInfo()";
constexpr char kSigRegisterParserInterface[] =
    "int32_t quvMetadataReaderWriter::ParserManager::registerParserInterface(uint32_t, const "
    "quvMetadataReaderWriter::ParserInterface &)";
constexpr char kSigRequestParser[] =
    "int32_t quvMetadataReaderWriter::ParserManager::requestParser(uint32_t, uint32_t)";
constexpr char kSigReleaseParser[] =
    "int32_t quvMetadataReaderWriter::ParserManager::releaseParser(uint32_t)";
constexpr char kSigCheckStatus[] = "int32_t quvMetadataReaderWriter::ParserManager::_checkStatus()";
constexpr char kSigLoadParser[] =
    "int32_t "
    "quvMetadataReaderWriter::ParserManager::_loadParser(quvMetadataReaderWriter::ParserInfo "
    "*, uint32_t)";
constexpr char kSigUnloadLruParser[] =
    "int32_t quvMetadataReaderWriter::ParserManager::_unloadLruParser()";

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

}  // namespace

// Load limit 1 and keep limit 0: requestParser unloads the loaded parser to make room for another,
// and releaseParser unloads every parser left without users.
ParserManager::ParserManager()
    : m_loadLimit(1),
      m_keepLimit(0),
      m_parserInfoTable(nullptr),
      m_loadedParserInfoList(nullptr),
      m_lock("ParserManager") {}

// Frees without calling any parser's finalize; only finalize and the unload paths call it.
ParserManager::~ParserManager() {
  delete m_loadedParserInfoList;
  delete m_parserInfoTable;
}

// A second call keeps whatever already exists. If the list allocation fails, the table that was
// created stays, and _checkStatus refuses calls until a later initialize succeeds.
int32_t ParserManager::initialize() {
  if (m_parserInfoTable == nullptr) {
    m_parserInfoTable = new (std::nothrow) ParserInfoTable();
    if (m_parserInfoTable == nullptr) {
      QUV_MRW_ERROR(kSigInitialize, "memory allocation failed(ParserInfoTable).\n");
      return kMetadataErrNoMemory;
    }
  }
  if (m_loadedParserInfoList == nullptr) {
    m_loadedParserInfoList = new (std::nothrow) LoadedParserInfoList();
    if (m_loadedParserInfoList == nullptr) {
      QUV_MRW_ERROR(kSigInitialize, "memory allocation failed(LoadedParserInfoList).\n");
      return kMetadataErrNoMemory;
    }
  }
  return kMetadataOk;
}

// Both pointers null: nothing is unloaded and 0 is returned. The table is freed last because
// _unloadCandidate looks records up in it while unloading.
int32_t ParserManager::finalize() {
  if (m_loadedParserInfoList != nullptr) {
    Lock lock(m_lock);
    while (m_loadedParserInfoList->getNum() > 0) {
      int32_t rc = _unloadLruParser();
      // The list and the table are both kept, so a later finalize can retry; the failing parser
      // stays listed.
      if (rc != kMetadataOk) {
        QUV_MRW_ERROR(kSigFinalize, "_unloadLruParser() returned %#x.\n",
                      static_cast<unsigned>(rc));
        return rc;
      }
    }
    delete m_loadedParserInfoList;
    m_loadedParserInfoList = nullptr;
  }
  delete m_parserInfoTable;
  m_parserInfoTable = nullptr;
  return kMetadataOk;
}

int32_t ParserManager::_checkStatus() {
  if (m_parserInfoTable != nullptr && m_loadedParserInfoList != nullptr) return kMetadataOk;
  QUV_MRW_ERROR(kSigCheckStatus,
                "not initialized yet. g_parserInfoTable=%p, loadeParserInfoList=%p.\n",
                static_cast<void*>(m_parserInfoTable), static_cast<void*>(m_loadedParserInfoList));
  return kMetadataErrNotInitialized;
}

int32_t ParserManager::registerParserInfo(const ParserInfoArray& list) {
  int32_t rc = _checkStatus();
  if (rc != kMetadataOk) return rc;
  rc = m_parserInfoTable->registerParserInfo(list);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigRegisterParserInfo, "g_parserInfoTable->registerParserInfo() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  return rc;
}

int32_t ParserManager::unregisterParserInfo() {
  int32_t rc = _checkStatus();
  if (rc != kMetadataOk) return rc;
  // The loaded list points into the records: it must be empty before they go.
  Lock lock(m_lock);
  // Checked before any unloading, so a refusal leaves every loaded parser and every record as it
  // was.
  if (m_loadedParserInfoList->hasUser()) {
    QUV_MRW_ERROR(kSigUnregisterParserInfo, "a parser is in use.\n");
    return kMetadataErrBusy;
  }
  while (m_loadedParserInfoList->getNum() > 0) {
    rc = _unloadLruParser();
    if (rc != kMetadataOk) {
      QUV_MRW_ERROR(kSigUnregisterParserInfo, "_unloadLruParser() returned %#x.\n",
                    static_cast<unsigned>(rc));
      return rc;
    }
  }
  // Only reached once the loaded list is empty; the table object itself stays for a new
  // registerParserInfo.
  return m_parserInfoTable->unregisterParserInfo();
}

int32_t ParserManager::registerParserInterface(uint32_t parserId,
                                               const ParserInterface& parserInterface) {
  int32_t rc = _checkStatus();
  if (rc != kMetadataOk) return rc;
  rc = m_parserInfoTable->registerParserInterface(parserId, parserInterface);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigRegisterParserInterface,
                  "g_parserInfoTable->registerParserInterface() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  return rc;
}

int32_t ParserManager::getParserInfos(uint32_t storageId, std::vector<ParserInfo*>* out) {
  int32_t rc = _checkStatus();
  if (rc != kMetadataOk) return rc;
  return m_parserInfoTable->getParserInfos(storageId, out);
}

int32_t ParserManager::getParserInfoList(ParserInfoArray& list) {
  int32_t rc = _checkStatus();
  if (rc != kMetadataOk) return rc;
  return m_parserInfoTable->getParserInfoList(list);
}

int32_t ParserManager::requestParser(uint32_t parserId, uint32_t flags,
                                     ParserInterface* parserInterface) {
  int32_t rc = _checkStatus();
  if (rc != kMetadataOk) return rc;
  // Loops only when another caller holds the parser and this caller may wait. The Lock lives
  // inside one pass, so it is released before the next pass waits in the unlocked acquireParser.
  for (;;) {
    // A loaded parser is taken (or waited for) without the manager lock.
    rc = m_loadedParserInfoList->acquireParser(parserId, flags, nullptr, parserInterface);
    // Only kMetadataErrInvalid leads on to loading; success, kMetadataErrBusy and any other code
    // are returned as they are.
    if (rc != kMetadataErrInvalid) return rc;

    Lock lock(m_lock);
    // Another caller may have loaded it meanwhile; wait for it outside the lock if need be.
    rc = m_loadedParserInfoList->acquireParser(parserId, flags | kRequestNoWait, nullptr,
                                               parserInterface);
    if (rc == kMetadataOk) return rc;
    if (rc == kMetadataErrBusy) {
      if ((flags & kRequestNoWait) != 0) return rc;
      continue;
    }
    ParserInfo* record = nullptr;
    // An unknown id is reported as kMetadataErrInvalid, whatever code the table gave.
    rc = m_parserInfoTable->getParserInfo(parserId, &record);
    if (rc != kMetadataOk) {
      QUV_MRW_ERROR(kSigRequestParser, "g_parserInfoTable->getParserInfo() returned %#x.\n",
                    static_cast<unsigned>(rc));
      return kMetadataErrInvalid;
    }
    // Example: limit 1 with one parser loaded gives 1 < 2, so that parser is unloaded. If it has
    // users, no candidate is found and that code (kMetadataErrBusy in the tests) is returned
    // before anything is loaded.
    while (m_loadLimit < m_loadedParserInfoList->getNum() + 1) {
      rc = _unloadLruParser();
      if (rc != kMetadataOk) return rc;  // every loaded parser is in use
    }
    // m_lock is still held, so no other caller can load the same parser meanwhile.
    return _loadParser(record, flags, parserInterface);
  }
}

int32_t ParserManager::releaseParser(uint32_t parserId) {
  int32_t rc = _checkStatus();
  if (rc != kMetadataOk) return rc;
  // Called before m_lock is taken and its result is not checked, so releasing a parser that is not
  // loaded still returns 0.
  m_loadedParserInfoList->releaseParser(parserId);
  Lock lock(m_lock);
  // With m_keepLimit 0 every idle parser is unloaded; the loop ends once no candidate is found.
  while (m_keepLimit < m_loadedParserInfoList->getNum()) {
    uint32_t candidate = 0;
    ParserInterface candidateInterface{};
    // Parsers still used by others are no failure of this release: they go with their last user.
    if (m_loadedParserInfoList->getUnloadParserCandidate(&candidate, &candidateInterface) !=
        kMetadataOk) {
      break;
    }
    // A failing finalize returns the parser's own code at once; that parser stays loaded and idle
    // for a later release or finalize.
    rc = _unloadCandidate(candidate, candidateInterface);
    if (rc != kMetadataOk) {
      QUV_MRW_ERROR(kSigReleaseParser, "_unloadLruParser() returned %#x.\n",
                    static_cast<unsigned>(rc));
      return rc;
    }
  }
  return kMetadataOk;
}

int32_t ParserManager::_loadParser(ParserInfo* record, uint32_t flags,
                                   ParserInterface* parserInterface) {
  ParserInterface loaded{};
  // False when the record has no interface yet, as after registerParserInfo without
  // registerParserInterface.
  if (!m_parserInfoTable->copyInterface(record, &loaded)) {
    QUV_MRW_ERROR(kSigLoadParser, "parser's interface is not registered yet. parserId=%#x.\n",
                  record->parserId);
    return kMetadataErrNotInitialized;
  }
  // The parser is not listed yet, so a failing initialize leaves nothing to undo.
  int32_t rc = loaded.initialize();
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigLoadParser, "parserInterface->initialize() returned %#x. parserId=%#x.\n",
                  static_cast<unsigned>(rc), record->parserId);
    return rc;
  }
  rc = m_loadedParserInfoList->registerParser(record, loaded);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigLoadParser, "loadedParserInfoList->reportedLoadedParser() returned %#x.\n",
                  static_cast<unsigned>(rc));
    loaded.finalize();  // nobody could ever unload a parser that is not listed
    return rc;
  }
  // A fresh entry has no user, so this never waits.
  rc = m_loadedParserInfoList->acquireParser(record->parserId, flags, nullptr, parserInterface);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigLoadParser, "loadedParserInfoList->acquireParser() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  return rc;
}

// The list picks the candidate; when none is idle, its code is logged and returned unchanged.
int32_t ParserManager::_unloadLruParser() {
  uint32_t candidate = 0;
  ParserInterface candidateInterface{};
  int32_t rc = m_loadedParserInfoList->getUnloadParserCandidate(&candidate, &candidateInterface);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigUnloadLruParser, "loadedParserInfoList->getUnloadCandidate() returned %#x.\n",
                  static_cast<unsigned>(rc));
    return rc;
  }
  return _unloadCandidate(candidate, candidateInterface);
}

// The record is checked first because the list points into the table. finalize runs before
// unregisterParser, so a parser whose finalize fails is never dropped; on each failure
// cancelUnload keeps the parser listed and usable.
int32_t ParserManager::_unloadCandidate(uint32_t parserId, const ParserInterface& parserInterface) {
  int32_t rc = m_parserInfoTable->getParserInfo(parserId, nullptr);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigUnloadLruParser, "g_parserInfoTable->getParserInfo() returned %#x.\n",
                  static_cast<unsigned>(rc));
    m_loadedParserInfoList->cancelUnload(parserId);
    return kMetadataErrInvalid;
  }
  rc = parserInterface.finalize();
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigUnloadLruParser, "parserInterface->finalize() returned %#x. parserId=%#x.\n",
                  static_cast<unsigned>(rc), parserId);
    m_loadedParserInfoList->cancelUnload(parserId);
    return rc;
  }
  rc = m_loadedParserInfoList->unregisterParser(parserId);
  if (rc != kMetadataOk) {
    QUV_MRW_ERROR(kSigUnloadLruParser, "loadedparserInfoList->unregisterParser() returned %#x.\n",
                  static_cast<unsigned>(rc));
  }
  return rc;
}

}  // namespace quvMetadataReaderWriter
