// The HTTP client library: HTTP/1.0 and HTTP/1.1 requests for every network client of the daemon.
//
// A user creates an HTTP context (quvHttpInit) with a private memory space of the size it
// chooses, bound to a network memory pool and a TLS context. Inside a context it creates
// templates (standing settings and default headers), connections (one server: host, scheme,
// port) and requests (one method on one path of a connection). Each is named by a 32-bit id:
//
//   bits 28-31  kind: 1 template, 2 connection, 3 request
//   bits 16-27  context id (1..128)
//   bits 0-15   serial per kind and context, 1..0xFFFF (then 1 again)
//
// A template's settings are copied into each connection made from it, and a connection's into
// each request made on it; afterwards every object has settings of its own.
//
// Every public call except the URI routines, the header parsers, quvHttpGlobalInit/Term and the
// debug printouts first checks that the library is initialised (kQuvHttpErrorNotInitialized),
// then its arguments (kQuvHttpErrorInvalidArgument), then that the calling thread has at least
// 16,336 bytes of stack left (kQuvHttpErrorStack): nothing is done on a thread that could
// overflow its stack inside the library. The library starts no threads; every call runs on its
// caller's thread, and any thread may call any operation.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---------------------------------------------------------------------------------------------
// Result codes. 0 or positive is success.

inline constexpr int32_t kQuvHttpErrorNotInitialized = int32_t(0x80431001);  // also: slot free
inline constexpr int32_t kQuvHttpErrorAlreadyInitialized = int32_t(0x80431020);
inline constexpr int32_t kQuvHttpErrorBusy = int32_t(0x80431021);
inline constexpr int32_t kQuvHttpErrorNoMemory = int32_t(0x80431022);
inline constexpr int32_t kQuvHttpErrorNotFound = int32_t(0x80431025);
inline constexpr int32_t kQuvHttpErrorScheme = int32_t(0x80431061);
inline constexpr int32_t kQuvHttpErrorBadResponse = int32_t(0x80431064);
inline constexpr int32_t kQuvHttpErrorNoResponseHeader = int32_t(0x80431065);
inline constexpr int32_t kQuvHttpErrorFinished = int32_t(0x80431066);
inline constexpr int32_t kQuvHttpErrorTimedOut = int32_t(0x80431068);
inline constexpr int32_t kQuvHttpErrorAuthScheme = int32_t(0x80431069);
inline constexpr int32_t kQuvHttpErrorVersion = int32_t(0x8043106A);
inline constexpr int32_t kQuvHttpErrorMethod = int32_t(0x8043106B);
inline constexpr int32_t kQuvHttpErrorReadAfterHead = int32_t(0x8043106F);
inline constexpr int32_t kQuvHttpErrorNotUsable = int32_t(0x80431070);
inline constexpr int32_t kQuvHttpErrorHeaderTooLarge = int32_t(0x80431073);
inline constexpr int32_t kQuvHttpErrorTunnelRefused = int32_t(0x80431075);
inline constexpr int32_t kQuvHttpErrorStack = int32_t(0x80431076);
inline constexpr int32_t kQuvHttpErrorAborted = int32_t(0x80431080);
inline constexpr int32_t kQuvHttpErrorInternal = int32_t(0x80431081);
inline constexpr int32_t kQuvHttpErrorWouldBlock = int32_t(0x80431082);
inline constexpr int32_t kQuvHttpErrorProxy = int32_t(0x80431084);
inline constexpr int32_t kQuvHttpErrorNoStatistics = int32_t(0x80431085);
inline constexpr int32_t kQuvHttpErrorBadId = int32_t(0x80431100);
inline constexpr int32_t kQuvHttpErrorBufferTooSmall = int32_t(0x80431104);
inline constexpr int32_t kQuvHttpErrorInvalidArgument = int32_t(0x804311FE);
inline constexpr int32_t kQuvHttpErrorFieldNotFound = int32_t(0x80432025);
inline constexpr int32_t kQuvHttpErrorMalformedHeader = int32_t(0x80432060);
inline constexpr int32_t kQuvHttpErrorHeaderArgument = int32_t(0x804321FE);
inline constexpr int32_t kQuvHttpErrorMalformedUri = int32_t(0x80433060);
inline constexpr int32_t kQuvHttpErrorTunnelMarker = int32_t(0x80435064);
// Name resolution failed: the resolver's 0x804101DF and 0x804101E1..0x804101E9 in this order.
inline constexpr int32_t kQuvHttpErrorResolveFirst = int32_t(0x80436001);
inline constexpr int32_t kQuvHttpErrorResolveLast = int32_t(0x8043600A);
// All 128 context slots are in use (the TLS library's value for its full table).
inline constexpr int32_t kQuvHttpErrorContextTableFull = int32_t(0x8095F008);

// ---------------------------------------------------------------------------------------------
// Types shared by the operations below.

enum QuvHttpMethods : int32_t {
  kQuvHttpMethodGet = 0,
  kQuvHttpMethodPost = 1,
  kQuvHttpMethodHead = 2,
  kQuvHttpMethodOptions = 3,
  kQuvHttpMethodPut = 4,
  kQuvHttpMethodDelete = 5,
  kQuvHttpMethodTrace = 6,
  kQuvHttpMethodConnect = 7,  // proxy tunnels only; requests cannot be made with it
  kQuvHttpMethodCustom = 8,   // the request carries its own method text
};

inline constexpr int kQuvHttpVersion10 = 1;
inline constexpr int kQuvHttpVersion11 = 2;

enum QuvHttpAuthType : int32_t {
  kQuvHttpAuthBasic = 0,
  kQuvHttpAuthDigest = 1,
  kQuvHttpAuthProxyBasic = 2,
  kQuvHttpAuthProxyDigest = 3,
};

struct QuvSslBlob;    // a DER certificate handed to the TLS verify callback
struct QuvSslCaCerts;  // a list of certificates (TLS library)
struct QuvHttpEpoll;  // an event handle for non-blocking requests

// A negative result vetoes the redirect; *method may be changed.
typedef int (*QuvHttpRedirectCallback)(int reqId, int statusCode, int* method, const char* location,
                                       void* arg);
// A negative result keeps the Cookie field off the request.
typedef int (*QuvHttpCookieSendCallback)(int reqId, const char* url, const char* cookieHeader,
                                         void* arg);
// A non-zero result drops the received Set-Cookie value (not NUL-terminated).
typedef int (*QuvHttpCookieRecvCallback)(int reqId, const char* url, const char* cookie,
                                         unsigned cookieLength, void* arg);
// Fills username and password (256 bytes each); a negative result means no credentials.
typedef int (*QuvHttpAuthInfoCallback)(int reqId, QuvHttpAuthType type, const char* realm,
                                       char* username, char* password, int needEntity,
                                       unsigned char** entityBody, unsigned* entitySize, int* save,
                                       void* arg);
// A negative result fails the handshake; anything else accepts the server's certificate.
typedef int (*QuvHttpsSslCallback)(int sslCtxId, unsigned verifyFlags, QuvSslBlob** certs,
                                   int certCount, void* arg);

// ---------------------------------------------------------------------------------------------
// The library and its contexts.

// Sets up the global lock and the context table; runs from the program's static initialisers.
// Returns 1 (also when already done) or the lock's error.
int32_t quvHttpGlobalInit();
// Does nothing: the library stays up for the life of the process.
int32_t quvHttpGlobalTerm();

// Creates a context with a private memory space of exactly poolSize bytes (every object of the
// context lives there; nothing grows beyond it). netPoolId is the network memory pool that name
// resolvers are made on, sslCtxId the TLS context of its https connections. Returns the context
// id (1..128), kQuvHttpErrorContextTableFull when all 128 slots are in use, or
// kQuvHttpErrorNoMemory. A failure leaves nothing behind: every step made is undone and the slot
// is free again.
int32_t quvHttpInit(int netPoolId, int sslCtxId, unsigned poolSize);
// Ends a context and every object in it, whatever references are outstanding: the caller must
// have stopped its calls on them. kQuvHttpErrorBadId for an id outside 1..128,
// kQuvHttpErrorNotInitialized for a context that is not live.
int32_t quvHttpTerm(int ctxId);

struct QuvHttpMemoryPoolStats {
  uint32_t poolSize;
  uint32_t maxInuseSize;
  uint32_t currentInuseSize;
};
static_assert(sizeof(QuvHttpMemoryPoolStats) == 12);
int32_t quvHttpGetMemoryPoolStats(int ctxId, QuvHttpMemoryPoolStats* stats);

// The Accept-Encoding gzip default copied into every new template (initially 0).
int32_t quvHttpSetDefaultAcceptEncodingGZIPEnabled(int enable);

// ---------------------------------------------------------------------------------------------
// Templates, connections, requests.

// version: kQuvHttpVersion10 or kQuvHttpVersion11 (else kQuvHttpErrorVersion). The template's
// only header is User-Agent: "<userAgent> libhttp/<system software version> (Zentrova 4)", or
// without a user agent "libhttp/<version> (Zentrova 4)". autoProxyConf: take the proxy from the
// system's connection settings.
int32_t quvHttpCreateTemplate(int ctxId, const char* userAgent, int httpVersion, int autoProxyConf);
int32_t quvHttpDeleteTemplate(int tmplId);

// url: "http" or "https" with a host (kQuvHttpErrorInvalidArgument without host or scheme,
// kQuvHttpErrorScheme for another scheme). User information in the URL (name and password)
// becomes the connection's credentials. Host names above 255 and user names or passwords above
// 256 characters are refused with kQuvHttpErrorInvalidArgument.
int32_t quvHttpCreateConnectionWithURL(int tmplId, const char* url, int enableKeepalive);
int32_t quvHttpCreateConnection(int tmplId, const char* host, const char* scheme,
                                unsigned short port, int enableKeepalive);
int32_t quvHttpDeleteConnection(int connId);

// method: GET, POST, HEAD, PUT, DELETE, TRACE or custom (kQuvHttpErrorMethod otherwise). The
// path's dot segments are removed. A CR or LF in the path, query, fragment, user name or password
// is refused with kQuvHttpErrorInvalidArgument, and so are a query or fragment above 0x3FFF
// characters.
int32_t quvHttpCreateRequestWithURL(int connId, int method, const char* url,
                                    uint64_t contentLength);
int32_t quvHttpCreateRequest(int connId, int method, const char* path, uint64_t contentLength);
// The same with a method text of the caller's (the method is kQuvHttpMethodCustom).
int32_t quvHttpCreateRequestWithURL2(int connId, const char* methodText, const char* url,
                                     uint64_t contentLength);
int32_t quvHttpCreateRequest2(int connId, const char* methodText, const char* path,
                              uint64_t contentLength);
// Stops a running transaction (its connection is closed) and deletes the request.
int32_t quvHttpDeleteRequest(int reqId);
// Makes calls blocked in the request's transaction return kQuvHttpErrorAborted (or the socket's
// abort error). A second abort does nothing. The forced form aborts the connection even before
// the transaction has used it.
int32_t quvHttpAbortRequest(int reqId);
int32_t quvHttpAbortRequestForce(int reqId);

// Only before the request was sent (kQuvHttpErrorBusy afterwards).
int32_t quvHttpSetRequestContentLength(int reqId, uint64_t length);
int32_t quvHttpGetStatusCode(int reqId, int* status);
// *result: 0 with the length when the response has a Content-Length and is not gzip-encoded;
// otherwise *length is 0 and *result 2 for a chunked body, else 1.
int32_t quvHttpGetResponseContentLength(int reqId, int* result, uint64_t* length);
// A NUL-terminated copy of the raw response header block, owned by the request; *headerSize
// counts the NUL.
int32_t quvHttpGetAllResponseHeaders(int reqId, char** header, unsigned* headerSize);
int32_t quvHttpGetLastErrno(int reqId, int* err);

// ---------------------------------------------------------------------------------------------
// The transaction.

// Runs the request: leases its connection (waiting up to the connect time-out for another
// request to finish with it), resolves, connects, sends the header and the body, and receives
// the response header. body and size are this call's piece of the request body:
//   - with a Content-Length (the request's content length), pieces are taken from successive
//     calls until the length is sent (a longer piece is cut); a call that leaves body to send
//     returns 0, and the call that completes it goes on to the response;
//   - with chunked transfer, each call's piece is one chunk, and a call with size 0 sends the
//     last chunk and goes on to the response.
// A call that needs a piece but gets none returns kQuvHttpErrorInvalidArgument and changes
// nothing. Returns 0 with the response header received (quvHttpReadData reads the body; a HEAD
// request or a body of length 0 is finished already), kQuvHttpErrorWouldBlock in non-blocking
// mode, kQuvHttpErrorFinished once finished, or an error, which the request keeps (later calls
// return it). Through a proxy, failing to reach the proxy returns kQuvHttpErrorProxy and
// quvHttpGetLastErrno gives the cause. A kept-alive connection that the server dropped is
// replaced once, silently, when the request's whole body is still at hand (in this call).
int32_t quvHttpSendRequest(int reqId, const void* body, unsigned size);
// The response body: bytes stored (> 0), 0 at its end, kQuvHttpErrorWouldBlock, or an error
// (kQuvHttpErrorBadResponse for a malformed or cut-short body). Chunks are decoded and gzip or
// zlib content inflated. The read that completes the body ends the transaction: the connection
// is kept for the next request on it, or closed, and the lease given back.
int32_t quvHttpReadData(int reqId, void* buf, unsigned size);

// ---------------------------------------------------------------------------------------------
// Settings of a template, connection or request (any of the three ids unless said otherwise).
// A rejected value leaves the setting as it was. A connection's settings change only while no
// request uses it: the call waits for the connection's lease up to its connect time-out
// (kQuvHttpErrorBusy after that).

// Redirects (status 300, 301, 302, 303 and 307 with a Location) are followed up to 6 times per
// request unless switched off; 303 continues with GET. The callback sees each one first and may
// veto it (the 3xx response then reaches the caller) or change the method. A Location holding
// CR, LF, blanks or other control bytes fails the request with kQuvHttpErrorBadResponse. A
// redirect to another scheme, host or port runs on a new connection of the request's own and
// takes no credentials along: the URL's user name and password and every Authorization field
// stay behind. Permanent redirects (301) are remembered per context (the 16 most recently used),
// so a later request for the same URL and method goes to the target at once.
int32_t quvHttpSetAutoRedirect(int id, int enable);
int32_t quvHttpGetAutoRedirect(int id, int* enable);
int32_t quvHttpSetRedirectCallback(int id, QuvHttpRedirectCallback callback, void* arg);
// Empties the context's cache of permanent redirects (entries a request is reading go once it
// is done with them).
int32_t quvHttpRedirectCacheFlush(int ctxId);
// Attempts and time-outs must be non-zero (and attempts not negative).
int32_t quvHttpSetResolveRetry(int id, int retry);
int32_t quvHttpSetResolveTimeOut(int id, unsigned microseconds);
int32_t quvHttpSetConnectTimeOut(int id, unsigned microseconds);
int32_t quvHttpSetSendTimeOut(int id, unsigned microseconds);
int32_t quvHttpSetRecvTimeOut(int id, unsigned microseconds);
int32_t quvHttpSetNonblock(int id, int enable);
int32_t quvHttpGetNonblock(int id, int* enable);
// Stored and readable; nothing in the transaction uses it.
int32_t quvHttpSetEpollId(int id, int epollId, void* arg);
int32_t quvHttpGetEpollId(int id, int* epollId);
int32_t quvHttpSetCookieEnabled(int id, int enable);
int32_t quvHttpGetCookieEnabled(int id, int* enable);
int32_t quvHttpSetCookieSendCallback(int id, QuvHttpCookieSendCallback callback, void* arg);
int32_t quvHttpSetCookieRecvCallback(int id, QuvHttpCookieRecvCallback callback, void* arg);
// HTTPS option bits (default 0x425): the public forms take bits within 0x3F, the private forms
// within 0xD3F; anything outside is kQuvHttpErrorInvalidArgument.
int32_t quvHttpsEnableOption(int id, unsigned mask);
int32_t quvHttpsDisableOption(int id, unsigned mask);
int32_t quvHttpsEnableOptionPrivate(int id, unsigned mask);
int32_t quvHttpsDisableOptionPrivate(int id, unsigned mask);
// Stored and readable; nothing in the transaction uses them.
int32_t quvHttpSetIfMode(int id, uint8_t mode);
int32_t quvHttpGetIfMode(int id, uint8_t* mode);
int32_t quvHttpSetIcmOption(int reqId, int option);
int32_t quvHttpGetIcmOption(int id, int* option);  // always kQuvHttpErrorInvalidArgument
int32_t quvHttpSetAcceptEncodingGZIPEnabled(int id, int enable);
int32_t quvHttpGetAcceptEncodingGZIPEnabled(int id, int* enable);
// mode switches the explicit proxy on or off (and the system proxy off); host (at most 255
// characters) and port name it.
int32_t quvHttpSetProxy(int id, int mode, int version, const char* host, unsigned short port);
// Socket options 0x1203 and 0x1201 for the request's socket; -1: not applied.
int32_t quvHttpSetPriorityOption(int id, int value);
int32_t quvHttpSetPolicyOption(int id, int value);
int32_t quvHttpSetChunkedTransferEnabled(int id, int enable);
// Whether an answer whose first bytes are not "HTTP/" is taken as an HTTP/0.9 answer, all of it
// body, with status 200 (1, the default), or refused (0): it then fails the request with
// kQuvHttpErrorMalformedHeader, or kQuvHttpErrorBadResponse when it ends before an empty line.
int32_t quvHttpSetAcceptHttp09(int id, int enable);
int32_t quvHttpGetAcceptHttp09(int id, int* enable);
// HTTPS. Certificates and the CA list belong to the context's TLS context (the TLS library's
// quvSslLoadCert, quvSslUnloadCert, quvSslGetCaList and quvSslFreeCaList, with its results).
int32_t quvHttpsLoadCert(int ctxId, int caCount, QuvSslBlob** caCerts, QuvSslBlob* clientCert,
                         QuvSslBlob* privateKey);
int32_t quvHttpsUnloadCert(int ctxId);
int32_t quvHttpsGetCaList(int ctxId, QuvSslCaCerts* list);
int32_t quvHttpsFreeCaList(int ctxId, QuvSslCaCerts* list);
// The verify callback and the TLS version (the TLS library's selector, checked when a connection
// starts) are taken from the connection when its TLS starts: set them on the template or the
// connection (a request's copy has no effect). The callback takes a template or connection id
// (kQuvHttpErrorBadId for a request). A connection's are changed while no request uses it.
int32_t quvHttpsSetSslCallback(int id, QuvHttpsSslCallback callback, void* arg);
int32_t quvHttpsSetSslVersion(int id, int version);
// The TLS error and verify flags of the last failed handshake on a connection (or a request's
// current connection; kQuvHttpErrorBadId for a template). A proxy that refused the tunnel leaves
// kQuvHttpErrorTunnelMarker as the error.
int32_t quvHttpsGetSslError(int id, int* sslError, unsigned* verifyFlags);
// Always 0 in *created: no connection reports a TLS context of its own.
int32_t quvHttpSslIsCtxCreated(int id, int* created);

// Authentication. A 401 or 407 with a Basic or Digest challenge (qop "auth", algorithms MD5 and
// MD5-sess) is answered and the request sent again, at most 6 times per request: with the user
// name and password of the request's URL (once, for a server), else with credentials from the
// context's cache for that protection space, else with those the callback gives (a negative
// answer: none, and the challenge reaches the caller). Credentials are kept in the cache for the
// scheme, host, port and folder of the request's target; once the server or proxy accepted them
// they are sent with later requests to that space before any challenge.
int32_t quvHttpSetAuthInfoCallback(int id, QuvHttpAuthInfoCallback callback, void* arg);
// Switches the Basic and Digest answers together; the getter reports 1 when either is on.
int32_t quvHttpSetAuthEnabled(int id, int enable);
int32_t quvHttpGetAuthEnabled(int id, int* enable);

// The authentication cache of a context: 4 protection spaces unless set otherwise (0 or less:
// none is kept). A flush forgets every entry (one a request is using goes when it is done).
int32_t quvHttpAuthCacheFlush(int ctxId);
int32_t quvHttpAuthCacheSetEntryMax(int ctxId, int max);
int32_t quvHttpAuthCacheGetEntryMax(int ctxId, int* max);
// The entries the callback asked to save, as a block that quvHttpAuthCacheImport takes back
// (size query: a null buf gives the size in *require). The block holds the user names and
// passwords in the clear: it is a secret, to be kept only where secrets are kept.
// kQuvHttpErrorBufferTooSmall when size is short.
int32_t quvHttpAuthCacheExport(int ctxId, void* buf, unsigned size, unsigned* require);
// Adds the entries of an exported block. A block that is cut short, that would fill the cache
// (its count of entries and the cache's reach the maximum) gives kQuvHttpErrorBufferTooSmall; one
// of another format or with a damaged entry kQuvHttpErrorInvalidArgument. Entries read before a
// damaged one stay.
int32_t quvHttpAuthCacheImport(int ctxId, const void* buf, unsigned size);

// ---------------------------------------------------------------------------------------------
// Extra header fields of a template, connection or request (copied like the settings). Names of
// at most 4095 and values of at most 65535 characters; a CR, LF or NUL in either is refused with
// kQuvHttpErrorInvalidArgument.

// mode 0 replaces every field of that name, mode 1 adds one more.
int32_t quvHttpAddRequestHeader(int id, const char* name, const char* value, unsigned mode);
// line is "name: value"; mode must be 1.
int32_t quvHttpAddRequestHeaderRaw(int id, const char* line, int mode);
// Removes every field of that name (case-insensitive); kQuvHttpErrorNotFound when there was none.
int32_t quvHttpRemoveRequestHeader(int id, const char* name);

struct QuvHttpHeaderPair {
  const char* name;
  const char* value;
};
// The fields a request will send: its extra fields in order, the connection field, the
// Content-Length (POST, PUT, DELETE) and Accept-Encoding. With items, *count is its capacity on
// entry; *count becomes the number of fields (kQuvHttpErrorBufferTooSmall when items could not
// take them all). The Content-Length value is written into buf (*bufSize bytes at most; with a
// null buf *bufSize becomes 21); the other texts are the request's own.
int32_t quvHttpRequestGetAllHeaders(int reqId, QuvHttpHeaderPair* items, int* count, char* buf,
                                    int* bufSize);

// ---------------------------------------------------------------------------------------------
// Response header parsers: plain functions over the caller's text (no set-up, no lock).

// A status line "HTTP/<major>.<minor> <3 digits><reason>\n": the length up to and including its
// LF. The reason starts right after the code (its separating blank included) and excludes a CR
// before the LF. kQuvHttpErrorMalformedHeader, or kQuvHttpErrorHeaderArgument for a null output.
int32_t quvHttpParseStatusLine(const char* line, unsigned lineLen, int* major, int* minor,
                               int* code, const char** reason, int* reasonLen);
// The value of the first field named fieldName (any case) in a header block: the offset of the
// value's end, or 0 for an empty value (*value null). Folded continuation lines belong to the
// value. kQuvHttpErrorFieldNotFound, kQuvHttpErrorMalformedHeader (null header) or
// kQuvHttpErrorHeaderArgument.
int32_t quvHttpParseResponseHeader(const char* header, unsigned headerLen, const char* fieldName,
                                   const char** value, unsigned* valueLen);

// ---------------------------------------------------------------------------------------------
// URI routines: plain functions over the caller's buffers. They need no context, take no lock,
// allocate nothing and may run on any thread.
//
// The routines that produce text follow one size-query protocol: with an output buffer the
// result is written there and, when `require` is given too, the bytes it needs (NUL included)
// go to *require. With a null output only *require is written (input is still checked). Both
// null: kQuvHttpErrorInvalidArgument. A capacity `prepare` below the need:
// kQuvHttpErrorNoMemory.

// A URL split into its parts. The texts live in the pool handed to the parse or copy and are
// valid as long as it is.
struct QuvHttpUriElement {
  int32_t opaque;        // 1 when the URL has no "//" authority marker
  const char* scheme;    // without ':'; "" when none
  const char* username;  // as written, not decoded; "" when none
  const char* password;
  const char* hostname;
  const char* path;      // dot segments removed
  const char* query;     // with its '?'
  const char* fragment;  // with its '#'
  uint16_t port;         // explicit, or the scheme's default (0 when it has none)
  uint8_t reserved[10];
};
static_assert(offsetof(QuvHttpUriElement, scheme) == sizeof(void*));
static_assert(offsetof(QuvHttpUriElement, fragment) == 7 * sizeof(void*));
static_assert(offsetof(QuvHttpUriElement, port) == 8 * sizeof(void*));
static_assert(offsetof(QuvHttpUriElement, reserved) == 8 * sizeof(void*) + 2);

// Components of quvHttpUriBuild, written in this order ("//" always follows the scheme when the
// element is not opaque).
inline constexpr unsigned kQuvHttpUriScheme = 0x01;
inline constexpr unsigned kQuvHttpUriHost = 0x02;
inline constexpr unsigned kQuvHttpUriPort = 0x04;  // unless the scheme's default (0 without one)
inline constexpr unsigned kQuvHttpUriPath = 0x08;
inline constexpr unsigned kQuvHttpUriUser = 0x10;
inline constexpr unsigned kQuvHttpUriPassword = 0x20;
inline constexpr unsigned kQuvHttpUriQuery = 0x40;
inline constexpr unsigned kQuvHttpUriFragment = 0x80;

// Longest components a URL may carry through the library; longer ones are refused with
// kQuvHttpErrorInvalidArgument rather than cut.
inline constexpr unsigned kQuvHttpUriSchemeMax = 32;
inline constexpr unsigned kQuvHttpUriUserMax = 256;  // user name and password each
inline constexpr unsigned kQuvHttpUriHostMax = 255;
inline constexpr unsigned kQuvHttpUriPathMax = 0x3FFF;  // path, query and fragment each

// Percent-encodes every byte but A-Z, a-z, 0-9, '-', '.', '_' and '~' ("%2B", upper case).
int32_t quvHttpUriEscape(char* out, unsigned* require, unsigned prepare, const char* in);
// Decodes "%xx" (either case); '+' stays. kQuvHttpErrorMalformedUri for a '%' without two hex
// digits, and then nothing is written.
int32_t quvHttpUriUnescape(char* out, unsigned* require, unsigned prepare, const char* in);
// Splits url into out, its texts packed into pool (prepare bytes). With a null out or pool only
// *require is computed. kQuvHttpErrorMalformedUri for a null url, a malformed port (more than
// five digits, above 65535, or followed by anything but the end or '/'), or components that
// quvHttpUriBuild would write as another URL; kQuvHttpErrorInvalidArgument for a component above
// its limit. What it accepts, quvHttpUriBuild writes whole as a URL that parses back the same.
int32_t quvHttpUriParse(QuvHttpUriElement* out, const char* url, void* pool, unsigned* require,
                        unsigned prepare);
// Writes the components of src that option selects (kQuvHttpUri* bits).
int32_t quvHttpUriBuild(char* out, unsigned* require, unsigned prepare,
                        const QuvHttpUriElement* src, unsigned option);
// Removes "./" and "../" segments from a path that begins with '/' (srcSize = its length + 1);
// other paths are copied unchanged. dst may be src.
int32_t quvHttpUriSweepPath(char* dst, const char* src, unsigned srcSize);
// Resolves relativeUri against url (option must be 0). A reference with "//" is returned as it
// is; otherwise the base's scheme, user information, host and port are kept and the reference
// replaces the base path's last segment (or the whole path when it begins with '/'). The result
// is not swept. The output buffer also serves as work space: prepare must cover *require.
int32_t quvHttpUriMerge(char* mergedUrl, const char* url, const char* relativeUri,
                        unsigned* require, unsigned prepare, unsigned option);
// Copies scheme, host, path, user name and password of src (and its port) into dst with their
// texts in pool. On kQuvHttpErrorNoMemory dst and the pool are cleared.
int32_t quvHttpUriCopy(QuvHttpUriElement* dst, const QuvHttpUriElement* src, void* pool,
                       unsigned prepare, unsigned* require);

// ---------------------------------------------------------------------------------------------
// Cookies. Each context keeps one cookie jar. Requests whose cookies are enabled (the default)
// store the Set-Cookie fields of their responses there and carry a Cookie field built from it;
// the receive and send callbacks (set on a template, connection or request) may veto either.
//
// The jar takes a domain attribute only when it names at least two labels (three under a
// two-letter top-level label unless the second-level label has three characters or more, or the
// top-level label is com, edu, net, org, gov, mil or int); a cookie without one is kept for the
// host and the names under it, and one from a dotted IPv4 address for that address alone.
// Paths match by prefix, any case. Max-Age wins over expires. Values with a CR or LF are dropped.
// The jar is bounded in total bytes, bytes per cookie, cookies and cookies per domain; when it is
// full, whole domains go, least recently used first.

// Stores the Set-Cookie value `cookie` (cookieLength bytes; 0: up to its NUL) as if received from
// url. kQuvHttpErrorInvalidArgument for a null argument, a value without a cookie, or a cookie
// that its domain attribute or its texts drop; kQuvHttpErrorHeaderArgument when its domain does
// not match the URL's host; kQuvHttpErrorBufferTooSmall when it is over the size limits. A
// cookie that finds no room is discarded with 0.
int32_t quvHttpAddCookie(int ctxId, const char* url, const char* cookie, unsigned cookieLength);
// The Cookie field value that a request to url would carry, with the size query of the URI
// routines: *require is 1 + the sum of (cookie text + 2); a prepare below it gives
// kQuvHttpErrorBufferTooSmall. kQuvHttpErrorNotFound when no cookie is for url.
int32_t quvHttpGetCookie(int ctxId, const char* url, char* cookie, unsigned* require,
                         unsigned prepare);
// Removes every cookie.
int32_t quvHttpCookieFlush(int ctxId);

// The export block: a 32-bit body length (little-endian), the MD5 of the body, then one record
// per cookie that has an expiry still ahead (cookies without one are not exported), least
// recently used domains first. A record is a run of items {tag byte, 16-bit length, bytes}: 1
// the expiry tick (8 bytes, first), 2 domain, 3 name, 4 value, 5 path, 6 comment, 7 comment URL,
// 8 ports (16 bits each), 9 port count (4 bytes), 10 secure (0 bytes), 0xFF the end (0 bytes).
// A reader skips tags it does not know.
//
// With buf, the records that fit in prepare bytes are written (a domain whose next record does
// not fit is left out from there on) and *require, when given, is the block's length; prepare
// below 20 gives kQuvHttpErrorBufferTooSmall. With a null buf, *require is the length of the
// whole block. Both null: kQuvHttpErrorInvalidArgument.
int32_t quvHttpCookieExport(int ctxId, void* buf, unsigned prepare, unsigned* require);
// Replaces the jar's cookies by those of an export block. A block whose length or digest does
// not check out is refused with kQuvHttpErrorInvalidArgument and the jar is left as it was.
// Records without a domain, a path, or a name or value, and records already expired, are
// skipped.
int32_t quvHttpCookieImport(int ctxId, const void* buf, unsigned size);

// The limits (defaults 81920 bytes in all, 4096 bytes of name and value per cookie, 3000 cookies,
// 50 cookies per domain). Each setter empties the jar first. A per-domain limit of 0 stops the
// storing of received cookies.
int32_t quvHttpSetCookieTotalMaxSize(int ctxId, unsigned value);
int32_t quvHttpSetCookieMaxSize(int ctxId, unsigned value);
int32_t quvHttpSetCookieMaxNum(int ctxId, unsigned value);
int32_t quvHttpSetCookieMaxNumPerDomain(int ctxId, unsigned value);

struct QuvHttpCookieStats {
  uint32_t totalSize;  // bytes held by cookies, removed ones until they are freed
  uint32_t num;
  uint32_t peakTotalSize;
  uint32_t peakNum;
  uint32_t removedNum;  // cookies removed by eviction, the per-domain limit or replacement
};
static_assert(sizeof(QuvHttpCookieStats) == 20);
static_assert(offsetof(QuvHttpCookieStats, removedNum) == 16);
int32_t quvHttpGetCookieStats(int ctxId, QuvHttpCookieStats* stats);

// ---------------------------------------------------------------------------------------------
// Non-blocking requests. With quvHttpSetNonblock on, quvHttpSendRequest and quvHttpReadData never
// wait: each call goes as far as the sockets allow and returns kQuvHttpErrorWouldBlock otherwise.
// The caller attaches its requests to an event handle (quvHttpSetEpoll, before the first send)
// and waits on it with quvHttpWaitRequest until one of them can go on, then calls again.
//
//   QuvHttpEpoll* eh;
//   quvHttpCreateEpoll(ctx, &eh);
//   quvHttpSetNonblock(req, 1);
//   quvHttpSetEpoll(req, eh, myArg);
//   while (quvHttpSendRequest(req, nullptr, 0) == kQuvHttpErrorWouldBlock)
//     quvHttpWaitRequest(eh, events, 16, -1);
//
// Any thread may wait while others send and read on the handle's requests.

// Events of a request (QuvHttpWaitEvent::events).
inline constexpr uint32_t kQuvHttpWaitReadable = 0x01;
inline constexpr uint32_t kQuvHttpWaitWritable = 0x02;
inline constexpr uint32_t kQuvHttpWaitFailed = 0x08;            // the request failed; error stored
inline constexpr uint32_t kQuvHttpWaitEnded = 0x10;             // the transaction was ended
inline constexpr uint32_t kQuvHttpWaitResolved = 0x10000;       // the name lookup is done
inline constexpr uint32_t kQuvHttpWaitResolveFailed = 0x20000;  // error stored
// The request's state (QuvHttpWaitEvent::status), as it was when the event came.
inline constexpr uint32_t kQuvHttpWaitStatusSending = 0x01;   // no response yet
inline constexpr uint32_t kQuvHttpWaitStatusResponse = 0x02;  // response available or finished
inline constexpr uint32_t kQuvHttpWaitStatusBodyToRead = 0x04;
inline constexpr uint32_t kQuvHttpWaitStatusFinishedWithBody = 0x08;
inline constexpr uint32_t kQuvHttpWaitStatusFailed = 0x80000000;

struct QuvHttpWaitEvent {
  uint32_t events;
  uint32_t status;
  int32_t id;     // the request
  void* userArg;  // as given to quvHttpSetEpoll
};
static_assert(offsetof(QuvHttpWaitEvent, id) == 8);
static_assert(offsetof(QuvHttpWaitEvent, userArg) == 16);

// A handle in the context's memory with a network event queue named "QuvLibHttp".
int32_t quvHttpCreateEpoll(int ctxId, QuvHttpEpoll** handle);
// Ends the handle: a thread waiting on it returns, and requests still attached to it fail their
// next step with kQuvHttpErrorInvalidArgument.
int32_t quvHttpDestroyEpoll(int ctxId, QuvHttpEpoll* handle);
// Attaches a template, connection or request to the handle with the argument that its events
// carry (attaching again only changes the argument); requests made from a template or
// connection take the handle along but must be attached themselves.
int32_t quvHttpSetEpoll(int id, QuvHttpEpoll* handle, void* userArg);
// Detaches a request: its registrations go and it has no handle any more.
int32_t quvHttpUnsetEpoll(int reqId);
// Always kQuvHttpErrorInvalidArgument: the handle is not read back.
int32_t quvHttpGetEpoll(int id, QuvHttpEpoll** handle, void** userArg);
// Waits until a request of the handle can go on, up to timeout microseconds (0: only look;
// negative: no limit), and writes at most maxEvents records. Returns their number, 0 when the
// time ran out, kQuvHttpErrorAborted once the handle was aborted, or the network layer's error
// (its abort result for a wait that quvHttpAbortWaitRequest ended). An idle kept-alive connection
// that the server closes is closed here, without a record.
int32_t quvHttpWaitRequest(QuvHttpEpoll* handle, QuvHttpWaitEvent* events, int maxEvents,
                           int timeout);
// Ends a wait on the handle from any thread; every later wait fails with kQuvHttpErrorAborted.
int32_t quvHttpAbortWaitRequest(QuvHttpEpoll* handle);

// ---------------------------------------------------------------------------------------------
// Debug printouts and statistics (nothing in the daemon calls them).

int32_t quvHttpDbgSetPrintf(void* anything);  // does nothing
void quvHttpDbgShowStat();
void quvHttpDbgShowMemoryPoolStat();
void quvHttpDbgShowRequestStat();
void quvHttpDbgShowConnectionStat();

struct QuvHttpDbgConnectionStat {
  int32_t alive;  // 1: idle, connected and its socket still established
  int32_t aborted;
  int32_t socket;
  int32_t resolverId;
};
struct QuvHttpDbgRequestStat {
  int32_t socket;
  int32_t icmSocket;
  int32_t resolverId;
};
int32_t quvHttpDbgGetConnectionStat(int connId, QuvHttpDbgConnectionStat* stat);
int32_t quvHttpDbgGetRequestStat(int reqId, QuvHttpDbgRequestStat* stat);

}  // extern "C"
