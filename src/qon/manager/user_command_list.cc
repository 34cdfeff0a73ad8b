// A user's command list: removal, count and the cancel of every listed command when the user
// leaves. Apart from the Begin operations and the completion (user_commands.cc), so that a user
// context links without the login service.
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/common/qon_result.h"
#include "qon/manager/command_list.h"
#include "qon/manager/user_context.h"
#include "qon/manager/worker_thread_pool.h"

namespace QuvQonManager {

int32_t UserContext::removeCommand(QonMgrCommand* command) {
  return RemoveCommand(m_pCommandMutex, &m_firstCommand, &m_pWorkerThread, m_userId, command);
}

int32_t UserContext::commandCount() {
  return CountCommands(m_pCommandMutex, &m_firstCommand);
}

void UserContext::cancelCommands() {
  if (m_pCommandMutex == nullptr) return;
  QonMgrCommand* first = nullptr;
  QonMgrWorkerThread* worker = nullptr;
  {
    quv::qon::MutexHold hold(m_pCommandMutex);
    first = m_firstCommand.m_pNext;
    m_firstCommand.m_pNext = nullptr;
    if (first != nullptr) first->m_pPrev = nullptr;
    worker = m_pWorkerThread;
    if (worker != nullptr) WorkerThreadPool::GetInstance()->ReleaseObject(worker, m_userId);
    m_pWorkerThread = nullptr;
  }
  // Each command's completion finds no user and deletes it: a pending one at once on this
  // thread, a running one (its request aborted) on its worker once the login service's lock is
  // free. The next link is read first.
  for (QonMgrCommand* at = first; at != nullptr && worker != nullptr;) {
    QonMgrCommand* next = at->m_pNext;
    at->m_pNext = at->m_pPrev = nullptr;
    worker->Cancel(at->m_reqId, QUV_QON_MANAGER_ERROR_NO_SUCH_USER);
    at = next;
  }
}

}  // namespace QuvQonManager
