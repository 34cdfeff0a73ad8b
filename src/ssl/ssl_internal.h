// What the files of the TLS library share: the context slots and connection records, the
// `_quvSsl*` helpers, and the adapter between the library and OpenSSL.
//
// Locks, in order: the global lock "QuvLibSsl" (in-use marks, the slot ring), a context's lock
// "QuvLibSslCtx" (its connection list, serial counter, reference counts and deleted marks, the
// count of open engine connections). A connection's lock (error-checking, "QuvLibSsl") guards its
// options, callback, version, verification results and engine connection; it is held for a whole
// handshake and is never taken while a context lock is held, so a handshake may take the context
// lock (and the certificate locks "QuvLibSslCert") inside. The pool is a heap with a mutex of
// its own.
#pragma once

#include <openssl/ssl.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ssl/quv_ssl.h"

namespace mox::memory {
class HeapAllocator;
}

inline constexpr uint32_t kQuvSslReservedBlockSize = 16384;
inline constexpr uint32_t kQuvSslSerialStart = 0x40000000;
inline constexpr uint32_t kQuvSslSerialLast = 0x4000FFFF;

// Engine codes that only the verification sees: the faults of a chain.
inline constexpr int32_t kQuvSslEngineErrorHostMismatch = int32_t(0x80951DB7);
inline constexpr int32_t kQuvSslEngineErrorNotYetValid = int32_t(0x80951DC9);
inline constexpr int32_t kQuvSslEngineErrorExpired = int32_t(0x80951DB6);
inline constexpr int32_t kQuvSslEngineErrorNoTrustedRoot = int32_t(0x80951D5D);

// ---------------------------------------------------------------------------------------------
// Locks.

int32_t _quvSslInitLock(pthread_mutex_t* mutex, int type, const char* name);
void _quvSslDestroyLock(pthread_mutex_t* mutex);

class QuvSslLockGuard {
 public:
  explicit QuvSslLockGuard(pthread_mutex_t* mutex);
  ~QuvSslLockGuard();
  QuvSslLockGuard(const QuvSslLockGuard&) = delete;
  QuvSslLockGuard& operator=(const QuvSslLockGuard&) = delete;

 private:
  pthread_mutex_t* m_mutex;
};

// ---------------------------------------------------------------------------------------------
// Records.

// The part of a connection that the verification hooks see.
struct QuvSslVerifyRecord {
  int32_t ctxId;
  SSL_CTX* instance;
  uint32_t options;
  const char* hostName;  // the connection's own copy
  QuvSslVerifyCallback callback;
  void* callbackArg;
  int32_t lastError;         // 0, or kQuvSslErrorVerify once a verification found a fault
  uint32_t lastVerifyFlags;  // error classes of the last verification
  uint8_t* anchor;           // DER copy (pool) of the trust anchor found by the last lookup
  uint32_t anchorLength;
  int32_t chainCount;  // chain certificates whose issuer the search looked for
  // The verification in progress.
  int32_t result;       // its answer when it failed the handshake, else 0
  uint32_t checks;      // the option bits the chain is judged by
  uint32_t faults;      // the error classes found so far
  int32_t lookupError;  // a failed trust-anchor search ends the verification with this
};

// An engine connection: the OpenSSL connection over the socket, and what the socket adapter
// saw. It lives on the process heap, as OpenSSL's memory does, and is freed by the last holder:
// the connection record, or a send or receive still running when the connection was closed.
struct QuvSslEngineConn {
  SSL* ssl;
  std::atomic<int> refs;
  pthread_mutex_t ioLock;  // OpenSSL serves one call on a connection at a time
  int socket;
  int32_t netError;  // the socket library's last failure on this connection (0: none)
  bool peerClosed;   // a receive got the peer's close
  bool fatalAlert;   // the peer sent a fatal alert
  QuvSslVerifyRecord* verify;
};

// A client certificate and key as OpenSSL holds them.
struct QuvSslClientStore {
  X509* cert;
  EVP_PKEY* key;
};

struct QuvSslConnection {
  pthread_mutex_t lock;  // error-checking, "QuvLibSsl"
  int32_t id;
  int32_t refs;     // under the context lock
  int32_t deleted;  // under the context lock
  QuvSslConnection* next;
  QuvSslConnection* prev;
  int32_t socket;
  int32_t open;
  QuvSslEngineConn* engine;
  QuvSslClientStore* clientStore;
  QuvSslVerifyRecord verify;
  void* session;  // resumption data: always none
  int32_t version;
  void* reserved;
  char* hostName;
};

struct QuvSslRootNode {
  uint8_t* der;
  uint32_t length;
  QuvSslRootNode* next;
};

struct QuvSslClientIdentity {
  uint8_t* cert;
  uint32_t certLength;
  uint8_t* key;  // the PEM text as given
  uint32_t keyLength;
};

struct QuvSslCtx {
  int32_t id;  // slot index + 1, for the life of the process
  uint8_t inUse;
  bool locksMade;
  pthread_mutex_t lock;        // "QuvLibSslCtx"
  pthread_mutex_t rootLock;    // "QuvLibSslCert"
  pthread_mutex_t spareLock;   // "QuvLibSslCert", taken by nothing
  pthread_mutex_t clientLock;  // "QuvLibSslCert"
  mox::memory::HeapAllocator* mspace;
  void* block;
  uint32_t poolSize;
  void* reserved;
  QuvSslConnection* conns;  // newest first
  uint32_t lastSerial;
  int32_t count;
  int32_t openEngines;
  SSL_CTX* engine;
  QuvSslRootNode* roots;         // under rootLock
  QuvSslClientIdentity* client;  // under clientLock
};

// ---------------------------------------------------------------------------------------------
// Contexts (context.cc).

// The slot of a context id, or null outside 1..128.
QuvSslCtx* _quvSslCtxOf(int ctxId);
// The context check: kQuvSslErrorBadId outside 1..128, kQuvSslErrorInconsistent for a slot with
// another id, kQuvSslErrorNotInitialized for a slot not in use, lock errors.
int32_t _quvSslCtxIsInitedId(int ctxId);
// The check, leaving the context lock held (released by _quvSslCtxUnlock).
int32_t _quvSslCtxIdCheckAndLock(int ctxId);
int32_t _quvSslCtxUnlock(int ctxId);
int32_t _quvSslCtxGetNanoModuleId(int ctxId, SSL_CTX** instance);
// Pool blocks. No block (nothing freed) for an id without a pool.
void* _quvSslCtxMalloc(int ctxId, size_t size);
void* _quvSslCtxZalloc(int ctxId, size_t size);
void _quvSslCtxFree(int ctxId, void* block);
void* _quvSslCtxRealloc(int ctxId, void* block, size_t size);
// Frees a block after overwriting it (keys).
void _quvSslCtxFreeSecret(int ctxId, void* block, size_t size);
uint8_t* _quvSslCtxMemdup(int ctxId, const void* data, size_t size);
// Takes the root CA lock / client identity lock and hands out the head, left locked.
int32_t _quvSslCtxGetRootCAListTopAndLock(int ctxId, QuvSslRootNode*** head);
int32_t _quvSslCtxRootCAListUnlock(int ctxId);
int32_t _quvSslCtxGetClietCertAndLock(int ctxId, QuvSslClientIdentity*** identity);
int32_t _quvSslCtxClietCertUnlock(int ctxId);

// ---------------------------------------------------------------------------------------------
// Connections (connection.cc).

// Finds a connection and takes a reference.
int32_t _quvSslGetConn(QuvSslConnection** record, int sslId);
// Gives a reference back; frees a deleted record with the last one.
void _quvSslDecrementConnRefOnCtx(QuvSslConnection* record);
// Ends every connection of a context (term).
void _quvSslEndObjectListOnCtx(QuvSslCtx* ctx);

// ---------------------------------------------------------------------------------------------
// The adapter to OpenSSL (port.cc).

// Once per process: OpenSSL's set-up and the socket adapter's method.
int32_t _nanosslGlobalInit();
// A context's engine instance, with the verification hooks installed; null when OpenSSL could
// not make one.
SSL_CTX* _nanosslInit();
void _nanosslTerm(SSL_CTX* instance);
// A new engine connection over the socket, sending the host name (unless it is an address).
int32_t _nanosslConnectPrepare(SSL_CTX* instance, int socket, QuvSslVerifyRecord* verify,
                               const char* hostName, QuvSslEngineConn** out);
void _quvSslEngineHold(QuvSslEngineConn* engine);
// Drops a holder; the last one closes the OpenSSL connection (with a close notification when
// the handshake had completed) and frees it.
void _quvSslEngineRelease(QuvSslEngineConn* engine);
int32_t _nanosslSetSslVersion(QuvSslEngineConn* engine, int32_t version);
int32_t _nanosslConnect(QuvSslEngineConn* engine);
int32_t _nanosslSend(QuvSslEngineConn* engine, const void* data, int size);
int32_t _nanosslRecv(QuvSslEngineConn* engine, void* buffer, int size);
int32_t _nanosslHasPending(QuvSslEngineConn* engine);
// The current time for certificate validity: seconds since 1970-01-01 UTC on the daemon's clock.
int32_t _quvSslPortNow(int64_t* seconds);

// One receive / one send on the socket, reported in the engine's codes: 0 with the count, the
// would-block code for a would-block or a time-out, the peer-closed code for a receive of 0
// bytes, the socket library's other errors unchanged.
int32_t QUV_TCP_readSocketAvailable(int socket, void* buffer, uint32_t size, uint32_t* received);
int32_t QUV_TCP_writeSocket(int socket, const void* data, uint32_t size, uint32_t* sent);

// ---------------------------------------------------------------------------------------------
// Verification (verify.cc), installed by _nanosslInit.

int externalCertChainVerify(X509_STORE_CTX* store, void* unused);
int findCertificateInStore(X509** issuer, X509_STORE_CTX* store, X509* cert);
// The server certificate against the host, by OpenSSL's matcher: a host written as an IPv4 or
// IPv6 address against the certificate's IP addresses; a name against its DNS names, or its
// subject's common name when it has none, letter case ignored, a wildcard only as the whole
// leftmost label and never over a public suffix or several labels, a NUL never matching.
bool _quvSslCertMatchesHost(X509* cert, const char* host);
// Signature algorithms other than RSA under PKCS #1 (except MD2, MD4, MD5) and OIW
// sha1WithRSASignature.
bool _quvSslIsWeakSignature(X509* cert);

// ---------------------------------------------------------------------------------------------
// Roots, the client identity and the root sequence (roots.cc).

int32_t _quvSslAddRootCACert(int ctxId, const uint8_t* der, uint32_t length);
int32_t _quvSslAddClientCert(int ctxId, const uint8_t* der, uint32_t length);
int32_t _quvSslAddPrivKey(int ctxId, const uint8_t* text, uint32_t length);
// The index-th loaded root: *length reported, bytes copied only when size >= length;
// kQuvSslErrorBadId past the end.
int32_t _quvSslGetLoadedRootCACert(int ctxId, int index, void* buffer, uint32_t size,
                                   uint32_t* length);
// kQuvSslErrorNoCertificate when none is loaded.
int32_t _quvSslGetLoadedClientCert(int ctxId, void* buffer, uint32_t size, uint32_t* length);
int32_t _quvSslGetLoadedPrivKey(int ctxId, void* buffer, uint32_t size, uint32_t* length);
void _quvSslFlushRootCACert(int ctxId);
void _quvSslFlushClientCert(int ctxId);
void _quvSslCertListsTerm(int ctxId);

struct QuvSslSequenceState {
  int group;
  uint32_t mask;  // the index of the next loaded root in the first phase
  bool groupEnded;
  int phase;  // 0 loaded roots, 1 the built-in list
  // The bits of each group (1..14) that name a certificate of the list, read from its table
  // once per sequence, so that bits and groups without one cost no reading.
  bool tableRead;
  uint32_t present[15];
};
// The next trusted root as a pool blob (DER); blob->data null at the end. options: the
// connection's (only 0x100 is read).
int32_t sequentialLoadCaCert(int ctxId, uint32_t options, QuvSslSequenceState* state,
                             QuvSslBlob* blob);
// The trust-anchor search: the first root whose subject is `wanted`; its DER becomes the verify
// record's anchor copy and *found is set. 0, or the sequence's error.
int32_t verifyGetCertByDN(const X509_NAME* wanted, QuvSslVerifyRecord* verify, X509** found);
// The subject name element (DER) of a DER certificate, found without reading the rest; false
// when the certificate's structure does not hold one.
bool _quvSslDerSubject(const uint8_t* der, size_t size, const uint8_t** name, size_t* length);
// The client identity in OpenSSL's form (pool copies cleared afterwards): 0 with no store when no
// certificate is loaded; kQuvSslErrorNoCertificate for a certificate without its key;
// kQuvSslErrorPemConversion for a key that cannot be read, kQuvSslErrorInvalidArgument for one
// that does not belong to the certificate.
int32_t _quvSslMakeClientStore(int ctxId, QuvSslClientStore** store);
void _quvSslFreeClientStore(QuvSslClientStore* store);

// ---------------------------------------------------------------------------------------------
// The built-in CA list (calist.cc) and PEM (pem.cc).

int32_t _quvSslLoadCertFromFlash(int group, int mask, QuvSslPemNode** list, char* buffer,
                                 int bufferSize, int* used);
// present[g] = the bits of group g that the list's table names (present[0] unused).
int32_t _quvSslCaListPresentBits(uint32_t present[15]);
// PEM text (NUL-terminated) to DER. Without out: *outLength = the measured size + 1.
int32_t quvPemToDer(const char* text, uint8_t* out, uint32_t* outLength, uint32_t outSize);
// quvPemToDer of a text into a new pool block: *der and *length; kQuvSslErrorPemConversion for a
// text that cannot be converted.
int32_t _quvSslPemToPoolDer(int ctxId, const char* text, uint8_t** der, uint32_t* length);

// Ticks of a time text whose first 14 characters are digits YYYYMMDDhhmmss.
int32_t getTickFromCertDNTime(const char* text, uint64_t* tick);
