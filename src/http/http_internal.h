// What the files of the HTTP client library share: the records of contexts, templates,
// connections and requests, the locks, and the library-private helpers (`_quvHttp*`).
//
// Locks, in the order they may be nested:
//   a request's lock  ->  the global lock "QuvLibHttp"  ->  a context's lock "QuvLibHttpCtx"
// All three are recursive. The global lock guards the context table's in-use marks, template
// settings, extra header lists, connection states and abort flags; a context's lock its three
// object lists, id counters, reference counts and per-context pointers, and is held only for
// list and pointer work, never across I/O. A connection's settings change only while its lease
// (a semaphore of count 1) is held, so never under a request that is using it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "http/quv_http.h"
#include "platform/net.h"
#include "platform/semaphore.h"

namespace mox::memory {
class HeapAllocator;
}

// ---------------------------------------------------------------------------------------------
// Sizes and limits.

inline constexpr int kQuvHttpContextMax = 128;
inline constexpr uint32_t kQuvHttpStackMin = 0x3FD0;  // 16,336 bytes
inline constexpr uint32_t kQuvHttpSdkVersion = 0x01000000;
inline constexpr size_t kQuvHttpVersionTextSize = 8;
inline constexpr size_t kQuvHttpUserAgentExtra = 30;  // "libhttp/x.yy (Zentrova 4)" and blanks
inline constexpr uint32_t kQuvHttpHeaderNameMax = 4095;
inline constexpr uint32_t kQuvHttpHeaderValueMax = 65535;
inline constexpr uint32_t kQuvHttpCredentialSize = 256;  // credential buffers of a request
inline constexpr uint32_t kQuvHttpResponseHeaderInitial = 1500;

// Object kinds: the list index, and the id's top nibble (index + 1).
enum : int {
  kQuvHttpKindTemplate = 0,
  kQuvHttpKindConnection = 1,
  kQuvHttpKindRequest = 2,
  kQuvHttpKindCount = 3,
};

// Request states.
enum : int32_t {
  kQuvHttpReqNotStarted = 0,
  kQuvHttpReqPreparing = 2,
  kQuvHttpReqResolving = 3,
  kQuvHttpReqConnecting = 4,
  kQuvHttpReqTunnelSend = 5,
  kQuvHttpReqTunnelRecv = 6,
  kQuvHttpReqTlsPrepare = 8,
  kQuvHttpReqTlsHandshake = 9,
  kQuvHttpReqSendHeader = 10,
  kQuvHttpReqBodyPiece = 11,
  kQuvHttpReqChunkLine = 12,
  kQuvHttpReqSendBody = 13,
  kQuvHttpReqChunkCrlf = 14,
  kQuvHttpReqChunkCrlfSending = 15,
  kQuvHttpReqBodyComplete = 16,
  kQuvHttpReqRecvHeader = 17,
  kQuvHttpReqHeaderReceived = 18,
  kQuvHttpReqRedirect = 19,
  kQuvHttpReqResponse = 20,
  kQuvHttpReqFinished = 21,
  kQuvHttpReqFailed = 22,
};

// Connection states.
enum : int32_t {
  kQuvHttpConnNoSocket = 0,
  kQuvHttpConnResolving = 1,
  kQuvHttpConnSocketCreated = 2,
  kQuvHttpConnConnectStarted = 3,
  kQuvHttpConnConnectWaiting = 4,
  kQuvHttpConnConnected = 5,
  kQuvHttpConnTunnelRequested = 6,
  kQuvHttpConnInUse = 7,
  kQuvHttpConnIdle = 8,
  kQuvHttpConnClosing = 9,
};

// Name-resolution states of a connection.
enum : int32_t {
  kQuvHttpResolveIdle = 0,
  kQuvHttpResolveCreated = 1,
  kQuvHttpResolveStarted = 2,
  kQuvHttpResolveDone = 3,
  kQuvHttpResolveFailed = 4,
};

inline constexpr int32_t kQuvHttpSchemeHttp = 0;
inline constexpr int32_t kQuvHttpSchemeHttps = 1;

inline constexpr uint32_t kQuvHttpsOptionsDefault = 0x425;
inline constexpr uint32_t kQuvHttpsOptionsPublicMask = 0x3F;
inline constexpr uint32_t kQuvHttpsOptionsPrivateMask = 0xD3F;

// ---------------------------------------------------------------------------------------------
// Locks: recursive mutexes made through the daemon core's thread wrappers.

int32_t _quvHttpInitRecursiveLock(pthread_mutex_t* mutex, const char* name);
void _quvHttpDestroyLock(pthread_mutex_t* mutex);

class QuvHttpLockGuard {
 public:
  explicit QuvHttpLockGuard(pthread_mutex_t* mutex);
  ~QuvHttpLockGuard();
  QuvHttpLockGuard(const QuvHttpLockGuard&) = delete;
  QuvHttpLockGuard& operator=(const QuvHttpLockGuard&) = delete;

 private:
  pthread_mutex_t* m_mutex;
};

// The global lock (recursive, "QuvLibHttp").
void _quvHttpLock();
void _quvHttpUnlock();
pthread_mutex_t* _quvHttpGlobalLock();

// ---------------------------------------------------------------------------------------------
// Records.

// Every template, connection and request begins with this header.
struct QuvHttpObject {
  int32_t id;
  int32_t refCount;
  int32_t deleted;  // 1 once its owner deleted it: unlinked, freed with the last reference
  QuvHttpObject* next;
  QuvHttpObject* prev;
};

// One extra header field; lists are singly linked, newest first.
struct QuvHttpExtraHeader {
  char* name;
  char* value;
  QuvHttpExtraHeader* next;
};

// The settings copied template -> connection -> request.
struct QuvHttpSettings {
  int32_t httpVersion;
  int32_t proxyEnabled;
  int32_t keepAlive;
  int32_t autoRedirect;
  int32_t cookieEnabled;
  int32_t basicAuthEnabled;
  int32_t digestAuthEnabled;
  int32_t proxyAuthEnabled;
  int32_t tcpNoDelay;
  int32_t autoProxyConf;
  int32_t acceptHttp09;
  int32_t nonBlocking;
  int32_t resolveRetry;
  uint32_t resolveTimeout;  // microseconds, as every time-out here
  uint32_t connectTimeout;  // also the wait for a connection's lease
  uint32_t recvTimeout;
  uint32_t sendTimeout;
  int32_t redirectLimit;
  int32_t authRetryLimit;
  uint32_t maxResponseHeaderSize;
  uint32_t recvBlockSize;
  char* proxyHost;  // owned
  char* userName;   // owned
  char* password;   // owned
  QuvHttpAuthInfoCallback authInfoCallback;
  void* authInfoArg;
  QuvHttpRedirectCallback redirectCallback;
  void* redirectArg;
  QuvHttpCookieSendCallback cookieSendCallback;
  void* cookieSendArg;
  QuvHttpCookieRecvCallback cookieRecvCallback;
  void* cookieRecvArg;
  QuvHttpsSslCallback sslCallback;
  uint32_t httpsOptions;
  void* sslCallbackArg;
  QuvHttpExtraHeader* extraHeaders;  // owned
  int32_t epollId;
  void* epollArg;
  QuvHttpEpoll* epollHandle;
  uint16_t proxyPort;
  uint8_t ifMode;
  int32_t acceptGzip;
  int32_t sslVersion;
  int32_t priorityOption;  // socket option 0x1203; -1: not applied
  int32_t policyOption;    // socket option 0x1201; -1: not applied
  int32_t chunkedTransfer;
};

// A template is its settings.
struct QuvHttpTemplate {
  QuvHttpObject header;
  QuvHttpSettings settings;
};

struct QuvHttpConnection {
  QuvHttpObject header;  // a redirect connection has id 0 and lives on its request's list
  int32_t ctxId;
  int32_t state;
  int32_t scheme;       // kQuvHttpSchemeHttp or kQuvHttpSchemeHttps
  int32_t leaseHolder;  // id holding the lease; 0 when none
  int32_t socket;       // -1 when none
  uint32_t savedSendTimeout;
  int32_t resolverId;  // -1 when none
  QuvNetSockaddrIn address;
  char* host;  // owned
  int32_t resolveState;
  int32_t reused;  // the current request runs on a kept-alive connection
  QuvHttpSettings settings;
  uint16_t port;
  uint8_t* recvBuffer;  // owned, settings.recvBlockSize bytes
  uint32_t recvBufferSize;
  uint32_t recvPos;
  uint32_t recvEnd;
  int32_t recvEof;
  int32_t sslId;  // TLS connection; 0 when none
  int32_t sslError;
  uint32_t sslVerifyFlags;
  int32_t sslCreated;
  int32_t aborted;
  platform::sem::Semaphore lease;
};

struct QuvHttpRequest {
  QuvHttpObject header;
  int32_t ctxId;
  int32_t state;
  int32_t method;
  int32_t error;  // stored failure (state 22)
  int32_t redirectCount;
  int32_t authRetryCount;
  uint64_t bodyLength;
  uint64_t bodySent;
  uint64_t bodyReceived;
  int32_t aborted;
  QuvHttpSettings settings;
  QuvHttpConnection* owner;                // referenced for the request's whole life
  QuvHttpConnection* redirectConnections;  // newest first; the newest is the current one
  char* pendingLocation;
  // The response.
  uint64_t contentLength;
  int32_t hasLength;
  int32_t chunked;
  int32_t close;
  int32_t httpMajor;
  int32_t httpMinor;
  int32_t statusCode;
  const char* location;  // inside the response header block
  uint32_t locationLength;
  int32_t gzip;
  // The request's target.
  char* url;  // built at creation, kept for the request's life
  char* path;
  char* query;
  char* fragment;
  char* methodText;
  // Header blocks.
  char* requestHeader;
  uint32_t requestHeaderSize;
  uint32_t requestHeaderSent;
  char* responseHeader;
  uint32_t responseHeaderSize;
  uint32_t responseHeaderLength;
  char* allResponseHeaders;  // copy handed out by quvHttpGetAllResponseHeaders
  uint32_t allResponseHeadersSize;
  char* chunkHeader;
  uint32_t chunkHeaderLength;
  uint32_t chunkHeaderSent;
  int32_t icmSocket;  // never opened in this design: -1
  int32_t icmOption;
  // Authentication.
  void* serverAuthEntry;
  void* proxyAuthEntry;
  char authUserName[kQuvHttpCredentialSize];
  char authPassword[kQuvHttpCredentialSize];
  pthread_mutex_t lock;  // recursive, "QuvLibHttp"
};

struct QuvHttpCookieCommonInfo;
struct QuvHttpRedirectCache;
struct QuvHttpAuthCache;

// One context slot.
struct QuvHttpCtx {
  int32_t id;  // slot index + 1, written once
  int32_t netPoolId;
  int32_t sslCtxId;
  mox::memory::HeapAllocator* mspace;
  struct {
    uint32_t size;
    void* base;
  } memory;
  uint8_t inUse;  // under the global lock
  bool lockCreated;
  pthread_mutex_t lock;  // recursive, "QuvLibHttpCtx"
  QuvHttpObject* lists[kQuvHttpKindCount];
  struct {
    int32_t lastId;
    int32_t count;
  } counters[kQuvHttpKindCount];
  QuvHttpCookieCommonInfo* cookieJar;
  QuvHttpRedirectCache* redirectCache;
  QuvHttpAuthCache* authCache;
};

// The per-context pointers, read and written under the context's lock. They also reach a
// context that is being set up or ended, for the parts below.
int32_t _quvHttpCtxGetCookieCommonInfo(int ctxId, QuvHttpCookieCommonInfo** out);
int32_t _quvHttpCtxSetCookieCommonInfo(int ctxId, QuvHttpCookieCommonInfo* value);
int32_t _quvHttpCtxGetRedirectConf(int ctxId, QuvHttpRedirectCache** out);
int32_t _quvHttpCtxSetRedirectConf(int ctxId, QuvHttpRedirectCache* value);
int32_t _quvHttpCtxGetAuthConf(int ctxId, QuvHttpAuthCache** out);
int32_t _quvHttpCtxSetAuthConf(int ctxId, QuvHttpAuthCache* value);

// Per-context parts that other files of the library own (the cookie jar, the redirect cache,
// the authentication cache). quvHttpInit makes them in table order; a failure ends those made,
// last first. quvHttpTerm ends them in table order.
struct QuvHttpCtxPart {
  const char* name;
  int32_t (*init)(int ctxId);
  int32_t (*term)(int ctxId);
};
// The table the library uses; tests may put another in its place (null: the library's own).
void _quvHttpSetCtxPartsForTest(const QuvHttpCtxPart* parts, size_t count);

// ---------------------------------------------------------------------------------------------
// The frame.

bool _quvHttpIsInitialized();
// The stack check: 0, or kQuvHttpErrorStack when less than kQuvHttpStackMin bytes are left
// below the caller.
int32_t _quvHttpStackCheck();
// What the last stack check on this thread measured (tests): the room left and the stack base.
struct QuvHttpStackProbe {
  uintptr_t room;
  uintptr_t base;
  bool measured;
};
QuvHttpStackProbe _quvHttpLastStackProbe();
uint32_t _quvHttpGetSdkVersion32();

// Entry checks of a public call: initialised, arguments, stack.
inline int32_t _quvHttpEntry(bool argumentsOk) {
  if (!_quvHttpIsInitialized()) return kQuvHttpErrorNotInitialized;
  if (!argumentsOk) return kQuvHttpErrorInvalidArgument;
  return _quvHttpStackCheck();
}

int32_t _quvHttpCtxIdCheck(int ctxId);
int32_t _quvHttpCtxId2CtxsIdx(int ctxId);
QuvHttpCtx* _quvHttpCtxOf(int ctxId);  // the slot of a valid id (live or not), else null
// bits 16-27 of an object id.
inline int _quvHttpCtxIdOf(int32_t id) {
  return (uint32_t(id) >> 16) & 0xFFF;
}
// Kind list index of an id, or kQuvHttpErrorBadId.
int32_t _quvHttpWhichId(int32_t id);

int32_t _quvHttpCtxGetLibsslCtx(int ctxId, int32_t* sslCtxId);
int32_t _quvHttpCtxGetLibnetMemId(int ctxId, int32_t* netPoolId);

// Memory of a context; a bad context gives null (free: nothing).
void* _quvHttpCtxMalloc(int ctxId, size_t size);
void* _quvHttpCtxRealloc(int ctxId, void* block, size_t size);
void _quvHttpCtxFree(int ctxId, void* block);
void* _quvHttpCtxZalloc(int ctxId, size_t size);
// A NUL-terminated copy of length bytes of text.
char* _quvHttpCtxStrndup(int ctxId, const char* text, size_t length);
int32_t _quvHttpCtxMstat(int ctxId, QuvHttpMemoryPoolStats* stats);

// Ids, lists and references.
int32_t _quvHttpInsertObjectOnCtx(int ctxId, QuvHttpObject* object, int kind);
// Looks an id up in the list of kind and takes a reference: 0, or the context check's error,
// or kQuvHttpErrorBadId.
int32_t _quvHttpGetObjectOnCtx(int32_t id, int kind, QuvHttpObject** out);
int32_t _quvHttpGetTemplate(int32_t id, QuvHttpTemplate** out);
int32_t _quvHttpGetConn(int32_t id, QuvHttpConnection** out);
int32_t _quvHttpGetRequest(int32_t id, QuvHttpRequest** out);
// Marks deleted, unlinks and takes a reference, which the caller drops.
int32_t _quvHttpDelAndGetObjectOnCtx(int32_t id, int kind, QuvHttpObject** out);
void _quvHttpDecrementTemplateRefOnCtx(QuvHttpTemplate* tmpl);
void _quvHttpDecrementConnRefOnCtx(QuvHttpConnection* conn);
void _quvHttpDecrementReqRefOnCtx(QuvHttpRequest* req);
// A reference more on an object found earlier (under its context's lock).
void _quvHttpIncrementRefOnCtx(int ctxId, QuvHttpObject* object);

// Small routines.
// "%d.%02d" of the system software version, into kQuvHttpVersionTextSize bytes.
void _quvHttpGetSystemSwVersion(char* out);
uint32_t _quvHttpGetSystemTimeLow();
uint64_t _quvHttpGetSystemTimeWide();
int32_t _quvHttpSetGlobalParam(int number, const void* value, unsigned size);
int32_t _quvHttpGetGlobalParam(int number, void* value, unsigned size);
inline bool _quvHttpHasValidLength(const char* text) {
  return text != nullptr && *text != '\0';
}
bool _quvHttpHasCRLF(const char* text);

// ---------------------------------------------------------------------------------------------
// Settings, templates, connections, requests.

void _quvHttpFreeTmplMember(int ctxId, QuvHttpSettings* settings);
// Copies src into dst (under the global lock), duplicating the owned members in ctxId.
int32_t _quvHttpCopyTmpl(int ctxId, QuvHttpSettings* dst, const QuvHttpSettings* src);
// *size = the buffer the User-Agent text needs (NUL included) when buffer is null; else builds
// it (kQuvHttpErrorBufferTooSmall when *size is short).
int32_t _quvHttpCreateUserAgentStr(char* buffer, const char* userAgent, uint32_t* size);

// Finds the template, connection or request of an id and takes what guards its settings: the
// global lock for a template, the lease for a connection (waiting up to its connect time-out),
// the request's lock for a request. Closing gives everything back.
class QuvHttpObjectAccess {
 public:
  QuvHttpObjectAccess() = default;
  ~QuvHttpObjectAccess() { Close(); }
  QuvHttpObjectAccess(const QuvHttpObjectAccess&) = delete;
  QuvHttpObjectAccess& operator=(const QuvHttpObjectAccess&) = delete;

  // 0, or the lookup's error (kQuvHttpErrorBadId for an id of no kind), or kQuvHttpErrorBusy.
  int32_t Open(int32_t id);
  void Close();

  int kind() const { return m_kind; }
  int ctxId() const { return m_ctxId; }
  QuvHttpSettings* settings() const { return m_settings; }
  QuvHttpTemplate* tmpl() const { return m_tmpl; }
  QuvHttpConnection* conn() const { return m_conn; }
  QuvHttpRequest* req() const { return m_req; }

 private:
  int m_kind = -1;
  int m_ctxId = 0;
  QuvHttpSettings* m_settings = nullptr;
  QuvHttpTemplate* m_tmpl = nullptr;
  QuvHttpConnection* m_conn = nullptr;
  QuvHttpRequest* m_req = nullptr;
};

// The parameter table: a template works under the global lock, a connection under its lease,
// a request under its lock.
int32_t _quvHttpSetParam(int32_t id, int number, const void* value, unsigned size,
                         const void* second, unsigned secondSize);
int32_t _quvHttpGetParam(int32_t id, int number, void* value, unsigned size, void* second,
                         unsigned secondSize);

QuvHttpConnection* _quvHttpGetCurrentConnectionFromRequest(QuvHttpRequest* req);
// The connection's lease: 0 at once when the request holderId holds it already; nonBlocking
// tries once; else waits up to *timeoutUs. kQuvHttpErrorBusy when not had. Settings changes
// lease under the connection's own id, which never counts as holding it already.
int32_t _quvHttpLeaseConnection(QuvHttpConnection* conn, int32_t holderId, bool nonBlocking,
                                const uint32_t* timeoutUs);
void _quvHttpReleaseConnection(QuvHttpConnection* conn);
int32_t _quvHttpLeaseHolder(QuvHttpConnection* conn);  // 0 when none
bool _quvHttpIsConnectionLeased(QuvHttpConnection* conn);
bool _quvHttpIsConnectionActive(QuvHttpConnection* conn);
void _quvHttpCloseConnection(QuvHttpConnection* conn);
void _quvHttpAbortConnection(QuvHttpConnection* conn);
void _quvHttpAbortDestroyResolver(QuvHttpConnection* conn);
bool _quvHttpCheckConnectionAlive(QuvHttpConnection* conn);
// Applies options 0x1203 and 0x1201 to a socket (each only when not negative).
int32_t _quvHttpResetSockPriority(int socket, const QuvHttpSettings* settings);
int32_t _quvHttpResetSockPriorityToReq(QuvHttpRequest* req);
// Frees the members of a connection and the record (also for redirect connections).
void _quvHttpFreeConnection(QuvHttpConnection* conn);

// ---------------------------------------------------------------------------------------------
// Extra header lists.

// A new field from copies of name and value (lengths given); kQuvHttpErrorInvalidArgument for a
// null, over-long, CR, LF or NUL, kQuvHttpErrorNoMemory.
int32_t _quvHttpCreateExtraHeaderOnCtx(int ctxId, const char* name, size_t nameLength,
                                       const char* value, size_t valueLength,
                                       QuvHttpExtraHeader** out);
int32_t _quvHttpCopyHeaderListOnCtx(int ctxId, const QuvHttpExtraHeader* src,
                                    QuvHttpExtraHeader** dst);
void _quvHttpFreeHeaderListOnCtx(int ctxId, QuvHttpExtraHeader** list);
// Removes the first field of that name (case-insensitive); kQuvHttpErrorNotFound when none.
int32_t _quvHttpDeleteHttpHeaderOnCtx(int ctxId, QuvHttpExtraHeader** list, const char* name);
// The value of the first field of that name, or null.
const char* _quvHttpSearchExtraHeader(const QuvHttpExtraHeader* list, const char* name);
// The Host value for (scheme number, host, port): the host, and ":port" unless it is the
// scheme's default port. Allocated in the context.
int32_t _quvHttpCreateHostHeaderOnCtx(int ctxId, int32_t scheme, const char* host, uint16_t port,
                                      char** out);
int32_t _quvHttpAddExtraHeaderById(int32_t id, const char* name, size_t nameLength,
                                   const char* value, size_t valueLength, unsigned mode);
int32_t _quvHttpDeleteHttpHeaderById(int32_t id, const char* name);

// ---------------------------------------------------------------------------------------------
// URI helpers.

void _set_default_port(const char* scheme, unsigned short* port);
int32_t _quvHttpParseScheme(const char* scheme, int* number);
int _quvHttpSchemeStrtoi(const char* scheme);

// A URL parsed in place: each part is an offset and length into the text (the path not swept).
struct QuvHttpUriSpan {
  uint32_t offset;
  uint32_t length;
};
struct QuvHttpUriParts {
  int32_t opaque;
  QuvHttpUriSpan scheme, username, password, hostname, path, query, fragment;
  uint16_t port;
};
// The parse without a pool: 0 or kQuvHttpErrorMalformedUri.
int32_t _quvHttpUriSplit(const char* url, QuvHttpUriParts* parts);

// A URL parsed into a pool of the context (freed with _quvHttpCtxFree(ctxId, *pool)).
int32_t _quvHttpUriParseOnCtx(int ctxId, const char* url, QuvHttpUriElement* element, void** pool);
