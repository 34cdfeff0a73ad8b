/*
 * Keeps one command list per owner under that owner's mutex and ties the list to one pool worker.
 * AppendCommand links a command at the tail and takes a worker when none is held. RemoveCommand
 * unlinks one and gives the worker back once the list is empty. CountCommands walks the list.
 * Callers pass the same mutex, head and worker slot to each call, and that slot is read and
 * written only under that mutex.
 */
#include "qon/manager/command_list.h"

#include "qon/common/qon_result.h"

namespace QuvQonManager {

QonMgrWorkerThread* AppendCommand(quv::qon::Mutex* mutex, QonMgrCommand* head,
                                  QonMgrWorkerThread** worker, PurposeOfUseObject purpose,
                                  int32_t userId, QonMgrCommand* command, int32_t* rc) {
  quv::qon::MutexHold hold(mutex);
  QonMgrCommand* last = head;
  while (last->m_pNext != nullptr) last = last->m_pNext;
  last->m_pNext = command;
  command->m_pPrev = last;
  command->m_pNext = nullptr;
  *rc = 0;
  // A worker is taken only when the slot is empty, so later appends queue on the worker the first
  // one got.
  if (*worker == nullptr) {
    *rc = WorkerThreadPool::GetInstance()->AcquireObject(worker, purpose, userId);
  }
  // A refused acquire still leaves the command linked at the tail.
  return *rc < 0 ? nullptr : *worker;
}

int32_t RemoveCommand(quv::qon::Mutex* mutex, QonMgrCommand* head, QonMgrWorkerThread** worker,
                      int32_t userId, QonMgrCommand* command) {
  if (mutex == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  int32_t rc = 0;
  {
    quv::qon::MutexHold hold(mutex);
    QonMgrCommand* at = head->m_pNext;
    while (at != nullptr && at != command) at = at->m_pNext;
    if (at == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    command->m_pPrev->m_pNext = command->m_pNext;
    if (command->m_pNext != nullptr) command->m_pNext->m_pPrev = command->m_pPrev;
    command->m_pNext = command->m_pPrev = nullptr;
    // The worker is released only when the last command leaves, so commands appended in between
    // reuse it.
    if (head->m_pNext == nullptr && *worker != nullptr) {
      rc = WorkerThreadPool::GetInstance()->ReleaseObject(*worker, userId);
      // A negative release result is answered as 0, but the slot is cleared either way.
      if (rc < 0) rc = 0;
      *worker = nullptr;
    }
  }
  delete command;
  return rc;
}

int32_t CountCommands(quv::qon::Mutex* mutex, const QonMgrCommand* head) {
  if (mutex == nullptr) return 0;
  quv::qon::MutexHold hold(mutex);
  int32_t count = 0;
  for (const QonMgrCommand* at = head->m_pNext; at != nullptr; at = at->m_pNext) ++count;
  return count;
}

}  // namespace QuvQonManager
