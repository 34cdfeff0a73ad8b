// The HTTP client of the update-list checker and of its image size lookups. One Download serves
// one check (or one size lookup): it makes its own network memory pool, HTTP context and
// template at Initialize and releases them at Finalize, and holds one connection between Connect
// and Disconnect. Requests are handed to the caller by id.
//
// The list is published over plain HTTP and fetched without a TLS context. A URL given with the
// "https" scheme gets a TLS context of its own at Initialize, with the template's default server
// verification (chain, host name, validity, known root) against the built-in CA list.
//
// Threads: one Download belongs to one thread; two Downloads share nothing.
#pragma once

#include <cstdint>
#include <memory>

namespace quv::Updater::Checker {

class Download {
 public:
  static constexpr const char* kNetPoolName = "quv::Updater::Checker";
  static constexpr int kNetPoolSize = 0x4000;
  static constexpr unsigned kHttpPoolSize = 0x20000;
  static constexpr unsigned kSslPoolSize = 0x40000;  // for an https URL only
  static constexpr const char* kUserAgent = "Download/1.00";
  // A body is read whole by its parser: past this many bytes (after inflation; a real list is a
  // few KiB) it is refused, so that a small compressed answer cannot keep a check busy.
  static constexpr uint64_t kBodyMax = 4 * 1024 * 1024;
  // The whole answer is read within the time one receive of its connection may take (the HTTP
  // library's default receive time-out), counted from the request's send, whatever the server
  // sends meanwhile.
  static constexpr int64_t kBodyTimeUs = 120'000'000;

  Download();
  virtual ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // netInitialize, then httpInitialize. The first failure is returned; what was made stays
  // until Finalize.
  int Initialize(const char* url = nullptr);
  // httpFinalize, then netFinalize; the result of the network library's term.
  int Finalize();
  // The network library and the pool "quv::Updater::Checker".
  int netInitialize();
  // A TLS context when url is an "https" URL, the HTTP context and the template
  // "Download/1.00", HTTP/1.1, proxy from the system's settings.
  int httpInitialize(const char* url = nullptr);
  int httpFinalize();
  int netFinalize();

  // A kept-alive connection for the URL's server.
  int Connect(const char* url);
  void Disconnect();
  // A GET of the URL with "Accept-Encoding: gzip", sent; *requestId gets the request's id (also
  // a negative one). From the send a watch thread aborts the request once kBodyTimeUs of the
  // daemon's clock have passed, so that a wait in a receive ends there too; it ends with the
  // request (DestroyRequest, the next send, Disconnect). kUpdErrInvalidArgument for a null
  // argument, kUpdErrHttpStatus for a status other than 200 or an answer not received by the
  // deadline, or the HTTP client's code.
  int SendRequest(const char* url, int* requestId);
  // Up to size body bytes (chunks decoded, gzip inflated) into buffer; *received is set only on
  // success (0 at the end of the body). kUpdErrRequestId for an id below 1. A body that passes
  // kBodyMax, or a read that begins or is still waiting after kBodyTimeUs of the daemon's clock
  // since the send, ends the request: kUpdErrHttpStatus, as for an answer that is not the list.
  int Recv(int requestId, void* buffer, uint32_t size, uint32_t* received);
  // The Content-Length of the answer: kUpdErrChunked for a chunked body, kUpdErrNoContentLength
  // when there is none or the body is gzip-encoded.
  int GetContentLength(int requestId, uint64_t* length);
  // Stops the request where it stands: its connection is closed, no body is read.
  int AbortRequest(int requestId);
  int DestroyRequest(int requestId);

 private:
  struct Watch;
  // Ends the watch of the last request sent (joins its thread); nothing when there is none.
  void EndWatch();
  bool DeadlinePassed() const;

  int32_t m_netPoolId = -1;
  int32_t m_httpCtxId = -1;
  int32_t m_templateId = 0;
  int32_t m_connectionId = 0;
  int32_t m_sslCtxId = -1;
  uint64_t m_bodyBytes = 0;   // of the last request sent
  int64_t m_bodyDeadline = 0;  // monotonic
  std::unique_ptr<Watch> m_watch;
};

}  // namespace quv::Updater::Checker
