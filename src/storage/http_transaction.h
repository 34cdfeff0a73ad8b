// The small HTTP helper of the network back ends (Facebook, YouTube, Twitter). One helper owns a
// private network pool, TLS context and HTTP context between Init and Term; each exchange is one
// template, connection and request in that context: SendHttpRequest, then SendData with the
// body in one or several pieces, then ReceiveResponse for the status, the header block and the
// body as text. Results are the libraries' codes unchanged, or -1 before Init. It runs on the
// caller's thread; one helper serves one thread at a time.
#pragma once

#include <map>

#include "storage/abs_alloc.h"

namespace AbstractStorage {

class HttpTransaction {
 public:
  // Memory of the private contexts, and the most body text that ReceiveResponse keeps.
  static constexpr int kNetPoolSize = 0x4000;
  static constexpr unsigned kSslPoolSize = 0x4C000;
  static constexpr unsigned kHttpPoolSize = 0xC000;
  static constexpr unsigned kMaxBody = 256 * 1024;

  HttpTransaction() : m_initialized(0) {}
  // Does not end the contexts: the owner calls Term first.
  ~HttpTransaction() {}
  HttpTransaction(const HttpTransaction&) = delete;
  HttpTransaction& operator=(const HttpTransaction&) = delete;

  // -1 when already initialised (nothing changes).
  int Init();
  // Ends the contexts, and with them every object of the exchanges; the result of the network
  // library's end. 0 when not initialised.
  int Term();
  // `method` is the HTTP client's method code (0 GET, 1 POST, 4 PUT). Headers go in map order,
  // each replacing one of the same name.
  int SendHttpRequest(const string& url, int method, const std::map<string, string>& headers,
                      unsigned int contentLength);
  // The first call sends the request header and these bytes, the next ones further body bytes.
  int SendData(const void* data, unsigned int length);
  // Any status with 0. The body is text (bytes from a NUL to the end of the piece read are
  // dropped); an answer longer than kMaxBody fails with kStorageErrRequest.
  int ReceiveResponse(string& headers, int& status, string& body);

  bool initialized() const { return m_initialized != 0; }

 private:
  int m_initialized;
  int m_netPoolId = -1;
  int m_sslCtxId = 0;
  int m_httpCtxId = 0;
  int m_templateId = 0;
  int m_connectionId = 0;
  int m_requestId = 0;
};

// The phases of the API clients: a new initialised transaction in *out (0; kStorageErrNoMemory;
// kStorageErrRequest when Init fails, *out then null), and its end: Term and release, 0 also
// when *t is null; kStorageErrRequest when Term fails (the object stays in *t).
int OpenTransaction(HttpTransaction** out);
int CloseTransaction(HttpTransaction** t);

}  // namespace AbstractStorage
