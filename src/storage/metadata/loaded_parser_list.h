// The parsers that are loaded, most recently used first, with their reference counts (users and
// waiters). An exclusive parser (attributes bit 0 clear) serves one caller at a time: the others
// wait on the list's condition, looping on the parser's in-use state, so a wake-up meant for
// another parser or a spurious one never lets two callers in.
#pragma once

#include <cstdint>

#include "mox/thread.h"
#include "storage/metadata/parser_info.h"

namespace quvMetadataReaderWriter {

struct LPEntry {
  ParserInfo* parserInfo;  // the table's record, not owned
  int32_t refCount;        // users and waiters
  // The interface the parser was initialised through: it is used and finalised through the same
  // functions even if a new interface is registered meanwhile.
  ParserInterface parserInterface;
  bool inUse;      // an exclusive parser is held by one caller
  bool unloading;  // being finalised: requests see it as not loaded
  LPEntry* prev;   // towards the most recently used
  LPEntry* next;
};

class LoadedParserInfoList {
 public:
  LoadedParserInfoList();
  ~LoadedParserInfoList();
  LoadedParserInfoList(const LoadedParserInfoList&) = delete;
  LoadedParserInfoList& operator=(const LoadedParserInfoList&) = delete;

  // A new front entry with no users.
  int32_t registerParser(ParserInfo* record, const ParserInterface& parserInterface);
  // Frees the first entry with this id (kMetadataErrInvalid when none).
  int32_t unregisterParser(uint32_t parserId);
  // Counts the caller as a user of a loaded parser. An exclusive parser in use is waited for, or
  // with flags bit 0 refused with kMetadataErrBusy (the count unchanged). Not loaded:
  // kMetadataErrInvalid. The outputs, when given, receive the record and the interface.
  int32_t acquireParser(uint32_t parserId, uint32_t flags, ParserInfo** record = nullptr,
                        ParserInterface* parserInterface = nullptr);
  // Ends one use; a release without a use is refused (kMetadataErrInvalid).
  int32_t releaseParser(uint32_t parserId);
  // The least recently used parser without users, marked as being unloaded so that no request
  // takes it meanwhile; kMetadataErrBusy when every loaded parser is in use.
  int32_t getUnloadParserCandidate(uint32_t* parserId, ParserInterface* parserInterface);
  // The candidate's finalisation failed: it stays loaded and usable.
  void cancelUnload(uint32_t parserId);
  int32_t getNum();
  // The reference count of a loaded parser, or -1 when it is not loaded.
  int32_t getRefCount(uint32_t parserId);
  // True when some loaded parser has a user or a waiter.
  bool hasUser();

 private:
  LPEntry* find(uint32_t parserId, bool includeUnloading);
  void unlink(LPEntry* entry);
  void pushFront(LPEntry* entry);

  mox::thread::Mutex m_mutex;
  mox::thread::Cond m_cond;
  LPEntry* m_front = nullptr;
  LPEntry* m_back = nullptr;
  int32_t m_num = 0;
};

}  // namespace quvMetadataReaderWriter
