// The account manager's commands: one asynchronous operation of a local user or of the system,
// listed with the owner until its work item has finished. A command carries the request id under
// which its work item is queued, the work item itself until the queue has taken it, and the
// caller's completion callback.
//
// The completion record travels with the work item as the argument of its completion function:
// the command, the local user (0 for a system command) and the command type. It is a block of the
// account manager's heap that the completion function frees.
#pragma once

#include <cstdint>

#include "qon/common/object.h"

namespace QuvQonManager {

class QonManagerWorkItem;

// The caller's completion: (request id, final result, argument).
using QonMgrCallback = void (*)(int32_t reqId, int32_t result, void* arg);

// Types 1 to 20 are a user's commands, 21 to 26 the system's.
enum CommandType : int32_t {
  kCommandGetHulToken = 1,
  kCommandUpdateHulToken = 2,
  kCommandGetTicket = 3,
  kCommandGetWebAppTokenByRequest = 4,
  kCommandSignin = 5,
  kCommandValidateCredential = 6,
  kCommandValidateQrCodeSession = 7,
  kCommandRevalidatePassword = 8,
  kCommandCheckSignin = 9,
  kCommandGetAuthorizationCode = 10,
  kCommandGetAuthorizationCodeRedirect = 11,
  kCommandGetAppAccessToken = 12,
  kCommandGetGildMemberType = 13,
  kCommandCheckGild = 14,
  kCommandGetVariableAccountInfo = 15,
  kCommandGetParentalControlInfo = 16,
  kCommandGetGameTitleToken = 17,
  kCommandCheckTitleSystemUpdate = 18,
  kCommandCheckTitlePatch = 19,
  kCommandLoginGetWebAccessTokenByClientId = 20,
  kCommandBind = 21,
  kCommandBindGetWebAppToken = 22,
  kCommandSyncLocalUser = 23,
  kCommandPfAuth = 24,
  kCommandLoginBindGetWebAccessTokenByClientId = 25,
  kCommandLoginBindGetAuthorizationCode = 26,
};

class QonMgrCommand : public quv::qon::Object {
 public:
  QonMgrCommand() = default;
  virtual ~QonMgrCommand() = default;
  QonMgrCommand(const QonMgrCommand&) = delete;
  QonMgrCommand& operator=(const QonMgrCommand&) = delete;

  int32_t m_workItemId = 0;  // the item's id when the command was built
  int32_t m_reqId = 0;       // the request it serves; its work item's queue id
  QonManagerWorkItem* m_pWorkItem = nullptr;
  QonMgrCallback m_callback = nullptr;
  void* m_callbackArg = nullptr;
  QonMgrCommand* m_pNext = nullptr;
  QonMgrCommand* m_pPrev = nullptr;
};

// The argument of a command's completion function.
struct QonMgrCommandRecord {
  QonMgrCommand* command;
  int32_t userId;
  int32_t type;  // CommandType
};

}  // namespace QuvQonManager
