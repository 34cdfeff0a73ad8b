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
#include <cstring>

#include "http/quv_http.h"
#include "platform/net.h"
#include "platform/semaphore.h"

namespace mox::memory {
class HeapAllocator;
}

// ---------------------------------------------------------------------------------------------
// Small shared pieces.

// A text counted (out null) or written; the second pass writes exactly what the first counted.
struct QuvHttpTextWriter {
  char* out;
  size_t n = 0;
  void Put(const char* text, size_t length) {
    if (out) std::memcpy(out + n, text, length);
    n += length;
  }
  void Put(const char* text) { Put(text, std::strlen(text)); }
};

// The doubly linked use lists of the caches: a list record with head and tail, entries with
// prev and next, the head the most recently used.
template <typename List, typename Entry>
void _quvHttpListUnlink(List* list, Entry* e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    list->head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    list->tail = e->prev;
  e->prev = e->next = nullptr;
}

template <typename List, typename Entry>
void _quvHttpListLinkAtHead(List* list, Entry* e) {
  e->prev = nullptr;
  e->next = list->head;
  if (list->head) list->head->prev = e;
  list->head = e;
  if (list->tail == nullptr) list->tail = e;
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
inline constexpr uint32_t kQuvHttpResponseHeaderStep = 1500;
inline constexpr uint32_t kQuvHttpChunkLineMax = 11;  // digits of a chunk-size line kept
inline constexpr uint32_t kQuvHttpSkipPiece = 128;    // discarded bodies are read in these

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

struct QuvHttpInflate;  // body.cc: a zlib stream and its input block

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
  // Response header blocks received on the present socket (interim ones too): an answer without
  // a status line (HTTP/0.9) is taken only as the first.
  uint32_t answers;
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
  int32_t pendingMethod;  // the method the redirect in preparation continues with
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
  // In non-blocking mode: the events its socket is registered for under its id (0: none), so
  // that a registration already in place is not made again (epoll.cc).
  uint32_t socketEvents;
  // The transaction (request.cc, transaction.cc). The body piece of the send call in progress: a
  // piece cut short by would-block is finished from here by the next call.
  const uint8_t* bodyPiece;
  uint32_t bodyPieceSize;
  uint32_t bodyPieceSent;
  uint32_t callSerial;   // send calls made so far
  uint32_t pieceSerial;  // the call that gave the current piece
  uint64_t pieceStart;   // body bytes sent before the current piece
  int32_t proxyStage;    // the failure in progress is the proxy's (resolve, connect, tunnel)
  // Receiving the response header block (response_header.cc).
  int32_t headerRecvState;
  uint32_t headerRecvPos;
  // Reading the body (body.cc): the chunk decoder, the line skipper and the inflate.
  int32_t chunkState;
  char chunkLine[kQuvHttpChunkLineMax];
  uint32_t chunkLineFill;
  uint64_t chunkLeft;
  int32_t skipState;
  uint32_t skipCount;
  QuvHttpInflate* inflate;  // owned; from the first read of a gzip body to its end
  int32_t inflateDone;      // the gzip stream ended and the rest of the body was read
  uint32_t chunkCrlfSent;   // of the CR LF after a chunk of the request body
  // The tunnel request to a proxy (https.cc), apart from the request's own header block.
  char* tunnelHeader;
  uint32_t tunnelHeaderSize;
  uint32_t tunnelHeaderSent;
  // Authentication.
  void* serverAuthEntry;
  void* proxyAuthEntry;
  // The challenge just answered (server and proxy bits): its field stands for the next send, in
  // place of what the cache would send ahead.
  uint32_t authAnswered;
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
// What tests see of the library's memory (null: nothing). `freed`: each block of a context just
// before it goes back to the context's heap (after its wipe, when it is wiped). `ended`: the block
// under a context's memory at quvHttpTerm, once everything in it is freed: before the block is
// wiped (wiped false) and after (true).
struct QuvHttpMemoryHooks {
  void (*freed)(const void* block, size_t size);
  void (*ended)(const void* block, size_t size, bool wiped);
};
void _quvHttpSetMemoryHooksForTest(const QuvHttpMemoryHooks* hooks);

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
// Frees a block after overwriting the whole of it: credentials, the values and header blocks
// made from them, and URLs that carry a query (where tokens travel).
void _quvHttpCtxFreeSecret(int ctxId, void* block);
// Grows a block that may hold a secret to `size` bytes: a new block holds the first `oldSize`
// bytes, and the old one is overwritten before it goes (a plain realloc may leave it behind
// unwiped). Null, the old block kept, when there is no room.
void* _quvHttpCtxReallocSecret(int ctxId, void* block, size_t oldSize, size_t size);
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

// Methods a request may be made with (CONNECT and OPTIONS are not).
bool _quvHttpIsRequestMethod(int method);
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
// Whether a kept-alive connection can carry the next request: open, established, and holding
// no byte that arrived after its last answer.
bool _quvHttpCheckConnectionAlive(QuvHttpConnection* conn);
// Has a socket something to say now: a pending error, the peer's close, or bytes to read?
bool _quvHttpSocketSpeaks(int socket);
// Applies options 0x1203 and 0x1201 to a socket (each only when not negative).
int32_t _quvHttpResetSockPriority(int socket, const QuvHttpSettings* settings);
int32_t _quvHttpResetSockPriorityToReq(QuvHttpRequest* req);
// The URL text of a request on conn (scheme, host, port, path, query, fragment), allocated in
// its context.
int32_t _quvHttpBuildRequestUrl(const QuvHttpRequest* req, const QuvHttpConnection* conn,
                                char** out);
// A connection for url with a copy of the request's settings, without credentials, at the head
// of the request's redirect connections (so it is the current one from now on).
int32_t _quvHttpCreateRedirectConnection(QuvHttpRequest* req, const char* url);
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
// Puts a field made by _quvHttpCreateExtraHeaderOnCtx at the head of a list (under the global
// lock); mode 0 first removes every field of its name.
void _quvHttpPutExtraHeaderOnCtx(int ctxId, QuvHttpExtraHeader** list, QuvHttpExtraHeader* h,
                                 unsigned mode);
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

// A URL parsed into a pool of the context (freed with _quvHttpCtxFreeSecret(ctxId, *pool): it
// holds the URL's password and query).
int32_t _quvHttpUriParseOnCtx(int ctxId, const char* url, QuvHttpUriElement* element, void** pool);

// ---------------------------------------------------------------------------------------------
// States read by other threads. A request's state is written only by the thread running its
// transaction (under the request's lock), but an abort reads it under the global lock alone, so
// every write is an atomic store; a connection's state changes under the global lock.

inline void _quvHttpSetReqState(QuvHttpRequest* req, int32_t state) {
  __atomic_store_n(&req->state, state, __ATOMIC_RELAXED);
}
inline int32_t _quvHttpReqState(const QuvHttpRequest* req) {
  return __atomic_load_n(&req->state, __ATOMIC_RELAXED);
}
void _quvHttpSetConnState(QuvHttpConnection* conn, int32_t state);
// The request's aborted flag, read under the global lock.
bool _quvHttpIsReqAborted(QuvHttpRequest* req);

// ---------------------------------------------------------------------------------------------
// The connection layer of the transaction (transport.cc).

// A stream socket named "QuvLibHttp" for the connection (state 2); a failure closes the
// connection.
int32_t _quvHttpCreateSock(QuvHttpConnection* conn);
// Receive and send time-outs, non-blocking mode, TCP no-delay, then options 0x1203 and 0x1201
// when not negative; the first error.
int32_t _quvHttpSetSockopt(int socket, const QuvHttpSettings* settings);
// Name resolution of the connection's host (or proxy), resumable by its resolution state: 0 with
// the address in conn->address, kQuvHttpErrorWouldBlock, or an error (resolver errors mapped).
int32_t _quvHttpTryResolveHostname(QuvHttpRequest* req, QuvHttpConnection* conn);
int32_t _quvHttpFinResolveHostname(QuvHttpRequest* req, QuvHttpConnection* conn);
void _quvHttpAbortResolveHostname(QuvHttpConnection* conn);
// The resolver's 0x804101DF and 0x804101E1..E9 as 0x80436001..600A; others unchanged.
int32_t _quvHttpMapResolverError(int32_t rc);
// Connect on the request's current connection, resumable by the connection's state.
int32_t _quvHttpTryConnect(QuvHttpRequest* req, QuvHttpConnection* conn);
// One send on the connection (TLS past the tunnel for https); with flush, TCP no-delay is on for
// this send. Would-block is kQuvHttpErrorWouldBlock in non-blocking mode and
// kQuvHttpErrorTimedOut otherwise.
int32_t _quvHttpSend(QuvHttpConnection* conn, const void* data, uint32_t length, int flags,
                     bool nonBlocking, bool flush);
// The same; a partial blocking send of an aborted request gives kQuvHttpErrorAborted.
int32_t _quvHttpSendAndCheckReqAbort(QuvHttpRequest* req, QuvHttpConnection* conn, const void* data,
                                     uint32_t length, int flags, bool nonBlocking, bool flush);
// Buffered receive on the request's current connection: up to length bytes (fewer only at the
// end of the stream, or on would-block in non-blocking mode), 0 at the end, or an error (the
// request then fails). peek leaves the bytes in the buffer (length at most the buffer's size).
int32_t byteArrayRecv(QuvHttpRequest* req, void* buffer, uint32_t length, int flags, bool peek);
int32_t _quvHttpByteArrayRecv(QuvHttpRequest* req, void* buffer, uint32_t length);
int32_t _quvHttpByteArrayPeekRecv(QuvHttpRequest* req, void* buffer, uint32_t length);
// One byte peeked from a socket itself (flag 2): 1, 0 at the peer's close, or an error.
int32_t _quvHttpRawPeekRecv(int socket, uint8_t* byte);
// The connection's proxy from connection control (information 19, 20, 21) into its settings.
int32_t _quvHttpGetProxyInfoFromSystem(QuvHttpConnection* conn);
// A proxy text that parses as a URL with a host becomes that host (in place, within size).
void _quvHttpConvertUriToHostnameOnCtx(int ctxId, char* text, size_t size);

// ---------------------------------------------------------------------------------------------
// Request header blocks (request_header.cc).

// Builds the request header block of the current attempt into req->requestHeader (text length
// + 1 in requestHeaderSize, nothing sent yet); returns the size or an error.
int32_t _quvTryBuildHeader(QuvHttpRequest* req);
void _quvHttpFreeReqHeader(QuvHttpRequest* req);
// The chunk-size line "%llx\r\n" of size: into out (when not null; at least 19 bytes) and its
// length returned.
uint32_t _buildChunkHeader(char* out, uint64_t size);
int32_t _quvHttpBuildChunkHeader(QuvHttpRequest* req, uint64_t size);
void _quvHttpFreeChunkHeader(QuvHttpRequest* req);

// ---------------------------------------------------------------------------------------------
// Response header blocks (response_header.cc).

// Receives one block into req->responseHeader, resumable: its length, 0 when the peer closed
// before the first byte of an HTTP/0.9 check, or an error.
int32_t _quvHttpRecvHeaderUntilCRLFCRLF(QuvHttpRequest* req, QuvHttpConnection* conn);
// Receives and interprets blocks until one is not interim (1xx): its length, 0, or an error.
int32_t _quvHttpRecvParseResponseHeader(QuvHttpRequest* req, QuvHttpConnection* conn);
int32_t _quvHttpRecvResponseHeader(QuvHttpRequest* req);
void _quvHttpReinitHeaderState(QuvHttpRequest* req);
// A Content-Length value: digits, then only blanks, at most INT64_MAX. False otherwise.
bool _quvHttpParseContentLength(const char* value, uint32_t length, uint64_t* out);
// The next field named `name` of a header block on a line at or after *at: its value (null for
// an empty one) and true, with *at moved to the end of its line; false when there is none.
bool _quvHttpNextField(const char* block, uint32_t length, const char* name, uint32_t* at,
                       const char** value, unsigned* valueLength);
// What the Transfer-Encoding fields of a block (all of them, as one list) ask of the body, as
// HTTP/1.1 frames it: `chunked` when "chunked" is the last coding, `compressed` when a gzip or
// deflate coding comes before it. False for a coding the library does not decode, "chunked"
// anywhere but last, two compressions, or fields that name no coding at all.
struct QuvHttpTransferCodings {
  bool present = false;
  bool chunked = false;
  bool compressed = false;
};
bool _quvHttpParseTransferCodings(const char* block, uint32_t length, QuvHttpTransferCodings* out);

// ---------------------------------------------------------------------------------------------
// The transaction (transaction.cc) and the body (body.cc).

// Makes a request ready to be sent again: optionally the rest of the body read and dropped,
// state 0, receive state reset, counters 0, and the first Proxy-Authorization (dropProxyAuth),
// Authorization (dropAuth) and Cookie fields removed.
int32_t _quvHttpPrepareResend(QuvHttpRequest* req, bool skipBody, bool dropProxyAuth,
                              bool dropAuth);
// Can the request be sent again from the start with the body this call gave?
bool _quvHttpBodyAtHand(const QuvHttpRequest* req);
// 0x80431065 before the response header, the stored error in state 22, else 0.
int32_t _quvHttpRequestHasResponseHeader(QuvHttpRequest* req);
// Ends a transaction whose body is complete: state 21 (22 with failed), the connection idle or
// closed, the lease released.
int32_t _quvHttpFinishRequestTransactionEx(QuvHttpRequest* req, bool peerClosed, bool lastChunk,
                                           bool failed);
int32_t _quvHttpFinishRequestTransaction(QuvHttpRequest* req, bool peerClosed, bool lastChunk);
// Reads and drops the rest of the body, then finishes the transaction.
int32_t _quvHttpSkipResponseBody(QuvHttpRequest* req);
// The chunk decoder: up to size body bytes into buffer. With a null buffer and chunkSize it
// reads the next size line only and reports the size.
int32_t _quvHttpChunkDecodeRecv(QuvHttpRequest* req, void* buffer, uint32_t size, int flags,
                                bool* lastChunk, uint64_t* chunkSize);
int32_t _quvHttpSkipLineWithCRLF(QuvHttpRequest* req);
// Ends and frees the inflate state of a request (its zlib stream first).
void _quvHttpFreeInflate(QuvHttpRequest* req);

// ---------------------------------------------------------------------------------------------
// Where the transaction meets the parts of the library built on it: HTTPS (https.cc), redirects
// (redirect.cc), authentication (auth.cc), cookies (cookie.cc) and the event handles of
// non-blocking mode (epoll.cc). Each file holds what the transaction needs of its part.

int32_t _quvHttpSslProxyConnect(QuvHttpRequest* req);
int32_t _quvHttpSslConnectPrepare(QuvHttpRequest* req, int socket);
int32_t _quvHttpSslConnect(QuvHttpRequest* req);
int32_t _quvHttpSslSend(QuvHttpConnection* conn, const void* data, uint32_t size);
int32_t _quvHttpSslRecv(QuvHttpConnection* conn, void* buffer, uint32_t size);
void _quvHttpSslClose(QuvHttpConnection* conn);

// The permanent-redirect cache of a context (a part made and ended with it).
int32_t _quvHttpInitRedirectList(int ctxId);
int32_t _quvHttpEndRedirectList(int ctxId);
int32_t _quvHttpFlushRedirectList(int ctxId);
int32_t _quvHttpReferRedirectCache(QuvHttpRequest* req);
// 1 to follow the response, 0 to deliver it, or an error.
int32_t _quvHttpNeedRetryTransWithRedirectConn(QuvHttpRequest* req);
int32_t _quvHttpPrepareRedirect(QuvHttpRequest* req);

// One parsed challenge ("WWW-Authenticate" of a 401, "Proxy-Authenticate" of a 407). The texts
// point into the header they were parsed from and are not NUL-terminated.
struct QuvHttpAuthElement {
  QuvHttpAuthType type;
  const char* realm;
  uint32_t realmLen;
  const char* qop;
  uint32_t qopLen;
  const char* nonce;
  uint32_t nonceLen;
  const char* opaque;
  uint32_t opaqueLen;
  const char* algorithm;
  uint32_t algorithmLen;
  const char* domain;
  uint32_t domainLen;
  int32_t stale;
};
// The challenge of a 401 or 407 response header, chosen among every challenge of every
// "WWW-Authenticate" (401) or "Proxy-Authenticate" (407) field: Digest (MD5 or MD5-sess) over
// Basic, a scheme of `schemes` (kQuvHttpAuthScheme* bits: those switched on) over one outside
// it, the first among equals. 0, kQuvHttpErrorNotFound (no challenge field, or another status),
// kQuvHttpErrorAuthScheme (no Basic or Digest challenge that can be answered) or
// kQuvHttpErrorInvalidArgument. The element's texts point into the header, except quoted
// values with backslash escapes, which are written unescaped into `scratch` (room for headerLen
// bytes; null: such challenges are passed over).
enum : uint32_t { kQuvHttpAuthSchemeBasic = 1, kQuvHttpAuthSchemeDigest = 2 };
int32_t _quvHttpParseAuth(QuvHttpAuthElement* out, const char* header, uint32_t headerLen,
                          int status, uint32_t schemes, char* scratch);
// The authentication cache of a context (a part made and ended with it).
int32_t _quvHttpAuthCacheInit(int ctxId);
int32_t _quvHttpAuthCacheTerm(int ctxId);
// A proxy refused the tunnel with another status than 407 (some answer wrong credentials with
// 401): the proxy credentials the request holds did not open it and are not kept.
void _quvHttpAuthTunnelRefused(QuvHttpRequest* req);
// Gives back the cache entries a request holds (when it is freed).
void _quvHttpAuthReleaseRequest(QuvHttpRequest* req);
int32_t _quvHttpSetProxyAuthInfo(QuvHttpRequest* req);
int32_t _quvHttpSetAuthInfo(QuvHttpRequest* req);
// 1 to send again with credentials, 0 not to, kQuvHttpErrorAuthScheme, or an error.
int32_t _quvHttpNeedRetryTransWithAuthInfo(QuvHttpRequest* req);

int32_t _quvHttpAddCookieHeader(QuvHttpRequest* req);
// Offers each Set-Cookie field of the received block to the jar.
int32_t _quvHttpRecvCookies(QuvHttpRequest* req, QuvHttpConnection* conn);

// Registration kinds of the event handle.
enum : int {
  kQuvHttpBindSocket = 0,
  kQuvHttpBindResolver = 1,
  kQuvHttpBindIcm = 2,
  kQuvHttpBindConnection = 3
};
int32_t _quvHttpEpollBindNet(QuvHttpRequest* req, int kind, uint32_t events);
int32_t _quvHttpEpollRebindNet(void* object, int kind, uint32_t events);
int32_t _quvHttpEpollUnbindNet(void* object, int kind);
