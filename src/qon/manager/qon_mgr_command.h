// One queued command of a local user or of the system: the account request it serves, the work
// item that carries it out, and the caller's completion callback. A user context keeps its
// commands in a doubly linked list headed by an embedded element, under its command mutex; the
// system commands have one list of their own.
//
// The completion record travels with the work item as the argument of its completion function:
// the command, the local user (0 for a system command) and the command type
// (UserContext::CommandType). It is a block of the account manager's heap that the completion
// function frees.
#pragma once

#include <cstdint>

#include "qon/common/object.h"

namespace QuvQonManager {

class QonManagerWorkItem;
class QonMgrWorkerThread;

// Called with (request id, result, opaque argument) when a command has finished.
using QonMgrCommandCallback = void (*)(int32_t reqId, int32_t result, void* arg);

class QonMgrCommand : public quv::qon::Object {
 public:
  QonMgrCommand() = default;
  // Releases nothing: the work item belongs to its queue.
  virtual ~QonMgrCommand() = default;
  QonMgrCommand(const QonMgrCommand&) = delete;
  QonMgrCommand& operator=(const QonMgrCommand&) = delete;

  int32_t m_workItemId = 0;
  int32_t m_reqId = 0;
  QonManagerWorkItem* m_pWorkItem = nullptr;
  QonMgrCommandCallback m_callback = nullptr;
  void* m_callbackArg = nullptr;
  QonMgrCommand* m_pNext = nullptr;
  QonMgrCommand* m_pPrev = nullptr;
};

struct QonMgrCommandRecord {
  QonMgrCommand* command;
  int32_t userId;
  int32_t type;
};

}  // namespace QuvQonManager
