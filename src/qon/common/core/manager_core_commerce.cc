// The subscription queries and the operations that answer at once, without an exchange.
#include "qon/common/core/manager_core_internal.h"

using quv::qon::core::AuthCoreStep;
using quv::qon::core::NoPreparation;
using quv::qon::core::RunOperation;

namespace {

// The levels a system-update check accepts.
constexpr QuvQonManagerSystemUpdateLevel kSystemUpdateLevelLow = 2;
// Together with the level above, these are the only two levels CheckSystemUpdate lets through. Any
// other level ends with an invalid-argument code and no result attached.
constexpr QuvQonManagerSystemUpdateLevel kSystemUpdateLevelHigh = 3;

}  // namespace

// The authentication client writes the member type straight into the result. A null access token
// fails inside the steps, after the request is claimed. Because attach stays set, the result is
// still offered to the request with that code.
int32_t quvQonManagerCoreGetGildMemberType(int32_t reqId, const QuvQonAccessToken* access) {
  return RunOperation<QuvQonManagerCoreResultGetGildMemberType>(
      reqId, true, NoPreparation,
      [&](QuvQonManagerRequest* request, QuvQonManagerCoreResultGetGildMemberType* result, bool*) {
        if (access == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
        return AuthCoreStep(reqId, request, &result->m_serverError,
                            [&](QuvQonAuthCoreRequest* sub, QuvQonAuthCoreServerError* error) {
                              return quvQonAuthCoreGetGildMemberType(sub, access,
                                                                     &result->m_memberType, error);
                            });
      });
}

int32_t quvQonManagerCoreCheckGild(int32_t reqId, uint64_t features,
                                   const QuvQonTitleToken* titleToken,
                                   const QuvQonAccessToken* access, bool* answer) {
  return RunOperation<QuvQonManagerCoreResultCheckGild>(
      reqId, true, NoPreparation,
      [&](QuvQonManagerRequest* request, QuvQonManagerCoreResultCheckGild* result, bool*) {
        if (titleToken == nullptr || access == nullptr)
          return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
        // Starts at zero, so a failed or aborted step reads as false in the result.
        uint8_t authorized = 0;
        int32_t rc = AuthCoreStep(
            reqId, request, &result->m_serverError,
            [&](QuvQonAuthCoreRequest* sub, QuvQonAuthCoreServerError* error) {
              return quvQonAuthCoreCheckGild(sub, features, titleToken, access, &authorized, error);
            });
        // The result always gets the flag, failures included. The caller's pointer is written only
        // on success, and a null answer pointer is allowed.
        result->m_answer = authorized != 0;
        if (rc >= 0 && answer != nullptr) *answer = result->m_answer;
        return rc;
      });
}

int32_t quvQonManagerCoreGetTitleToken(int32_t, const QuvQonOnlineId*, const QuvQonTitleId*,
                                       int32_t, const QuvQonAccessToken*, QuvQonTitleToken*) {
  return 0;
}

// Initialisation is checked here first so that the caller's outputs are not touched before the
// core is up. With both outputs present they are reset to not needed and level none. A missing
// output makes RunOperation end with an invalid-argument code.
int32_t quvQonManagerCoreCheckSystemUpdate(int32_t reqId, QuvQonManagerSystemUpdateLevel level,
                                           const char*, bool, bool* needed,
                                           QuvQonManagerSystemUpdateLevel* answerLevel) {
  if (!quv::qon::core::IsInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  bool argsOk = needed != nullptr && answerLevel != nullptr;
  if (argsOk) {
    *needed = false;
    *answerLevel = kQuvQonSystemUpdateLevelNone;
  }
  return RunOperation<QuvQonManagerCoreResultCheckSystemUpdate>(
      reqId, argsOk, NoPreparation,
      [&](QuvQonManagerRequest*, QuvQonManagerCoreResultCheckSystemUpdate* result, bool* attach) {
        // An unsupported level releases the result instead of attaching it, so the request carries
        // only the code.
        if (level != kSystemUpdateLevelLow && level != kSystemUpdateLevelHigh) {
          *attach = false;
          return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
        }
        *needed = false;
        result->m_needed = false;
        // The reported level is the one just written to the caller's output,
        // kQuvQonSystemUpdateLevelNone. A success therefore always says that no update is needed.
        result->m_level = *answerLevel;
        return 0;
      });
}

int32_t quvQonManagerCoreCheckTitlePatch(int32_t reqId, const char*, const char*, const char*, bool,
                                         bool* first, bool* second) {
  return RunOperation<QuvQonManagerCoreResultCheckTitlePatch>(
      reqId, true, NoPreparation,
      [&](QuvQonManagerRequest*, QuvQonManagerCoreResultCheckTitlePatch* result, bool*) {
        // Both answers are false, in the result and in each output given; null outputs are
        // skipped.
        result->m_answer1 = false;
        result->m_answer2 = false;
        if (first != nullptr) *first = false;
        if (second != nullptr) *second = false;
        return 0;
      });
}

int32_t quvQonManagerCorePfAuth(int32_t reqId, int32_t) {
  return RunOperation<QuvQonManagerCoreResultPfAuth>(
      reqId, true, NoPreparation,
      [](QuvQonManagerRequest*, QuvQonManagerCoreResultPfAuth*, bool*) { return 0; });
}

int32_t quvQonManagerCoreValidateQrCodeSession(int32_t reqId, const QuvQonQrCodeSession*,
                                               uint64_t*) {
  return RunOperation<QuvQonManagerCoreResultValidateQrCodeSession>(
      reqId, true, NoPreparation,
      [](QuvQonManagerRequest*, QuvQonManagerCoreResultValidateQrCodeSession*, bool*) {
        // Since attach stays set, the empty result is offered to the request with this error code
        // every time.
        return kQuvQonManagerErrorQrCodeSession;
      });
}
