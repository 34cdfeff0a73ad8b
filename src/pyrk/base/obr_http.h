// The transfer service's HTTP layer over the HTTP client library (http/quv_http.h):
//
//   ObrHttp             the service's HTTP stack: one network memory pool, one TLS context and
//                       one HTTP context, made by the service's start and ended by its stop;
//                       and a host-name lookup.
//   ObrHttpClient       one HTTP template with its settings. The shared default client
//                       (m_shared) exists while the stack is up; objects that need settings of
//                       their own (a user name and password, other time-outs) own a client.
//   ObrHttpTransaction  one request on a client: its connection and request, time-outs, Basic
//                       authentication, a cancel watch, headers, sending, receiving and the
//                       readers of response header values.
//
// Results are 0 or a negative code; the library's codes (0x8043xxxx HTTP, 0x8095xxxx TLS,
// 0x8041xxxx network) pass through unchanged. Nothing here takes a lock: the library serialises
// its own objects, a transaction serves one thread at a time, and the stack's ids change only on
// the service's start and stop path, before its workers exist and after they are gone.
#pragma once

#include <atomic>
#include <cstdint>

#include "http/quv_http.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_heap.h"

namespace mox::common::cancel_obj {
class CancelObj;
class CancelCall;
}  // namespace mox::common::cancel_obj

namespace obr {

class ObrBuffer;

class ObrHttp {
 public:
  // The pool's name, also given to every resolver made on it.
  static constexpr const char* NET_NAME = "obr_libhttp_net";
  static constexpr int kNetPoolSize = 0x4000;
  static constexpr unsigned kSslPoolSize = 0x80000;
  static constexpr unsigned kHttpPoolSize = 0x80000;

  // Makes the pool, the TLS context and the HTTP context, then the shared client: 0, or the
  // failing step's result, logged, with the earlier steps undone and every id -1. Not called
  // again before term.
  static int init(int defaultPriority, int defaultPolicy);
  // Deletes the shared client, then ends the HTTP context, the TLS context and the pool (each
  // that exists; a failure is logged and the id forgotten all the same): the result of the last
  // library call made, 0 when none was.
  static int term();

  static int getDefaultPriority() { return m_defaultPriority.load(); }
  static int getDefaultPolicy() { return m_defaultPolicy.load(); }

  // Resolves host (blocking, the resolver's default time-out and attempts) on a resolver of its
  // own: 0 with out = the dotted IPv4 text, or the resolver's error with out unchanged.
  static int getIpAddress(const char* host, obrstring& out);

  static std::atomic<int32_t> m_libhttpCtxId;
  static std::atomic<int32_t> m_libnetMemId;
  static std::atomic<int32_t> m_libsslCtxId;
  static std::atomic<int32_t> m_defaultPriority;
  static std::atomic<int32_t> m_defaultPolicy;
};

class ObrHttpClient : public ObrHeapObj {
 public:
  struct CreateParam {
    // Every other text empty, the numbers 0 (the transaction's defaults), the stack's default
    // priority and policy.
    explicit CreateParam(const char* userAgent);
    CreateParam(const CreateParam&) = default;

    obrstring userAgent;
    obrstring userName;  // Basic authentication only when both are set
    obrstring password;
    obrstring reserved;      // not read
    int32_t resolveTimeout;  // microseconds; 0: 4 s with 2 retries
    int32_t resolveRetry;    // used only with a resolveTimeout
    int32_t connectTimeout;  // seconds; 0: 30
    int32_t sendTimeout;     // seconds; 0: 30
    int32_t recvTimeout;     // seconds; 0: 30
    uint8_t flag;            // 1; not read
    int32_t priority;        // socket options 0x1203 and 0x1201; negative: not applied
    int32_t policy;
  };

  // Creates the template on the stack's HTTP context (HTTP/1.1, proxy from the system's
  // settings, answers without a status line refused). A template that cannot be made is not reported here: templateId keeps the
  // negative result and every transaction on the client fails at its connection.
  explicit ObrHttpClient(const CreateParam& param);
  virtual ~ObrHttpClient();
  ObrHttpClient(const ObrHttpClient&) = delete;
  ObrHttpClient& operator=(const ObrHttpClient&) = delete;

  // The shared client (empty user agent, every default); made by ObrHttp::init, deleted by term.
  static void initialize();
  static void finalize();
  static ObrHttpClient* shared() { return m_shared.load(); }

  const CreateParam& param() const { return m_param; }
  int32_t templateId() const { return m_templateId; }

  static std::atomic<ObrHttpClient*> m_shared;

 private:
  CreateParam m_param;
  int32_t m_templateId;
};

class ObrHttpTransaction : public ObrHeapObj {
 public:
  using CancelObj = mox::common::cancel_obj::CancelObj;

  // The client must outlive the transaction.
  explicit ObrHttpTransaction(ObrHttpClient& client);
  virtual ~ObrHttpTransaction();
  ObrHttpTransaction(const ObrHttpTransaction&) = delete;
  ObrHttpTransaction& operator=(const ObrHttpTransaction&) = delete;

  // Ends the previous request, then makes a connection (kept alive) and a request for url with
  // the method named exactly (any other text, "" and null give GET), sets the time-outs and the
  // Basic credentials callback, and watches cancel (may be null): its firing aborts the request,
  // and a send or receive that fails once it reports cancelled answers kObrErrCanceled. A
  // failure returns the library's result and leaves what was made for the next destroy.
  int create(const char* url, const char* method, uint64_t contentLength, const CancelObj* cancel);
  int create(const char* url, const char* method, const CancelObj* cancel) {
    return create(url, method, 0, cancel);
  }
  // Ends the cancel watch, the request and the connection, forgets the URL. 0.
  int destroy();

  // Replaces every earlier header of that name.
  int setRequestHeader(const char* name, const char* value);
  int setRequestContentLength(uint64_t length);
  // One piece of the body (null and 0 for none); while the declared body is incomplete the next
  // call sends the next piece, and the call that completes it receives the response header.
  int sendRequest(const void* body, uint32_t length);
  // One read of the body: 0 with *count = the bytes (0 at its end), or the library's error.
  int receiveResponse(void* buffer, uint32_t length, uint32_t* count);
  int receiveResponse(ObrBuffer& buffer, uint32_t* count);

  int getStatusCode(int& status) const;
  // The Content-Length when the response has one that applies (neither chunked nor gzip);
  // otherwise out is left as it was. The library's result.
  int getContentLength(uint64_t& out) const;
  // Exactly the value of the first field of that name (any case).
  int getResponseHeader(const char* name, obrstring& out) const;
  int getURL(obrstring& out) const;
  const obrstring& url() const { return m_url; }

  // The name to save the body under: Content-Disposition's file name, else the URL's last path
  // element, cleaned (see fileNameOf). Always 0.
  int getFileName(obrstring& out) const;
  // The realm of WWW-Authenticate, cleaned: 0, or kObrErrNoHeaderValue for none.
  int getRealm(obrstring& out) const;
  // Content-Type's media type: 0, kObrErrNoHeaderValue without a "/", or the library's error.
  int getMimeType(obrstring& out) const;

  int setAutoRedirect(bool enable);
  // out becomes true when the setting is on; otherwise it is left as it was.
  int getAutoRedirect(bool& out) const;
  // Applied to the request when there is one and v >= 0; recorded unless that fails.
  int setPriority(int v);
  int setPolicy(int v);

  // kObrErrNotSupported: the request header block is not printed.
  int dumpRequestHeaders() const;
  // Prints the response header block, cookie and authorization values masked.
  int dumpResponseHeaders() const;

  // The header-value readers, on the texts alone (the transaction gives its header values and
  // URL; the fuzz target gives anything).
  // file name: the value's "filename=" (quoted up to the next quote, else up to ";" or the end),
  // else the last path element of url; cleaned either way. Null texts count as empty.
  static void fileNameOf(const char* disposition, const char* url, obrstring& out);
  // The value's "realm=" read the same way and cleaned: 0, or kObrErrNoHeaderValue when empty.
  static int realmOf(const char* authenticate, obrstring& out);
  // The value cut at the first ";" or " ": 0 when it holds a "/", else kObrErrNoHeaderValue with
  // out empty.
  static int mimeTypeOf(const char* contentType, obrstring& out);
  // Cleans a name to save a file under: up to its first NUL; everything to the last "/" dropped,
  // then leading "." and " ", then trailing " "; ":", "?", "*", ">", "<", "|", backslash and
  // the double quote become "_". So "." and ".." give an empty name.
  static void cleanName(obrstring& name);
  // The header block with the values of every field whose name contains "cookie" or
  // "authorization" (any case) replaced by "(hidden)".
  static obrstring maskedHeaders(const char* block);

  // Library callbacks; the argument is the transaction.
  static int cbAuth(int reqId, QuvHttpAuthType type, const char* realm, char* username,
                    char* password, int needEntity, unsigned char** entityBody,
                    unsigned* entitySize, int* save, void* arg);
  static void cbCancel(void* arg);
  static int cbSsl(int sslCtxId, unsigned verifyFlags, QuvSslBlob** certs, int certCount,
                   void* arg);
  static int cbRedirect(int reqId, int statusCode, int* method, const char* location, void* arg);

  // The method code of a method text: the table's names, matched exactly; GET otherwise.
  static int GetMethodType(const char* method);

  int32_t connectionId() const { return m_connectionId; }
  int32_t requestId() const { return m_requestId; }
  int32_t priority() const { return m_priority; }
  int32_t policy() const { return m_policy; }

 private:
  // rc, or kObrErrCanceled for a failure once the watched cancel object reports cancelled.
  int failure(int rc) const;
  // The raw header block and its length (without the NUL), or the library's error.
  int headerBlock(const char** block, unsigned* length) const;

  ObrHttpClient& m_client;
  mox::common::cancel_obj::CancelCall* m_cancelCall = nullptr;  // process heap
  const CancelObj* m_cancel = nullptr;
  int32_t m_connectionId = -1;
  int32_t m_requestId = -1;
  uint32_t m_sslErrorMask = 0;
  obrstring m_url;
  int32_t m_priority = -1;
  int32_t m_policy = -1;
};

}  // namespace obr
