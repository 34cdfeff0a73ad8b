// ParserManager: loads a parser on demand, hands it to callers and unloads it again. With the
// limits it is built with (load 1, keep 0) at most one parser is loaded at a time, and a parser is
// unloaded as soon as its last user releases it; a request for another parser while one is in
// use is refused with kMetadataErrBusy.
//
// Locks, in the order they are taken: a storage's mutex (held by the caller around a whole use),
// the manager's own lock, then the table's or the loaded list's mutex (never both). The manager
// lock serialises every load and unload, so two callers asking for one unloaded parser load it
// once; it is never held while a caller waits for a busy parser.
#pragma once

#include <cstdint>
#include <vector>

#include "mox/thread.h"
#include "storage/metadata/loaded_parser_list.h"
#include "storage/metadata/parser_info.h"

namespace quvMetadataReaderWriter {

class ParserManager {
 public:
  ParserManager();
  // Frees the table and the list if finalize did not (their parsers are not finalised).
  ~ParserManager();
  ParserManager(const ParserManager&) = delete;
  ParserManager& operator=(const ParserManager&) = delete;

  // Creates the parser table and the loaded list.
  int32_t initialize();
  // Unloads every loaded parser, then frees the list and the table. A parser whose finalize
  // fails stays loaded, the list and table are kept, and its code is returned.
  int32_t finalize();

  int32_t registerParserInfo(const ParserInfoArray& list);
  // Finalises the idle parsers, then frees every record; kMetadataErrBusy, with nothing changed,
  // while a parser is in use. The table stays, empty, for a new registration.
  int32_t unregisterParserInfo();
  int32_t registerParserInterface(uint32_t parserId, const ParserInterface& parserInterface);
  int32_t getParserInfos(uint32_t storageId, std::vector<ParserInfo*>* out);
  int32_t getParserInfoList(ParserInfoArray& list);

  // Makes the parser available and counts the caller as a user, loading it when needed. The
  // interface to call it through goes to `parserInterface` when given.
  int32_t requestParser(uint32_t parserId, uint32_t flags,
                        ParserInterface* parserInterface = nullptr);
  // Ends one use; a parser left without users is unloaded.
  int32_t releaseParser(uint32_t parserId);
  int32_t _checkStatus();

  LoadedParserInfoList* loadedParserInfoList() { return m_loadedParserInfoList; }
  ParserInfoTable* parserInfoTable() { return m_parserInfoTable; }

 private:
  int32_t _loadParser(ParserInfo* record, uint32_t flags, ParserInterface* parserInterface);
  int32_t _unloadLruParser();
  int32_t _unloadCandidate(uint32_t parserId, const ParserInterface& parserInterface);

  int32_t m_loadLimit;
  int32_t m_keepLimit;
  ParserInfoTable* m_parserInfoTable;
  LoadedParserInfoList* m_loadedParserInfoList;
  mox::thread::Mutex m_lock;
};

}  // namespace quvMetadataReaderWriter
