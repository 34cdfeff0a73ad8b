// The queries that go to Facebook itself with a Facebook token the caller holds: the uid behind
// the token (Graph API, JSON).
#include "qon/manager/sns/sns_fb.h"

#include <atomic>
#include <cstring>
#include <string>

#include "http/quv_http.h"
#include "platform/settings.h"
#include "qon/common/quv_qon_json_parse.h"
#include "qon/manager/sns/sns_call.h"
#include "qon/manager/sns/sns_internal.h"
#include "qon/manager/sns/sns_text.h"

namespace {

using quv::qon::sns::RequestRef;

using quv::qon::sns::kHttpGet;
using quv::qon::sns::kReadPiece;
// Sends the Graph "/me?fields=id" request for a token the caller holds and copies the answer's
// "id" into the caller's buffer. _quvQonSnsFbHttpGetUid marks the request used, builds the URL
// from the graph-host setting, sends it through Exchange and, only on status 200, hands the body
// to quvQonSnsFbGetUidParse. That function reads the body in kReadPiece chunks into a UidAnswer,
// whose Start must come before Feed and whose Complete decides the result. The template id in
// s_httpTmplId is set by _quvQonSnsFbHttpInit and cleared by _quvQonSnsFbHttpTerm, and uid queries
// refuse to run while it is 0.
constexpr uint32_t kFoundId = 0x1;

quv::qon::sns::TemplateSlot s_httpTmplId;

constexpr JsonDefElm kEnd = {QUV_QON_JSON_DEF_END, nullptr, 0};
constexpr JsonDefElm uidDef0[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 1}, kEnd};
constexpr JsonDefElm uidDef1[] = {
    {QUV_QON_JSON_DEF_MEMBER, "id", 0}, {QUV_QON_JSON_DEF_MEMBER, "error", 0}, kEnd};
constexpr const JsonDefElm* uidDefList[] = {uidDef0, uidDef1};
const JsonDef uidJsonDef = {uidDefList, 2};

// Acts only on a string or number value keyed "id" at depth 1 and ignores every other event. The
// uid field is zeroed before each copy, so a later "id" replaces an earlier one. kFoundId records
// that an id was seen.
int32_t parsecbFbUid(JsonParseInfo*, int32_t event, uint32_t depth, int32_t, const char* key,
                     const JsonValueElm* value, int32_t, void* user) {
  auto* r = static_cast<QuvQonSnsFbUidResponse*>(user);
  if (r == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (event != QUV_QON_JSON_EVENT_VALUE || depth != 1 || key == nullptr || value == nullptr)
    return 0;
  if (std::strcmp(key, "id") != 0) return 0;
  if (value->type != QUV_QON_JSON_TYPE_STRING && value->type != QUV_QON_JSON_TYPE_NUMBER) return 0;
  std::memset(r->uid, 0, sizeof r->uid);
  std::memcpy(r->uid, value->text, strnlen(value->text, kQuvQonSnsFbUidMax));
  r->found |= kFoundId;
  return 0;
}

}  // namespace

namespace quv::qon::sns {

int32_t FbHost(const char* setting, FbUrlBuffer& url) {
  std::optional<std::string> host = platform::settings::Get(setting);
  if (!host || host->empty()) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  url.Append("https://");
  url.Append(host->c_str());
  return 0;
}

int32_t FbTemplate() {
  return s_httpTmplId.Get();
}

int32_t UidAnswer::Feed(const char* bytes, uint32_t n) {
  last = quvQonJsonParse(&info, bytes, n);
  return last;
}

void UidAnswer::Start(int32_t status) {
  r.httpStatus = status;
  // Statuses 200 to 207 and 302 count as success: 302 gives 0, 400 gives 1.
  r.errorFlag = (status < 200 || status > 207) && status != 302 ? 1 : 0;
  quvQonJsonParseInit(&info, &uidJsonDef, parsecbFbUid, &r);
}

// A failed status or a missing id wins over a parser error, so a read failure before the id
// arrives still reports kQuvQonSnsErrorServer.
int32_t UidAnswer::Complete() const {
  if (r.errorFlag != 0) return kQuvQonSnsErrorServer;
  if ((r.found & kFoundId) == 0) return kQuvQonSnsErrorServer;
  return last < 0 ? last : 0;
}

}  // namespace quv::qon::sns

int32_t _quvQonSnsFbHttpInit(int32_t templateId) {
  return s_httpTmplId.Init(templateId);
}

int32_t _quvQonSnsFbHttpTerm() {
  return s_httpTmplId.Term();
}

int32_t quvQonSnsFbGetUidParse(QuvQonSnsRequest* request, int32_t status, int32_t noLength,
                               uint64_t length, QuvQonSnsFbUidResponse* response) {
  if (request == nullptr || response == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  quv::qon::sns::UidAnswer answer;
  answer.Start(status);
  // Without a length, remaining stays at kReadPiece because the decrement below is skipped, so
  // only a read of 0 or less ends the loop.
  uint64_t remaining = noLength ? kReadPiece : length;
  char buffer[kReadPiece];
  int32_t rc = 0;
  while (remaining > 0) {
    bool aborted;
    {
      // The aborted flag is read under the request's mutex before every read, so an abort from
      // another thread stops the loop at the next chunk.
      quv::qon::MutexHold hold(request->dataMutex);
      aborted = request->aborted != 0;
    }
    if (aborted) {
      rc = kQuvQonSnsErrorReadAborted;
      break;
    }
    uint32_t want = uint32_t(remaining < kReadPiece ? remaining : kReadPiece);
    int32_t n = quvHttpReadData(request->httpRequestId, buffer, want);
    if (n <= 0) {
      // A negative read is kept in last, where Complete can return it if the id was already found.
      if (n < 0) answer.last = n;
      break;
    }
    if (answer.Feed(buffer, uint32_t(n)) < 0) {
      rc = answer.last;
      break;
    }
    if (!noLength) remaining -= uint64_t(n);
  }
  if (rc == 0) {
    // With a declared length of 100 and only 60 bytes read, remaining is 40 and the result is
    // kQuvQonSnsErrorShortBody.
    if (!noLength && remaining > 0)
      rc = kQuvQonSnsErrorShortBody;
    else
      rc = answer.Complete();
  }
  *response = answer.r;
  // The parser state is wiped before returning, whatever the outcome.
  quv::qon::sns::Wipe(&answer.info, sizeof answer.info);
  return rc;
}

int32_t _quvQonSnsFbHttpGetUid(int32_t reqId, const char* token, char* uid, uint32_t uidSize) {
  if (s_httpTmplId.Get() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (reqId == 0 || token == nullptr || uid == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return ref.code();
  // A request can carry only one query; a second call on it fails here without sending anything.
  int32_t rc = ref.MarkUsed();
  if (rc < 0) return quv::qon::sns::FinishCall(ref, reqId, rc);
  quv::qon::sns::FbUrlBuffer url;
  rc = quv::qon::sns::FbHost("storage_facebook_graph_host", url);
  if (rc >= 0) {
    url.Append("/me?fields=id&access_token=");
    rc = url.AppendEscaped(token);
  }
  if (rc >= 0 && !url.ok()) rc = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (rc < 0) return quv::qon::sns::FinishCall(ref, reqId, rc);
  {
    quv::qon::sns::Exchange exchange(reqId, ref);
    rc = exchange.Send(s_httpTmplId.Get(), kHttpGet, url.text(), nullptr, nullptr, 0);
    // Any other status than 200 is an error answer: the caller's buffer stays as it was.
    if (rc >= 0 && exchange.status != 200) rc = kQuvQonSnsErrorServer;
    if (rc >= 0) {
      QuvQonSnsFbUidResponse response = {};
      rc = quvQonSnsFbGetUidParse(ref.Get(), exchange.status, exchange.noLength, exchange.length,
                                  &response);
      if (rc >= 0) {
        size_t n = strnlen(response.uid, kQuvQonSnsFbUidMax);
        // Copies at most uidSize bytes and zero-fills the rest. Nine digits into 16 bytes leave 7
        // zeros; ten digits into 10 bytes leave no terminator.
        if (n > uidSize) n = uidSize;
        std::memcpy(uid, response.uid, n);
        std::memset(uid + n, 0, uidSize - n);
      }
    }
  }
  // Every path that obtained the request ends through FinishCall.
  return quv::qon::sns::FinishCall(ref, reqId, rc);
}
