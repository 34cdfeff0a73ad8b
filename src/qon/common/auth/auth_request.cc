// The shared request object of the account-service clients and their operation skeleton.
#include "qon/common/auth/auth_request.h"

#include <cstring>
#include <new>

#include "http/quv_http.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"

namespace quv::qon::auth {

namespace {

constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kScheme = "https://";
constexpr int kKeepAliveOff = 0;
constexpr int kReplace = 0;
// The HTTP client's answer to a 401 or 407 challenge that it does not answer itself; the answer
// stays readable.
constexpr int32_t kHttpAuthChallenge = int32_t(0x80431069);

// Lowers the count; true when the object is now to be released.
bool Drop(RequestObject* object) {
  // The count stops at zero, and the object is released only once Destroy has marked it and no
  // holder remains.
  object->mutex->Lock();
  if (object->refCount > 0) --object->refCount;
  bool release = object->destroyed == 1 && object->refCount == 0;
  object->mutex->Unlock();
  return release;
}

void Free(RequestObject* object) {
  // The allocator is copied out because Wipe zeroes the whole object, allocator included, before
  // the block is handed back.
  QuvQonAllocator allocator = object->allocator;
  delete object->mutex;  // through the allocator copy inside the object, which is still there
  object->~RequestObject();
  Wipe(object, sizeof *object);
  allocator.freeFunc(object, allocator.user);
}

// A scratch buffer of the object's allocator, zeroed; cleared again before it goes back.
class Scratch {
 public:
  // A size of zero asks for no buffer: data stays null but missing() is false, which keeps "not
  // needed" apart from a failed allocation.
  Scratch(RequestObject* object, uint32_t size) : object_(object), size_(size) {
    if (size == 0) return;
    data_ = static_cast<char*>(object->allocator.mallocFunc(size, object->allocator.user));
    if (data_ != nullptr) std::memset(data_, 0, size);
  }
  ~Scratch() {
    if (data_ == nullptr) return;
    Wipe(data_, size_);
    object_->allocator.freeFunc(data_, object_->allocator.user);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  char* data() const { return data_; }
  uint32_t size() const { return size_; }
  bool missing() const { return size_ != 0 && data_ == nullptr; }

 private:
  RequestObject* object_;
  uint32_t size_;
  char* data_ = nullptr;
};

int32_t BuildUrl(const Operation& op, char* url, uint32_t size) {
  char host[kQuvQonAuthHostBufferSize] = {};
  int32_t rc = op.host(host, sizeof host);
  if (rc < 0) return rc;
  if (uint32_t(rc) > kQuvQonAuthHostMaxChars) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  uint32_t length = 0;
  if (!Append(url, size, &length, kScheme) || !Append(url, size, &length, host) ||
      !Append(url, size, &length, op.path)) {
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  return 0;
}

// Writes name=value pairs joined by &, in field order. Fields with no value are skipped and & goes
// only between written pairs, so a null first field leaves no leading &. Values not marked plain
// are percent-escaped into the shared escape buffer, which each field reuses; an escape that does
// not fit returns the escaper's error.
int32_t BuildBody(const Operation& op, char* body, uint32_t size, char* escape, uint32_t escapeSize,
                  uint32_t* length) {
  *length = 0;
  bool first = true;
  for (uint32_t i = 0; i < op.fieldCount; ++i) {
    const FormField& f = op.fields[i];
    if (f.value == nullptr) continue;
    const char* value = f.value;
    if (!f.plain) {
      int32_t rc = quvHttpUriEscape(escape, nullptr, escapeSize, f.value);
      if (rc < 0) return rc;
      value = escape;
    }
    if ((!first && !Append(body, size, length, "&")) || !Append(body, size, length, f.name) ||
        !Append(body, size, length, "=") || !Append(body, size, length, value)) {
      return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
    }
    first = false;
  }
  return 0;
}

}  // namespace

// Appends while keeping room for the terminator: with size 10 and length 5, "abcd" fits (5 + 4 + 1
// = 10) and "abcde" is refused, leaving buffer and length untouched.
bool Append(char* buffer, uint32_t size, uint32_t* length, const char* text) {
  size_t n = std::strlen(text);
  if (*length + n + 1 > size) return false;
  std::memcpy(buffer + *length, text, n);
  *length += uint32_t(n);
  buffer[*length] = '\0';
  return true;
}

void Wipe(void* data, size_t size) {
  // Volatile stores are not removed as dead writes before the memory is freed.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

int32_t Create(const QuvQonAllocator* allocator, int32_t httpContextId, int32_t httpTemplateId,
               const char* mutexName, RequestObject** out) {
  // out is set to null before the allocator functions are checked, so every later failure leaves
  // the caller holding null.
  if (allocator == nullptr || out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  if (allocator->mallocFunc == nullptr || allocator->freeFunc == nullptr) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  void* block = allocator->mallocFunc(sizeof(RequestObject), allocator->user);
  if (block == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  // The block is zeroed and value-initialized, so refCount, the flags and the HTTP ids all start
  // at zero.
  std::memset(block, 0, sizeof(RequestObject));
  RequestObject* object = new (block) RequestObject{};
  object->httpContextId = httpContextId;
  object->httpTemplateId = httpTemplateId;
  object->allocator = *allocator;
  // The mutex comes from the object's own copy of the allocator, the same one Free deletes it
  // through.
  object->mutex = new (object->allocator) Mutex();
  // There is no mutex to delete yet, so the block goes straight back to the allocator.
  if (object->mutex == nullptr) {
    object->~RequestObject();
    allocator->freeFunc(block, allocator->user);
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  int32_t rc = object->mutex->Init(mutexName, 0);
  if (rc < 0) {
    // Free deletes the mutex that failed to initialize along with the object.
    Free(object);
    return rc;
  }
  *out = object;
  return rc;
}

// The count starts at zero, so a Hold and its Release leave it where it was; each entry point here
// holds the object for its own duration.
int32_t Hold(RequestObject* object, RequestObject** out) {
  if (object == nullptr || out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  object->mutex->Lock();
  ++object->refCount;
  object->mutex->Unlock();
  *out = object;
  return 0;
}

void Release(RequestObject* object) {
  if (object == nullptr) return;
  if (Drop(object)) Free(object);
}

// The flags and the HTTP abort are set under the lock that SetHttpRequestId and ClearHttpRequestId
// also take, so the id cannot be cleared between the test and the abort. The flag is set even with
// no exchange running, so the next check in SendRequest or ReadBody stops it.
int32_t Abort(RequestObject* object, bool cancel) {
  RequestObject* held = nullptr;
  if (Hold(object, &held) < 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t rc = 0;
  held->mutex->Lock();
  held->aborted.store(1);
  if (cancel) held->canceled.store(1);
  if (held->requestId != 0) rc = quvHttpAbortRequest(held->requestId);
  held->mutex->Unlock();
  Release(held);
  return rc;
}

// Aborts any running exchange, then marks the object. If nothing else holds it, the Release here
// frees it at once; while RunOperation holds it, the count goes 1 → 2 → 1 and RunOperation's own
// Release frees it.
int32_t Destroy(RequestObject* object) {
  RequestObject* held = nullptr;
  if (Hold(object, &held) < 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  Abort(held, false);
  held->mutex->Lock();
  held->destroyed = 1;
  held->mutex->Unlock();
  Release(held);
  return 0;
}

int32_t IsAborted(RequestObject* object, int32_t* out) {
  if (object == nullptr || out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  *out = object->aborted.load() != 0 ? 1 : 0;
  return 0;
}

int32_t IsCanceled(RequestObject* object, int32_t* out) {
  if (object == nullptr || out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  *out = object->canceled.load() != 0 ? 1 : 0;
  return 0;
}

int32_t CheckAbortAndCanceled(RequestObject* object) {
  if (object == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Either flag maps to the same aborted result.
  return object->aborted.load() != 0 || object->canceled.load() != 0 ? kQuvQonAuthErrorAborted : 0;
}

int32_t ReturnAbortOrCancel(int32_t result, RequestObject* object) {
  // An abort or cancel replaces any result, success included.
  return CheckAbortAndCanceled(object) == kQuvQonAuthErrorAborted ? kQuvQonAuthErrorAborted
                                                                  : result;
}

int32_t SetHttpRequestId(RequestObject* object, int32_t connectionId, int32_t requestId) {
  RequestObject* held = nullptr;
  if (Hold(object, &held) < 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t rc = 0;
  held->mutex->Lock();
  // Only one exchange can be registered at a time; another is refused until ClearHttpRequestId
  // runs.
  if (held->requestId != 0) {
    rc = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  } else {
    held->connectionId = connectionId;
    held->requestId = requestId;
  }
  held->mutex->Unlock();
  Release(held);
  return rc;
}

int32_t ClearHttpRequestId(RequestObject* object) {
  RequestObject* held = nullptr;
  if (Hold(object, &held) < 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  held->mutex->Lock();
  held->connectionId = 0;
  held->requestId = 0;
  held->mutex->Unlock();
  Release(held);
  return 0;
}

int32_t SetTimeout(RequestObject* object, int32_t resolveRetry, uint32_t resolveTimeout,
                   uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout) {
  RequestObject* held = nullptr;
  int32_t rc = Hold(object, &held);
  if (rc < 0) return rc;
  // Written without the lock; a zero value means SendRequest leaves that setting alone.
  held->resolveRetry = resolveRetry;
  held->resolveTimeout = resolveTimeout;
  held->connectTimeout = connectTimeout;
  held->sendTimeout = sendTimeout;
  held->recvTimeout = recvTimeout;
  Release(held);
  return rc;
}

int32_t SendRequest(RequestObject* object, int32_t method, const char* url, const char* body,
                    uint32_t bodyLength, uint32_t headerCount, const char* const* headerNames,
                    const char* const* headerValues, Answer* answer) {
  if (object == nullptr || url == nullptr || answer == nullptr) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  // Each id is stored in the answer as soon as it exists, so RunOperation deletes the connection
  // and request even when a later step fails.
  int32_t conn = quvHttpCreateConnectionWithURL(object->httpTemplateId, url, kKeepAliveOff);
  if (conn < 0) return conn;
  answer->connectionId = conn;
  int32_t req = quvHttpCreateRequestWithURL(conn, method, url, body != nullptr ? bodyLength : 0);
  if (req < 0) return req;
  answer->httpRequestId = req;
  int32_t rc = quvQonAuthTokenDisableSslCertIfNecessary(req);
  if (rc < 0) return rc;
  // Each non-zero value; a negative resolve retry is refused by the HTTP client and ends here.
  if (object->resolveRetry != 0 && (rc = quvHttpSetResolveRetry(req, object->resolveRetry)) < 0) {
    return rc;
  }
  struct {
    uint32_t value;
    int32_t (*set)(int, unsigned);
  } const timeouts[] = {{object->resolveTimeout, quvHttpSetResolveTimeOut},
                        {object->connectTimeout, quvHttpSetConnectTimeOut},
                        {object->sendTimeout, quvHttpSetSendTimeOut},
                        {object->recvTimeout, quvHttpSetRecvTimeOut}};
  for (const auto& t : timeouts) {
    if (t.value != 0 && (rc = t.set(req, t.value)) < 0) return rc;
  }
  // The id is registered before the flag check: an abort that came earlier is caught by the check,
  // and one that comes later reaches the request through quvHttpAbortRequest.
  if ((rc = SetHttpRequestId(object, conn, req)) < 0) return rc;
  if ((rc = CheckAbortAndCanceled(object)) < 0) return rc;
  // Redirects are not followed, so a 302 comes back to be read for its Location and code header.
  if ((rc = quvHttpSetAutoRedirect(req, 0)) < 0) return rc;
  for (uint32_t i = 0; i < headerCount && headerNames != nullptr && headerValues != nullptr; ++i) {
    if (headerNames[i] == nullptr || headerValues[i] == nullptr) continue;
    if ((rc = quvHttpAddRequestHeader(req, headerNames[i], headerValues[i], kReplace)) < 0) {
      return rc;
    }
  }
  if (body != nullptr &&
      (rc = quvHttpAddRequestHeader(req, "Content-Type", kFormType, kReplace)) < 0) {
    return rc;
  }
  rc = quvHttpSendRequest(req, body, body != nullptr ? bodyLength : 0);
  // After a 401 or 407 challenge the answer is still readable, so its status and length are read.
  if (rc < 0 && rc != kHttpAuthChallenge) return rc;
  if ((rc = quvHttpGetStatusCode(req, &answer->status)) < 0) return rc;
  int kind = 0;
  if ((rc = quvHttpGetResponseContentLength(req, &kind, &answer->contentLength)) < 0) return rc;
  // noLength switches ReadBody to reading until the stream ends instead of counting down a length.
  answer->noLength = kind != 0 ? 1 : 0;
  return rc;
}

// With a length, reads exactly that many bytes in pieces of at most kReadPiece, and a read that
// comes up short is a bad answer, e.g. 400 announced over a shorter body. Without a length, reads
// whole pieces until the client returns zero (the end, result 0) or an error, which is passed on.
// Either way the running total may not pass kAnswerMax, which cuts off an inflating answer, and
// the abort flag is checked before each read.
int32_t ReadBody(RequestObject* object, const Answer& answer, FeedFunc feed, void* user) {
  char piece[kReadPiece];
  bool announced = answer.noLength == 0;
  uint64_t remaining = announced ? answer.contentLength : kReadPiece;
  uint64_t total = 0;
  int32_t rc = 0;
  while (!announced || remaining > 0) {
    if (object->aborted.load() != 0) {
      rc = kQuvQonAuthErrorAborted;
      break;
    }
    uint32_t want = remaining < kReadPiece ? uint32_t(remaining) : kReadPiece;
    int32_t got = quvHttpReadData(answer.httpRequestId, piece, want);
    if (got <= 0) {
      rc = announced ? kQuvQonAuthErrorBadAnswer : got;
      break;
    }
    total += uint64_t(got);
    if (total > kAnswerMax) {
      rc = kQuvQonAuthErrorBadAnswer;
      break;
    }
    if ((rc = feed(piece, uint32_t(got), user)) < 0) break;
    // Without an announced length, remaining stays at kReadPiece, so every read asks for a full
    // piece.
    if (announced) remaining -= uint64_t(got);
  }
  // The piece may hold token text, so it is zeroed before returning.
  Wipe(piece, sizeof piece);
  return rc;
}

int32_t RunOperation(RequestObject* object, const Operation& op, bool* sent) {
  if (sent != nullptr) *sent = false;
  RequestObject* held = nullptr;
  int32_t rc = Hold(object, &held);
  if (rc < 0) return rc;
  // One operation at a time per object: a busy object is refused before anything is built.
  if (held->inUse != 0) {
    Release(held);
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  held->inUse = 1;
  Answer answer = {};
  {
    // The buffers live only for this block and are wiped and freed when it ends, before the HTTP
    // ids are cleared.
    Scratch url(held, op.urlSize);
    Scratch body(held, op.fields != nullptr ? op.bodySize : 0);
    Scratch escape(held, op.fields != nullptr ? op.escapeSize : 0);
    uint32_t bodyLength = 0;
    // A URL buffer is always needed, so a zero urlSize also counts as no buffer; body and escape
    // buffers are made only for operations with form fields.
    if (url.missing() || url.data() == nullptr || body.missing() || escape.missing()) {
      rc = kQuvQonAuthErrorNoBuffer;
    } else if ((rc = op.buildUrl != nullptr ? op.buildUrl(held, url.data(), url.size(), op.user)
                                            : BuildUrl(op, url.data(), url.size())) >= 0 &&
               (op.fields == nullptr || (rc = BuildBody(op, body.data(), body.size(), escape.data(),
                                                        escape.size(), &bodyLength)) >= 0) &&
               (op.prepare == nullptr || (rc = op.prepare(held, url.data(), op.user)) >= 0)) {
      // Reached only if the URL builder, the form body and the prepare hook all succeeded, in that
      // order; otherwise the first negative result is kept.
      rc = SendRequest(held, op.method, url.data(), body.data(), bodyLength, op.headerCount,
                       op.headerNames, op.headerValues, &answer);
      if (rc >= 0) {
        // sent turns true once the request has gone out, before the answer is read, so a caller
        // knows the server may have acted even when reading fails.
        if (sent != nullptr) *sent = true;
        rc = op.read(held, answer, op.user);
      }
    }
  }
  // Cleared before the HTTP ids are deleted, so an Abort from another thread never aims at a
  // deleted request.
  ClearHttpRequestId(held);
  if (answer.httpRequestId > 0) quvHttpDeleteRequest(answer.httpRequestId);
  if (answer.connectionId > 0) quvHttpDeleteConnection(answer.connectionId);
  // The jar is left empty: the sign-on cookie set for this exchange, and any the server sent,
  // never ride on the next operation, which may be made for another user.
  quvHttpCookieFlush(held->httpContextId);
  // Read before the reference goes: a destruction that came meanwhile releases the object then.
  rc = ReturnAbortOrCancel(rc, held);
  // This may free the object if Destroy came while the operation ran.
  Release(held);
  return rc;
}

}  // namespace quv::qon::auth
