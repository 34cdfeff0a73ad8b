// The social-network account service: for a local user, whether the online account is linked to
// Facebook, Twitter, YouTube or Ustream, which of them a country offers, the system tokens the
// social-network endpoint holds for the linked accounts, title tokens, Open Graph posts; and two
// queries of Facebook itself (the uid behind a Facebook token, the permissions a Facebook user
// granted).
//
// Every call is synchronous: it runs in the caller's thread and blocks until its HTTPS exchange has
// ended. Each runs on a request id from quvQonSnsHulCreateRequest, which serves one call; another
// thread may abort or delete the request meanwhile, which interrupts the exchange (the call then
// answers kQuvQonSnsErrorAborted). Every call but Init answers
// QUV_QON_MANAGER_ERROR_NOT_INITIALIZED while the service is not running, also while Term is
// running.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_id.h"
#include "qon/manager/quv_qon_manager.h"

// Result codes of the service (besides the account manager's 0x80550001 to 0x8055000a).
inline constexpr int32_t kQuvQonSnsErrorNoFreeId = int32_t(0x80550013);
inline constexpr int32_t kQuvQonSnsErrorServer =
    int32_t(0x80552601);  // error answer, or field missing
inline constexpr int32_t kQuvQonSnsErrorNoPermission =
    int32_t(0x80552602);                                                 // empty permission list
inline constexpr int32_t kQuvQonSnsErrorNoMemory = int32_t(0x80552603);  // or an XML text too long
inline constexpr int32_t kQuvQonSnsErrorUgcRestricted = int32_t(0x80552605);
inline constexpr int32_t kQuvQonSnsErrorAborted = int32_t(0x80552606);
inline constexpr int32_t kQuvQonSnsErrorFbNotLinked = int32_t(0x80552607);
inline constexpr int32_t kQuvQonSnsErrorMissingPermission = int32_t(0x80559401);
inline constexpr int32_t kQuvQonSnsErrorNotLinked = int32_t(0x80559402);
inline constexpr int32_t kQuvQonSnsErrorServerOther = int32_t(0x80559403);
inline constexpr int32_t kQuvQonSnsErrorShortBody = int32_t(0x80559B01);
inline constexpr int32_t kQuvQonSnsErrorReadAborted = int32_t(0x80559B02);
inline constexpr int32_t kQuvQonSnsErrorResultSet = int32_t(0x80559B06);
inline constexpr int32_t kQuvQonSnsErrorNotSignedUp = int32_t(0x8055000A);
inline constexpr int32_t kQuvQonSnsErrorSignedOut = int32_t(0x80550006);

using QuvQonSnsServiceType = int32_t;
inline constexpr QuvQonSnsServiceType QUV_QON_SNS_SERVICE_FACEBOOK = 0;
inline constexpr QuvQonSnsServiceType QUV_QON_SNS_SERVICE_TWITTER = 1;
inline constexpr QuvQonSnsServiceType QUV_QON_SNS_SERVICE_YOUTUBE = 2;
inline constexpr QuvQonSnsServiceType QUV_QON_SNS_SERVICE_USTREAM = 3;
inline constexpr int32_t QUV_QON_SNS_SERVICE_COUNT = 4;

inline constexpr size_t kQuvQonSnsOpenGraphMax = 8191;  // characters of an action sent
inline constexpr size_t kQuvQonSnsTextSize = 1024;      // the 1,024-byte texts below

struct QuvQonSnsPostOpenGraphParam {
  uint32_t reserved;                        // not read
  char action[kQuvQonSnsOpenGraphMax + 1];  // JSON text
};

struct QuvQonSnsPostOpenGraphResult {
  char text[4096];  // the first 4,095 characters of the answer
};

struct QuvQonSnsCheckServiceAvailabilityResult {
  uint32_t count;
  QuvQonSnsServiceType services[QUV_QON_SNS_SERVICE_COUNT];
};
static_assert(sizeof(QuvQonSnsCheckServiceAvailabilityResult) == 20);

struct QuvQonSnsFacebookAccessTokenResult {
  int64_t ttlSecs;
  char token[4097];  // at most 4,096 characters
};
static_assert(offsetof(QuvQonSnsFacebookAccessTokenResult, token) == 8);

struct QuvQonSnsTwitterAccessToken {
  char token[kQuvQonSnsTextSize];   // at most 1,023 characters
  char secret[kQuvQonSnsTextSize];  // at most 1,023 characters
};
static_assert(sizeof(QuvQonSnsTwitterAccessToken) == 2048);

struct QuvQonSnsYouTubeGetTitleAccessTokenParam {
  char appId[kQuvQonSnsTextSize];
  char scope[2048];
  char allow[kQuvQonSnsTextSize];
};
static_assert(sizeof(QuvQonSnsYouTubeGetTitleAccessTokenParam) == 4096);

struct QuvQonSnsYouTubeAccessToken {
  int64_t ttlSecs;
  char token[kQuvQonSnsTextSize];  // at most 1,023 characters
};
static_assert(sizeof(QuvQonSnsYouTubeAccessToken) == 1032);

struct QuvQonSnsFbMissingPermission {
  char text[kQuvQonSnsTextSize];  // names separated by ","
};

struct QuvQonSnsFbPermissionQueryResult {
  uint32_t reserved;                 // set to 0
  char granted[kQuvQonSnsTextSize];  // names separated by ","
  char denied[kQuvQonSnsTextSize];
};
static_assert(sizeof(QuvQonSnsFbPermissionQueryResult) == 2052);

extern "C" {

// 0; QUV_QON_MANAGER_ERROR_ALREADY_CREATED; or the failing step's code, every step before it
// undone (heap, network library, pool, TLS and HTTP contexts, template, request list).
int32_t quvQonSnsHulInit();
// Aborts every listed request, waits until the calls still running on them have returned, then
// releases everything in reverse order. 0; QUV_QON_MANAGER_ERROR_NOT_INITIALIZED.
int32_t quvQonSnsHulTerm();
// *out (when given) = value + 2; 0.
int32_t quvQonSnsHulTest(int32_t value, int32_t* out);

// The new id (0x30000001 to 0x3FFFFFFF, the smallest free one);
// QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY; kQuvQonSnsErrorNoFreeId.
int32_t quvQonSnsHulCreateRequest();
// Aborts the request and takes it off the list at once; a call still running on it ends with
// kQuvQonSnsErrorAborted and the record is freed when it returns.
int32_t quvQonSnsHulDeleteRequest(int32_t reqId);
// Sets the request's aborted flag for good and interrupts the exchange running on it.
int32_t quvQonSnsHulAbortRequest(int32_t reqId);

int32_t quvQonSnsHulPostOpenGraph(int32_t reqId, int32_t userId,
                                  const QuvQonSnsPostOpenGraphParam* param,
                                  QuvQonSnsPostOpenGraphResult* result);
int32_t quvQonSnsHulLinkedStatus(int32_t reqId, int32_t userId, QuvQonSnsServiceType service,
                                 int32_t* linked);
int32_t quvQonSnsHulCheckServiceAvailability(int32_t reqId, const QuvQonCountryCode* country,
                                             QuvQonSnsCheckServiceAvailabilityResult* result);
int32_t quvQonSnsHulFbGetSystemAccessToken(int32_t reqId, int32_t userId,
                                           QuvQonSnsFacebookAccessTokenResult* result);
int32_t quvQonSnsHulTwGetSystemAccessToken(int32_t reqId, int32_t userId,
                                           QuvQonSnsTwitterAccessToken* result);
int32_t quvQonSnsHulYtGetTitleAccessToken(int32_t reqId, int32_t userId,
                                          const QuvQonSnsYouTubeGetTitleAccessTokenParam* param,
                                          QuvQonSnsYouTubeAccessToken* result);
int32_t quvQonSnsHulFbGetGameAccessToken(int32_t reqId, int32_t userId, const char* titleId,
                                         const char* appId, const char* scope, const char* allow,
                                         int32_t* answerFailed,
                                         QuvQonSnsFbMissingPermission* missing,
                                         QuvQonSnsFacebookAccessTokenResult* result);

// Facebook itself: the uid behind a Facebook token (at most uidSize characters, no terminator
// when the uid fills the buffer), and which of a list of permissions the user granted.
int32_t quvQonSnsHulFbGetUid(int32_t reqId, const char* token, char* uid, uint32_t uidSize);
int32_t quvQonSnsHulFbPermissionQuery(int32_t reqId, const char* uid, const char* token,
                                      const char* permissions,
                                      QuvQonSnsFbPermissionQueryResult* result, char* errorMessage,
                                      uint32_t errorMessageSize, int32_t* errorCode);

}  // extern "C"
