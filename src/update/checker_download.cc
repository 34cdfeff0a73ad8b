/*
 * Wraps the network, TLS and HTTP libraries into a client that sets up its own contexts, holds one
 * connection and runs GET requests with a body cap and a deadline. The calls go in this order:
 * Initialize (pool, optional TLS context, HTTP context, template), Connect, SendRequest, Recv
 * until it reports 0 bytes, DestroyRequest, Disconnect, then Finalize. The destructor runs the
 * last three steps. Each send resets the byte count and the deadline and starts a Watch thread
 * that aborts the request when the deadline passes; SendRequest and Recv report a read failed by
 * that abort as kUpdErrHttpStatus.
 */
#include "update/checker_download.h"

#include <pthread.h>
#include <strings.h>

#include <atomic>
#include <cerrno>

#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "ssl/quv_ssl.h"
#include "update/update_result.h"

namespace quv::Updater::Checker {
namespace {

constexpr int kHttpStatusOk = 200;
constexpr unsigned kHeaderReplace = 0;
constexpr int kKeepAlive = 1;
constexpr int kAutoProxy = 1;
// quvHttpGetResponseContentLength's answers.
constexpr int kLengthKnown = 0;
constexpr int kLengthChunked = 2;

bool IsHttps(const char* url) {
  return url != nullptr && strncasecmp(url, "https:", 6) == 0;
}

}  // namespace

// The deadline watch of one request: its thread waits on the daemon's clock until the deadline
// has passed and then aborts the request, unless the watch was ended first. The abort runs under
// the watch's mutex, so once EndWatch has taken it the request is never touched again.
struct Download::Watch {
  int request = 0;
  int64_t deadline = 0;  // monotonic: the request is aborted once the clock is past it
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool ended = false;
  // Atomic because DeadlinePassed reads it on the owning thread without taking the mutex.
  std::atomic<bool> fired{false};
  pthread_t thread{};

  // The predicate handed to CondWaitUntil, with &ended as its argument.
  static bool Ended(void* arg) { return *static_cast<bool*>(arg); }

  static void* Run(void* arg) {
    auto* w = static_cast<Watch*>(arg);
    pthread_mutex_lock(&w->mutex);
    // Other returns, such as a spurious wake, go around the loop and wait again until ended is set
    // or the wait times out.
    while (!w->ended) {
      // The wait runs to deadline + 1 because the request is aborted only once the clock is
      // strictly past the deadline, matching DeadlinePassed: a deadline of 1000 waits until 1001.
      if (platform::clock::CondWaitUntil(&w->cond, &w->mutex, w->deadline + 1, Ended,
                                         &w->ended) == ETIMEDOUT) {
        w->fired = true;
        quvHttpAbortRequest(w->request);
        break;
      }
    }
    pthread_mutex_unlock(&w->mutex);
    return nullptr;
  }
};

Download::Download() = default;

Download::~Download() {
  // The watch is joined before the connection and contexts are released, so its thread cannot
  // abort a request once they are gone.
  EndWatch();
  Disconnect();
  Finalize();
}

int Download::Initialize(const char* url) {
  int rc = netInitialize();
  if (rc < 0) return rc;
  return httpInitialize(url);
}

int Download::Finalize() {
  httpFinalize();
  return netFinalize();
}

int Download::netInitialize() {
  int rc = quvNetInit();
  if (rc < 0) return rc;
  m_netPoolId = quvNetPoolCreate(kNetPoolName, kNetPoolSize, 0);
  // A negative pool id is returned as the error.
  return m_netPoolId < 0 ? m_netPoolId : 0;
}

int Download::httpInitialize(const char* url) {
  // For a URL that is not https, ssl stays 0, and 0 is what the HTTP context receives.
  int ssl = 0;
  if (IsHttps(url)) {
    m_sslCtxId = quvSslInit(kSslPoolSize);
    if (m_sslCtxId < 0) return m_sslCtxId;
    ssl = m_sslCtxId;
  }
  m_httpCtxId = quvHttpInit(m_netPoolId, ssl, kHttpPoolSize);
  if (m_httpCtxId < 0) return m_httpCtxId;
  m_templateId = quvHttpCreateTemplate(m_httpCtxId, kUserAgent, kQuvHttpVersion11, kAutoProxy);
  return m_templateId < 0 ? m_templateId : 0;
}

int Download::httpFinalize() {
  if (m_templateId > 0) quvHttpDeleteTemplate(m_templateId);
  // Each id goes back to its initial value, so a later call (for example from the destructor)
  // skips the release of what is already gone.
  m_templateId = 0;
  if (m_httpCtxId > 0) quvHttpTerm(m_httpCtxId);
  m_httpCtxId = -1;
  if (m_sslCtxId > 0) quvSslTerm(m_sslCtxId);
  m_sslCtxId = -1;
  return 0;
}

int Download::netFinalize() {
  if (m_netPoolId >= 0) quvNetPoolDestroy(m_netPoolId);
  m_netPoolId = -1;
  return quvNetTerm();
}

int Download::Connect(const char* url) {
  m_connectionId = quvHttpCreateConnectionWithURL(m_templateId, url, kKeepAlive);
  return m_connectionId < 0 ? m_connectionId : 0;
}

void Download::Disconnect() {
  // The watch thread is joined before the connection is deleted, so it can no longer abort one of
  // that connection's requests.
  EndWatch();
  if (m_connectionId > 0) quvHttpDeleteConnection(m_connectionId);
  m_connectionId = 0;
}

int Download::SendRequest(const char* url, int* requestId) {
  if (url == nullptr || requestId == nullptr) return kUpdErrInvalidArgument;
  // The previous request's watch is ended first, so at most one watch thread runs and m_watch
  // always belongs to the newest request.
  EndWatch();
  int request = quvHttpCreateRequestWithURL(m_connectionId, kQuvHttpMethodGet, url, 0);
  *requestId = request;
  if (request < 0) return request;
  int rc = quvHttpAddRequestHeader(request, "Accept-Encoding", "gzip", kHeaderReplace);
  if (rc < 0) return rc;
  m_bodyBytes = 0;
  // The deadline is counted from here, before the send, and covers the status wait and the whole
  // body.
  m_bodyDeadline = platform::clock::MonotonicUs() + kBodyTimeUs;
  auto watch = std::make_unique<Watch>();
  watch->request = request;
  watch->deadline = m_bodyDeadline;
  // If the thread cannot be created, the watch is freed and the request is never sent.
  if (platform::thread::Create(&watch->thread, nullptr, Watch::Run, watch.get()) != 0)
    return kUpdErrNoMemory;
  m_watch = std::move(watch);
  rc = quvHttpSendRequest(request, nullptr, 0);
  // A send that failed because the watch aborted it is reported as a status error, not as the
  // library's code.
  if (rc < 0) return DeadlinePassed() ? kUpdErrHttpStatus : rc;
  int status = 0;
  rc = quvHttpGetStatusCode(request, &status);
  if (rc < 0) return rc;
  return status == kHttpStatusOk ? 0 : kUpdErrHttpStatus;
}

int Download::Recv(int requestId, void* buffer, uint32_t size, uint32_t* received) {
  if (requestId < 1) return kUpdErrRequestId;
  // This is checked before reading, so a read never starts after the deadline.
  if (DeadlinePassed()) {
    AbortRequest(requestId);
    return kUpdErrHttpStatus;
  }
  int n = quvHttpReadData(requestId, buffer, size);
  if (n < 0) return DeadlinePassed() ? kUpdErrHttpStatus : n;
  m_bodyBytes += uint64_t(n);
  // The count adds up across calls. With kBodyMax at 4 MiB, reads totalling 4194304 bytes pass,
  // and one byte more aborts the request.
  if (m_bodyBytes > kBodyMax) {
    AbortRequest(requestId);
    return kUpdErrHttpStatus;
  }
  *received = uint32_t(n);
  return 0;
}

int Download::GetContentLength(int requestId, uint64_t* length) {
  int answer = 0;
  uint64_t value = 0;
  int rc = quvHttpGetResponseContentLength(requestId, &answer, &value);
  if (rc < 0) return rc;
  if (answer == kLengthKnown) {
    *length = value;
    return 0;
  }
  // Any answer other than known or chunked is reported as having no length.
  return answer == kLengthChunked ? kUpdErrChunked : kUpdErrNoContentLength;
}

int Download::AbortRequest(int requestId) {
  return quvHttpAbortRequest(requestId);
}

int Download::DestroyRequest(int requestId) {
  EndWatch();
  return quvHttpDeleteRequest(requestId);
}

void Download::EndWatch() {
  if (!m_watch) return;
  pthread_mutex_lock(&m_watch->mutex);
  // The flag is set under the mutex, so the thread either sees it before it waits or is woken by
  // the signal.
  m_watch->ended = true;
  pthread_cond_signal(&m_watch->cond);
  pthread_mutex_unlock(&m_watch->mutex);
  pthread_join(m_watch->thread, nullptr);
  m_watch.reset();
}

bool Download::DeadlinePassed() const {
  // The clock check still covers the deadline when the watch has been ended or has not woken up
  // yet.
  return (m_watch && m_watch->fired) || platform::clock::MonotonicUs() > m_bodyDeadline;
}

}  // namespace quv::Updater::Checker
