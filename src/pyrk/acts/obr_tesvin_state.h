// The progressive-install state of one content while it is installed: the chunk list of the
// package's chunk table, the locus of every chunk (how far it has arrived), the to-do list (which
// chunks are wanted at which locus, in order), the language mask and the install speed. The game
// side reaches it through the task's forwarders (ObrTaskTesvin); the transfer loops walk the
// to-do list with PeekToDo and record progress with setLocusValue; listeners hear of changes.
//
// A chunk applies when it is valid and its languages share a bit with the language mask. A to-do
// entry is pending when its chunk applies and the chunk's locus is below the entry's.
//
// Locks: one process-wide recursive mutex, "QuvObrTesvin" (g_mutex), guards every instance. It is
// held for every read and change of the lists, for whole walks of the to-do list, for
// setLocusValue and for the document written by snapshot. Listeners are called over a copy of the
// listener set with the mutex held (they may call back into the state; onToDoListChanged comes
// in a hold of its own right after the exchange), so once removeListener returns a listener is
// never called again and may be deleted. The mutex comes before a parameter database's lock and
// an act's condition mutex: nobody calls into the state while holding one of those.
#pragma once

#include <cstdint>

#include "mox/thread.h"
#include "pyrk/acts/obr_tesvin.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_tesvin_todo.h"

namespace obr {

// Loci of a chunk. 1 is never valid.
enum ObrTesvinLocus : int8_t {
  OBR_TESVIN_LOCUS_NOT_DOWNLOADED = 0,
  OBR_TESVIN_LOCUS_LOCAL_SLOW = 2,
  OBR_TESVIN_LOCUS_LOCAL_FAST = 3,
};

class IObrTesvinListener {
 public:
  virtual ~IObrTesvinListener() = default;
  virtual void onChunkStatusChanged(const obrvector<int8_t>& loci) = 0;
  virtual void onToDoListChanged() = 0;
  virtual void onLanguageMaskChanged() = 0;
  virtual void onInstallSpeedChanged(int speed) = 0;
};

class IObrTesvinEtaCalculator {
 public:
  virtual ~IObrTesvinEtaCalculator() = default;
  virtual int GetTransferStatus(const obrvector<uint16_t>& chunkIds,
                                unsigned long long& transferred, unsigned long long& total) = 0;
  virtual int GetTransferStatusInToDoList(const obrvector<uint16_t>& chunkIds,
                                          unsigned long long& transferred,
                                          unsigned long long& total) = 0;
  virtual int CalculateEta(const obrvector<uint16_t>& chunkIds, long long& seconds) = 0;
};

class ObrTesvinState : public ObrTesvin {
 public:
  // The state of every instance. Never destroyed.
  static mox::thread::RMutex& g_mutex;

  static constexpr unsigned kMaxTodoQuery = 1000;
  static constexpr long long kNoEta = INT64_MAX;

  ObrTesvinState() = default;
  ~ObrTesvinState() override = default;

  virtual int open() { return 0; }
  // Empties the loci and the to-do list; the chunk list stays.
  virtual int close();
  // The locus of each id (verified as by verifyChunkIdList).
  int getLocus(const obrvector<uint16_t>& chunkIds, obrvector<int8_t>& loci) override;
  // Verified as by verifyToDoList, then installed (listeners hear of it when it differs).
  int setTodoList(const obrvector<QuvTesvinToDo>& todo) override;
  // Appends up to maxCount pending entries in list order; more than 1000: 0x80B2000B.
  int getTodoList(obrvector<QuvTesvinToDo>& todo, unsigned maxCount) override;
  // The ids whose locus is below locus (2 or 3) go first, in the order given and wanting that
  // locus; the rest of the to-do list follows in its order without them.
  int prefetch(const obrvector<uint16_t>& chunkIds, int8_t locus) override;
  // The calculator's estimate; kNoEta without one.
  int getEta(const obrvector<uint16_t>& chunkIds, long long& seconds) override;
  int GetTransferStatus(const obrvector<uint16_t>& chunkIds, unsigned long long& transferred,
                        unsigned long long& total) override;
  // 0: 0x80B20004. The same mask: 0, nobody told.
  int setLanguageMask(unsigned long long mask) override;
  int getLanguageMask(unsigned long long& mask) override;
  // The current speed: 0 at once. Outside 0 to 2: 0x80B20004.
  int setInstallSpeed(int speed) override;
  int getInstallSpeed(int& speed) override;
  virtual int setupChunkInfo(const obrstring&, const obrstring&) { return 0; }
  // Writes the status document to path, which must name a file under
  // "/user/data/quv_coredumps/" (or, on development and test kits, "/mnt/usb/") once
  // normalised; elsewhere 0x80990007. Null: 0x80B20004.
  int snapshot(const char* path) override;
  int snapshotByFilename(const char* name) override;
  virtual bool isEmulated() const { return false; }
  // Nothing to do; requested is not written.
  int RequestNextChunks(unsigned count, unsigned& requested) override;
  // Installs a copy of todo unchecked (listeners hear of it when it differs).
  virtual int updateToDoList(const obrvector<QuvTesvinToDo>& todo);
  // The chunk; for an id out of range (or a record of another id), the id with valid clear.
  virtual ObrTesvinChunk getChunkInfo(uint16_t id) const;

  // No chunks or more ids than chunks: 0x80B2000B; an id out of range or repeated: 0x80B2000C.
  int verifyChunkIdList(const obrvector<uint16_t>& chunkIds) const;
  // As above for the entries' chunks (printing the list first for 0x80B2000C); a locus of 1 or
  // outside 0 to 3: 0x80B20010.
  int verifyToDoList(const obrvector<QuvTesvinToDo>& todo) const;
  // Exchanges todo with the to-do list unless they hold the same ids and loci (then 0 and
  // nothing changes); listeners hear of an exchange.
  int swapToDoList(obrvector<QuvTesvinToDo>& todo);
  // 0 for an id out of range.
  int8_t getLocusValue(uint16_t id) const;
  // An id beyond the loci: 0x80B20004. A new locus is stored and announced.
  int setLocusValue(uint16_t id, int8_t locus);
  bool isSkipped(const QuvTesvinToDo& entry) const;      // not pending
  bool shouldProcess(const QuvTesvinToDo& entry) const;  // its chunk applies
  // The first pending entry: true. None: false, entry untouched.
  bool PeekToDo(QuvTesvinToDo& entry) const;
  // Every entry whose chunk applies, whatever its locus (out emptied first).
  int GetToDoList(obrvector<QuvTesvinToDo>& out) const;
  unsigned long long getLanguageMask() const;
  unsigned getChunkCount() const;
  // The loci follow the chunk list's length (new chunks at 0).
  int setChunkList(const obrvector<ObrTesvinChunk>& chunks);
  // A copy of loci, cut or padded with 0 to the chunk count; nobody told.
  int assignChunkStatus(const obrvector<int8_t>& loci);
  // count loci, new ones 0.
  int assignChunkStatus(uint32_t count);
  // Copies, each taken under the mutex.
  obrvector<ObrTesvinChunk> getRealChunkList() const;
  obrvector<int8_t> getRealChunkStatus() const;
  obrvector<QuvTesvinToDo> getRealToDoList() const;
  void addListener(IObrTesvinListener& listener);
  void removeListener(IObrTesvinListener& listener);
  // Null removes it. Queries call the calculator under the calculator mutex, which this takes
  // too: once it returns, no query runs in the calculator it replaced, so the caller may delete
  // it. Never called with g_mutex held (the calculator reads the to-do list under g_mutex).
  void setEtaCalculator(IObrTesvinEtaCalculator* calculator);

 private:
  using Lock = mox::thread::ScopedLock<mox::thread::RMutex>;

  // Under g_mutex.
  bool appliesLocked(uint16_t id) const;
  bool pendingLocked(const QuvTesvinToDo& entry) const;
  int8_t locusLocked(uint16_t id) const;
  bool exchangeLocked(obrvector<QuvTesvinToDo>& todo);
  obrvector<IObrTesvinListener*> listenersLocked() const;
  void toDoListChanged();

  int m_installSpeed = 1;
  obrvector<ObrTesvinChunk> m_chunks;
  obrvector<int8_t> m_loci;
  obrvector<QuvTesvinToDo> m_todo;
  unsigned long long m_languageMask = 0;
  obrset<IObrTesvinListener*> m_listeners;
  // Order: m_calculatorMutex, then g_mutex.
  mox::thread::Mutex m_calculatorMutex{"QuvObrTesvinEta", 0};
  IObrTesvinEtaCalculator* m_etaCalculator = nullptr;  // under m_calculatorMutex
};

}  // namespace obr
