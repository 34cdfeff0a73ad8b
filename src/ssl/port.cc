// The adapter between the library and OpenSSL: what the TLS engine needs of the system. OpenSSL
// brings its own locks and memory (the process heap), so what is left is the socket (a BIO over
// the socket library, which keeps the socket's time-outs and abort), the clock that certificate
// validity is judged by, and the translation of OpenSSL's outcomes into the engine's codes.
#include <openssl/err.h>

#include <cstring>

#include "core/quv_pthread.h"
#include "core/quv_rtc.h"
#include "net/libnet/quv_net.h"
#include "ssl/ssl_internal.h"

namespace {

BIO_METHOD* g_bioMethod = nullptr;

QuvSslEngineConn* EngineOfBio(BIO* bio) {
  return static_cast<QuvSslEngineConn*>(BIO_get_data(bio));
}

int BioRead(BIO* bio, char* buffer, int size) {
  QuvSslEngineConn* e = EngineOfBio(bio);
  BIO_clear_retry_flags(bio);
  uint32_t received = 0;
  int32_t rc = QUV_TCP_readSocketAvailable(e->socket, buffer, uint32_t(size), &received);
  if (rc == 0) return int(received);
  if (rc == kQuvSslEngineErrorWouldBlock) {
    BIO_set_retry_read(bio);
  } else if (rc == kQuvSslEngineErrorPeerClosed) {
    e->peerClosed = true;
    return 0;
  } else {
    e->netError = rc;
  }
  return -1;
}

int BioWrite(BIO* bio, const char* data, int size) {
  QuvSslEngineConn* e = EngineOfBio(bio);
  BIO_clear_retry_flags(bio);
  uint32_t sent = 0;
  int32_t rc = QUV_TCP_writeSocket(e->socket, data, uint32_t(size), &sent);
  if (rc == 0 && sent > 0) return int(sent);
  if (rc == 0 || rc == kQuvSslEngineErrorWouldBlock)
    BIO_set_retry_write(bio);
  else
    e->netError = rc;
  return -1;
}

long BioCtrl(BIO*, int command, long, void*) {
  // Nothing is buffered here: a flush has nothing to do.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// A fatal alert from the peer is remembered, to be told apart from the other failures.
void InfoCallback(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_READ_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) return;
  auto* e = static_cast<QuvSslEngineConn*>(SSL_get_app_data(ssl));
  if (e) e->fatalAlert = true;
}

bool IsAddressLiteral(const char* host) {
  QuvNetInAddr address;
  return quvNetInetPton(platform::net::kAfInet, host, &address) == 1 ||
         std::strchr(host, ':') != nullptr;
}

bool QueueSaysNoMemory() {
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) return true;
  return false;
}

enum class Op { kConnect, kSend, kRecv };

// What a failed OpenSSL call means, in the library's and the engine's codes.
int32_t MapFailure(QuvSslEngineConn* e, int ret, Op op) {
  int kind = SSL_get_error(e->ssl, ret);
  int32_t rc = kQuvSslEngineErrorProtocol;
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    rc = kQuvSslErrorWouldBlock;
  } else if (e->verify && e->verify->result != 0 && op == Op::kConnect) {
    rc = e->verify->result;  // the verification's own answer
  } else if (e->fatalAlert) {
    rc = kQuvSslErrorFatalAlert;
  } else if (e->netError != 0) {
    rc = e->netError;
  } else if (kind == SSL_ERROR_ZERO_RETURN || e->peerClosed) {
    rc = op == Op::kRecv ? 0 : kQuvSslEngineErrorPeerClosed;
  } else if (QueueSaysNoMemory()) {
    rc = kQuvSslErrorNoMemory;
  }
  ERR_clear_error();
  return rc;
}

// Each call starts with clean reports: OpenSSL's error queue and what the socket saw.
void StartCall(QuvSslEngineConn* e) {
  ERR_clear_error();
  e->netError = 0;
  e->peerClosed = false;
}

}  // namespace

int32_t QUV_TCP_readSocketAvailable(int socket, void* buffer, uint32_t size, uint32_t* received) {
  if (buffer == nullptr || received == nullptr) return kQuvSslEngineErrorNullPointer;
  if (socket < 0 || size == 0) return kQuvSslEngineErrorBadSocket;
  *received = 0;
  int n = quvNetRecv(socket, buffer, size, 0);
  if (n == kQuvNetErrorWouldBlock) return kQuvSslEngineErrorWouldBlock;
  if (n < 0) return n;
  if (n == 0) return kQuvSslEngineErrorPeerClosed;
  *received = uint32_t(n);
  return 0;
}

int32_t QUV_TCP_writeSocket(int socket, const void* data, uint32_t size, uint32_t* sent) {
  if (data == nullptr || sent == nullptr) return kQuvSslEngineErrorNullPointer;
  if (socket < 0 || size == 0) return kQuvSslEngineErrorBadSocket;
  int n = quvNetSend(socket, data, size, 0);
  if (n < 1) {
    *sent = 0;
    return n == kQuvNetErrorWouldBlock ? kQuvSslEngineErrorWouldBlock : n;
  }
  *sent = uint32_t(n);
  return 0;
}

// Validity is judged against UTC: the local date would shift it by the zone's offset.
int32_t _quvSslPortNow(int64_t* seconds) {
  QuvRtcTick tick = 0;
  if (int32_t rc = quvRtcGetCurrentTick(&tick); rc != 0) return rc;
  *seconds = (int64_t(tick) - int64_t(QUV_RTC_TICK_1970)) / 1000000;
  return 0;
}

int32_t _nanosslGlobalInit() {
  // No clean-up at exit: threads still inside OpenSSL while the program ends keep its state.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) return kQuvSslErrorNoMemory;
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quv_net");
  if (method == nullptr || BIO_meth_set_read(method, BioRead) != 1 ||
      BIO_meth_set_write(method, BioWrite) != 1 || BIO_meth_set_ctrl(method, BioCtrl) != 1 ||
      BIO_meth_set_create(method, BioCreate) != 1) {
    BIO_meth_free(method);
    return kQuvSslErrorNoMemory;
  }
  g_bioMethod = method;
  return 0;
}

SSL_CTX* _nanosslInit() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  // Every chain is judged by the library's own verification, which also finds the trusted
  // roots; a failed verification fails the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, externalCertChainVerify, nullptr);
  X509_STORE_set_get_issuer(SSL_CTX_get_cert_store(ctx), findCertificateInStore);
  // No session resumption; no renegotiation (a verification outside the handshake call would
  // run without the connection's lock). The plaintext of a record is cleared from the library's
  // buffers once the reader has taken it, so that tokens and codes do not stay in its memory.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_CLEANSE_PLAINTEXT);
  // A send reports what one record took; a caller that retries after would-block may hand in
  // the rest from another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_info_callback(ctx, InfoCallback);
  return ctx;
}

void _nanosslTerm(SSL_CTX* instance) {
  SSL_CTX_free(instance);
}

int32_t _nanosslConnectPrepare(SSL_CTX* instance, int socket, QuvSslVerifyRecord* verify,
                               const char* hostName, QuvSslEngineConn** out) {
  auto* e = new (std::nothrow) QuvSslEngineConn{};
  if (e == nullptr) return kQuvSslErrorNoMemory;
  e->refs.store(1);
  e->socket = socket;
  e->verify = verify;
  if (int32_t rc = _quvSslInitLock(&e->ioLock, QUV_PTHREAD_MUTEX_NORMAL, "QuvLibSslIo"); rc != 0) {
    delete e;
    return rc;
  }
  e->ssl = SSL_new(instance);
  BIO* bio = e->ssl ? BIO_new(g_bioMethod) : nullptr;
  if (bio == nullptr) {
    _quvSslEngineRelease(e);
    return kQuvSslErrorNoMemory;
  }
  BIO_set_data(bio, e);
  SSL_set_bio(e->ssl, bio, bio);
  SSL_set_app_data(e->ssl, e);
  SSL_set_connect_state(e->ssl);
  // The server's name for a server with several names (not sent for an address).
  if (*hostName != '\0' && !IsAddressLiteral(hostName) &&
      SSL_set_tlsext_host_name(e->ssl, hostName) != 1) {
    _quvSslEngineRelease(e);
    return kQuvSslEngineErrorProtocol;
  }
  *out = e;
  return 0;
}

void _quvSslEngineHold(QuvSslEngineConn* engine) {
  engine->refs.fetch_add(1, std::memory_order_relaxed);
}

void _quvSslEngineRelease(QuvSslEngineConn* engine) {
  if (engine->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (engine->ssl) {
    if (SSL_is_init_finished(engine->ssl)) {
      // The close notification; the peer's answer is not waited for.
      StartCall(engine);
      SSL_shutdown(engine->ssl);
      ERR_clear_error();
    }
    SSL_free(engine->ssl);
  }
  _quvSslDestroyLock(&engine->ioLock);
  delete engine;
}

int32_t _nanosslSetSslVersion(QuvSslEngineConn* engine, int32_t version) {
  int protocol;
  switch (version) {
    case kQuvSslVersionDefault:
      // Back to what the instance allows.
      SSL_set_min_proto_version(engine->ssl,
                                SSL_CTX_get_min_proto_version(SSL_get_SSL_CTX(engine->ssl)));
      SSL_set_max_proto_version(engine->ssl,
                                SSL_CTX_get_max_proto_version(SSL_get_SSL_CTX(engine->ssl)));
      return 0;
    case kQuvSslVersionTls10:
      protocol = TLS1_VERSION;
      break;
    case kQuvSslVersionTls11:
      protocol = TLS1_1_VERSION;
      break;
    default:
      // SSL 3.0 is not in this OpenSSL: its selector is refused like an unknown one.
      return kQuvSslErrorInvalidArgument;
  }
  if (SSL_set_min_proto_version(engine->ssl, protocol) != 1 ||
      SSL_set_max_proto_version(engine->ssl, protocol) != 1)
    return kQuvSslErrorInvalidArgument;
  return 0;
}

int32_t _nanosslConnect(QuvSslEngineConn* e) {
  QuvSslLockGuard io(&e->ioLock);
  StartCall(e);
  if (e->verify) e->verify->result = 0;
  int ret = SSL_connect(e->ssl);
  if (ret == 1) return 0;
  return MapFailure(e, ret, Op::kConnect);
}

int32_t _nanosslSend(QuvSslEngineConn* e, const void* data, int size) {
  QuvSslLockGuard io(&e->ioLock);
  StartCall(e);
  size_t written = 0;
  int ret = SSL_write_ex(e->ssl, data, size_t(size), &written);
  if (ret == 1) return int32_t(written);
  return MapFailure(e, ret, Op::kSend);
}

int32_t _nanosslRecv(QuvSslEngineConn* e, void* buffer, int size) {
  QuvSslLockGuard io(&e->ioLock);
  StartCall(e);
  size_t got = 0;
  int ret = SSL_read_ex(e->ssl, buffer, size_t(size), &got);
  if (ret == 1) return int32_t(got);
  return MapFailure(e, ret, Op::kRecv);
}

int32_t _nanosslHasPending(QuvSslEngineConn* e) {
  QuvSslLockGuard io(&e->ioLock);
  return SSL_has_pending(e->ssl) ? 1 : 0;
}
