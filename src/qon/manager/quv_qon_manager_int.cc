// The internal family: each call forwards to its quvQonManagerHul namesake.
#include "qon/manager/quv_qon_manager_int.h"

extern "C" {

// Declared inside extern "C", so each name here is exported without C++ mangling; renaming one
// changes the symbol that callers link against. The userId and output pointer are passed on as
// given, with no null or range check here. Whatever int32_t the Hul call returns, success or
// error, comes back unchanged.
int32_t quvQonManagerIntGetOnlineId(int userId, QuvQonOnlineId* onlineId) {
  return quvQonManagerHulGetOnlineId(userId, onlineId);
}

int32_t quvQonManagerIntGetQonId(int userId, QuvQonId* out) {
  return quvQonManagerHulGetQonId(userId, out);
}

int32_t quvQonManagerIntGetAccountCountry(const QuvQonOnlineId* id, QuvQonCountryCode* out) {
  return quvQonManagerHulGetAccountCountry(id, out);
}

int32_t quvQonManagerIntOnlineId2QonId(const QuvQonOnlineId* id, QuvQonId* out) {
  return quvQonManagerHulOnlineId2QonId(id, out);
}

int32_t quvQonManagerIntGetUserInfo(const QuvQonOnlineId* id, QuvQonManagerUserInfo* out) {
  return quvQonManagerHulGetUserInfo(id, out);
}

int32_t quvQonManagerIntGetUserState(const QuvQonOnlineId* id, QuvQonActiveSigninState* out) {
  return quvQonManagerHulGetUserState(id, out);
}

// No filtering or counting is done here; filter reaches the Hul call as the same uint32_t bits, so
// its meaning is set entirely there.
int32_t quvQonManagerIntGetUserNum(uint32_t filter, int32_t* num) {
  return quvQonManagerHulGetUserNum(filter, num);
}

// max goes through as a signed count and is not compared with num or with the list's real size
// here, so any bound on what the Hul call writes into list depends on the value the caller passes.
int32_t quvQonManagerIntGetUserList(uint32_t filter, QuvQonManagerUserInfo* list, int32_t max,
                                    int32_t* num) {
  return quvQonManagerHulGetUserList(filter, list, max, num);
}

int32_t quvQonManagerIntGetAccountId(const QuvQonOnlineId* id, uint64_t* out) {
  return quvQonManagerHulGetAccountId(id, out);
}

// mAccountId is a bare char pointer with no length argument, so the buffer size named in the
// header declaration is the only limit; this wrapper checks nothing before the Hul call writes
// into it.
int32_t quvQonManagerIntGetMAccountId(const QuvQonOnlineId* onlineId, char* mAccountId) {
  return quvQonManagerHulGetMAccountId(onlineId, mAccountId);
}

// This form takes no request id, unlike GetHulToken further down, which takes a reqId first and
// the same three other arguments.
int32_t quvQonManagerIntGetHulTokenNB(const QuvQonOnlineId* id, QuvQonAccessToken* access,
                                      QuvQonIdToken* idToken) {
  return quvQonManagerHulGetHulTokenNB(id, access, idToken);
}

// len is passed as a pointer and forwarded untouched, so whether it is read as the capacity of
// buf, written as the length, or both, is decided by the Hul call.
int32_t quvQonManagerIntGetTicketNB(const QuvQonId* qonId, char* buf, uint32_t* len) {
  return quvQonManagerHulGetTicketNB(qonId, buf, len);
}

int32_t quvQonManagerIntOnlineId2UserId(const QuvQonOnlineId* id, int32_t* userId) {
  return quvQonManagerHulOnlineId2UserId(id, userId);
}

int32_t quvQonManagerIntQonId2UserId(const QuvQonId* qonId, int32_t* userId) {
  return quvQonManagerHulQonId2UserId(qonId, userId);
}

int32_t quvQonManagerIntAccountId2UserId(const uint64_t* accountId, int32_t* userId) {
  return quvQonManagerHulAccountId2UserId(accountId, userId);
}

int32_t quvQonManagerIntMAccountId2UserId(const QuvQonMAccountId* id, int32_t* userId) {
  return quvQonManagerHulMAccountId2UserId(id, userId);
}

int32_t quvQonManagerIntGetSigninState(int userId, QuvQonSigninState* out) {
  return quvQonManagerHulGetSigninState(userId, out);
}

int32_t quvQonManagerIntGetActiveSigninState(int userId, QuvQonActiveSigninState* out) {
  return quvQonManagerHulGetActiveSigninState(userId, out);
}

int32_t quvQonManagerIntGetGildMemberTypeNB(const QuvQonOnlineId* id, QuvQonGildMemberType* out) {
  return quvQonManagerHulGetGildMemberTypeNB(id, out);
}

int32_t quvQonManagerIntGetQonEnv(QuvQonManagerQonEnv* out) {
  return quvQonManagerHulGetQonEnv(out);
}

int32_t quvQonManagerIntSignout(int userId) {
  return quvQonManagerHulSignout(userId);
}

int32_t quvQonManagerIntUserSignout(const QuvQonOnlineId* id) {
  return quvQonManagerHulUserSignout(id);
}

int32_t quvQonManagerIntUnbind(int userId) {
  return quvQonManagerHulUnbind(userId);
}

// The int32_t returned by the Hul call comes back unchanged. The request-taking calls below
// forward their reqId without looking it up, so an unknown or already deleted id is judged only on
// the Hul side.
int32_t quvQonManagerIntCreateRequest() {
  return quvQonManagerHulCreateRequest();
}

// Delete and Abort are separate forwards with no ordering enforced between them here; any rule
// about aborting before deleting lives in the Hul calls.
int32_t quvQonManagerIntDeleteRequest(int32_t reqId) {
  return quvQonManagerHulDeleteRequest(reqId);
}

int32_t quvQonManagerIntAbortRequest(int32_t reqId) {
  return quvQonManagerHulAbortRequest(reqId);
}

int32_t quvQonManagerIntGetServerError(int32_t reqId, QuvQonManagerServerError* out) {
  return quvQonManagerHulGetServerError(reqId, out);
}

int32_t quvQonManagerIntClearUsedFlag(int32_t reqId) {
  return quvQonManagerHulClearUsedFlag(reqId);
}

// Four of these arguments share the uint32_t type, and they are passed in declaration order.
// Reordering the parameters here or in the call would compile cleanly but swap timeouts, for
// example sending connectTimeout where sendTimeout is expected.
int32_t quvQonManagerIntSetTimeout(int32_t reqId, int32_t resolveRetry, uint32_t resolveTimeout,
                                   uint32_t connectTimeout, uint32_t sendTimeout,
                                   uint32_t recvTimeout) {
  return quvQonManagerHulSetTimeout(reqId, resolveRetry, resolveTimeout, connectTimeout,
                                    sendTimeout, recvTimeout);
}

int32_t quvQonManagerIntGetHulToken(int32_t reqId, const QuvQonOnlineId* id,
                                    QuvQonAccessToken* access, QuvQonIdToken* idToken) {
  return quvQonManagerHulGetHulToken(reqId, id, access, idToken);
}

int32_t quvQonManagerIntUpdateHulToken(int32_t reqId, const QuvQonOnlineId* id,
                                       QuvQonAccessToken* access, QuvQonIdToken* idToken) {
  return quvQonManagerHulUpdateHulToken(reqId, id, access, idToken);
}

int32_t quvQonManagerIntGetWebAppToken(int32_t reqId, const QuvQonOnlineId* id,
                                       QuvQonAccessToken* access, QuvQonIdToken* idToken) {
  return quvQonManagerHulGetWebAppToken(reqId, id, access, idToken);
}

int32_t quvQonManagerIntGetTicket(int32_t reqId, const QuvQonId* qonId, char* buf, uint32_t* len) {
  return quvQonManagerHulGetTicket(reqId, qonId, buf, len);
}

int32_t quvQonManagerIntSignin(int32_t reqId, int userId) {
  return quvQonManagerHulSignin(reqId, userId);
}

int32_t quvQonManagerIntUserSignin(int32_t reqId, const QuvQonOnlineId* id) {
  return quvQonManagerHulUserSignin(reqId, id);
}

int32_t quvQonManagerIntCheckSignin(int32_t reqId, const QuvQonOnlineId* id) {
  return quvQonManagerHulCheckSignin(reqId, id);
}

// redirectUri and scope are raw C strings passed by pointer with no copy or length check, so they
// must stay valid for as long as the Hul call reads them.
int32_t quvQonManagerIntGetAuthorizationCode(int32_t reqId, const QuvQonOnlineId* id,
                                             const QuvQonClientId* clientId,
                                             const char* redirectUri, const char* scope,
                                             QuvQonAuthorizationCode* code) {
  return quvQonManagerHulGetAuthorizationCode(reqId, id, clientId, redirectUri, scope, code);
}

int32_t quvQonManagerIntGetGildMemberType(int32_t reqId, int userId, QuvQonGildMemberType* out) {
  return quvQonManagerHulGetGildMemberType(reqId, userId, out);
}

int32_t quvQonManagerIntGetAccountLanguage(int32_t reqId, const QuvQonOnlineId* id, char* out) {
  return quvQonManagerHulGetAccountLanguage(reqId, id, out);
}

// Both age and out are forwarded as pointers; age is a signed 8-bit value, so any value over 127
// cannot be held in it.
int32_t quvQonManagerIntGetParentalControlInfo(int32_t reqId, const QuvQonOnlineId* id, int8_t* age,
                                               QuvQonParentalControlInfo* out) {
  return quvQonManagerHulGetParentalControlInfo(reqId, id, age, out);
}

}  // extern "C"
