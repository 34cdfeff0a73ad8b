// The sign-in and token flows: password sign-in, web-application tokens, the SSO refresh, the
// access-token and ticket updates, the sign-in check, authorization codes and application tokens.
// Each is a row of network steps on the request (manager_core_internal.h).
//
// The system OAuth client's id and secret are the deployment settings kQuvQonSystemClientIdSetting
// and kQuvQonSystemClientSecretSetting; they are read by every flow that needs them into a
// record of the flow's own, which is wiped when the flow ends, failures included.
#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "platform/settings.h"
#include "qon/common/auth/auth_request.h"
#include "qon/common/core/manager_core_internal.h"
#include "qon/common/quv_qon_util.h"

using quv::qon::ModuleLog;
using quv::qon::RequestRef;
using quv::qon::auth::Wipe;
using quv::qon::core::AuthCoreStep;
using quv::qon::core::AuthTokenStep;
using quv::qon::core::IsInit;
using quv::qon::core::kTag;
using quv::qon::core::StoreCode;

namespace {

// Used in both the authorization step and the token step of UpdateAccessTokenSteps, so the two
// always agree.
constexpr const char* kSystemRedirectUri = "zirun://local/hul";
constexpr uint32_t kConsoleTokenSize = 6144;
constexpr uint32_t kJidBufferSize = 65;
// The redirect text: the redirect URI (counted up to 2,049 characters), the state (up to 1,025)
// and this much besides.
constexpr uint32_t kRedirectUriCountLimit = 2049;
constexpr uint32_t kStateCountLimit = 1025;
constexpr uint32_t kRedirectTextExtra = 384;

// Turns both null and empty text into null, so an empty redirect URI, scope or state reaches the
// client the same way a null one does.
const char* OrNull(const char* text) {
  return text != nullptr && text[0] != '\0' ? text : nullptr;
}

// The system client of one flow; wiped when it goes.
struct SystemClient {
  QuvQonClientId id = {};
  QuvQonClientSecret secret = {};
  SystemClient() = default;
  SystemClient(const SystemClient&) = delete;
  SystemClient& operator=(const SystemClient&) = delete;
  // The wipe on destruction covers every return path of a flow, failures included, because the
  // record lives in the flow's scope.
  ~SystemClient() {
    Wipe(&id, sizeof id);
    Wipe(&secret, sizeof secret);
  }
};

// Copies a setting into a record's text of `size` bytes (at most size - 1 characters), wiping
// the setting's text afterwards; false when it is missing or empty.
bool CopySetting(const char* name, char* out, size_t size) {
  std::optional<std::string> value = platform::settings::Get(name);
  if (!value || value->empty()) return false;
  size_t n = std::min(value->size(), size - 1);
  std::memcpy(out, value->data(), n);
  out[n] = '\0';
  // The string's own buffer is wiped before it is destroyed, so the setting's text does not stay
  // in freed string memory.
  Wipe(value->data(), value->size());
  return true;
}

// Whether the environment name is one the deployment knows; logs it when not.
void CheckKnownEnv(const char* function, const char* env) {
  // The known list is read as whitespace-separated names. If the setting is missing, every
  // environment is logged as unknown.
  std::optional<std::string> known = platform::settings::Get(kQuvQonKnownEnvsSetting);
  if (known) {
    std::istringstream names(*known);
    for (std::string name; names >> name;) {
      // Compares at most kQuvQonEnvMaxChars characters, so names that agree up to that count
      // match.
      if (std::strncmp(name.c_str(), env, kQuvQonEnvMaxChars) == 0) return;
    }
  }
  // This is only a log: the caller goes on with the same system client whatever the environment.
  ModuleLog(kTag, function, "Unknown QON Env(%s)\n", env);
}

// The environment read and its check, for both client lookups.
int32_t ReadEnv(const char* function) {
  char env[kQuvQonEnvBufferSize] = {};
  // rc is returned on success as well, so a non-negative code from the environment read reaches
  // the callers.
  int32_t rc = quvQonUtilGetEnv(env);
  if (rc < 0) {
    ModuleLog(kTag, function, "quvQonUtilGetEnv() failed. ret = 0x%08x\n", unsigned(rc));
    return rc;
  }
  CheckKnownEnv(function, env);
  return rc;
}

// Both settings must be present and non-empty. If either is missing, both records are wiped, so no
// half-filled client is left behind.
int32_t ReadSystemClient(QuvQonClientId* id, QuvQonClientSecret* secret) {
  if (!CopySetting(kQuvQonSystemClientIdSetting, id->id, sizeof id->id) ||
      !CopySetting(kQuvQonSystemClientSecretSetting, secret->secret, sizeof secret->secret)) {
    Wipe(id, sizeof *id);
    Wipe(secret, sizeof *secret);
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  return 0;
}

// A zeroed console-token buffer from the account manager's heap for a scope.
class ConsoleToken {
 public:
  // Zeroed so that each authorize call starts from a cleared buffer. A failed allocation leaves
  // get() null, and each user turns that into an out-of-memory code.
  ConsoleToken() : block_(static_cast<char*>(_quvQonManagerDefaultMallocImpl(kConsoleTokenSize))) {
    if (block_ != nullptr) std::memset(block_, 0, kConsoleTokenSize);
  }
  ~ConsoleToken() {
    if (block_ != nullptr) _quvQonManagerDefaultFreeImpl(block_);
  }
  ConsoleToken(const ConsoleToken&) = delete;
  ConsoleToken& operator=(const ConsoleToken&) = delete;
  const char* get() const { return block_; }

 private:
  char* block_;
};

// The scope list and the system client that most flows prepare.
struct Preparation {
  char scope[kQuvQonHulScopeListBufferSize] = {};
  SystemClient client;
  int32_t Scope() { return quvQonManagerUtilGetHulScopeList(scope, sizeof scope); }
  int32_t Client() { return quv::qon::core::setHulClientIdForSso(&client.id, &client.secret); }
  int32_t Both() {
    // The scope list comes first. If it fails, the client settings are not read and the client
    // records stay zeroed.
    int32_t rc = Scope();
    return rc < 0 ? rc : Client();
  }
};

}  // namespace

namespace quv::qon::core {

// Both records are cleared first, so on any failure the caller holds zeros. On success the value
// returned is the environment read's non-negative code.
int32_t setHulClientIdForSso(QuvQonClientId* clientId, QuvQonClientSecret* secret) {
  if (clientId == nullptr || secret == nullptr) {
    ModuleLog(kTag, __func__, "Invalid arguments\n");
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  std::memset(clientId, 0, sizeof *clientId);
  std::memset(secret, 0, sizeof *secret);
  int32_t rc = ReadEnv(__func__);
  if (rc < 0) return rc;
  int32_t read = ReadSystemClient(clientId, secret);
  return read < 0 ? read : rc;
}

// Example: a client id equal to the system id, ignoring case, gets the system secret. Any other
// id, or missing settings, gets INVALID_ARGUMENT with the secret left cleared.
int32_t searchClientSecret(const QuvQonClientId* clientId, QuvQonClientSecret* secret) {
  if (clientId == nullptr || secret == nullptr) {
    ModuleLog(kTag, __func__, "Invalid arguments\n");
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  std::memset(secret, 0, sizeof *secret);
  int32_t rc = ReadEnv(__func__);
  if (rc < 0) return rc;
  // This system record lives only in this scope and is wiped when the scope ends, after its secret
  // has been copied out.
  SystemClient system;
  if (ReadSystemClient(&system.id, &system.secret) < 0)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Case-insensitive, and bounded by the id buffer less its terminator.
  if (strncasecmp(clientId->id, system.id.id, sizeof system.id.id - 1) != 0)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  *secret = system.secret;
  return rc;
}

int32_t _getAuthorizationCode(int32_t reqId, QuvQonManagerRequest* request,
                              const QuvQonSsoToken* sso, const QuvQonClientId* clientId,
                              const char* redirectUri, const char* scope,
                              QuvQonAuthorizationCode* authCode, QuvQonManagerServerError* error) {
  if (request == nullptr || clientId == nullptr || authCode == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // The console buffer lives until the step returns, since the authorize call reads it inside
  // AuthCoreStep.
  ConsoleToken console;
  if (console.get() == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  return AuthCoreStep(
      reqId, request, error, [&](QuvQonAuthCoreRequest* sub, QuvQonAuthCoreServerError* local) {
        // The redirect URI and scope go through OrNull; sso is passed exactly as given.
        return quvQonAuthCoreAuthorize(sub, sso, clientId, OrNull(redirectUri), OrNull(scope),
                                       console.get(), 0, authCode, local);
      });
}

int32_t _getToken(int32_t reqId, QuvQonManagerRequest* request, const QuvQonClientId* clientId,
                  const QuvQonClientSecret* secret, const QuvQonAuthorizationCode* authCode,
                  const char* redirectUri, QuvQonAccessToken* access, QuvQonIdToken* id,
                  QuvQonManagerServerError* error) {
  if (request == nullptr || clientId == nullptr || secret == nullptr || authCode == nullptr ||
      access == nullptr || id == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // The token step runs on the token client, so the request's own time-outs are not applied.
  return AuthTokenStep(reqId, request, error,
                       [&](QuvQonAuthTokenRequest* sub, QuvQonAuthCoreServerError* local) {
                         return quvQonAuthTokenGetAuthToken(sub, clientId, secret, authCode,
                                                            redirectUri, access, id, local);
                       });
}

int32_t _getUserInfo(int32_t reqId, QuvQonManagerRequest* request, const QuvQonAccessToken* access,
                     const QuvQonIdToken* id, QuvQonFixedAccountInfo* fixed,
                     QuvQonVariableAccountInfo* variable, QuvQonParentalControlInfo* parental,
                     QuvQonManagerServerError* error) {
  if (request == nullptr || access == nullptr || id == nullptr || fixed == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t rc = AuthCoreStep(
      reqId, request, error, [&](QuvQonAuthCoreRequest* sub, QuvQonAuthCoreServerError* local) {
        return quvQonAuthCoreUserInfo(sub, access, id, fixed, variable, parental, local);
      });
  if (rc < 0) return rc;
  // The network-platform id must have a JID of at most 64 characters.
  char jid[kJidBufferSize] = {};
  // A successful user-info call can still fail here. The network-platform id is converted into a
  // 65-byte JID buffer, and a conversion failure becomes the step's code. The JID itself is
  // discarded.
  return quvQonManagerUtilConvertQonIdToJid(&fixed->id, jid, sizeof jid);
}

// The client writes at most kQuvQonTicketAreaSize bytes into the ticket's data and stores their
// count in its length.
int32_t _getTicket(int32_t reqId, QuvQonManagerRequest* request, const QuvQonAccessToken* access,
                   QuvQonTicketArea* ticket, QuvQonManagerServerError* error) {
  if (request == nullptr || access == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return AuthCoreStep(reqId, request, error,
                      [&](QuvQonAuthCoreRequest* sub, QuvQonAuthCoreServerError* local) {
                        return quvQonAuthCoreGetTicket(sub, access, kQuvQonTicketAreaSize,
                                                       &ticket->length, ticket->data, local);
                      });
}

// Steps 1 to 3 of the access-token update into the result's records.
int32_t UpdateAccessTokenSteps(int32_t reqId, QuvQonManagerRequest* request,
                               QuvQonManagerCoreResult* result, const QuvQonSsoToken* sso,
                               SystemClient& client, const char* scope) {
  // The order is: a code from the SSO token, then tokens for that code, then user info with those
  // tokens. The code is wiped whether or not the token step ran. User info is skipped after any
  // failure.
  QuvQonAuthorizationCode code = {};
  int32_t rc = _getAuthorizationCode(reqId, request, sso, &client.id, kSystemRedirectUri, scope,
                                     &code, &result->m_serverError);
  if (rc >= 0) {
    rc = _getToken(reqId, request, &client.id, &client.secret, &code, kSystemRedirectUri,
                   result->AccessToken(), result->IdToken(), &result->m_serverError);
  }
  Wipe(&code, sizeof code);
  if (rc < 0) return rc;
  return _getUserInfo(reqId, request, result->AccessToken(), result->IdToken(),
                      result->FixedAccountInfo(), result->VariableAccountInfo(),
                      result->ParentalControlInfo(), &result->m_serverError);
}

}  // namespace quv::qon::core

using quv::qon::core::_getAuthorizationCode;
using quv::qon::core::_getTicket;
using quv::qon::core::_getToken;
using quv::qon::core::RunAttachFirst;
using quv::qon::core::RunNoRecord;
using quv::qon::core::RunOperation;
using quv::qon::core::UpdateAccessTokenSteps;

namespace {

// The password sign-in of Bind and ValidateCredential.
int32_t PasswordSignIn(int32_t reqId, const QuvQonLoginId* loginId, const QuvQonPassword* password,
                       uint64_t* accountId, Preparation& prep, QuvQonManagerRequest* request,
                       QuvQonManagerCoreResult* result) {
  // Authenticates with the password into the result's SSO token, using the system client that was
  // read in the preparation, before the request lookup.
  int32_t rc = AuthCoreStep(reqId, request, &result->m_serverError,
                            [&](QuvQonAuthCoreRequest* sub, QuvQonAuthCoreServerError* local) {
                              return quvQonAuthCoreAuthenticate(
                                  sub, &prep.client.id, &prep.client.secret, loginId, password,
                                  result->SsoToken(), local);
                            });
  if (rc < 0) return rc;
  // Reads the system client into the same records again before the token steps.
  rc = prep.Client();
  if (rc < 0) return rc;
  rc = UpdateAccessTokenSteps(reqId, request, result, result->SsoToken(), prep.client, prep.scope);
  // accountId is written only on success, and only when the result has account records. Bind,
  // ValidateCredential and login results all have them.
  if (rc >= 0 && result->FixedAccountInfo() != nullptr) {
    *accountId = result->FixedAccountInfo()->accountId;
  }
  return rc;
}

template <class Result>
int32_t SignIn(int32_t reqId, const QuvQonLoginId* loginId, const QuvQonPassword* password,
               uint64_t* accountId) {
  // prep lives outside RunAttachFirst so that the scope and client read in the preparation are
  // still there for the steps. The client is wiped when SignIn returns.
  Preparation prep;
  return RunAttachFirst<Result>(
      reqId, loginId != nullptr && password != nullptr && accountId != nullptr,
      [&] { return prep.Both(); },
      [&](QuvQonManagerRequest* request, QuvQonManagerCoreResult* result) {
        return PasswordSignIn(reqId, loginId, password, accountId, prep, request, result);
      });
}

}  // namespace

// The binding session id is not read. Bind and ValidateCredential differ only in the result kind
// that is attached on a plain request.
int32_t quvQonManagerCoreBind(int32_t reqId, const QuvQonBindingSessionId*,
                              const QuvQonLoginId* loginId, const QuvQonPassword* password,
                              uint64_t* accountId) {
  return SignIn<QuvQonManagerCoreResultBind>(reqId, loginId, password, accountId);
}

int32_t quvQonManagerCoreValidateCredential(int32_t reqId, const QuvQonLoginId* loginId,
                                            const QuvQonPassword* password, uint64_t* accountId) {
  return SignIn<QuvQonManagerCoreResultValidateCredential>(reqId, loginId, password, accountId);
}

int32_t quvQonManagerCoreBindGetWebAppToken(int32_t reqId, const char* redirectUri,
                                            const char* scope) {
  if (!IsInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  // Runs only on a request that is already claimed and whose result, read under the data lock, is
  // a Bind result with a non-empty SSO token. So a Bind must first have succeeded on this request.
  // The new tokens overwrite that result's access and id tokens.
  return RunNoRecord(reqId, true, [&](QuvQonManagerRequest* request) {
    QuvQonManagerCoreResult* result = nullptr;
    {
      quv::qon::RequestDataHold hold(request);
      if (request->used != 0 && request->result != nullptr &&
          request->result->m_type == kQuvQonResultBind &&
          request->result->SsoToken()->token[0] != '\0')
        result = request->result;
    }
    if (result == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    int32_t rc = _quvQonManagerRequestCheckAbortAndCanceled(reqId);
    if (rc < 0) return rc;
    SystemClient client;
    rc = quv::qon::core::setHulClientIdForSso(&client.id, &client.secret);
    if (rc < 0) return rc;
    // The server errors of these two steps go to a local record and are dropped. The Bind result
    // keeps the server error of its own sign-in.
    QuvQonManagerServerError dropped = {};
    QuvQonAuthorizationCode code = {};
    rc = _getAuthorizationCode(reqId, request, result->SsoToken(), &client.id, redirectUri, scope,
                               &code, &dropped);
    if (rc >= 0) {
      rc = _getToken(reqId, request, &client.id, &client.secret, &code, redirectUri,
                     result->AccessToken(), result->IdToken(), &dropped);
    }
    Wipe(&code, sizeof code);
    return rc;
  });
}

int32_t quvQonManagerCoreRefreshSsoToken(int32_t reqId, QuvQonSsoToken* sso) {
  if (!IsInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  // The client is filled by the preparation, which RunNoRecord runs before the request lookup. It
  // is wiped when the function returns.
  SystemClient client;
  return RunNoRecord(
      reqId, true,
      [&](QuvQonManagerRequest* request) {
        {
          quv::qon::RequestDataHold hold(request);
          // Refused on a request that is already claimed; this call does not claim the request
          // either.
          if (request->used != 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
        }
        // A null error pointer means the refresh's server error is dropped.
        return AuthCoreStep(reqId, request, nullptr,
                            [&](QuvQonAuthCoreRequest* sub, QuvQonAuthCoreServerError* local) {
                              return quvQonAuthCoreRefreshSsoToken(sub, sso, &client.id,
                                                                   &client.secret, local);
                            });
      },
      [&] { return quv::qon::core::setHulClientIdForSso(&client.id, &client.secret); });
}

// Example: a null sso ends with INVALID_ARGUMENT before the scope or client is read. Otherwise the
// three steps fill the new result's access, id and account records.
int32_t quvQonManagerCoreUpdateAccessToken(int32_t reqId, const QuvQonSsoToken* sso) {
  Preparation prep;
  return RunOperation<QuvQonManagerCoreResultUpdateAccessToken>(
      reqId, sso != nullptr, [&] { return prep.Both(); },
      [&](QuvQonManagerRequest* request, QuvQonManagerCoreResultUpdateAccessToken* result, bool*) {
        return UpdateAccessTokenSteps(reqId, request, result, sso, prep.client, prep.scope);
      });
}

int32_t quvQonManagerCoreUpdateAccessTokenAndTicket(int32_t reqId, const QuvQonSsoToken* sso) {
  Preparation prep;
  return RunOperation<QuvQonManagerCoreResultUpdateAccessTokenAndTicket>(
      reqId, sso != nullptr, [&] { return prep.Both(); },
      [&](QuvQonManagerRequest* request, QuvQonManagerCoreResultUpdateAccessTokenAndTicket* result,
          bool*) {
        int32_t rc = UpdateAccessTokenSteps(reqId, request, result, sso, prep.client, prep.scope);
        // The ticket is fetched only after a successful token update, and only when
        // quvQonAuthTokenIsNewAuth answers 1. Otherwise the update's code stands and the ticket is
        // not fetched.
        if (rc < 0 || quvQonAuthTokenIsNewAuth() != 1) return rc;
        return _getTicket(reqId, request, &result->m_accessToken, &result->m_ticket,
                          &result->m_serverError);
      });
}

int32_t quvQonManagerCoreUpdateTicket(int32_t reqId, const QuvQonAccessToken* access) {
  return RunOperation<QuvQonManagerCoreResultUpdateTicket>(
      reqId, access != nullptr, quv::qon::core::NoPreparation,
      [&](QuvQonManagerRequest* request, QuvQonManagerCoreResultUpdateTicket* result, bool*) {
        // No preparation: only the given access token is needed.
        return _getTicket(reqId, request, access, &result->m_ticket, &result->m_serverError);
      });
}

int32_t quvQonManagerCoreCheckSignin(int32_t reqId, const QuvQonSsoToken* sso) {
  Preparation prep;
  // On a login request the steps fill the login result's records. On a plain request a new
  // CheckSignin result is attached first.
  return RunAttachFirst<QuvQonManagerCoreResultCheckSignin>(
      reqId, sso != nullptr, [&] { return prep.Both(); },
      [&](QuvQonManagerRequest* request, QuvQonManagerCoreResult* result) {
        return UpdateAccessTokenSteps(reqId, request, result, sso, prep.client, prep.scope);
      });
}

int32_t quvQonManagerCoreGetAuthorizationCode(int32_t reqId, const QuvQonSsoToken* sso,
                                              const QuvQonClientId* clientId,
                                              const char* redirectUri, const char* scope,
                                              QuvQonAuthorizationCode* authCode) {
  return RunAttachFirst<QuvQonManagerCoreResultGetAuthorizationCode>(
      reqId, clientId != nullptr && authCode != nullptr, quv::qon::core::NoPreparation,
      [&](QuvQonManagerRequest* request, QuvQonManagerCoreResult* result) {
        int32_t rc = _getAuthorizationCode(reqId, request, sso, clientId, redirectUri, scope,
                                           result->AuthCode(), &result->m_serverError);
        // The caller's code is copied out of the result only on success.
        if (rc >= 0) *authCode = *result->AuthCode();
        return rc;
      });
}

int32_t quvQonManagerCoreGetAuthorizationCodeRedirect(int32_t reqId, const QuvQonSsoToken* sso,
                                                      const QuvQonClientId* clientId,
                                                      const char* redirectUri, const char* scope,
                                                      const char* state) {
  return RunOperation<QuvQonManagerCoreResultGetAuthorizationCodeRedirect>(
      reqId, clientId != nullptr && redirectUri != nullptr, quv::qon::core::NoPreparation,
      [&](QuvQonManagerRequest* request,
          QuvQonManagerCoreResultGetAuthorizationCodeRedirect* result, bool*) {
        ConsoleToken console;
        if (console.get() == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
        // Example: a 100-character redirect URI and a 20-character state give 100 + 20 + 384 = 504
        // bytes. A null state adds nothing. strnlen caps each term, so the size never exceeds 2049
        // + 1025 + 384.
        uint32_t size = uint32_t(strnlen(redirectUri, kRedirectUriCountLimit)) +
                        (state != nullptr ? uint32_t(strnlen(state, kStateCountLimit)) : 0) +
                        kRedirectTextExtra;
        // The size is recorded before the allocation so the destructor wipes the right count. If
        // the allocation fails, the pointer stays null and the destructor skips it.
        result->m_redirectSize = size;
        result->m_redirect = static_cast<char*>(_quvQonManagerDefaultMallocImpl(size));
        if (result->m_redirect == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
        std::memset(result->m_redirect, 0, size);
        // The block and its size go to the client as the output for the redirect text.
        return AuthCoreStep(reqId, request, &result->m_serverError,
                            [&](QuvQonAuthCoreRequest* sub, QuvQonAuthCoreServerError* local) {
                              return quvQonAuthCoreAuthorizeRedirect(
                                  sub, sso, clientId, redirectUri, OrNull(scope), OrNull(state),
                                  console.get(), 0, size, result->m_redirect, local);
                            });
      });
}

namespace {

// The two steps of the application-token flows, with the caller's redirect URI and scope.
int32_t AppTokenSteps(int32_t reqId, QuvQonManagerRequest* request, const QuvQonSsoToken* sso,
                      const QuvQonClientId* clientId, const QuvQonClientSecret* secret,
                      const char* redirectUri, const char* scope, QuvQonAccessToken* access,
                      QuvQonIdToken* id, QuvQonManagerServerError* error) {
  // Same code-then-token order as UpdateAccessTokenSteps, but without user info and with the
  // caller's redirect URI and scope. The code is wiped on every path.
  QuvQonAuthorizationCode code = {};
  int32_t rc =
      _getAuthorizationCode(reqId, request, sso, clientId, redirectUri, scope, &code, error);
  if (rc >= 0) {
    rc = _getToken(reqId, request, clientId, secret, &code, redirectUri, access, id, error);
  }
  Wipe(&code, sizeof code);
  return rc;
}

// Tokens of a flow that keeps none of its own, wiped when it ends.
struct LocalTokens {
  QuvQonAccessToken access = {};
  QuvQonIdToken id = {};
  QuvQonManagerServerError error = {};
  LocalTokens() = default;
  LocalTokens(const LocalTokens&) = delete;
  LocalTokens& operator=(const LocalTokens&) = delete;
  ~LocalTokens() {
    Wipe(&access, sizeof access);
    Wipe(&id, sizeof id);
  }
};

}  // namespace

int32_t quvQonManagerCoreGetAppAccessToken(int32_t reqId, const QuvQonSsoToken* sso,
                                           const char* redirectUri, const char* scope) {
  Preparation prep;
  // Only the client is prepared, with no scope list. The attached result gets the access and id
  // tokens.
  return RunOperation<QuvQonManagerCoreResultGetAppAccessToken>(
      reqId, true, [&] { return prep.Client(); },
      [&](QuvQonManagerRequest* request, QuvQonManagerCoreResultGetAppAccessToken* result, bool*) {
        return AppTokenSteps(reqId, request, sso, &prep.client.id, &prep.client.secret, redirectUri,
                             scope, &result->m_accessToken, &result->m_idToken,
                             &result->m_serverError);
      });
}

// Runs without a result of its own and without claiming the request. The access token lands in the
// request's existing result, and any refusal there becomes INVALID_ARGUMENT. The local tokens and
// client are wiped when the function returns.
int32_t quvQonManagerCoreGetAppAccessTokenByRequest(int32_t reqId, const QuvQonSsoToken* sso,
                                                    const char* redirectUri, const char* scope) {
  if (!IsInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  LocalTokens tokens;
  Preparation prep;
  return RunNoRecord(
      reqId, true,
      [&](QuvQonManagerRequest* request) {
        int32_t rc = AppTokenSteps(reqId, request, sso, &prep.client.id, &prep.client.secret,
                                   redirectUri, scope, &tokens.access, &tokens.id, &tokens.error);
        if (rc < 0) return rc;
        // Kept in the request's result by its kind; a request that cannot keep it fails.
        if (quvQonManagerCoreSetTemporaryAccessToken(reqId, rc, &tokens.access) < 0)
          return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
        return rc;
      },
      [&] { return prep.Client(); });
}

// Only the secret is looked up, from the caller's client id. An id other than the system client's
// fails in the preparation, before the request is looked up.
int32_t quvQonManagerCoreGetAppAccessTokenByClientId(int32_t reqId, const QuvQonSsoToken* sso,
                                                     const QuvQonClientId* clientId,
                                                     const char* redirectUri, const char* scope) {
  if (!IsInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  LocalTokens tokens;
  SystemClient client;
  return RunNoRecord(
      reqId, true,
      [&](QuvQonManagerRequest* request) {
        // The caller's id and the looked-up secret go to both steps.
        int32_t rc = AppTokenSteps(reqId, request, sso, clientId, &client.secret, redirectUri,
                                   scope, &tokens.access, &tokens.id, &tokens.error);
        if (rc < 0) return rc;
        // Kept in the login request's result; a request that cannot keep it fails.
        if (_quvQonManagerRequestSetAccessToken(reqId, &tokens.access, &tokens.id) < 0)
          return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
        return rc;
      },
      [&] { return quv::qon::core::searchClientSecret(clientId, &client.secret); });
}
