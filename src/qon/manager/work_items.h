// The account manager's work items: one class per kind of operation against the account service.
// An item holds copies of its inputs (the caller's buffers need not outlive the Begin call), runs
// one operation of the account request core on a worker thread under its request id, and hands
// the result code to its completion function; the operation's outputs stay in the request, where
// the command's completion reads them.
//
// Three items first try the credentials already cached (through the login service's non-blocking
// calls): the access-token update unless forced, the sign-in check, and the game-title token.
// Three can refresh the access token on the same request before the operation they were made for
// (the member type, the subscription check, the game-title token).
//
// Items come from the account manager's heap and are deleted by their queue after Finish. Every
// item is cleared before its memory goes back (they hold passwords and tokens), and Run wipes the
// token copies it makes on its stack. Every item handles secrets (HandlesSecrets): after its Run
// the worker wipes its registers and the stack below its loop, before Finish answers anyone.
//
// Threads: Run and Finish on the worker thread (Finish on the cancelling thread for an item
// cancelled while pending); Cancel under the queue's lock, where it only aborts the request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/work_queue.h"
#include "qon/manager/qon_mgr_command.h"

namespace QuvQonManager {

inline constexpr const char* kWorkItemName = "QuvQonManagerWorkItem";
// Text fields: the sizes with their terminators.
inline constexpr size_t kRedirectUriSize = 2049;
inline constexpr size_t kScopeSize = 1025;
inline constexpr size_t kStateSize = 1025;
inline constexpr size_t kSystemVersionSize = 14;
inline constexpr size_t kPatchTitleIdSize = 13;
inline constexpr size_t kPatchVersionSize = 48;
inline constexpr size_t kPatchContentIdSize = 8;

// The completion function: (request id, result, completion record).
using QonMgrFinishCallback = void (*)(int32_t reqId, int32_t result, void* arg);

class QonManagerWorkItemBase : public quv::qon::WorkItem {
 public:
  QonManagerWorkItemBase() : quv::qon::WorkItem(kWorkItemName) {}
};

class QonManagerWorkItem : public QonManagerWorkItemBase {
 public:
  explicit QonManagerWorkItem(int32_t reqId) : m_reqId(reqId) {}
  ~QonManagerWorkItem() override = default;

  // Aborts the request (a running exchange ends early), then the queue's cancel.
  void Cancel(int32_t err) override;
  // The completion function with (m_reqId, result, m_finishArg), when one is set.
  void Finish(int32_t result) override;
  bool HandlesSecrets() const override { return true; }
  // Items that run with a token take the user's cached one; the others ignore both.
  virtual void SetSsoToken(const QuvQonSsoToken* token);
  virtual void SetExpiredSso(int32_t expired);

  void SetFinish(QonMgrFinishCallback callback, void* arg) {
    m_finishCallback = callback;
    m_finishArg = arg;
  }
  int32_t reqId() const { return m_reqId; }
  void* finishArg() const { return m_finishArg; }
  bool hasSsoToken() const { return m_hasSsoToken != 0; }

  // The whole item is cleared before its memory goes back.
  static void operator delete(void* object, size_t size) noexcept;

 protected:
  int32_t m_reqId;
  void* m_finishArg = nullptr;
  QonMgrFinishCallback m_finishCallback = nullptr;
  int32_t m_hasSsoToken = 0;
};

// An item that runs with the user's single-sign-on token.
class QonManagerSsoWorkItem : public QonManagerWorkItem {
 public:
  QonManagerSsoWorkItem(int32_t reqId, int32_t userId)
      : QonManagerWorkItem(reqId), m_userId(userId) {}
  // Copies the token when given; the item counts as holding one either way.
  void SetSsoToken(const QuvQonSsoToken* token) override;
  void SetExpiredSso(int32_t expired) override { m_expiredSso = expired; }

  int32_t m_userId;
  int32_t m_expiredSso = 0;
  QuvQonSsoToken m_ssoToken = {};

 protected:
  // A fresh access token on this request (the update, its result, the used flag cleared), for
  // the operation that follows; not stored in the cache.
  int32_t refreshAccessToken(QuvQonAccessToken* access);
};

// The system access token: from the cache unless forced, else from the service.
class UpdateAccessTokenWorkItem : public QonManagerSsoWorkItem {
 public:
  UpdateAccessTokenWorkItem(int32_t reqId, int32_t userId, bool force)
      : QonManagerSsoWorkItem(reqId, userId), m_force(force ? 1 : 0) {}
  int32_t Run() override;
  int32_t m_force;
};

// A ticket for the access token the item holds.
class GetTicketWorkItem : public QonManagerWorkItem {
 public:
  GetTicketWorkItem(int32_t reqId, int32_t userId, const QuvQonAccessToken* access);
  int32_t Run() override;
  // Marks the item as holding its token; the access token stays.
  void SetSsoToken(const QuvQonSsoToken* token) override;
  void SetExpiredSso(int32_t expired) override { m_expiredSso = expired; }
  int32_t m_userId;
  int32_t m_expiredSso = 0;
  QuvQonAccessToken m_accessToken = {};
};

class GetAccessTokenAndTicketWorkItem : public QonManagerSsoWorkItem {
 public:
  GetAccessTokenAndTicketWorkItem(int32_t reqId, int32_t userId)
      : QonManagerSsoWorkItem(reqId, userId) {}
  int32_t Run() override;
};

class SigninWorkItem : public QonManagerSsoWorkItem {
 public:
  SigninWorkItem(int32_t reqId, int32_t userId) : QonManagerSsoWorkItem(reqId, userId) {}
  int32_t Run() override;
};

class ValidateCredentialWorkItem : public QonManagerWorkItem {
 public:
  ValidateCredentialWorkItem(int32_t reqId, int32_t userId, const QuvQonLoginId* loginId,
                             const QuvQonPassword* password);
  int32_t Run() override;
  int32_t m_userId;
  QuvQonLoginId m_loginId = {};
  QuvQonPassword m_password = {};
};

class ValidateQrCodeSessionWorkItem : public QonManagerWorkItem {
 public:
  ValidateQrCodeSessionWorkItem(int32_t reqId, int32_t userId, const QuvQonQrCodeSession* session);
  int32_t Run() override;
  int32_t m_userId;
  QuvQonQrCodeSession m_session = {};
};

// The sign-in check: answered from the cache when the user is signed in and not temporarily
// signed out, else by the service.
class CheckSigninWorkItem : public QonManagerSsoWorkItem {
 public:
  CheckSigninWorkItem(int32_t reqId, int32_t userId) : QonManagerSsoWorkItem(reqId, userId) {}
  int32_t Run() override;
};

class GetAuthorizationCodeWorkItem : public QonManagerSsoWorkItem {
 public:
  // A null scope is not sent.
  GetAuthorizationCodeWorkItem(int32_t reqId, int32_t userId, const QuvQonClientId* clientId,
                               const char* redirectUri, const char* scope);
  int32_t Run() override;
  QuvQonClientId m_clientId = {};
  char m_redirectUri[kRedirectUriSize] = {};
  int32_t m_hasScope = 0;
  char m_scope[kScopeSize] = {};
};

class GetAuthorizationCodeRedirectWorkItem : public QonManagerSsoWorkItem {
 public:
  // The token is copied but does not count as the item's own (the cached one replaces it);
  // a null scope or state is not sent.
  GetAuthorizationCodeRedirectWorkItem(int32_t reqId, int32_t userId, const QuvQonSsoToken* sso,
                                       const QuvQonClientId* clientId, const char* redirectUri,
                                       const char* scope, const char* state);
  int32_t Run() override;
  QuvQonClientId m_clientId = {};
  char m_redirectUri[kRedirectUriSize] = {};
  int32_t m_hasScope = 0;
  char m_scope[kScopeSize] = {};
  int32_t m_hasState = 0;
  char m_state[kStateSize] = {};
};

// An application's access token: into the request's existing result (by request) or a new one.
class GetAccessTokenWorkItem : public QonManagerSsoWorkItem {
 public:
  GetAccessTokenWorkItem(int32_t reqId, const char* redirectUri, const char* scope, bool byRequest);
  int32_t Run() override;
  char m_redirectUri[kRedirectUriSize] = {};
  char m_scope[kScopeSize] = {};
  int32_t m_byRequest;
};

// With a null access token the item refreshes it first.
class GetGildMemberTypeWorkItem : public QonManagerSsoWorkItem {
 public:
  GetGildMemberTypeWorkItem(int32_t reqId, int32_t userId, const QuvQonAccessToken* access);
  int32_t Run() override;
  QuvQonAccessToken m_accessToken = {};
  int32_t m_refresh;
};

class CheckGildWorkItem : public QonManagerSsoWorkItem {
 public:
  CheckGildWorkItem(int32_t reqId, int32_t userId, uint64_t features,
                    const QuvQonTitleToken* titleToken, const QuvQonAccessToken* access);
  int32_t Run() override;
  QuvQonTitleToken m_titleToken = {};
  uint64_t m_features;
  QuvQonAccessToken m_accessToken = {};
  int32_t m_refresh;
};

class GetAccessTokenByClientIdWorkItem : public QonManagerSsoWorkItem {
 public:
  GetAccessTokenByClientIdWorkItem(int32_t reqId, const QuvQonClientId* clientId,
                                   const char* redirectUri, const char* scope);
  int32_t Run() override;
  QuvQonClientId m_clientId = {};
  char m_redirectUri[kRedirectUriSize] = {};
  char m_scope[kScopeSize] = {};
};

// The cached access token of the online id, else a refreshed one, then the title token.
class GetGameTitleTokenWorkItem : public QonManagerSsoWorkItem {
 public:
  GetGameTitleTokenWorkItem(int32_t reqId, const QuvQonOnlineId* onlineId,
                            const QuvQonTitleId* titleId, int32_t option);
  int32_t Run() override;
  QuvQonOnlineId m_onlineId = {};
  QuvQonTitleId m_titleId = {};
  int32_t m_option;
};

class CheckTitleSystemUpdateWorkItem : public QonManagerWorkItem {
 public:
  CheckTitleSystemUpdateWorkItem(int32_t reqId, const char* version, bool flag);
  int32_t Run() override;
  char m_version[kSystemVersionSize] = {};
  bool m_flag;
};

class CheckTitlePatchWorkItem : public QonManagerWorkItem {
 public:
  // Each text copied when given, cut to 12, 47 and 7 characters.
  CheckTitlePatchWorkItem(int32_t reqId, const char* titleId, const char* version,
                          const char* contentId, bool flag);
  int32_t Run() override;
  char m_titleId[kPatchTitleIdSize] = {};
  char m_version[kPatchVersionSize] = {};
  char m_contentId[kPatchContentIdSize] = {};
  bool m_flag;
};

// A password sign-in for binding; no local user yet.
class BindWorkItem : public QonManagerWorkItem {
 public:
  BindWorkItem(int32_t reqId, const QuvQonBindingSessionId* session, const QuvQonLoginId* loginId,
               const QuvQonPassword* password);
  int32_t Run() override;
  int32_t m_userId = -1;
  int32_t m_hasSession = 0;
  QuvQonBindingSessionId m_session = {};
  QuvQonLoginId m_loginId = {};
  QuvQonPassword m_password = {};
};

class BindGetWebAppTokenWorkItem : public QonManagerWorkItem {
 public:
  BindGetWebAppTokenWorkItem(int32_t reqId, const char* redirectUri, const char* scope);
  int32_t Run() override;
  char m_redirectUri[kRedirectUriSize] = {};
  char m_scope[kScopeSize] = {};
};

class PfAuthWorkItem : public QonManagerWorkItem {
 public:
  PfAuthWorkItem(int32_t reqId, int32_t value) : QonManagerWorkItem(reqId), m_value(value) {}
  int32_t Run() override;
  int32_t m_value;
};

// The login service's resynchronisation of the local users; its id only names it in the queue.
class SyncLocalUserWorkItem : public QonManagerWorkItem {
 public:
  explicit SyncLocalUserWorkItem(int32_t reqId) : QonManagerWorkItem(reqId) {}
  int32_t Run() override;
};

// A command of the account manager's heap for the item, or null (the item then freed).
QonMgrCommand* NewCommand(QonManagerWorkItem* item, int32_t reqId, void* arg,
                          QonMgrCommandCallback callback);

}  // namespace QuvQonManager
