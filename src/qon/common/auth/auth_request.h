// The request object that the authentication-server client and the token client share, and the
// one routine every operation of both runs: take the object, build the URL and the form body in
// scratch buffers of the object's allocator, run one HTTPS exchange, read the answer in pieces,
// and let everything go again.
//
// The object is reference-counted so that another thread can abort an operation while it runs and
// a destruction waits for the operation to let go: every holder raises the count under the
// object's mutex and lowers it when done; a destroyed object goes back to its allocator when the
// count returns to 0. The mutex also guards the recorded HTTP ids, and an abort calls the HTTP
// client under it, so an abort never reaches an HTTP request that the operation has deleted. The
// aborted and canceled flags are atomic: the read loop tests them between reads without the mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qon/common/quv_qon_memory.h"
#include "qon/common/thread.h"

namespace quv::qon::auth {

struct RequestObject {
  int32_t refCount;
  int32_t destroyed;
  std::atomic<int32_t> aborted;
  std::atomic<int32_t> canceled;
  int32_t inUse;  // set by the first operation, never cleared
  // 0 keeps the HTTP template's value.
  int32_t resolveRetry;
  uint32_t resolveTimeout;
  uint32_t connectTimeout;
  uint32_t sendTimeout;
  uint32_t recvTimeout;
  int32_t httpContextId;
  int32_t httpTemplateId;
  int32_t connectionId;  // of the exchange in flight; 0 when there is none
  int32_t requestId;
  Mutex* mutex;
  QuvQonAllocator allocator;
};

// Creation of an object of `size` bytes (a RequestObject or a type built on it) from the
// allocator: 0; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null argument or an allocator
// without malloc or free (*out is null first); QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY; the mutex's
// failure. Nothing stays allocated on a failure.
int32_t Create(const QuvQonAllocator* allocator, int32_t httpContextId, int32_t httpTemplateId,
               const char* mutexName, RequestObject** out);
// Aborts, marks destroyed and drops the reference taken for it: 0, or
// QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for null.
int32_t Destroy(RequestObject* object);
// Sets the aborted flag (and the canceled flag) and aborts the HTTP request recorded: 0 or the
// HTTP client's abort result; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for null.
int32_t Abort(RequestObject* object, bool cancel);

// Raises the count: QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for null arguments, else 0.
int32_t Hold(RequestObject* object, RequestObject** out);
// Lowers the count (not below 0) and releases a destroyed object whose count reaches 0.
void Release(RequestObject* object);

int32_t IsAborted(RequestObject* object, int32_t* out);
int32_t IsCanceled(RequestObject* object, int32_t* out);
// kQuvQonAuthErrorAborted when aborted or canceled, else 0.
int32_t CheckAbortAndCanceled(RequestObject* object);
// kQuvQonAuthErrorAborted when aborted or canceled, else `result`.
int32_t ReturnAbortOrCancel(int32_t result, RequestObject* object);
// Records the exchange's ids: QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT when a request id is already
// recorded or the object is null.
int32_t SetHttpRequestId(RequestObject* object, int32_t connectionId, int32_t requestId);
int32_t ClearHttpRequestId(RequestObject* object);
int32_t SetTimeout(RequestObject* object, int32_t resolveRetry, uint32_t resolveTimeout,
                   uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout);

// What the exchange learnt of the answer.
struct Answer {
  int32_t httpRequestId;
  int32_t connectionId;
  int32_t status;
  uint64_t contentLength;
  int32_t noLength;  // 1: no Content-Length (absent, chunked or encoded)
};

// One HTTP exchange: a connection and a request from the object's template (keep-alive off), the
// TLS hook, the object's non-zero timeouts, the ids recorded, an earlier abort honoured, no
// automatic redirects, the headers whose name and value are both given (each added one goes first
// on the wire), "Content-Type: application/x-www-form-urlencoded" with a body, the send (a 401
// or 407 challenge left to the caller counts as sent), the status and the length. The ids go to
// `answer` as soon as they exist, so that the caller deletes them whatever the result.
int32_t SendRequest(RequestObject* object, int32_t method, const char* url, const char* body,
                    uint32_t bodyLength, uint32_t headerCount, const char* const* headerNames,
                    const char* const* headerValues, Answer* answer);

// Reads the answer's body in pieces of at most kReadPiece bytes into a stack buffer (cleared
// afterwards) and hands each to `feed` (a negative result of `feed` ends the reading with it).
// An aborted object ends the reading with kQuvQonAuthErrorAborted before the next read. With an
// announced length, fewer bytes than announced give kQuvQonAuthErrorBadAnswer; without one, the
// reading ends at the first read that gives 0 or less, and an error of that read is the result.
// An answer is parsed whole, so past kAnswerMax bytes (after inflation: a small gzip answer may
// inflate to gigabytes; real answers are a few KiB) the reading ends with
// kQuvQonAuthErrorBadAnswer.
inline constexpr uint32_t kReadPiece = 512;
inline constexpr uint64_t kAnswerMax = 4 * 1024 * 1024;
using FeedFunc = int32_t (*)(const char* data, uint32_t length, void* user);
int32_t ReadBody(RequestObject* object, const Answer& answer, FeedFunc feed, void* user);

// A field of a form body: name "=" value, the value percent-encoded unless `plain`. A field
// without a value is left out.
struct FormField {
  const char* name;
  const char* value;
  bool plain;
};

// One operation of a client, from the taken object to the result.
struct Operation {
  int32_t (*host)(char* buffer, uint32_t size);  // a host builder
  const char* path;
  int32_t method;           // 0 GET, 1 POST
  const FormField* fields;  // the form body (null: none)
  uint32_t fieldCount;
  uint32_t headerCount;
  const char* const* headerNames;
  const char* const* headerValues;
  uint32_t urlSize;  // scratch buffers of the allocator, each cleared before it goes back
  uint32_t bodySize;
  uint32_t escapeSize;
  // When given, writes the whole URL in place of host and path: 0 or the error that ends the
  // operation before anything is sent.
  int32_t (*buildUrl)(RequestObject* object, char* url, uint32_t size, void* user);
  // When given, runs after the URL and the body were built and before the exchange: 0 or the
  // error that ends the operation before anything is sent.
  int32_t (*prepare)(RequestObject* object, const char* url, void* user);
  // Reads a sent request's answer; its result is the operation's.
  int32_t (*read)(RequestObject* object, const Answer& answer, void* user);
  void* user;
};

// The operation skeleton: holds the object (refused with QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT
// when it carried an operation already), takes the scratch buffers (kQuvQonAuthErrorNoBuffer),
// forms "https://" host path (the host builder's error; a cut host, URL or body:
// QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY, nothing sent; an escape error), runs the preparation, the
// exchange and the reader, then clears the recorded ids, deletes the HTTP request and connection,
// empties the cookie jar of the object's HTTP context, gives the buffers back and lets the object
// go. The jar holds no cookie between two operations: a request carries no cookie but the one its
// own preparation sets. An object aborted at any time gives kQuvQonAuthErrorAborted. `*sent` (when
// given) tells whether the exchange succeeded.
int32_t RunOperation(RequestObject* object, const Operation& op, bool* sent);

// Appends text to a terminated buffer at *length; false when it and the terminator do not fit.
bool Append(char* buffer, uint32_t size, uint32_t* length, const char* text);

// The size of a request's URL, form body and escape buffers.
inline constexpr uint32_t kRequestBufferSize = 2048;

// Clears memory that held a secret so that the compiler keeps the stores.
void Wipe(void* data, size_t size);

}  // namespace quv::qon::auth
