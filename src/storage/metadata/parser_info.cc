/*
 * A mutex-guarded table that owns heap copies of the registered ParserInfo records.
 * registerParserInfo fills it once, and unregisterParserInfo (also run by the destructor) frees
 * and empties it. The lookups return pointers into the table, which stay valid only until the next
 * unregister. registerParserInterface attaches an interface to a record later, and copyInterface
 * reads it back out under the same lock.
 */
#include "storage/metadata/parser_info.h"

#include <new>

#include "storage/metadata/metadata_log.h"
#include "storage/metadata/metadata_result.h"

namespace quvMetadataReaderWriter {
namespace {

// Function signatures passed to the log macro, which records them with each message.
constexpr char kSigRegisterParserInfo[] =
    "int32_t quvMetadataReaderWriter::ParserInfoTable::registerParserInfo(const "
    "quvMetadataReaderWriter::ParserInfoArray &)";
constexpr char kSigRegisterParserInterface[] =
    "int32_t quvMetadataReaderWriter::ParserInfoTable::registerParserInterface(uint32_t, const "
    "quvMetadataReaderWriter::ParserInterface &)";

}  // namespace

// parserInterface is not in the initialiser list, so it is not copied to the new record.
ParserInfo::ParserInfo(const ParserInfo& other)
    : parserId(other.parserId),
      name(other.name),
      mimeTypes(other.mimeTypes),
      supportedExtensions(other.supportedExtensions),
      storageIds(other.storageIds),
      attributes(other.attributes) {}

// Assignment copies the descriptive fields and discards any interface the target held instead of
// sharing the source's.
ParserInfo& ParserInfo::operator=(const ParserInfo& other) {
  if (this == &other) return *this;
  parserId = other.parserId;
  name = other.name;
  mimeTypes = other.mimeTypes;
  supportedExtensions = other.supportedExtensions;
  storageIds = other.storageIds;
  attributes = other.attributes;
  parserInterface.reset();
  return *this;
}

ParserInfoTable::ParserInfoTable() : m_mutex("GlobalParserInfoTable") {}

ParserInfoTable::~ParserInfoTable() {
  unregisterParserInfo();
}

int32_t ParserInfoTable::registerParserInfo(const ParserInfoArray& list) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
  // Registration is refused while earlier records remain; unregisterParserInfo must run first.
  if (!m_parserInfos.empty()) {
    QUV_MRW_ERROR(kSigRegisterParserInfo, "g_parserInfoTable has already been set up.\n");
    return kMetadataErrAlreadySetUp;
  }
  m_parserInfos.reserve(list.size());
  for (const ParserInfo& info : list) {
    // The nothrow form of new turns an allocation failure into kMetadataErrNoMemory instead of an
    // exception.
    auto* copy = new (std::nothrow) ParserInfo(info);
    if (copy == nullptr) {
      QUV_MRW_ERROR(kSigRegisterParserInfo, "memory allocation failed(ParserInfo).\n");
      return kMetadataErrNoMemory;
    }
    m_parserInfos.push_back(copy);
  }
  return kMetadataOk;
}

int32_t ParserInfoTable::unregisterParserInfo() {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
  for (ParserInfo* info : m_parserInfos) delete info;
  m_parserInfos.clear();
  return kMetadataOk;
}

// Returns the first record with a matching id. A null `out` still reports whether the id exists.
int32_t ParserInfoTable::getParserInfo(uint32_t parserId, ParserInfo** out) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
  for (ParserInfo* info : m_parserInfos) {
    if (info->parserId == parserId) {
      if (out != nullptr) *out = info;
      return kMetadataOk;
    }
  }
  return kMetadataErrInvalid;
}

int32_t ParserInfoTable::getParserInfos(uint32_t storageId, std::vector<ParserInfo*>* out) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
  for (ParserInfo* info : m_parserInfos) {
    // The break adds each record at most once, even if its storage ids repeat. The results are
    // appended to `out` without clearing it.
    for (uint32_t id : info->storageIds) {
      if (id == storageId) {
        out->push_back(info);
        break;
      }
    }
  }
  return kMetadataOk;
}

int32_t ParserInfoTable::getParserInfoList(ParserInfoArray& list) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
  // Appends value copies, which leave out the interface through the copy constructor.
  for (const ParserInfo* info : m_parserInfos) list.push_back(*info);
  return kMetadataOk;
}

int32_t ParserInfoTable::registerParserInterface(uint32_t parserId,
                                                 const ParserInterface& parserInterface) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
  for (ParserInfo* info : m_parserInfos) {
    if (info->parserId != parserId) continue;
    auto* copy = new (std::nothrow) ParserInterface(parserInterface);
    if (copy == nullptr) {
      QUV_MRW_ERROR(kSigRegisterParserInterface, "memory allocation failed.\n");
      return kMetadataErrNoMemory;
    }
    // Replaces any interface registered earlier for the first record with this id.
    info->parserInterface.reset(copy);
    return kMetadataOk;
  }
  return kMetadataOk;
}

bool ParserInfoTable::copyInterface(const ParserInfo* record, ParserInterface* out) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(m_mutex);
  if (record->parserInterface == nullptr) return false;
  *out = *record->parserInterface;
  return true;
}

}  // namespace quvMetadataReaderWriter
