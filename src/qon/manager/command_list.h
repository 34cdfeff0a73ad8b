// The command lists of the user contexts and of the system: doubly linked from an embedded head
// element, appended at the tail, each guarded by its own mutex, holding a worker of the pool from
// the first listed command until the list is empty again.
#pragma once

#include <cstdint>

#include "qon/common/thread.h"
#include "qon/manager/qon_mgr_command.h"
#include "qon/manager/worker_thread_pool.h"

namespace QuvQonManager {

// Under the mutex: the command appended at the tail and, when none is held, a worker taken for
// the purpose and kept in *worker. The worker to queue on, or null with the pool's refusal in
// *rc (the command stays listed).
QonMgrWorkerThread* AppendCommand(quv::qon::Mutex* mutex, QonMgrCommand* head,
                                  QonMgrWorkerThread** worker, PurposeOfUseObject purpose,
                                  int32_t userId, QonMgrCommand* command, int32_t* rc);
// Under the mutex: the command unlinked and, when the list is now empty, the worker given back
// (*worker cleared); the command is deleted after the mutex is released. 0 or the release's
// result (a negative one counts as 0); QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT when it is not
// listed (nothing else happens).
int32_t RemoveCommand(quv::qon::Mutex* mutex, QonMgrCommand* head, QonMgrWorkerThread** worker,
                      int32_t userId, QonMgrCommand* command);
int32_t CountCommands(quv::qon::Mutex* mutex, const QonMgrCommand* head);

}  // namespace QuvQonManager
