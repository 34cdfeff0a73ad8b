// The service's internal calls: the template users (the endpoint calls and the Facebook queries),
// the send step and the account lookups. Each endpoint call marks its request used, so a request
// serves one call.
#pragma once

#include <cstdint>

#include "qon/common/core/quv_qon_account_records.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_request.h"

// The answer record of an endpoint call.
struct QuvQonSnsVyrSnServerError {
  int32_t errorFlag;
  int32_t httpStatus;
  int32_t serverCode;
  char message[128];  // at most 127 characters
  char data[2048];    // the strings of "data" joined by ",", at most 2,047 characters
};

inline constexpr uint32_t kQuvQonSnsFoundToken = 0x1;
inline constexpr uint32_t kQuvQonSnsFoundTtl = 0x2;
inline constexpr uint32_t kQuvQonSnsFoundSecret = 0x4;

struct QuvQonSnsVyrSnResponse {
  uint32_t found;  // kQuvQonSnsFound* bits
  QuvQonSnsVyrSnServerError error;
  char member[129];  // the member last named at the top level
  void* result;      // the caller's record (the link-status call: its flag)
};

extern "C" {

int32_t _quvQonSnsVyrSnInit(int32_t templateId);
int32_t _quvQonSnsVyrSnTerm();
int32_t _quvQonSnsFbHttpInit(int32_t templateId);
int32_t _quvQonSnsFbHttpTerm();

// The send step: connection and request made, the request's settings applied, the exchange
// registered with the request (so an abort reaches it), no redirect followed, the headers added,
// the request sent up to the answer's header. The created ids are in the outputs also on failure;
// the caller deletes them.
int32_t quvQonSnsHttpSendRequest(int32_t templateId, int32_t reqId, QuvQonSnsRequest* request,
                                 int32_t method, const char* url, const void* body,
                                 uint32_t bodyLength, uint32_t headerCount,
                                 const char* const* headerNames, const char* const* headerValues,
                                 int32_t keepAlive, int32_t* httpRequestId,
                                 int32_t* httpConnectionId, int32_t* status,
                                 uint64_t* contentLength, int32_t* noLength, int32_t jsonBody);

int32_t _quvQonSnsVyrAccountGetAccessToken(int32_t reqId, const QuvQonOnlineId* onlineId,
                                           QuvQonAccessToken* token);
int32_t _quvQonSnsVyrAccountGetAccountInfo(int32_t reqId, int32_t userId, int32_t* allowed);

int32_t _quvQonSnsVyrSnPostOpenGraph(int32_t reqId, const QuvQonOnlineId* onlineId,
                                     const QuvQonSnsPostOpenGraphParam* param,
                                     QuvQonSnsPostOpenGraphResult* result);
int32_t _quvQonSnsVyrSnLinkStatus(int32_t reqId, const QuvQonOnlineId* onlineId,
                                  QuvQonSnsServiceType service, int32_t* linked);
int32_t _quvQonSnsVyrSnCheckServiceAvailability(int32_t reqId, const QuvQonCountryCode* country,
                                                QuvQonSnsCheckServiceAvailabilityResult* result);
int32_t _quvQonSnsVyrSnFbGetSystemAccessToken(int32_t reqId, const QuvQonOnlineId* onlineId,
                                              QuvQonSnsFacebookAccessTokenResult* result);
int32_t _quvQonSnsVyrSnTwGetSystemAccessToken(int32_t reqId, const QuvQonOnlineId* onlineId,
                                              QuvQonSnsTwitterAccessToken* result);
int32_t _quvQonSnsVyrSnYtGetTitleAccessToken(int32_t reqId, const QuvQonOnlineId* onlineId,
                                             const QuvQonSnsYouTubeGetTitleAccessTokenParam* param,
                                             QuvQonSnsYouTubeAccessToken* result);
int32_t _quvQonSnsVyrSnFbGetGameAccessToken(int32_t reqId, const QuvQonOnlineId* onlineId,
                                            const char* appId, const char* titleId,
                                            const char* scope, const char* allow,
                                            int32_t* answerFailed,
                                            QuvQonSnsFbMissingPermission* missing,
                                            QuvQonSnsFacebookAccessTokenResult* result);
// The code of a failed answer for the service: a negative server code; 307 not linked; else the
// service's server error.
int32_t quvQonSnsVyrSnCheckServerError(const QuvQonSnsVyrSnServerError* error,
                                       QuvQonSnsServiceType service);

int32_t _quvQonSnsFbHttpGetUid(int32_t reqId, const char* token, char* uid, uint32_t uidSize);

}  // extern "C"

namespace quv::qon::sns {

// Runs the seven answer readers on a body fed in pieces (for the fuzz target and the tests):
// `which` 0 to 6 in the order Open Graph, link status, availability, Facebook system token,
// Twitter token, YouTube token, Facebook game token.
int32_t FeedAnswer(int which, const char* const* pieces, const uint32_t* sizes, uint32_t count,
                   int32_t status, QuvQonSnsVyrSnResponse* response);

// The public calls running in the service now (term waits until none is left).
int CallsInside();

}  // namespace quv::qon::sns
