// The service's HTTP stack and its clients.
#include "pyrk/base/obr_http.h"

#include <cstdio>

#include "net/libnet/quv_net.h"
#include "platform/log.h"
#include "ssl/quv_ssl.h"

namespace obr {
namespace {

// An id not made, or already ended; term skips ids holding it.
constexpr int32_t kNone = -1;
constexpr int kFamilyInet = 2;

// One line for a failed library call of the start or stop, built whole and printed at once.
void LogCallError(int line, const char* call, int32_t rc) {
  // Longer lines are cut by snprintf to fit.
  char text[256];
  std::snprintf(text, sizeof text, "[FILE:%s,Line:%d] %s error :[%d] [0x%x]\n", __FILE__, line,
                call, rc, unsigned(rc));
  // Printed through "%s" so a "%" in the built text is not taken as a format.
  platform::Printf("%s", text);
}

}  // namespace

std::atomic<int32_t> ObrHttp::m_libhttpCtxId{kNone};
std::atomic<int32_t> ObrHttp::m_libnetMemId{kNone};
std::atomic<int32_t> ObrHttp::m_libsslCtxId{kNone};
std::atomic<int32_t> ObrHttp::m_defaultPriority{kNone};
std::atomic<int32_t> ObrHttp::m_defaultPolicy{kNone};
std::atomic<ObrHttpClient*> ObrHttpClient::m_shared{nullptr};

// Each step needs the one before (the HTTP context takes the pool and the TLS context) and a
// failure undoes them in reverse. The ids are stored only after all three succeed, so a failure
// leaves them at kNone. The shared client comes last because its constructor reads m_libhttpCtxId.
int ObrHttp::init(int defaultPriority, int defaultPolicy) {
  int32_t pool = quvNetPoolCreate(NET_NAME, kNetPoolSize, 0);
  if (pool < 0) {
    LogCallError(__LINE__, "quvNetPoolCreate()", pool);
    return pool;
  }
  int32_t ssl = quvSslInit(kSslPoolSize);
  if (ssl < 0) {
    LogCallError(__LINE__, "quvSslInit()", ssl);
    quvNetPoolDestroy(pool);
    return ssl;
  }
  int32_t http = quvHttpInit(pool, ssl, kHttpPoolSize);
  if (http < 0) {
    LogCallError(__LINE__, "quvHttpInit()", http);
    quvSslTerm(ssl);
    quvNetPoolDestroy(pool);
    return http;
  }
  m_libnetMemId = pool;
  m_libsslCtxId = ssl;
  m_libhttpCtxId = http;
  m_defaultPriority = defaultPriority;
  m_defaultPolicy = defaultPolicy;
  ObrHttpClient::initialize();
  return 0;
}

int ObrHttp::term() {
  // The shared client goes first since its template belongs to the HTTP context; then the contexts
  // end in the reverse order of init.
  ObrHttpClient::finalize();
  int32_t rc = 0;
  if (int32_t id = m_libhttpCtxId.exchange(kNone); id != kNone) {
    rc = quvHttpTerm(id);
    if (rc < 0) LogCallError(__LINE__, "quvHttpTerm()", rc);
  }
  if (int32_t id = m_libsslCtxId.exchange(kNone); id != kNone) {
    rc = quvSslTerm(id);
    if (rc < 0) LogCallError(__LINE__, "quvSslTerm()", rc);
  }
  if (int32_t id = m_libnetMemId.exchange(kNone); id != kNone) {
    rc = quvNetPoolDestroy(id);
    if (rc < 0) LogCallError(__LINE__, "quvNetPoolDestroy()", rc);
  }
  return rc;
}

int ObrHttp::getIpAddress(const char* host, obrstring& out) {
  int32_t resolver = quvNetResolverCreate(NET_NAME, m_libnetMemId.load(), 0);
  if (resolver < 0) return resolver;
  QuvNetInAddr address{};
  int32_t rc = quvNetResolverStartNtoa(resolver, host, &address, 0, 0, 0);
  if (rc < 0) {
    quvNetResolverDestroy(resolver);
    return rc;
  }
  char text[16];
  // Sixteen bytes fit the longest dotted IPv4 text with its NUL; out is set only when the
  // conversion succeeds, and the result returned is the resolver's destroy.
  if (quvNetInetNtop(kFamilyInet, &address, text, sizeof text) != nullptr) out = text;
  return quvNetResolverDestroy(resolver);
}

// ---------------------------------------------------------------------------------------------
// Clients.

ObrHttpClient::CreateParam::CreateParam(const char* agent)
    : userAgent(agent ? agent : ""),
      resolveTimeout(0),
      resolveRetry(0),
      connectTimeout(0),
      sendTimeout(0),
      recvTimeout(0),
      flag(1),
      priority(ObrHttp::getDefaultPriority()),
      policy(ObrHttp::getDefaultPolicy()) {}

ObrHttpClient::ObrHttpClient(const CreateParam& param) : m_param(param) {
  m_templateId = quvHttpCreateTemplate(ObrHttp::m_libhttpCtxId.load(), m_param.userAgent.c_str(),
                                       kQuvHttpVersion11, 1);
  // An answer that is not HTTP (no status line) is never taken for a file's bytes.
  if (m_templateId >= 1) quvHttpSetAcceptHttp09(m_templateId, 0);
  // A negative priority or policy leaves the template's own setting.
  if (m_param.priority >= 0) quvHttpSetPriorityOption(m_templateId, m_param.priority);
  if (m_param.policy >= 0) quvHttpSetPolicyOption(m_templateId, m_param.policy);
}

ObrHttpClient::~ObrHttpClient() {
  // Only a made template (id 1 or more) is deleted; -1 marks it gone.
  if (m_templateId >= 1) quvHttpDeleteTemplate(m_templateId);
  m_templateId = -1;
}

void ObrHttpClient::initialize() {
  // Allocated on the service heap through ObrHeapObj, so this never yields null.
  m_shared = new ObrHttpClient(CreateParam(""));
}

void ObrHttpClient::finalize() {
  // Exchanging first makes shared() return null before the client is deleted; a second finalize
  // deletes null and does nothing.
  delete m_shared.exchange(nullptr);
}

}  // namespace obr
