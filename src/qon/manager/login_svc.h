// The login service: the account manager's one object that holds a context for every local user
// and answers per-user questions under its lock. These are the calls that the worker threads and
// their work items make into it.
#pragma once

#include <cstdint>

#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/object.h"
#include "qon/common/quv_qon_id.h"

namespace QuvQonManager {

class QonMgrCommand;

class LoginSvc : public quv::qon::Object {
 public:
  // The service; null when it cannot be made.
  static LoginSvc* GetInstance();

  // The user's network-platform id (only while signed in when signedInOnly is set).
  int32_t GetQonIdNB(int32_t userId, bool signedInOnly, QuvQonId* out);
  // The cached system access and id token of the signed-in user with that online id; each
  // output may be null.
  int32_t GetHulTokenNB(const QuvQonOnlineId* id, QuvQonAccessToken* access,
                        QuvQonIdToken* idToken);
  // *out: 1 while the user is signed out with a valid single-sign-on token, else 0.
  int32_t IsTemporarySignout(int32_t userId, int32_t* out);
  // 0 when the user with that online id counts as signed in, else the state's code.
  int32_t CheckSigninNB(const QuvQonOnlineId* id);
  // Brings the user list in step with the local user service.
  int32_t SyncLocalUsers();
  // A user's command has finished: the user's context takes the result under the service's
  // lock; the final result, or 0x80550007 when the user is gone.
  int32_t CommandDone(int32_t userId, int32_t type, int32_t result, QonMgrCommand* command);
};

}  // namespace QuvQonManager
