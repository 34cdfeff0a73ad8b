/*
 * Implements the account manager's work items. Each constructor copies its inputs into fixed
 * fields. Each Run rejects request ids below 1 and then makes one call into the request core under
 * that id. The update, sign-in check and game-title-token items first try the login service's
 * non-blocking cached answers; the first two then flag the request as answered from the cache.
 * Items holding a null access token refresh it on the same request before their own call. Deleting
 * an item zeroes its whole memory, and NewCommand wraps an item in a command.
 */
#include "qon/manager/work_items.h"

#include <strings.h>

#include <cstring>

#include "qon/common/core/quv_qon_manager_core_result.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/manager/login_svc.h"

namespace QuvQonManager {
namespace {

// Copies at most N - 1 characters of a text given and terminates; a null text leaves the field
// zero.
template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  // Zeroing the whole field first guarantees the terminator, because strncpy of N - 1 characters
  // never writes the last byte, and leaves no older bytes after a shorter text. With N = 13 and a
  // 20-character text, 12 characters are copied and byte 12 stays zero.
  std::memset(field, 0, N);
  if (text != nullptr) std::strncpy(field, text, N - 1);
}

template <typename Record>
void CopyRecord(Record* field, const Record* given) {
  // This copies a whole Record, so a non-null given must point at a complete record. A null leaves
  // the field as it was, which is its zeroed default in every constructor here.
  if (given != nullptr) std::memcpy(field, given, sizeof *field);
}

// A token copy on the stack, wiped when it goes.
template <typename Record>
struct Wiped {
  Record value = {};
  Wiped() = default;
  // explicit_bzero is used because a plain memset of an object about to die may be dropped by the
  // optimiser.
  ~Wiped() { explicit_bzero(&value, sizeof value); }
  // Copying is deleted so that no second, unwiped copy of the token can exist.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

}  // namespace

void QonManagerWorkItem::operator delete(void* object, size_t size) noexcept {
  if (object == nullptr) return;
  // Because the destructor is virtual, the size passed here is that of the dynamic type, so the
  // wipe also covers a subclass's passwords and tokens.
  explicit_bzero(object, size);
  quv::qon::Object::operator delete(object);
}

void QonManagerWorkItem::Cancel(int32_t err) {
  // The request is aborted before the queue's own cancel so that an exchange already running on
  // the worker returns early.
  quvQonManagerCoreAbortRequest(m_reqId);
  quv::qon::WorkItem::Cancel(err);
}

void QonManagerWorkItem::Finish(int32_t result) {
  // With no completion function set, the result is dropped.
  if (m_finishCallback != nullptr) m_finishCallback(m_reqId, result, m_finishArg);
}

// These are no-ops on the base, so items that take no token ignore both setters.
void QonManagerWorkItem::SetSsoToken(const QuvQonSsoToken*) {}
void QonManagerWorkItem::SetExpiredSso(int32_t) {}

void QonManagerSsoWorkItem::SetSsoToken(const QuvQonSsoToken* token) {
  // A null token keeps the current one, yet the flag below is still set.
  CopyRecord(&m_ssoToken, token);
  m_hasSsoToken = 1;
}

int32_t QonManagerSsoWorkItem::refreshAccessToken(QuvQonAccessToken* access) {
  int32_t rc = quvQonManagerCoreUpdateAccessToken(m_reqId, &m_ssoToken);
  if (rc < 0) return rc;
  int32_t code = 0;
  // rc reports whether the call worked, while code is the operation's own result; either one being
  // negative ends the refresh with that value.
  rc = quvQonManagerCoreUpdateAccessTokenResult(m_reqId, &code, access, nullptr, nullptr, nullptr,
                                                nullptr);
  if (rc < 0) return rc;
  if (code < 0) return code;
  // On success the method returns this call's result, so a failure to clear the flag fails the
  // refresh even though a token was fetched.
  return quvQonManagerCoreRequestClearUsedFlag(m_reqId);
}

int32_t UpdateAccessTokenWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  QuvQonAllocator* heap = _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
  // A missing heap and a failed allocation both end as out-of-memory.
  auto* record = heap ? new (*heap) QuvQonManagerCoreResultUpdateAccessToken() : nullptr;
  if (record == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  // A forced update passes a null service, which skips the cache path and goes straight to the
  // service call below.
  LoginSvc* svc = m_force ? nullptr : LoginSvc::GetInstance();
  QuvQonId id = {};
  if (svc != nullptr && svc->GetQonIdNB(m_userId, true, &id) == 0 &&
      svc->GetHulTokenNB(&id.handle, &record->m_accessToken, &record->m_idToken) == 0) {
    int32_t rc = _quvQonManagerRequestSetResult(m_reqId, 0, record);
    if (rc >= 0) {
      // Marked only once the answer is in the request, so that a request answered by the
      // service is never taken for one answered from the cache.
      _quvQonManagerRequestSetReturnCache(m_reqId, 1);
      return rc;
    }
  }
  // This line is reached when the cache missed or the request refused the result. The record is
  // freed here and the service is asked with the stored SSO token instead.
  delete record;
  return quvQonManagerCoreUpdateAccessToken(m_reqId, &m_ssoToken);
}

GetTicketWorkItem::GetTicketWorkItem(int32_t reqId, int32_t userId, const QuvQonAccessToken* access)
    : QonManagerWorkItem(reqId), m_userId(userId) {
  CopyRecord(&m_accessToken, access);
}

void GetTicketWorkItem::SetSsoToken(const QuvQonSsoToken*) {
  // The token argument is ignored; only the flag is set, and the access token given at
  // construction is what Run sends.
  m_hasSsoToken = 1;
}

int32_t GetTicketWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return quvQonManagerCoreUpdateTicket(m_reqId, &m_accessToken);
}

int32_t GetAccessTokenAndTicketWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return quvQonManagerCoreUpdateAccessTokenAndTicket(m_reqId, &m_ssoToken);
}

int32_t SigninWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // This makes the same core call as the update item, but without the cache path.
  return quvQonManagerCoreUpdateAccessToken(m_reqId, &m_ssoToken);
}

ValidateCredentialWorkItem::ValidateCredentialWorkItem(int32_t reqId, int32_t userId,
                                                       const QuvQonLoginId* loginId,
                                                       const QuvQonPassword* password)
    : QonManagerWorkItem(reqId), m_userId(userId) {
  CopyRecord(&m_loginId, loginId);
  CopyRecord(&m_password, password);
}

int32_t ValidateCredentialWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  uint64_t accountId = 0;
  // The account id output is discarded; callers read the outcome from the request.
  return quvQonManagerCoreValidateCredential(m_reqId, &m_loginId, &m_password, &accountId);
}

ValidateQrCodeSessionWorkItem::ValidateQrCodeSessionWorkItem(int32_t reqId, int32_t userId,
                                                             const QuvQonQrCodeSession* session)
    : QonManagerWorkItem(reqId), m_userId(userId) {
  CopyRecord(&m_session, session);
}

int32_t ValidateQrCodeSessionWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  uint64_t accountId = 0;
  return quvQonManagerCoreValidateQrCodeSession(m_reqId, &m_session, &accountId);
}

int32_t CheckSigninWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  LoginSvc* svc = LoginSvc::GetInstance();
  if (svc != nullptr) {
    int32_t temporary = 0;
    int32_t rc = svc->IsTemporarySignout(m_userId, &temporary);
    // A failed temporary-signout query returns at once and never reaches the service fallback.
    if (rc < 0) return rc;
    QuvQonId id = {};
    // A temporarily signed-out user, or any cache miss, falls through to the service check below.
    if (temporary == 0 && svc->GetQonIdNB(m_userId, true, &id) == 0 &&
        svc->CheckSigninNB(&id.handle) == 0) {
      rc = quvQonManagerCoreSetResultCode(m_reqId, 0);
      if (rc >= 0) {
        // The request is flagged only after the result code is stored, as in the update item.
        _quvQonManagerRequestSetReturnCache(m_reqId, 1);
        return rc;
      }
    }
  }
  return quvQonManagerCoreCheckSignin(m_reqId, &m_ssoToken);
}

GetAuthorizationCodeWorkItem::GetAuthorizationCodeWorkItem(int32_t reqId, int32_t userId,
                                                           const QuvQonClientId* clientId,
                                                           const char* redirectUri,
                                                           const char* scope)
    : QonManagerSsoWorkItem(reqId, userId), m_hasScope(scope != nullptr ? 1 : 0) {
  CopyRecord(&m_clientId, clientId);
  CopyText(m_redirectUri, redirectUri);
  CopyText(m_scope, scope);
}

int32_t GetAuthorizationCodeWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // The code output is not kept here; it is wiped when Run returns.
  Wiped<QuvQonAuthorizationCode> code;
  return quvQonManagerCoreGetAuthorizationCode(m_reqId, &m_ssoToken, &m_clientId, m_redirectUri,
                                               m_hasScope ? m_scope : nullptr, &code.value);
}

GetAuthorizationCodeRedirectWorkItem::GetAuthorizationCodeRedirectWorkItem(
    int32_t reqId, int32_t userId, const QuvQonSsoToken* sso, const QuvQonClientId* clientId,
    const char* redirectUri, const char* scope, const char* state)
    : QonManagerSsoWorkItem(reqId, userId),
      m_hasScope(scope != nullptr ? 1 : 0),
      m_hasState(state != nullptr ? 1 : 0) {
  // The token is copied without setting m_hasSsoToken.
  CopyRecord(&m_ssoToken, sso);
  CopyRecord(&m_clientId, clientId);
  CopyText(m_redirectUri, redirectUri);
  CopyText(m_scope, scope);
  CopyText(m_state, state);
}

int32_t GetAuthorizationCodeRedirectWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return quvQonManagerCoreGetAuthorizationCodeRedirect(
      m_reqId, &m_ssoToken, &m_clientId, m_redirectUri, m_hasScope ? m_scope : nullptr,
      m_hasState ? m_state : nullptr);
}

GetAccessTokenWorkItem::GetAccessTokenWorkItem(int32_t reqId, const char* redirectUri,
                                               const char* scope, bool byRequest)
    : QonManagerSsoWorkItem(reqId, -1), m_byRequest(byRequest ? 1 : 0) {
  CopyText(m_redirectUri, redirectUri);
  // Unlike the authorization-code items, a null scope here is sent as empty text, because Run
  // always passes m_scope.
  CopyText(m_scope, scope);
}

int32_t GetAccessTokenWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (m_byRequest) {
    return quvQonManagerCoreGetAppAccessTokenByRequest(m_reqId, &m_ssoToken, m_redirectUri,
                                                       m_scope);
  }
  return quvQonManagerCoreGetAppAccessToken(m_reqId, &m_ssoToken, m_redirectUri, m_scope);
}

GetGildMemberTypeWorkItem::GetGildMemberTypeWorkItem(int32_t reqId, int32_t userId,
                                                     const QuvQonAccessToken* access)
    : QonManagerSsoWorkItem(reqId, userId), m_refresh(access == nullptr ? 1 : 0) {
  CopyRecord(&m_accessToken, access);
}

int32_t GetGildMemberTypeWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (!m_refresh) return quvQonManagerCoreGetGildMemberType(m_reqId, &m_accessToken);
  Wiped<QuvQonAccessToken> fresh;
  // The refreshed token lives only in this wiped stack copy; the stored m_accessToken is never
  // updated.
  int32_t rc = refreshAccessToken(&fresh.value);
  if (rc < 0) return rc;
  return quvQonManagerCoreGetGildMemberType(m_reqId, &fresh.value);
}

CheckGildWorkItem::CheckGildWorkItem(int32_t reqId, int32_t userId, uint64_t features,
                                     const QuvQonTitleToken* titleToken,
                                     const QuvQonAccessToken* access)
    : QonManagerSsoWorkItem(reqId, userId),
      m_features(features),
      m_refresh(access == nullptr ? 1 : 0) {
  CopyRecord(&m_titleToken, titleToken);
  CopyRecord(&m_accessToken, access);
}

int32_t CheckGildWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // The check's answer is discarded here; the outcome stays in the request.
  bool answer = false;
  if (!m_refresh) {
    return quvQonManagerCoreCheckGild(m_reqId, m_features, &m_titleToken, &m_accessToken, &answer);
  }
  Wiped<QuvQonAccessToken> fresh;
  int32_t rc = refreshAccessToken(&fresh.value);
  if (rc < 0) return rc;
  return quvQonManagerCoreCheckGild(m_reqId, m_features, &m_titleToken, &fresh.value, &answer);
}

GetAccessTokenByClientIdWorkItem::GetAccessTokenByClientIdWorkItem(int32_t reqId,
                                                                   const QuvQonClientId* clientId,
                                                                   const char* redirectUri,
                                                                   const char* scope)
    : QonManagerSsoWorkItem(reqId, -1) {
  CopyRecord(&m_clientId, clientId);
  CopyText(m_redirectUri, redirectUri);
  CopyText(m_scope, scope);
}

int32_t GetAccessTokenByClientIdWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return quvQonManagerCoreGetAppAccessTokenByClientId(m_reqId, &m_ssoToken, &m_clientId,
                                                      m_redirectUri, m_scope);
}

GetGameTitleTokenWorkItem::GetGameTitleTokenWorkItem(int32_t reqId, const QuvQonOnlineId* onlineId,
                                                     const QuvQonTitleId* titleId, int32_t option)
    : QonManagerSsoWorkItem(reqId, -1), m_option(option) {
  CopyRecord(&m_onlineId, onlineId);
  CopyRecord(&m_titleId, titleId);
}

int32_t GetGameTitleTokenWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  Wiped<QuvQonAccessToken> access;
  LoginSvc* svc = LoginSvc::GetInstance();
  // A missing service or any nonzero cache result falls back to a refresh on this request. That
  // refresh overwrites whatever the failed lookup may have written into access.value.
  if (svc == nullptr || svc->GetHulTokenNB(&m_onlineId, &access.value, nullptr) != 0) {
    int32_t rc = refreshAccessToken(&access.value);
    if (rc < 0) return rc;
  }
  Wiped<QuvQonTitleToken> titleToken;
  // The title token output is discarded and wiped when Run returns.
  return quvQonManagerCoreGetTitleToken(m_reqId, &m_onlineId, &m_titleId, m_option, &access.value,
                                        &titleToken.value);
}

CheckTitleSystemUpdateWorkItem::CheckTitleSystemUpdateWorkItem(int32_t reqId, const char* version,
                                                               bool flag)
    : QonManagerWorkItem(reqId), m_flag(flag) {
  // The version is cut to 13 characters, so a 20-character version keeps its first 13.
  CopyText(m_version, version);
}

int32_t CheckTitleSystemUpdateWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  bool needed = false;
  QuvQonManagerSystemUpdateLevel level = kQuvQonSystemUpdateLevelNone;
  constexpr QuvQonManagerSystemUpdateLevel kAsked = 3;
  // A fixed level is always passed. The needed flag and the level outputs are discarded.
  return quvQonManagerCoreCheckSystemUpdate(m_reqId, kAsked, m_version, m_flag, &needed, &level);
}

CheckTitlePatchWorkItem::CheckTitlePatchWorkItem(int32_t reqId, const char* titleId,
                                                 const char* version, const char* contentId,
                                                 bool flag)
    : QonManagerWorkItem(reqId), m_flag(flag) {
  CopyText(m_titleId, titleId);
  CopyText(m_version, version);
  CopyText(m_contentId, contentId);
}

int32_t CheckTitlePatchWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  bool first = false;
  bool second = false;
  return quvQonManagerCoreCheckTitlePatch(m_reqId, m_titleId, m_version, m_contentId, m_flag,
                                          &first, &second);
}

BindWorkItem::BindWorkItem(int32_t reqId, const QuvQonBindingSessionId* session,
                           const QuvQonLoginId* loginId, const QuvQonPassword* password)
    : QonManagerWorkItem(reqId), m_hasSession(session != nullptr ? 1 : 0) {
  CopyRecord(&m_session, session);
  CopyRecord(&m_loginId, loginId);
  CopyRecord(&m_password, password);
}

int32_t BindWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  uint64_t accountId = 0;
  // Without a session at construction, a null session is sent and not the zeroed field.
  return quvQonManagerCoreBind(m_reqId, m_hasSession ? &m_session : nullptr, &m_loginId,
                               &m_password, &accountId);
}

BindGetWebAppTokenWorkItem::BindGetWebAppTokenWorkItem(int32_t reqId, const char* redirectUri,
                                                       const char* scope)
    : QonManagerWorkItem(reqId) {
  CopyText(m_redirectUri, redirectUri);
  CopyText(m_scope, scope);
}

int32_t BindGetWebAppTokenWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return quvQonManagerCoreBindGetWebAppToken(m_reqId, m_redirectUri, m_scope);
}

int32_t PfAuthWorkItem::Run() {
  if (m_reqId < 1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return quvQonManagerCorePfAuth(m_reqId, m_value);
}

int32_t SyncLocalUserWorkItem::Run() {
  // No request-id check is made here, since this item's id only names it in the queue.
  LoginSvc* svc = LoginSvc::GetInstance();
  if (svc == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return svc->SyncLocalUsers();
}

QonMgrCommand* NewCommand(QonManagerWorkItem* item, int32_t reqId, void* arg,
                          QonMgrCommandCallback callback) {
  QuvQonAllocator* heap = _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
  // A null item also yields a null command. The delete below then acts on a null pointer, which
  // frees nothing.
  QonMgrCommand* command = heap && item ? new (*heap) QonMgrCommand() : nullptr;
  if (command == nullptr) {
    delete item;
    return nullptr;
  }
  // The command records the queue's id for the item next to the request id, and it holds the item
  // itself.
  command->m_workItemId = item->GetId();
  command->m_reqId = reqId;
  command->m_pWorkItem = item;
  command->m_callback = callback;
  command->m_callbackArg = arg;
  return command;
}

}  // namespace QuvQonManager
