/*
 * Installs a Tesvin package from a disc copy made by another component, by watching that copy's
 * bitmap. preProcess reads the chunk table from the item source and rebuilds the state from the
 * task's database (chunk list, language mask, to-do list, loci), and only then links the state
 * into the task and listens to it. mainProcess opens the installed-block bitmap beside the
 * destination and runs passes of watchBdCopy. Each pass merges the disc-copy bitmap into the
 * installed one, commits it, and raises every chunk whose blocks are all present to the local-fast
 * locus. Listener callbacks store state changes back and cancel pending disc requests; Condition
 * keeps the flags that decide when the loop ends.
 */
#include "pyrk/acts/obr_act_tesvin_bd_copy.h"

#include "platform/log.h"
#include "pyrk/acts/obr_bdcopy.h"
#include "pyrk/acts/obr_tesvin_bdcopy_bitmap.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_pkg_information.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/base/quv_qon_drm_content.h"
#include "pyrk/tasks/obr_task_path_util.h"
#include "pyrk/tasks/obr_task_tesvin.h"

namespace obr {
namespace {

// Speed values as onInstallSpeedChanged receives them; any other value is ignored.
constexpr int kSpeedFull = 2;
constexpr int kSpeedDefault = 1;
constexpr int kSpeedSuspended = 0;
// The bitmap's granularity: readiness is checked block by block in these units.
constexpr uint64_t kBlock = ObrTesvinUT::kBlockSize;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Condition.

void ObrActTesvinBdCopy::Condition::Cancel() {
  // Every setter changes its flag under the mutex and wakes every waiter, so WaitForGameStop sees
  // each change.
  Lock lock(m_mutex);
  m_cancelled = true;
  m_cond.NotifyAll();
}

void ObrActTesvinBdCopy::Condition::GameStarted() {
  Lock lock(m_mutex);
  m_gameRunning = true;
  m_cond.NotifyAll();
}

void ObrActTesvinBdCopy::Condition::GameStopped() {
  Lock lock(m_mutex);
  m_gameRunning = false;
  m_cond.NotifyAll();
}

void ObrActTesvinBdCopy::Condition::DiscEjected() {
  Lock lock(m_mutex);
  // The disc flag only ever goes from inserted to ejected, and a repeated eject wakes nobody.
  if (!m_discInserted) return;
  m_discInserted = false;
  m_cond.NotifyAll();
}

void ObrActTesvinBdCopy::Condition::SetComplete() {
  Lock lock(m_mutex);
  // Completion is one-way; once set, each later watch returns at its next check.
  if (m_completed) return;
  m_completed = true;
  m_cond.NotifyAll();
}

bool ObrActTesvinBdCopy::Condition::IsCancelled() const {
  Lock lock(m_mutex);
  return m_cancelled;
}

bool ObrActTesvinBdCopy::Condition::IsGameRunning() const {
  Lock lock(m_mutex);
  return m_gameRunning;
}

bool ObrActTesvinBdCopy::Condition::IsDiscInserted() const {
  Lock lock(m_mutex);
  return m_discInserted;
}

bool ObrActTesvinBdCopy::Condition::IsCompleted() const {
  Lock lock(m_mutex);
  return m_completed;
}

void ObrActTesvinBdCopy::Condition::WaitForGameStop() {
  // Waits until the act is cancelled, the game stops, the copy is complete or the disc is ejected;
  // any one of these releases the worker.
  Lock lock(m_mutex);
  while (!m_cancelled && m_gameRunning && !m_completed && m_discInserted) m_cond.Wait(0);
}

// ---------------------------------------------------------------------------------------------
// EtaCalculator.

ObrActTesvinBdCopy::EtaCalculator::EtaCalculator(ObrTesvinState& state,
                                                 const ObrTesvinChunkResolver& resolver,
                                                 ObrTesvinBitmap& bitmap)
    : m_state(state), m_resolver(resolver), m_bitmap(bitmap) {
  // While the calculator lives, the state routes its ETA queries here; the destructor removes it.
  m_state.setEtaCalculator(this);
}

ObrActTesvinBdCopy::EtaCalculator::~EtaCalculator() {
  // A query in flight finishes before the state lets go of the calculator.
  m_state.setEtaCalculator(nullptr);
}

int ObrActTesvinBdCopy::EtaCalculator::GetTransferStatus(const obrvector<uint16_t>& chunkIds,
                                                         unsigned long long& transferred,
                                                         unsigned long long& total) {
  uint64_t done = 0, all = 0;
  // Counts over the chunk table and the installed bitmap; on failure the outputs keep their
  // values.
  if (int rc = ObrTesvinUT::ReflectProgress(chunkIds, m_resolver, m_bitmap, done, all); rc < 0) {
    return rc;
  }
  transferred = done;
  total = all;
  return 0;
}

int ObrActTesvinBdCopy::EtaCalculator::GetTransferStatusInToDoList(
    const obrvector<uint16_t>& chunkIds, unsigned long long& transferred,
    unsigned long long& total) {
  // Takes a snapshot of the current to-do list, so only chunks it names are counted.
  obrvector<QuvTesvinToDo> todo;
  if (int rc = m_state.GetToDoList(todo); rc < 0) return rc;
  uint64_t done = 0, all = 0;
  if (int rc = ObrTesvinUT::ReflectProgress(chunkIds, todo, m_resolver, m_bitmap, done, all);
      rc < 0) {
    return rc;
  }
  transferred = done;
  total = all;
  return 0;
}

int ObrActTesvinBdCopy::EtaCalculator::CalculateEta(const obrvector<uint16_t>& chunkIds,
                                                    long long& seconds) {
  unsigned long long done = 0, total = 0;
  if (int rc = GetTransferStatusInToDoList(chunkIds, done, total); rc < 0) return rc;
  // The rate is the fixed kCopyBytesPerSec. With 2.5 times that rate outstanding, integer division
  // gives 2, and the added second makes 3; nothing outstanding gives 0.
  seconds = total <= done ? 0 : (long long)((total - done) / kCopyBytesPerSec + 1);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The act.

ObrActTesvinBdCopy::ObrActTesvinBdCopy(ObrTaskTesvin& task)
    : ObrAct(task), m_taskTesvin(task), m_speedHandler(m_state) {
  // The game listener is set for the act's whole life and reset in the destructor.
  m_taskTesvin.SetGameListener(*this);
}

ObrActTesvinBdCopy::~ObrActTesvinBdCopy() {
  // The state is unlinked before the speed handler is finalized, so no forwarded call reaches it
  // while it is being finalized.
  unlink();
  m_speedHandler.Finalize();
  m_taskTesvin.ResetGameListener();
}

void ObrActTesvinBdCopy::unlink() {
  // m_linked makes this a no-op on the second call: postProcess and the destructor both call it.
  if (!m_linked) return;
  // Waits for forwarded calls in the state; none reaches it afterwards.
  m_taskTesvin.unlinkTesvin();
  m_state.removeListener(*this);
  m_linked = false;
}

void ObrActTesvinBdCopy::cancelDiscRequests() {
  // Without a facade instance there is nothing to cancel. Both the normal and the prioritized
  // request are cancelled.
  if (ObrBdCopy* facade = ObrBdCopy::GetInstance()) {
    facade->CancelRequest();
    facade->CancelPrioritizedRequest();
  }
}

void ObrActTesvinBdCopy::onChunkStatusChanged(const obrvector<int8_t>& loci) {
  // Loci are kept in two keys. The second is written only after the first succeeds, and preProcess
  // brings the second back into line after a crash between them.
  if (setValue(kObrParamInstalledLoci, loci) == 0) setValue(kObrParamChunkLoci, loci);
}

void ObrActTesvinBdCopy::onToDoListChanged() {
  setValue(kObrParamTesvinToDo, m_state.getRealToDoList());
  // Any to-do change cancels outstanding disc requests.
  cancelDiscRequests();
}

void ObrActTesvinBdCopy::onLanguageMaskChanged() {
  setValue(kObrParamLanguageMask, (unsigned long long)m_state.getLanguageMask());
  cancelDiscRequests();
}

void ObrActTesvinBdCopy::onInstallSpeedChanged(int speed) {
  switch (speed) {
    case kSpeedFull:
    case kSpeedDefault:
      m_speedHandler.Resume();
      break;
    case kSpeedSuspended:
      m_speedHandler.Suspend();
      cancelDiscRequests();
      break;
    default:
      break;
  }
}

void ObrActTesvinBdCopy::onCancelled() {
  // Wakes the worker from its condition wait and from the speed handler's pause.
  m_condition.Cancel();
  m_speedHandler.Cancel();
}

int ObrActTesvinBdCopy::preProcess() {
  if (int rc = m_speedHandler.Initialize(); rc < 0) return rc;
  obrstring source;
  if (int rc = getValue(ObrParamItemSource(0), source); rc < 0) return rc;
  {
    ObrFileReader reader(&m_cancel);
    if (int rc = reader.open(source.c_str(), 0); rc < 0) return rc;
    ObrPkgInformation info;
    // The package header gives the offset and size of the chunk table that the resolver loads.
    int rc = ObrQonResolver::GetPkgInfo(reader, info);
    // A header without the chunk table's entry, or without entries at all.
    if (rc == kQuvQonDrmErrNoEntry || (rc == 0 && !info.m_tesvinFirst.m_present)) {
      return kObrErrNoChunkTable;
    }
    if (rc < 0) return rc;
    const ObrPkgTesvinInformation& table = info.m_tesvinFirst;
    // The reader is closed at the end of this block; the resolver keeps what it loaded.
    if (int rc = m_resolver.Load(reader, table.m_offset, table.m_size); rc < 0) return rc;
  }
  // The chunk list goes into the state first; the mask, to-do list and loci are restored against
  // it.
  if (int rc = m_state.setChunkList(m_resolver.getChunkList()); rc < 0) return rc;
  unsigned long long mask = 0;
  if (int rc = getValue(kObrParamLanguageMask, mask); rc < 0) return rc;
  if (int rc = m_state.setLanguageMask(mask); rc < 0) return rc;
  obrvector<QuvTesvinToDo> todo;
  if (int rc = getValue(kObrParamTesvinToDo, todo); rc < 0) return rc;
  if (int rc = m_state.setTodoList(todo); rc < 0) return rc;
  obrvector<int8_t> loci;
  if (int rc = getValue(kObrParamInstalledLoci, loci); rc < 0) return rc;
  if (int rc = m_state.assignChunkStatus(loci); rc < 0) return rc;
  // The second copy catches up with the first when a crash came between their stores: later
  // passes never store loci that have not changed.
  obrvector<int8_t> second;
  if (getValue(kObrParamChunkLoci, second) < 0 || second != loci) {
    setValue(kObrParamChunkLoci, loci);
  }
  obrstring titleId;
  if (int rc = getValue(kObrParamTitleId, titleId); rc < 0) return rc;
  bool running = false;
  // A failed query counts as no game running.
  if (ObrAppUT::IsApplicationRunning(titleId, running) == 0 && running) {
    m_condition.GameStarted();
  }
  // One flag per chunk, so each chunk's off-grid message is printed only once.
  m_offGridLogged.assign(m_resolver.getChunkCount(), false);
  // Only now a listener: restoring the state above stores nothing back.
  m_state.addListener(*this);
  m_taskTesvin.linkTesvin(m_state);
  m_linked = true;
  return 0;
}

int ObrActTesvinBdCopy::mainProcess() {
  obrstring destination, bitmapPath;
  ObrTesvinBitmap installed;
  if (int rc = getValue(ObrParamItemDestination(0), destination); rc < 0) return rc;
  if (int rc = ObrTaskPathUtil::ChangeExtensionForTesvinBitmap(destination, bitmapPath); rc < 0) {
    return rc;
  }
  // Both bitmaps are written in folders of the daemon's own. The disc-copy bitmap's path is read
  // again, and a failure to read it met, by the watch.
  obrstring copyBitmapPath;
  // The result is ignored here; an empty path skips the folder check below.
  getValue(ObrParamItemBitmapPath(0), copyBitmapPath);
  for (const obrstring* path : {&bitmapPath, &copyBitmapPath}) {
    if (int rc = path->empty() ? 0 : checkFolderOf(*path); rc < 0) return rc;
  }
  if (int rc = installed.open(bitmapPath.c_str()); rc < 0) return rc;
  if (int rc = setRunState(QUV_PYRK_TASK_RUN_STATE_TRANSFERRING); rc < 0) return rc;

  int rc = 0;
  {
    EtaCalculator calculator(m_state, m_resolver, installed);
    // Pauses come only between passes, not before the first one.
    for (bool first = true;; first = false) {
      if (ObrUT::isShutdownRequested()) break;
      // While a game runs on a complete copy or an ejected disc the watch ends at once: the
      // passes keep their pace.
      if (!first) ObrUT::sleep(kPassPauseMs);
      rc = watchBdCopy(installed);
      // A cancelled act ends now, game or no game.
      if (rc == kObrErrCanceled) break;
      // A watch that returned 0 while the game still runs on an incomplete copy with the disc
      // inserted is repeated once this wait ends.
      m_condition.WaitForGameStop();
      if (m_condition.IsCancelled()) {
        rc = kObrErrCanceled;
        break;
      }
      if (!m_condition.IsGameRunning()) break;
    }
  }
  // Success always ends the act quietly; m_pending is cleared only on failure.
  if (rc >= 0) return kObrActStopQuietly;
  m_pending = false;
  return rc;
}

// Returns true only when every micro-chunk lies on the block grid and each of its blocks is
// installed. With block size B, a micro-chunk at 2B of length 3B checks the blocks at 2B, 3B and
// 4B. An off-grid micro-chunk returns false with rc 0; rc < 0 only on a resolver error.
bool ObrActTesvinBdCopy::isChunkReady(uint16_t chunkId, ObrTesvinBitmap& installed, int& rc) {
  obrvector<ObrTesvinMchunk> mchunks;
  rc = m_resolver.getMchunkList(chunkId, mchunks);
  if (rc < 0) return false;
  rc = 0;
  for (const ObrTesvinMchunk& m : mchunks) {
    // The grid check must come first, because the loop below subtracts whole blocks until left
    // reaches exactly 0.
    if (m.offset % kBlock != 0 || m.length % kBlock != 0) {
      // Guards the index: chunk ids beyond the table's count are not logged.
      if (chunkId < m_offGridLogged.size() && !m_offGridLogged[chunkId]) {
        m_offGridLogged[chunkId] = true;
        platform::Printf("chunk[%4u] has a micro-chunk off the block grid.\n", unsigned(chunkId));
      }
      return false;
    }
    for (uint64_t at = m.offset, left = m.length; left != 0; at += kBlock, left -= kBlock) {
      if (!installed.isBlockInstalled(at, kBlock, nullptr)) return false;
    }
  }
  return true;
}

// Returns kObrErrCanceled when cancelled, 0 once the copy is complete or the disc is ejected, or
// the first error. The bitmap path is read again on each call.
int ObrActTesvinBdCopy::watchBdCopy(ObrTesvinBitmap& installed) {
  obrstring path;
  if (int rc = getValue(ObrParamItemBitmapPath(0), path); rc < 0) return rc;
  for (;;) {
    if (m_condition.IsCancelled()) return kObrErrCanceled;
    if (m_condition.IsCompleted()) return 0;
    if (!m_condition.IsDiscInserted()) return 0;
    // The speed handler's pause comes before each pass; cancellation is checked again after it.
    m_speedHandler.TrySuspend();
    if (m_condition.IsCancelled()) return kObrErrCanceled;
    {
      // The disc-copy bitmap is reopened on each pass and closed before the commit.
      ObrTesvinBdCopyBitmap copied;
      if (int rc = copied.Open(path.c_str()); rc < 0) return rc;
      // A full copy is still merged and marked in this pass; the next loop turn then returns 0.
      if (copied.AreAllBitsOnes()) m_condition.SetComplete();
      if (int rc = copied.MergeInto(installed); rc < 0) return rc;
    }
    if (int rc = installed.commit(); rc < 0) return rc;
    for (unsigned i = 0; i < m_resolver.getChunkCount(); ++i) {
      const uint16_t id = uint16_t(i);
      ObrTesvinChunk chunk;
      if (int rc = m_resolver.getChunkInfo(id, chunk); rc < 0) return rc;
      if (!chunk.valid) continue;
      // Chunks already local-fast are skipped, so each chunk is raised only once.
      if (m_state.getLocusValue(id) == OBR_TESVIN_LOCUS_LOCAL_FAST) continue;
      int rc = 0;
      const bool ready = isChunkReady(id, installed, rc);
      if (rc < 0) return rc;
      if (!ready) continue;
      platform::Printf("chunk[%4u] is ready.\n", i);
      m_state.setLocusValue(id, OBR_TESVIN_LOCUS_LOCAL_FAST);
    }
    // The pause between passes.
    ObrUT::sleep(kPassPauseMs);
  }
}

void ObrActTesvinBdCopy::postProcess() {
  // Unlinks before finalizing, as the destructor does; both steps repeat harmlessly there.
  unlink();
  m_speedHandler.Finalize();
}

// The caller owns the returned act.
ObrAct* NewObrActTesvinBdCopy(ObrTaskTesvin& task) {
  return new ObrActTesvinBdCopy(task);
}

}  // namespace obr
