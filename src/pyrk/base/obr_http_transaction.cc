// One HTTP request of the service on a client.
#include <cstdio>
#include <cstring>

#include "mox/cancel.h"
#include "platform/log.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

// One row per method the library knows: the name as matched, its length (compared before the
// bytes, so no prefix can match) and the library's method code.
struct MethodRow {
  const char* name;
  unsigned length;
  int code;
};
// Matching is exact and case-sensitive: "POST" gives kQuvHttpMethodPost, while "post" or "POSTX"
// fall through to GET.
constexpr MethodRow s_typemap[] = {
    {"GET", 3, kQuvHttpMethodGet},     {"POST", 4, kQuvHttpMethodPost},
    {"HEAD", 4, kQuvHttpMethodHead},   {"OPTIONS", 7, kQuvHttpMethodOptions},
    {"PUT", 3, kQuvHttpMethodPut},     {"DELETE", 6, kQuvHttpMethodDelete},
    {"TRACE", 5, kQuvHttpMethodTrace}, {"CONNECT", 7, kQuvHttpMethodConnect},
};
// The longest name in the table ("OPTIONS", "CONNECT"); longer input cannot match and skips the
// loop.
constexpr unsigned kMethodMax = 7;

// The service's time-outs where a client leaves them at 0.
constexpr uint32_t kResolveTimeoutUs = 4000000;
constexpr int kResolveRetry = 2;
constexpr int32_t kIoTimeoutSec = 30;
constexpr uint32_t kUsPerSec = 1000000;

// Credentials go into the library's 256-byte buffers: at most 254 characters and the NUL.
constexpr size_t kCredentialWrite = 255;

// Converts seconds to microseconds, with 0 taking the 30-second default: 0 gives 30000000, and 5
// gives 5000000.
uint32_t TimeoutUs(int32_t seconds) {
  return uint32_t(seconds != 0 ? seconds : kIoTimeoutSec) * kUsPerSec;
}

}  // namespace

// Null, empty, over-long and unknown names all give GET, so a bad method never produces an error.
int ObrHttpTransaction::GetMethodType(const char* method) {
  if (method == nullptr) return kQuvHttpMethodGet;
  size_t length = std::strlen(method);
  if (length == 0 || length > kMethodMax) return kQuvHttpMethodGet;
  for (const MethodRow& row : s_typemap) {
    if (row.length == length && std::memcmp(row.name, method, length) == 0) return row.code;
  }
  return kQuvHttpMethodGet;
}

ObrHttpTransaction::ObrHttpTransaction(ObrHttpClient& client) : m_client(client) {}

ObrHttpTransaction::~ObrHttpTransaction() {
  destroy();
}

// Starts with destroy(), so a transaction can be created again and each call replaces the previous
// connection, request, cancel hook and URL. A library error from either creation is returned as
// is, and the ids made so far stay held until destroy() or the destructor deletes them. m_url is
// set only after every earlier step has run, so getURL() answers the empty string after a failed
// create.
int ObrHttpTransaction::create(const char* url, const char* method, uint64_t contentLength,
                               const CancelObj* cancel) {
  destroy();
  m_connectionId = quvHttpCreateConnectionWithURL(m_client.templateId(), url, 1);
  // The negative id stays in m_connectionId; destroy() deletes only ids of 1 or more, so it skips
  // this one.
  if (m_connectionId < 0) return m_connectionId;
  m_requestId =
      quvHttpCreateRequestWithURL(m_connectionId, GetMethodType(method), url, contentLength);
  if (m_requestId < 0) return m_requestId;

  const ObrHttpClient::CreateParam& p = m_client.param();
  // The auth callback is installed only when both credentials are set; cbAuth checks them again
  // when it is called.
  if (!p.userName.empty() && !p.password.empty()) {
    quvHttpSetAuthEnabled(m_requestId, 1);
    quvHttpSetAuthInfoCallback(m_requestId, &ObrHttpTransaction::cbAuth, this);
  }
  // The library resolves with its connection's settings, so the resolution time-outs go there
  // as well as to the request; a rejected value (a retry count of 0) leaves the copied one.
  uint32_t resolveTimeout = p.resolveTimeout != 0 ? uint32_t(p.resolveTimeout) : kResolveTimeoutUs;
  int resolveRetry = p.resolveTimeout != 0 ? p.resolveRetry : kResolveRetry;
  for (int32_t id : {m_connectionId, m_requestId}) {
    quvHttpSetResolveTimeOut(id, resolveTimeout);
    quvHttpSetResolveRetry(id, resolveRetry);
  }
  // Each of the three I/O time-outs goes through TimeoutUs, so a client value of 0 means 30
  // seconds.
  quvHttpSetConnectTimeOut(m_requestId, TimeoutUs(p.connectTimeout));
  quvHttpSetSendTimeOut(m_requestId, TimeoutUs(p.sendTimeout));
  quvHttpSetRecvTimeOut(m_requestId, TimeoutUs(p.recvTimeout));

  m_cancel = cancel;
  // The hook is made after the request exists because cbCancel aborts m_requestId; it is held
  // until destroy() deletes it.
  if (cancel != nullptr) {
    m_cancelCall =
        new mox::common::cancel_obj::CancelCall(*cancel, &ObrHttpTransaction::cbCancel, this);
  }
  m_url = url;
  return 0;
}

// The cancel hook is deleted before the request it aborts. Resetting the ids to -1 and the
// pointers to null means a second call, or the destructor after an explicit destroy(), does
// nothing more; the result is always 0.
int ObrHttpTransaction::destroy() {
  delete m_cancelCall;
  m_cancelCall = nullptr;
  m_cancel = nullptr;
  if (m_requestId >= 1) quvHttpDeleteRequest(m_requestId);
  m_requestId = -1;
  if (m_connectionId >= 1) quvHttpDeleteConnection(m_connectionId);
  m_connectionId = -1;
  m_url.clear();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Callbacks.

int ObrHttpTransaction::cbAuth(int, QuvHttpAuthType type, const char*, char* username,
                               char* password, int, unsigned char**, unsigned*, int* save,
                               void* arg) {
  // Declines with -1 for a null self, for any scheme but Basic, or for a client whose user name or
  // password has become empty.
  auto* self = static_cast<ObrHttpTransaction*>(arg);
  if (self == nullptr || type != kQuvHttpAuthBasic) return -1;
  const ObrHttpClient::CreateParam& p = self->m_client.param();
  if (p.userName.empty() || p.password.empty()) return -1;
  // A bound of 255 writes at most 254 characters and the NUL, so longer credentials are cut to
  // 254.
  std::snprintf(username, kCredentialWrite, "%s", p.userName.c_str());
  std::snprintf(password, kCredentialWrite, "%s", p.password.c_str());
  if (save != nullptr) *save = 0;
  return 0;
}

// Only negative results are mapped, and only when the cancel object reports cancelled; any other
// result, including a non-negative byte count, passes unchanged.
int ObrHttpTransaction::failure(int rc) const {
  // The abort of a cancellation ends the call with the library's own error.
  if (rc < 0 && m_cancel != nullptr && m_cancel->IsCanceled()) return kObrErrCanceled;
  return rc;
}

void ObrHttpTransaction::cbCancel(void* arg) {
  // Aborts the request, so the blocked library call returns its error, which failure() then turns
  // into kObrErrCanceled.
  auto* self = static_cast<ObrHttpTransaction*>(arg);
  quvHttpAbortRequest(self->m_requestId);
}

int ObrHttpTransaction::cbSsl(int, unsigned verifyFlags, QuvSslBlob**, int, void* arg) {
  auto* self = static_cast<ObrHttpTransaction*>(arg);
  // Refuses the certificate when any verification flag is also in m_sslErrorMask; a mask of 0
  // accepts every result.
  if (self == nullptr || (verifyFlags & self->m_sslErrorMask) != 0) return kObrErrSslRefused;
  return 0;
}

// Accepts every redirect.
int ObrHttpTransaction::cbRedirect(int, int, int*, const char*, void*) {
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Requests and responses.

int ObrHttpTransaction::setRequestHeader(const char* name, const char* value) {
  // Non-negative library results collapse to 0.
  int32_t rc = quvHttpAddRequestHeader(m_requestId, name, value, 0);
  return rc < 0 ? rc : 0;
}

int ObrHttpTransaction::setRequestContentLength(uint64_t length) {
  int32_t rc = quvHttpSetRequestContentLength(m_requestId, length);
  return rc < 0 ? rc : 0;
}

int ObrHttpTransaction::sendRequest(const void* body, uint32_t length) {
  return failure(quvHttpSendRequest(m_requestId, body, length));
}

int ObrHttpTransaction::receiveResponse(void* buffer, uint32_t length, uint32_t* count) {
  // A non-negative rc is the number of bytes read, 0 included; count is optional.
  int32_t rc = quvHttpReadData(m_requestId, buffer, length);
  if (rc < 0) return failure(rc);
  if (count != nullptr) *count = uint32_t(rc);
  return 0;
}

// Reads up to the buffer's full size into its start.
int ObrHttpTransaction::receiveResponse(ObrBuffer& buffer, uint32_t* count) {
  return receiveResponse(buffer.begin(), buffer.size(), count);
}

int ObrHttpTransaction::getStatusCode(int& status) const {
  return quvHttpGetStatusCode(m_requestId, &status);
}

int ObrHttpTransaction::getContentLength(uint64_t& out) const {
  int kind = 0;
  uint64_t length = 0;
  int32_t rc = quvHttpGetResponseContentLength(m_requestId, &kind, &length);
  // out is written only when the library reports kind 0; any other kind leaves it as it was, while
  // rc is still returned.
  if (rc == 0 && kind == 0) out = length;
  return rc;
}

// Hands out the library's header block and its length without the trailing NUL: a size of 10 gives
// 9, and a size of 0 gives 0.
int ObrHttpTransaction::headerBlock(const char** block, unsigned* length) const {
  char* all = nullptr;
  unsigned size = 0;
  int32_t rc = quvHttpGetAllResponseHeaders(m_requestId, &all, &size);
  if (rc < 0) return rc;
  *block = all;
  *length = size > 0 ? size - 1 : 0;  // the size counts the NUL
  return 0;
}

int ObrHttpTransaction::getResponseHeader(const char* name, obrstring& out) const {
  const char* block = nullptr;
  unsigned length = 0;
  if (int rc = headerBlock(&block, &length); rc < 0) return rc;
  const char* value = nullptr;
  unsigned valueLength = 0;
  int32_t rc = quvHttpParseResponseHeader(block, length, name, &value, &valueLength);
  if (rc < 0) return rc;
  // A positive result is the offset of the value's end; an empty value comes without a pointer.
  out.assign(value ? value : "", value ? valueLength : 0);
  return 0;
}

int ObrHttpTransaction::getURL(obrstring& out) const {
  out = m_url;
  return 0;
}

// The header lookup's result is ignored. A missing header leaves disposition empty, fileNameOf
// still runs with the URL, and the result is always 0.
int ObrHttpTransaction::getFileName(obrstring& out) const {
  obrstring disposition;
  getResponseHeader("Content-Disposition", disposition);  // missing: empty
  fileNameOf(disposition.c_str(), m_url.c_str(), out);
  return 0;
}

int ObrHttpTransaction::getRealm(obrstring& out) const {
  obrstring authenticate;
  // As in getFileName, a failed lookup leaves the header empty; realmOf's result is returned.
  getResponseHeader("WWW-Authenticate", authenticate);
  return realmOf(authenticate.c_str(), out);
}

int ObrHttpTransaction::getMimeType(obrstring& out) const {
  // out is cleared first, so a failed header lookup returns its error with out empty.
  out.clear();
  obrstring type;
  if (int rc = getResponseHeader("Content-Type", type); rc < 0) return rc;
  return mimeTypeOf(type.c_str(), out);
}

int ObrHttpTransaction::setAutoRedirect(bool enable) {
  return quvHttpSetAutoRedirect(m_requestId, enable ? 1 : 0);
}

int ObrHttpTransaction::getAutoRedirect(bool& out) const {
  int enable = 0;
  int32_t rc = quvHttpGetAutoRedirect(m_requestId, &enable);
  if (rc == 0 && enable == 1) out = true;
  return rc;
}

int ObrHttpTransaction::setPriority(int v) {
  // The value is stored even with no request yet or when it is negative. Only a live request with
  // a value of 0 or more reaches the library, and a library error leaves m_priority unchanged.
  if (m_requestId >= 1 && v >= 0) {
    int32_t rc = quvHttpSetPriorityOption(m_requestId, v);
    if (rc < 0) return rc;
  }
  m_priority = v;
  return 0;
}

int ObrHttpTransaction::setPolicy(int v) {
  // Follows the same rules as setPriority, applied to m_policy.
  if (m_requestId >= 1 && v >= 0) {
    int32_t rc = quvHttpSetPolicyOption(m_requestId, v);
    if (rc < 0) return rc;
  }
  m_policy = v;
  return 0;
}

int ObrHttpTransaction::dumpRequestHeaders() const {
  // Always returns kObrErrNotSupported.
  return kObrErrNotSupported;
}

int ObrHttpTransaction::dumpResponseHeaders() const {
  const char* block = nullptr;
  unsigned length = 0;
  if (int rc = headerBlock(&block, &length); rc < 0) return rc;
  // Headers go through maskedHeaders before printing, and the whole dump is one Printf call.
  obrstring masked = maskedHeaders(block);
  platform::Printf(
      "-------- DumpResponseHeaders(%p) --------\n%s\n-----------------------------------------\n",
      static_cast<const void*>(this), masked.c_str());
  return 0;
}

}  // namespace obr
