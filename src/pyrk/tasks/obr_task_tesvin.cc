/*
 * Routes the task manager's Tesvin calls and the game's events to whichever act is running the
 * task. Each forwarder takes the link lock shared and calls the engine the act linked, or answers
 * kTesvinErrNoState when there is none; link and unlink take the same lock exclusively. A game
 * event is first filtered by title id under the parameter mutex, then passed to the game listener
 * under the shared listener mutex, which also guards the Tesvin listener set. postrestore rebuilds
 * the ids and the Tesvin type from the database.
 */
#include "pyrk/tasks/obr_task_tesvin.h"

#include "pyrk/acts/obr_act.h"
#include "pyrk/acts/obr_tesvin.h"
#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_param.h"
#include "pyrk/tasks/obr_task_result.h"

namespace obr {
namespace {

// Passed unchanged to ObrTaskPackageIds::read when postrestore reads the ids.
constexpr int kLocBadTitleId = 273;

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

}  // namespace

// Allocated with new and never deleted, so it stays usable while other statics are destroyed at
// exit; one mutex serves every Tesvin task.
mox::thread::Mutex& ObrTaskTesvin::g_listeners_mutex = *new mox::thread::Mutex("QuvObrTaskTesvin");

ObrTaskTesvin::ObrTaskTesvin(int taskId, ObrTaskEventBroadcaster& broadcaster)
    : ObrTask(taskId, broadcaster) {}

ObrTaskTesvin::~ObrTaskTesvin() = default;

template <class Event>
void ObrTaskTesvin::passGameEvent(const obrstring& titleId, Event event) {
  // The title check takes and drops paramMutex before the listener mutex is taken, so the two are
  // never held together here. An event for another title returns without locking.
  if (!IsEqualTitleID(titleId.c_str())) return;
  Lock lock(g_listeners_mutex);
  // The pointer is tested under the lock, so a concurrent ResetGameListener cannot clear it
  // between the test and the call.
  if (m_gameListener) (m_gameListener->*event)(titleId);
}

void ObrTaskTesvin::GameDiscInserted(const obrstring& titleId) {
  passGameEvent(titleId, &IObrGameListener::GameDiscInserted);
}
void ObrTaskTesvin::GameDiscEjected(const obrstring& titleId) {
  passGameEvent(titleId, &IObrGameListener::GameDiscEjected);
}
void ObrTaskTesvin::GameWillStart(const obrstring& titleId) {
  passGameEvent(titleId, &IObrGameListener::GameWillStart);
}
void ObrTaskTesvin::GameStopped(const obrstring& titleId) {
  passGameEvent(titleId, &IObrGameListener::GameStopped);
}
void ObrTaskTesvin::GameSuspended(const obrstring& titleId) {
  passGameEvent(titleId, &IObrGameListener::GameSuspended);
}
void ObrTaskTesvin::GameWillResume(const obrstring& titleId) {
  passGameEvent(titleId, &IObrGameListener::GameWillResume);
}

bool ObrTaskTesvin::CanPostpone() const {
  return ObrTask::CanPostpone() && getTesvinType() != OBR_TESVIN_TYPE_BD_COPY;
}

bool ObrTaskTesvin::IsEqualContentID(const ObrTaskContentId& contentId) const {
  Lock lock(paramMutex());
  return m_ids.contentId.IsEqual(contentId);
}

bool ObrTaskTesvin::IsEqualTitleID(const char* titleId) const {
  Lock lock(paramMutex());
  return m_ids.isEqualTitleId(titleId);
}

obrstring ObrTaskTesvin::getTitleId() const {
  Lock lock(paramMutex());
  return m_ids.titleId;
}

// Type 0 (none), or any value outside 1 to 4, yields null, so no act is made.
ObrAct* ObrTaskTesvin::createNewActor() {
  switch (getTesvinType()) {
    case OBR_TESVIN_TYPE_BD_COPY:
      return NewObrActTesvinBdCopy(*this);
    case OBR_TESVIN_TYPE_NETWORK:
    case OBR_TESVIN_TYPE_LOCAL:
      return NewObrActTesvin(*this);
    case OBR_TESVIN_TYPE_EMU:
      return NewObrActTesvinEmu(*this);
    default:
      return nullptr;
  }
}

void ObrTaskTesvin::LinkLock::lockShared() {
  Lock lock(m_mutex);
  while (m_writer || m_writersWaiting > 0) m_changed.Wait(0);
  ++m_readers;
}

void ObrTaskTesvin::LinkLock::unlockShared() {
  Lock lock(m_mutex);
  // Only the last reader out wakes the waiters, since only then can a writer proceed.
  if (--m_readers == 0) m_changed.NotifyAll();
}

void ObrTaskTesvin::LinkLock::lock() {
  Lock lock(m_mutex);
  // Counted before waiting, so new readers block from now on. For example, with two readers
  // inside, the writer waits until both leave, and a third reader arriving meanwhile waits behind
  // it.
  ++m_writersWaiting;
  while (m_writer || m_readers > 0) m_changed.Wait(0);
  --m_writersWaiting;
  m_writer = true;
}

void ObrTaskTesvin::LinkLock::unlock() {
  Lock lock(m_mutex);
  m_writer = false;
  // NotifyAll wakes queued writers and blocked readers alike; each re-tests its own condition, so
  // a second queued writer still goes before the readers.
  m_changed.NotifyAll();
}

void ObrTaskTesvin::linkTesvin(ObrTesvin& engine) {
  m_linkLock.lock();
  // The store happens only once no forwarded call holds the lock, so an engine is never replaced
  // in the middle of a call.
  m_tesvin.store(&engine);
  m_linkLock.unlock();
}

void ObrTaskTesvin::unlinkTesvin() {
  m_linkLock.lock();
  // Once this returns, no forwarded call can still be inside the old engine, so the act may
  // destroy it.
  m_tesvin.store(nullptr);
  m_linkLock.unlock();
}

template <class Call>
int ObrTaskTesvin::forward(Call&& call) {
  m_linkLock.lockShared();
  ObrTesvin* engine = m_tesvin.load();
  int rc = engine ? call(*engine) : kTesvinErrNoState;
  m_linkLock.unlockShared();
  return rc;
}

int ObrTaskTesvin::getLocus(const obrvector<uint16_t>& chunkIds, obrvector<int8_t>& loci) {
  return forward([&](ObrTesvin& e) { return e.getLocus(chunkIds, loci); });
}

int ObrTaskTesvin::setTodoList(const obrvector<QuvTesvinToDo>& todo) {
  return forward([&](ObrTesvin& e) { return e.setTodoList(todo); });
}

int ObrTaskTesvin::getTodoList(obrvector<QuvTesvinToDo>& todo, unsigned maxCount) {
  return forward([&](ObrTesvin& e) { return e.getTodoList(todo, maxCount); });
}

int ObrTaskTesvin::prefetch(const obrvector<uint16_t>& chunkIds, int8_t locus) {
  return forward([&](ObrTesvin& e) { return e.prefetch(chunkIds, locus); });
}

int ObrTaskTesvin::getEta(const obrvector<uint16_t>& chunkIds, long long& seconds) {
  return forward([&](ObrTesvin& e) { return e.getEta(chunkIds, seconds); });
}

int ObrTaskTesvin::GetTransferStatus(const obrvector<uint16_t>& chunkIds,
                                     unsigned long long& transferred, unsigned long long& total) {
  return forward([&](ObrTesvin& e) { return e.GetTransferStatus(chunkIds, transferred, total); });
}

int ObrTaskTesvin::setInstallSpeed(int speed) {
  return forward([&](ObrTesvin& e) { return e.setInstallSpeed(speed); });
}

int ObrTaskTesvin::getInstallSpeed(int& speed) {
  return forward([&](ObrTesvin& e) { return e.getInstallSpeed(speed); });
}

int ObrTaskTesvin::setLanguageMask(unsigned long long mask) {
  return forward([&](ObrTesvin& e) { return e.setLanguageMask(mask); });
}

int ObrTaskTesvin::getLanguageMask(unsigned long long& mask) {
  return forward([&](ObrTesvin& e) { return e.getLanguageMask(mask); });
}

int ObrTaskTesvin::requestNextChunk() {
  return forward([&](ObrTesvin& e) { return e.requestNextChunk(); });
}

int ObrTaskTesvin::snapshot(const char* folder) {
  int rc = forward([&](ObrTesvin& e) { return e.snapshot(folder); });
  // Non-negative results collapse to 0. For example, 5 gives 0, while kTesvinErrNoState, which is
  // negative as an int32, passes through.
  return rc < 0 ? rc : 0;
}

int ObrTaskTesvin::snapshotByFilename(const char* name) {
  int rc = forward([&](ObrTesvin& e) { return e.snapshotByFilename(name); });
  return rc < 0 ? rc : 0;
}

int ObrTaskTesvin::RequestNextChunks(unsigned count, unsigned& requested) {
  return forward([&](ObrTesvin& e) { return e.RequestNextChunks(count, requested); });
}

void ObrTaskTesvin::AddTaskTesvinListener(IObrTaskTesvinListener& listener) {
  Lock lock(g_listeners_mutex);
  // A set, so adding the same listener twice keeps one entry, and removing an absent one does
  // nothing.
  m_tesvinListeners.insert(&listener);
}

void ObrTaskTesvin::RemoveTaskTesvinListener(IObrTaskTesvinListener& listener) {
  Lock lock(g_listeners_mutex);
  m_tesvinListeners.erase(&listener);
}

template <class Event>
void ObrTaskTesvin::tellTesvinListeners(Event event) {
  Lock lock(g_listeners_mutex);
  // Runs with the non-recursive listener mutex held, so a listener that adds or removes listeners
  // from inside would try to take it again.
  for (IObrTaskTesvinListener* listener : m_tesvinListeners) (listener->*event)();
}

void ObrTaskTesvin::Suspend() {
  tellTesvinListeners(&IObrTaskTesvinListener::TaskTesvinSuspended);
}

void ObrTaskTesvin::Resume() {
  tellTesvinListeners(&IObrTaskTesvinListener::TaskTesvinResumed);
}

void ObrTaskTesvin::Reset() {
  tellTesvinListeners(&IObrTaskTesvinListener::TaskTesvinReset);
}

void ObrTaskTesvin::SetGameListener(IObrGameListener& listener) {
  Lock lock(g_listeners_mutex);
  m_gameListener = &listener;
}

void ObrTaskTesvin::ResetGameListener() {
  Lock lock(g_listeners_mutex);
  m_gameListener = nullptr;
}

int ObrTaskTesvin::postrestore(ObrParamExtraction& ex, QuvPyrkTaskParam& param) {
  ObrTaskPackageIds ids;
  // Any read failure returns at once, before the type, user id or ids are set, so the task keeps
  // what it had.
  int rc = ids.read(ex, kObrUnitTesvinTask, kLocBadTitleId);
  if (rc != 0) return rc;
  int type = 0;
  if ((rc = ex.get(kObrParamTesvinType, type)) != 0) return rc;
  if (type == OBR_TESVIN_TYPE_BD_COPY) {
    // In memory only: the database and the progress keep what the copy had reached.
    param.value = kObrParamWordState.set(param.value, QUV_PYRK_TASK_STATE_STOPPED);
    param.value = kObrParamWordRunStatus.set(param.value, QUV_PYRK_TASK_RUN_STATE_INITIAL);
  }
  restoreUserId(ex);
  // The type is set before the ids; only m_ids is written under paramMutex, matching the readers
  // above.
  setTesvinType(ObrTesvinType(type));
  Lock lock(paramMutex());
  m_ids = ids;
  return 0;
}

}  // namespace obr
