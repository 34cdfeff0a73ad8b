// The TLS library: TLS client connections over TCP sockets that the caller has already
// connected, for the daemon's network clients (the HTTP client makes its https connections here;
// other users only create and end contexts and hand the id on).
//
// A context (quvSslInit) owns a private memory pool of exactly the size asked, one TLS engine
// instance (an OpenSSL SSL_CTX), its connections, the trusted roots and the client identity
// loaded into it. A connection is made over a socket and a server host name, connected
// (handshake with server-certificate verification), used to send and receive, closed and deleted.
// The library's own records (connections, certificate copies, the blobs it hands out) come from
// the pool; OpenSSL's own memory comes from the process heap. No thread is started: every call
// runs on its caller's thread, and socket I/O goes through the socket library, so a socket's
// time-outs and its abort (quvNetSocketAbort) apply to TLS I/O too. Nothing is logged.
//
// Results: 0 or a positive value on success; errors are the codes below. Ids: contexts 1..128;
// connection ids carry 4 in bits 28-31, the context id in bits 16-27 and a serial 1..0xFFFF.
#pragma once

#include <cstdint>

extern "C" {

// ---------------------------------------------------------------------------------------------
// Result codes.

// The library's own conditions.
inline constexpr int32_t kQuvSslErrorNotInitialized = int32_t(0x8095F001);  // or context not live
inline constexpr int32_t kQuvSslErrorNoStatistics = int32_t(0x8095F003);
inline constexpr int32_t kQuvSslErrorNoCertificate = int32_t(0x8095F004);
inline constexpr int32_t kQuvSslErrorPemConversion = int32_t(0x8095F005);
inline constexpr int32_t kQuvSslErrorBadId = int32_t(0x8095F006);  // or connection not found
inline constexpr int32_t kQuvSslErrorInvalidArgument = int32_t(0x8095F007);
inline constexpr int32_t kQuvSslErrorNoSpace = int32_t(0x8095F008);  // no slot; buffer too small
inline constexpr int32_t kQuvSslErrorInconsistent = int32_t(0x8095F009);
// Verification failures (the code of the first verify flag set, in the order host name,
// trusted root, notAfter, notBefore, other).
inline constexpr int32_t kQuvSslErrorVerify = int32_t(0x8095F00A);
inline constexpr int32_t kQuvSslErrorVerifyHostName = int32_t(0x8095F00B);
inline constexpr int32_t kQuvSslErrorVerifyNoTrustedRoot = int32_t(0x8095F00C);
inline constexpr int32_t kQuvSslErrorVerifyExpired = int32_t(0x8095F00D);
inline constexpr int32_t kQuvSslErrorVerifyNotYetValid = int32_t(0x8095F00E);
// The socket would block, or its time-out ran out.
inline constexpr int32_t kQuvSslErrorWouldBlock = int32_t(0x8095F00F);
// The peer sent a fatal alert.
inline constexpr int32_t kQuvSslErrorFatalAlert = int32_t(0x8095F010);
inline constexpr int32_t kQuvSslErrorNoMemory = int32_t(0x809517D5);

// TLS engine codes (0x8095 and the engine's error number) that reach callers unchanged.
inline constexpr int32_t kQuvSslEngineErrorPeerClosed = int32_t(0x8095170D);  // 5901
inline constexpr int32_t kQuvSslEngineErrorWouldBlock = int32_t(0x80951725);  // 5925
inline constexpr int32_t kQuvSslEngineErrorNullPointer = int32_t(0x80951771);
inline constexpr int32_t kQuvSslEngineErrorBadSocket = int32_t(0x8095177A);  // or a size of 0
// All 128 engine connections of the context are open.
inline constexpr int32_t kQuvSslEngineErrorTooManyConnections = int32_t(0x80951D4D);
inline constexpr int32_t kQuvSslEngineErrorFatalAlert = int32_t(0x80951D7A);  // 7546
// Any other failure of the TLS protocol reported by OpenSSL (no common version or cipher, a
// malformed record, a handshake that failed before, a key that does not match its certificate).
inline constexpr int32_t kQuvSslEngineErrorProtocol = int32_t(0x80951E00);
// A DER certificate that cannot be read.
inline constexpr int32_t kQuvSslEngineErrorBadCertificate = int32_t(0x80951E01);

// Socket errors of the socket library (0x8041xxxx, for example an abort) pass through unchanged.

// ---------------------------------------------------------------------------------------------
// Options, verify flags, versions, limits.

// Option bits of a connection.
inline constexpr uint32_t kQuvSslOptionVerify = 0x01;   // clear: every certificate is accepted
inline constexpr uint32_t kQuvSslOptionStored2 = 0x02;  // stored, read by nothing
inline constexpr uint32_t kQuvSslOptionHostName = 0x04;
inline constexpr uint32_t kQuvSslOptionNotAfter = 0x08;
inline constexpr uint32_t kQuvSslOptionNotBefore = 0x10;
inline constexpr uint32_t kQuvSslOptionTrustedRoot = 0x20;
inline constexpr uint32_t kQuvSslOptionGroup1Only = 0x100;  // roots: loaded ones and group 1
inline constexpr uint32_t kQuvSslOptionStored400 = 0x400;   // stored, read by nothing
inline constexpr uint32_t kQuvSslOptionStored800 = 0x800;   // stored, read by nothing
inline constexpr uint32_t kQuvSslOptionsDefault = 0x425;
inline constexpr uint32_t kQuvSslOptionMaskPublic = 0x3F;
inline constexpr uint32_t kQuvSslOptionMaskInternal = 0xD3F;

// Verify flags: the error classes of a verification.
inline constexpr uint32_t kQuvSslVerifyFlagOther = 0x02;  // signature, weak algorithm, usage...
inline constexpr uint32_t kQuvSslVerifyFlagHostName = 0x04;
inline constexpr uint32_t kQuvSslVerifyFlagExpired = 0x08;
inline constexpr uint32_t kQuvSslVerifyFlagNotYetValid = 0x10;
inline constexpr uint32_t kQuvSslVerifyFlagNoTrustedRoot = 0x20;

// Version selectors (quvSslSetSslVersion). SSL 3.0 cannot be had: its selector fails the
// connect like an unknown one. TLS 1.0 and 1.1 are negotiated only where OpenSSL's security
// level allows them (Debian's default level 2 does not: the handshake then fails).
inline constexpr int32_t kQuvSslVersionDefault = 0;
inline constexpr int32_t kQuvSslVersionSsl30 = 2;
inline constexpr int32_t kQuvSslVersionTls10 = 3;
inline constexpr int32_t kQuvSslVersionTls11 = 4;

inline constexpr int kQuvSslContextMax = 128;
inline constexpr int kQuvSslEngineConnectionMax = 128;  // open connections of one context

// ---------------------------------------------------------------------------------------------
// Records.

// A byte string. Certificates handed in are PEM texts (no terminating NUL needed); certificates
// handed out are DER.
struct QuvSslBlob {
  unsigned char* data;
  uint32_t size;
};

// A list of certificates (DER) handed out by quvSslGetCaList.
struct QuvSslCaCerts {
  QuvSslBlob** certs;
  int32_t count;
};

// Pool statistics: the block size, the peak of bytes in use, the bytes in use now.
struct QuvSslPoolStats {
  uint32_t poolSize;
  uint32_t maxInuseSize;
  uint32_t currentInuseSize;
};
static_assert(sizeof(QuvSslPoolStats) == 12);

// A certificate text of the built-in CA list, chained (quvSslLoadRootCACert). Each node lies in
// the caller's buffer right after the NUL-terminated text it points to.
struct QuvSslPemNode {
  const char* text;
  QuvSslPemNode* next;
};

// A subject or issuer name read from a certificate (quvSslGetSubjectName); opaque.
struct QuvSslCertName;

// Called once per handshake with the verify flags and the certificates the trust-anchor search
// examined (the server's first), followed by the trusted root it found, if any; the array and
// its blobs live only during the call. A negative result fails the handshake with that value;
// any other result accepts the server's certificate whatever the flags say.
typedef int (*QuvSslVerifyCallback)(int ctxId, unsigned verifyFlags, QuvSslBlob** certs,
                                    int certCount, void* arg);

// ---------------------------------------------------------------------------------------------
// The library and its contexts.

// Sets the library up; runs from the program's static initialisers. 1, also when already done.
int32_t quvSslGlobalInit();
// Refuses new contexts from then on; runs as a static finaliser. 0.
int32_t quvSslGlobalTerm();

// A new context with a pool of exactly poolSize bytes (16 KiB of it reserved at once). Returns
// its id 1..128, kQuvSslErrorNoSpace when all 128 are in use, kQuvSslErrorNoMemory, lock errors.
int32_t quvSslInit(unsigned poolSize);
// Ends a context: drops its roots and client identity, closes and frees every connection (their
// sockets stay open; calls still running on them must have been stopped by the caller), ends the
// engine instance and gives the pool back.
int32_t quvSslTerm(int ctxId);
int32_t quvSslGetMemoryPoolStats(int ctxId, QuvSslPoolStats* stats);
// The context's engine instance: its SSL_CTX.
int32_t quvSslGetNanoSSLModuleId(int ctxId, void** instance);
// Does nothing; 0.
int32_t quvSslShowMemoryStat(int any);

// ---------------------------------------------------------------------------------------------
// Connections.

// A new connection over a connected socket (never closed here) to hostName (copied). Returns its
// id, kQuvSslErrorInvalidArgument for a null host name, kQuvSslErrorNoMemory.
int32_t quvSslCreateSslConnection(int ctxId, int socket, const char* hostName);
// The handshake. The first connect (and the first after a close) makes the engine connection
// (kQuvSslEngineErrorTooManyConnections when the context has 128 open ones), after which the
// connection is open even if the handshake fails. 0 after a completed handshake;
// kQuvSslErrorWouldBlock to be called again; a verification failure (kQuvSslErrorVerify*, or
// the verify callback's negative answer); kQuvSslErrorFatalAlert; other errors.
int32_t quvSslConnect(int sslId);
// Bytes accepted (sent), or an error. A size of 0 sends nothing and returns 0.
int32_t quvSslSend(int sslId, const void* data, int size);
// Bytes received; 0 when the peer closed the connection; kQuvSslErrorWouldBlock when the socket
// would block or its receive time-out ran out; other errors.
int32_t quvSslRecv(int sslId, void* buffer, int size);
// 1 when the engine holds bytes of the peer that no receive has handed out yet (decrypted or
// still in a record), 0 when it holds none; an error for a connection without an open engine
// connection. Bytes a kept-alive connection holds before a request is sent answer no request.
int32_t quvSslHasPendingData(int sslId);
// Closes the engine connection, if open (a later connect makes a new one over the same socket).
void quvSslClose(int sslId);
// Deletes the connection: no lookup finds it afterwards; it is freed when the last call still
// working on it returns. Unknown ids are ignored.
void quvSslDeleteSslConnection(int sslId);

int32_t quvSslSetVerifyCallback(int sslId, QuvSslVerifyCallback callback, void* arg);
// Bits outside kQuvSslOptionMaskPublic: kQuvSslErrorInvalidArgument.
int32_t quvSslEnableOption(int sslId, unsigned bits);
int32_t quvSslDisableOption(int sslId, unsigned bits);
// Bits outside kQuvSslOptionMaskInternal: kQuvSslErrorInvalidArgument. The last two are the same.
int32_t quvSslEnableOptionInternal(int sslId, unsigned bits);
int32_t quvSslDisableOptionInternal(int sslId, unsigned bits);
int32_t quvSslDisableOptionInternalInsecure(int sslId, unsigned bits);
// Stores the version selector; it is checked at the next connect.
int32_t quvSslSetSslVersion(int sslId, int version);
// The last TLS error (kQuvSslErrorVerify once a verification found a fault; never reset) and the
// verify flags of the last verification.
int32_t quvSslGetSslError(int sslId, int* sslError, unsigned* verifyFlags);

// ---------------------------------------------------------------------------------------------
// Certificates.

// Loads PEM texts: caCount trusted roots (appended in order), a client certificate and its
// private key; any pointer may be null. The first text that cannot be converted ends the call
// with kQuvSslErrorPemConversion; the roots appended before it stay.
int32_t quvSslLoadCert(int ctxId, int caCount, QuvSslBlob** caCerts, QuvSslBlob* clientCert,
                       QuvSslBlob* privateKey);
// Drops every loaded root and the client identity.
int32_t quvSslUnloadCert(int ctxId);

// Reads certificates of the built-in CA list "/yol_hul/common/cert/CA_LIST.cer": group 1..14
// (0: every group) and a mask of that group's certificates (-1: the group's default mask).
// With list and buffer the texts are copied into buffer (aligned for pointers) and chained in
// reading order from *list, which starts empty; otherwise only counted. *used receives the room
// needed (or used). Returns the number of certificates; kQuvSslErrorNoCertificate for an unknown
// group or a bit outside the group's mask; kQuvSslErrorInvalidArgument for a text that does not
// match its digest; kQuvSslErrorNoMemory when the buffer is too small.
int32_t quvSslLoadRootCACert(int group, int mask, QuvSslPemNode** list, char* buffer,
                             int bufferSize, int* used);
// Every trusted root as DER: the loaded ones, then the whole built-in list. Free with
// quvSslFreeCaList.
int32_t quvSslGetCaList(int ctxId, QuvSslCaCerts* list);
int32_t quvSslFreeCaList(int ctxId, QuvSslCaCerts* list);

// Fields of a DER certificate. Serial number: with buffer, min(*size, length) bytes copied
// (*size unchanged); without it, *size = length.
int32_t quvSslGetSerialNumber(int ctxId, QuvSslBlob* cert, void* buffer, uint32_t* size);
// Name objects (null on any failure), freed with quvSslFreeSslCertName in the same context.
QuvSslCertName* quvSslGetSubjectName(int ctxId, QuvSslBlob* cert);
QuvSslCertName* quvSslGetIssuerName(int ctxId, QuvSslBlob* cert);
int32_t quvSslGetNameEntryCount(int ctxId, QuvSslCertName* name);
// Entry `index` (0-based across the whole name): its attribute type ("commonName",
// "countryName", ... or "" for other types; cut to typeTextSize - 1 characters) and up to
// valueSize value bytes; *valueLength is the full value length.
int32_t quvSslGetNameEntryInfo(int ctxId, QuvSslCertName* name, int index, char* typeText,
                               uint32_t typeTextSize, void* value, uint32_t valueSize,
                               uint32_t* valueLength);
int32_t quvSslFreeSslCertName(int ctxId, QuvSslCertName* name);
// The validity limits as ticks (UTC; 0x80B50004 for a time outside the calendar).
int32_t quvSslGetNotBefore(int ctxId, QuvSslBlob* cert, uint64_t* tick);
int32_t quvSslGetNotAfter(int ctxId, QuvSslBlob* cert, uint64_t* tick);

}  // extern "C"
