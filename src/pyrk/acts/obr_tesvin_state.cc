/*
 * Holds the progressive-install state that threads share: the chunk list, each chunk's locus, the
 * to-do list, the language mask, the install speed and the listeners, all guarded by the one
 * static mutex g_mutex. The ETA calculator has its own mutex, m_calculatorMutex. Setters check
 * their input, change the state under g_mutex and notify listeners only when a value really
 * changes. A chunk applies when it is valid, its id matches its index and a language of it lies in
 * the mask; an entry is pending when its chunk applies and its locus is below the entry's.
 * Snapshots write the status XML only to permitted folders.
 */
#include "pyrk/acts/obr_tesvin_state.h"

#include <cstring>

#include "pyrk/acts/obr_tesvin_status_xml_doc.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/tasks/obr_task_result.h"

namespace obr {
namespace {

constexpr char kCoreDumpFolder[] = "/user/data/quv_coredumps/";
constexpr char kUsbFolder[] = "/mnt/usb/";

// Only loci 0, 2 and 3 pass: the cast makes any negative locus large, e.g. -1 becomes 255 and
// fails the first test.
bool ValidTodoLocus(int8_t locus) {
  uint8_t value = uint8_t(locus);
  return value <= 3 && value != 1;
}

// A string shorter than the prefix compares unequal, so it never matches.
bool StartsWith(const obrstring& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// A file inside the folder: something after the prefix, and not a folder itself.
bool NamesFileIn(const obrstring& path, const char* folder) {
  // The bare folder fails the length test and "folder/a/" fails the last test, while "folder/a/b"
  // passes, so files in subfolders count too.
  return StartsWith(path, folder) && path.size() > std::strlen(folder) && path.back() != '/';
}

}  // namespace

// Static, so every ObrTesvinState shares this one mutex.
mox::thread::RMutex& ObrTesvinState::g_mutex = *new mox::thread::RMutex("QuvObrTesvin");

// Only the loci and the to-do list are dropped; chunks, mask, speed and listeners stay, and no
// listener is told.
int ObrTesvinState::close() {
  Lock lock(g_mutex);
  m_loci.clear();
  m_todo.clear();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Checks.

int ObrTesvinState::verifyChunkIdList(const obrvector<uint16_t>& chunkIds) const {
  const unsigned n = getChunkCount();
  // An empty chunk table refuses every list. A list longer than the chunk count must repeat or
  // exceed an id, so it is refused before the loops; an empty list passes. Example: with 3 chunks,
  // {0, 2, 2} fails at the third id.
  if (n == 0 || chunkIds.size() > n) return kTesvinErrBadChunkList;
  for (size_t i = 0; i < chunkIds.size(); ++i) {
    if (chunkIds[i] >= n) return kTesvinErrBadChunkId;
    for (size_t k = 0; k < i; ++k) {
      if (chunkIds[k] == chunkIds[i]) return kTesvinErrBadChunkId;
    }
  }
  return 0;
}

int ObrTesvinState::verifyToDoList(const obrvector<QuvTesvinToDo>& todo) const {
  const unsigned n = getChunkCount();
  if (n == 0 || todo.size() > n) return kTesvinErrBadChunkList;
  for (size_t i = 0; i < todo.size(); ++i) {
    if (todo[i].chunkId >= n) {
      // The id range is tested before the locus, so an entry wrong in both reports
      // kTesvinErrBadChunkId; only id errors dump the list.
      ObrTesvinUT::dump(todo);
      return kTesvinErrBadChunkId;
    }
    if (!ValidTodoLocus(todo[i].locus)) return kTesvinErrBadLocus;
    for (size_t k = 0; k < i; ++k) {
      if (todo[k].chunkId != todo[i].chunkId) continue;
      ObrTesvinUT::dump(todo);
      return kTesvinErrBadChunkId;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Under g_mutex.

int8_t ObrTesvinState::locusLocked(uint16_t id) const {
  // A locus list shorter than the chunk list never exists (it is padded), but no id reads past it.
  return id < m_loci.size() ? m_loci[id] : int8_t(OBR_TESVIN_LOCUS_NOT_DOWNLOADED);
}

// The id test guards a list whose records are not at their own index: such a record never applies.
bool ObrTesvinState::appliesLocked(uint16_t id) const {
  if (id >= m_chunks.size()) return false;
  const ObrTesvinChunk& chunk = m_chunks[id];
  return chunk.valid && chunk.id == id && (chunk.language & m_languageMask) != 0;
}

// Loci compare as signed values; e.g. a chunk at locus 2 with an entry for 3 is pending, and one
// at 3 is not.
bool ObrTesvinState::pendingLocked(const QuvTesvinToDo& entry) const {
  return appliesLocked(entry.chunkId) && locusLocked(entry.chunkId) < entry.locus;
}

bool ObrTesvinState::exchangeLocked(obrvector<QuvTesvinToDo>& todo) {
  bool same = todo.size() == m_todo.size();
  for (size_t i = 0; same && i < todo.size(); ++i) {
    same = todo[i].chunkId == m_todo[i].chunkId && todo[i].locus == m_todo[i].locus;
  }
  if (same) return false;
  todo.swap(m_todo);
  return true;
}

// Notifications iterate over this copy, so a callback that adds or removes a listener does not
// disturb the loop.
obrvector<IObrTesvinListener*> ObrTesvinState::listenersLocked() const {
  return obrvector<IObrTesvinListener*>(m_listeners.begin(), m_listeners.end());
}

void ObrTesvinState::toDoListChanged() {
  // Under the mutex, as every notification: a listener removed meanwhile is never called after
  // its removal returned.
  Lock lock(g_mutex);
  for (IObrTesvinListener* l : listenersLocked()) l->onToDoListChanged();
}

// ---------------------------------------------------------------------------------------------
// Queries and changes.

int ObrTesvinState::getLocus(const obrvector<uint16_t>& chunkIds, obrvector<int8_t>& loci) {
  Lock lock(g_mutex);
  if (int rc = verifyChunkIdList(chunkIds); rc < 0) return rc;
  // On a refused list, loci is left as it was.
  loci.resize(chunkIds.size());
  for (size_t i = 0; i < chunkIds.size(); ++i) loci[i] = locusLocked(chunkIds[i]);
  return 0;
}

int ObrTesvinState::setTodoList(const obrvector<QuvTesvinToDo>& todo) {
  if (int rc = verifyToDoList(todo); rc < 0) return rc;
  int rc = updateToDoList(todo);
  return rc < 0 ? rc : 0;
}

int ObrTesvinState::updateToDoList(const obrvector<QuvTesvinToDo>& todo) {
  // Swapping a copy leaves the caller's list as given; verification ran without the lock.
  obrvector<QuvTesvinToDo> copy(todo);
  return swapToDoList(copy);
}

int ObrTesvinState::swapToDoList(obrvector<QuvTesvinToDo>& todo) {
  bool changed;
  {
    Lock lock(g_mutex);
    changed = exchangeLocked(todo);
  }
  if (changed) toDoListChanged();
  return 0;
}

int ObrTesvinState::getTodoList(obrvector<QuvTesvinToDo>& todo, unsigned maxCount) {
  if (maxCount > kMaxTodoQuery) return kTesvinErrBadChunkList;
  Lock lock(g_mutex);
  if (m_todo.empty() || maxCount == 0) return 0;
  unsigned added = 0;
  for (const QuvTesvinToDo& entry : m_todo) {
    if (added == maxCount) break;
    if (!pendingLocked(entry)) continue;
    todo.push_back(entry);
    ++added;
  }
  return 0;
}

int ObrTesvinState::prefetch(const obrvector<uint16_t>& chunkIds, int8_t locus) {
  if (locus != OBR_TESVIN_LOCUS_LOCAL_SLOW && locus != OBR_TESVIN_LOCUS_LOCAL_FAST) {
    return kTesvinErrBadLocus;
  }
  bool changed;
  {
    // Built and installed in one hold, so that no list set meanwhile is lost.
    Lock lock(g_mutex);
    if (int rc = verifyChunkIdList(chunkIds); rc < 0) return rc;
    obrvector<QuvTesvinToDo> list;
    for (uint16_t id : chunkIds) {
      // Ids already at or above the locus are left out. Example: old list {5@2, 7@3}; prefetch {7,
      // 9} at locus 3, with 7 at locus 0 and 9 at locus 3, gives {7@3, 5@2}.
      if (locusLocked(id) < locus) list.push_back(QuvTesvinToDo{id, locus, 0});
    }
    const size_t front = list.size();
    // Old entries keep their order after the new front, except those whose chunk the front already
    // names.
    for (const QuvTesvinToDo& entry : m_todo) {
      bool listed = false;
      for (size_t i = 0; i < front && !listed; ++i) listed = list[i].chunkId == entry.chunkId;
      if (!listed) list.push_back(entry);
    }
    changed = exchangeLocked(list);
  }
  if (changed) toDoListChanged();
  return 0;
}

int ObrTesvinState::getEta(const obrvector<uint16_t>& chunkIds, long long& seconds) {
  {
    Lock lock(g_mutex);
    if (int rc = verifyChunkIdList(chunkIds); rc < 0) return rc;
  }
  // g_mutex was released first, so the two mutexes are never held together here.
  mox::thread::ScopedLock<mox::thread::Mutex> lock(m_calculatorMutex);
  if (m_etaCalculator) return m_etaCalculator->CalculateEta(chunkIds, seconds);
  // Without a calculator there is no estimate, yet the call succeeds.
  seconds = kNoEta;
  return 0;
}

int ObrTesvinState::GetTransferStatus(const obrvector<uint16_t>& chunkIds,
                                      unsigned long long& transferred, unsigned long long& total) {
  {
    Lock lock(g_mutex);
    if (int rc = verifyChunkIdList(chunkIds); rc < 0) return rc;
  }
  mox::thread::ScopedLock<mox::thread::Mutex> lock(m_calculatorMutex);
  if (m_etaCalculator) {
    int rc = m_etaCalculator->GetTransferStatus(chunkIds, transferred, total);
    // A positive result from the calculator is reported as 0.
    return rc < 0 ? rc : 0;
  }
  transferred = 0;
  total = 0;
  return 0;
}

int ObrTesvinState::setLanguageMask(unsigned long long mask) {
  // A zero mask would let no chunk apply, so it is refused.
  if (mask == 0) return kTesvinErrInvalidArgument;
  Lock lock(g_mutex);
  if (mask == m_languageMask) return 0;
  m_languageMask = mask;
  for (IObrTesvinListener* l : listenersLocked()) l->onLanguageMaskChanged();
  return 0;
}

int ObrTesvinState::getLanguageMask(unsigned long long& mask) {
  Lock lock(g_mutex);
  mask = m_languageMask;
  return 0;
}

unsigned long long ObrTesvinState::getLanguageMask() const {
  Lock lock(g_mutex);
  return m_languageMask;
}

int ObrTesvinState::setInstallSpeed(int speed) {
  Lock lock(g_mutex);
  // Equality is tested before the range, so the current speed is accepted without the 0 to 2
  // check.
  if (speed == m_installSpeed) return 0;
  if (speed < 0 || speed > 2) return kTesvinErrInvalidArgument;
  m_installSpeed = speed;
  for (IObrTesvinListener* l : listenersLocked()) l->onInstallSpeedChanged(speed);
  return 0;
}

int ObrTesvinState::getInstallSpeed(int& speed) {
  Lock lock(g_mutex);
  speed = m_installSpeed;
  return 0;
}

int ObrTesvinState::snapshot(const char* path) {
  if (!path) return kTesvinErrInvalidArgument;
  obrstring normalized(path);
  // A path that climbs above the root names no place a snapshot may go.
  if (ObrUT::normalize(normalized) != 0) return kObrErrInvalidState;
  // The prefix checks look at the normalized path. A USB path needs a dev or test kit and must
  // name a file; any other path must name a file in the core-dump folder.
  if (StartsWith(normalized, kUsbFolder)) {
    if (!ObrUT::isDevKit() && !ObrUT::isTestKit()) return kObrErrInvalidState;
    if (!NamesFileIn(normalized, kUsbFolder)) return kObrErrInvalidState;
  } else if (!NamesFileIn(normalized, kCoreDumpFolder)) {
    return kObrErrInvalidState;
  }
  Lock lock(g_mutex);
  // The document is built while g_mutex is held, so loci, to-do list and mask come from one
  // moment.
  ObrTesvinStatusXmlDocBuilder builder;
  int rc = builder.build(normalized.c_str(), m_loci, m_todo, m_languageMask);
  return rc < 0 ? rc : 0;
}

int ObrTesvinState::snapshotByFilename(const char*) {
  return kObrErrInvalidState;
}

int ObrTesvinState::RequestNextChunks(unsigned, unsigned&) {
  return 0;
}

ObrTesvinChunk ObrTesvinState::getChunkInfo(uint16_t id) const {
  Lock lock(g_mutex);
  // The stored record is returned whenever its id matches, even an invalid one. Otherwise a
  // default record carries the id, with every other field zero.
  if (id < m_chunks.size() && m_chunks[id].id == id) return m_chunks[id];
  ObrTesvinChunk chunk;
  chunk.id = id;
  chunk.valid = false;
  return chunk;
}

int8_t ObrTesvinState::getLocusValue(uint16_t id) const {
  Lock lock(g_mutex);
  return locusLocked(id);
}

int ObrTesvinState::setLocusValue(uint16_t id, int8_t locus) {
  Lock lock(g_mutex);
  // Ids beyond the locus list are refused. Listeners receive the whole locus list, and only on a
  // change.
  if (id >= m_loci.size()) return kTesvinErrInvalidArgument;
  if (m_loci[id] == locus) return 0;
  m_loci[id] = locus;
  for (IObrTesvinListener* l : listenersLocked()) l->onChunkStatusChanged(m_loci);
  return 0;
}

bool ObrTesvinState::isSkipped(const QuvTesvinToDo& entry) const {
  Lock lock(g_mutex);
  // A chunk that does not apply counts as skipped, like one already at its locus.
  return !pendingLocked(entry);
}

bool ObrTesvinState::shouldProcess(const QuvTesvinToDo& entry) const {
  Lock lock(g_mutex);
  return appliesLocked(entry.chunkId);
}

// The first pending entry in list order; entry is untouched when there is none.
bool ObrTesvinState::PeekToDo(QuvTesvinToDo& entry) const {
  Lock lock(g_mutex);
  for (const QuvTesvinToDo& e : m_todo) {
    if (!pendingLocked(e)) continue;
    entry = e;
    return true;
  }
  return false;
}

int ObrTesvinState::GetToDoList(obrvector<QuvTesvinToDo>& out) const {
  // Unlike getTodoList, this clears out and keeps entries whatever their locus, provided the chunk
  // applies.
  out.clear();
  Lock lock(g_mutex);
  for (const QuvTesvinToDo& e : m_todo) {
    if (appliesLocked(e.chunkId)) out.push_back(e);
  }
  return 0;
}

unsigned ObrTesvinState::getChunkCount() const {
  Lock lock(g_mutex);
  return unsigned(m_chunks.size());
}

int ObrTesvinState::setChunkList(const obrvector<ObrTesvinChunk>& chunks) {
  Lock lock(g_mutex);
  m_chunks = chunks;
  // Resizing both grows and shrinks, so the loci match the chunk count afterward; loci of ids that
  // remain are kept.
  m_loci.resize(m_chunks.size(), int8_t(OBR_TESVIN_LOCUS_NOT_DOWNLOADED));
  return 0;
}

int ObrTesvinState::assignChunkStatus(const obrvector<int8_t>& loci) {
  Lock lock(g_mutex);
  m_loci = loci;
  // A stored list shorter than the chunk list: the chunks it leaves out are not downloaded.
  m_loci.resize(m_chunks.size(), int8_t(OBR_TESVIN_LOCUS_NOT_DOWNLOADED));
  return 0;
}

int ObrTesvinState::assignChunkStatus(uint32_t count) {
  Lock lock(g_mutex);
  // The locus list is sized to count, whatever the chunk count. The max_size test returns
  // kTesvinErrNoMemory where resize would throw.
  if (count > m_loci.max_size()) return kTesvinErrNoMemory;
  m_loci.resize(count, int8_t(OBR_TESVIN_LOCUS_NOT_DOWNLOADED));
  return 0;
}

obrvector<ObrTesvinChunk> ObrTesvinState::getRealChunkList() const {
  Lock lock(g_mutex);
  return m_chunks;
}

obrvector<int8_t> ObrTesvinState::getRealChunkStatus() const {
  Lock lock(g_mutex);
  return m_loci;
}

obrvector<QuvTesvinToDo> ObrTesvinState::getRealToDoList() const {
  Lock lock(g_mutex);
  return m_todo;
}

void ObrTesvinState::addListener(IObrTesvinListener& listener) {
  Lock lock(g_mutex);
  m_listeners.insert(&listener);
}

void ObrTesvinState::removeListener(IObrTesvinListener& listener) {
  Lock lock(g_mutex);
  m_listeners.erase(&listener);
}

void ObrTesvinState::setEtaCalculator(IObrTesvinEtaCalculator* calculator) {
  // Taking m_calculatorMutex makes the swap wait for an ETA or transfer query in progress.
  mox::thread::ScopedLock<mox::thread::Mutex> lock(m_calculatorMutex);
  m_etaCalculator = calculator;
}

}  // namespace obr
