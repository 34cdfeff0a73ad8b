/*
 * Tracks loaded parsers in a doubly linked list guarded by one mutex, with one condition on which
 * callers of any exclusive parser wait. registerParser puts a new entry at the front, and
 * acquireParser moves an exclusive parser to the front when it is taken. getUnloadParserCandidate
 * scans from the back, so the candidate is the entry least recently registered or taken. Every
 * public method holds the mutex for its whole body; find, unlink and pushFront expect it to be
 * held.
 */
#include "storage/metadata/loaded_parser_list.h"

#include <new>

#include "storage/metadata/metadata_log.h"
#include "storage/metadata/metadata_result.h"

namespace quvMetadataReaderWriter {
namespace {

constexpr char kSigRegisterParser[] =
    "int32_t quvMetadataReaderWriter::LoadedParserInfoList::registerParser("
    "quvMetadataReaderWriter::ParserInfo *)";

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

}  // namespace

// The condition is bound to m_mutex, which the class declares first, so the mutex exists when the
// condition is built.
LoadedParserInfoList::LoadedParserInfoList()
    : m_mutex("LoadedParserInfoList"), m_cond(m_mutex, "LoadedParserInfoList") {}

// Entries are deleted without the lock; the ParserInfo records they point to are not freed here.
LoadedParserInfoList::~LoadedParserInfoList() {
  while (m_front != nullptr) {
    LPEntry* entry = m_front;
    m_front = entry->next;
    delete entry;
  }
}

LPEntry* LoadedParserInfoList::find(uint32_t parserId, bool includeUnloading) {
  for (LPEntry* e = m_front; e != nullptr; e = e->next) {
    // Unregistering and getRefCount pass includeUnloading true, while acquire and release pass
    // false. A parser being unloaded is therefore invisible to requests but can still be removed.
    if (e->parserInfo->parserId == parserId && (includeUnloading || !e->unloading)) return e;
  }
  return nullptr;
}

// The conditional lvalues update either the neighbour's link or the list end, so removing the
// front or back entry needs no separate case.
void LoadedParserInfoList::unlink(LPEntry* entry) {
  (entry->prev != nullptr ? entry->prev->next : m_front) = entry->next;
  (entry->next != nullptr ? entry->next->prev : m_back) = entry->prev;
  entry->prev = entry->next = nullptr;
}

void LoadedParserInfoList::pushFront(LPEntry* entry) {
  entry->prev = nullptr;
  entry->next = m_front;
  (m_front != nullptr ? m_front->prev : m_back) = entry;
  m_front = entry;
}

int32_t LoadedParserInfoList::registerParser(ParserInfo* record,
                                             const ParserInterface& parserInterface) {
  Lock lock(m_mutex);
  auto* entry =
      new (std::nothrow) LPEntry{record, 0, parserInterface, false, false, nullptr, nullptr};
  if (entry == nullptr) {
    QUV_MRW_ERROR(kSigRegisterParser, "memory allocation(LPEntry) failed.\n");
    return kMetadataErrNoMemory;
  }
  pushFront(entry);
  ++m_num;
  return kMetadataOk;
}

int32_t LoadedParserInfoList::unregisterParser(uint32_t parserId) {
  Lock lock(m_mutex);
  LPEntry* entry = find(parserId, true);
  if (entry == nullptr) return kMetadataErrInvalid;
  unlink(entry);
  delete entry;
  --m_num;
  return kMetadataOk;
}

int32_t LoadedParserInfoList::acquireParser(uint32_t parserId, uint32_t flags, ParserInfo** record,
                                            ParserInterface* parserInterface) {
  Lock lock(m_mutex);
  LPEntry* entry = find(parserId, false);
  if (entry == nullptr) return kMetadataErrInvalid;
  if (record != nullptr) *record = entry->parserInfo;
  if (parserInterface != nullptr) *parserInterface = entry->parserInterface;
  // previous is the count before this caller. Shared parsers are counted and returned at once; for
  // exclusive ones, previous shows whether someone else already holds or awaits the parser.
  int32_t previous = entry->refCount++;
  if ((entry->parserInfo->attributes & kParserAttrShared) != 0) return kMetadataOk;
  // Example: one user holds an exclusive parser, so the count is 1. A no-wait request sees
  // previous 1, puts the count back to 1 and gets kMetadataErrBusy.
  if (previous > 0 && (flags & kRequestNoWait) != 0) {
    entry->refCount = previous;
    return kMetadataErrBusy;
  }
  // Counted as a waiter, the entry cannot be unloaded while this caller sleeps.
  while (entry->inUse) m_cond.Wait(0);
  entry->inUse = true;
  unlink(entry);
  pushFront(entry);
  return kMetadataOk;
}

int32_t LoadedParserInfoList::releaseParser(uint32_t parserId) {
  Lock lock(m_mutex);
  LPEntry* entry = find(parserId, false);
  // A release without a matching acquire would drive the count below zero, so it is refused
  // instead.
  if (entry == nullptr || entry->refCount <= 0) return kMetadataErrInvalid;
  --entry->refCount;
  if ((entry->parserInfo->attributes & kParserAttrShared) == 0) {
    entry->inUse = false;
    // Waiters of every parser share the condition: wake them all, each re-checks its own.
    if (entry->refCount > 0) m_cond.NotifyAll();
  }
  return kMetadataOk;
}

int32_t LoadedParserInfoList::getUnloadParserCandidate(uint32_t* parserId,
                                                       ParserInterface* parserInterface) {
  Lock lock(m_mutex);
  // Scans from the back for the least recently used entry that has no users or waiters and is not
  // already being unloaded.
  for (LPEntry* e = m_back; e != nullptr; e = e->prev) {
    if (e->refCount == 0 && !e->unloading) {
      e->unloading = true;
      *parserId = e->parserInfo->parserId;
      if (parserInterface != nullptr) *parserInterface = e->parserInterface;
      return kMetadataOk;
    }
  }
  return kMetadataErrBusy;
}

void LoadedParserInfoList::cancelUnload(uint32_t parserId) {
  Lock lock(m_mutex);
  // Does nothing when no entry with this id is being unloaded.
  for (LPEntry* e = m_front; e != nullptr; e = e->next) {
    if (e->parserInfo->parserId == parserId && e->unloading) {
      e->unloading = false;
      return;
    }
  }
}

int32_t LoadedParserInfoList::getNum() {
  Lock lock(m_mutex);
  return m_num;
}

int32_t LoadedParserInfoList::getRefCount(uint32_t parserId) {
  Lock lock(m_mutex);
  LPEntry* entry = find(parserId, true);
  return entry != nullptr ? entry->refCount : -1;
}

bool LoadedParserInfoList::hasUser() {
  Lock lock(m_mutex);
  for (LPEntry* e = m_front; e != nullptr; e = e->next) {
    // Waiters count too, because acquireParser raised their count before they waited.
    if (e->refCount > 0) return true;
  }
  return false;
}

}  // namespace quvMetadataReaderWriter
