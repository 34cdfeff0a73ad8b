// The request list that the account manager and the social-network service each keep: records
// named by ids from a range of their own, the smallest free id handed out first, kept in id order
// behind an anchor record that holds the id before the first. A lookup takes a reference that
// keeps the record alive; a delete takes the record off the list at once and frees it with its
// result once the last reference is dropped. An abort sets the record's flags and calls the
// owner's aborts of the work running on its behalf.
//
// Locks: the list lock guards the links, ids, reference counts, deleted flags and the count of
// live records; the data lock (one for all records, also stored in each) every other field. The
// two are never held together. Both come from the owner's heap at init.
//
// What differs between the owners comes in through `Traits`:
//   using Record = ...;  // refCount, deleted, aborted, canceled, localUserId, requestId, the
//                        // resolve and time-out settings, httpConnectionId, httpRequestId,
//                        // resultCode, result (owned, deleted with the record), next, prev
//   static constexpr Mutex* Record::* kDataLock;      // where each record keeps the data lock
//   static constexpr int32_t kIdAnchor, kIdLast;      // the anchor's id; the last id handed out
//   static constexpr int32_t kErrorNoFreeId, kErrorResultSet, kErrorAborted;
//   static constexpr const char* kListLockName, kDataLockName;
//   static QuvQonAllocator* Allocator();              // the heap's record (the locks), or null
//   static void* Malloc(uint32_t size);               // the heap (the records)
//   static void Free(void* block);
//   static void LockRefused(const char* which);       // logs "list" or "abort" at init
//   static int32_t AbortRequest(int32_t reqId);       // the owner's abort, run by delete and
//                                                     // the list-wide abort, without a lock held
// Every operation on an id answers QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for id 0, an id not on
// the list and a null output that it needs.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "qon/common/object.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_memory.h"
#include "qon/common/thread.h"

namespace quv::qon {

template <class Traits>
class RequestList {
 public:
  using Record = typename Traits::Record;

  constexpr RequestList() = default;
  RequestList(const RequestList&) = delete;
  RequestList& operator=(const RequestList&) = delete;

  bool IsInit() const { return isInit_; }

  // 0; QUV_QON_MANAGER_ERROR_ALREADY_CREATED; QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY when a lock
  // cannot be had (logged; nothing is held and the list stays not initialised).
  int32_t Init() {
    if (isInit_) return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
    std::memset(&anchor_, 0, sizeof anchor_);
    anchor_.requestId = Traits::kIdAnchor;
    live_ = 0;
    listLock_ = NewLock(Traits::kListLockName);
    if (listLock_ == nullptr) {
      Traits::LockRefused("list");
      return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
    }
    dataLock_ = NewLock(Traits::kDataLockName);
    if (dataLock_ == nullptr) {
      Traits::LockRefused("abort");
      DeleteLock(listLock_);
      listLock_ = nullptr;
      return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
    }
    isInit_ = true;
    return 0;
  }

  // Deletes every listed request until none is left, then destroys the locks. Runs while no
  // other thread uses the list. QUV_QON_MANAGER_ERROR_NOT_INITIALIZED.
  int32_t Term() {
    if (!isInit_) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
    for (int32_t id; (id = FirstId()) != 0;) Delete(id);
    DeleteLock(dataLock_);
    DeleteLock(listLock_);
    dataLock_ = listLock_ = nullptr;
    isInit_ = false;
    return 0;
  }

  // The ids listed now, in order.
  std::vector<int32_t> ListedIds() {
    std::vector<int32_t> ids;
    MutexHold hold(listLock_);
    for (Record* r = anchor_.next; r != nullptr; r = r->next) ids.push_back(r->requestId);
    return ids;
  }

  // The owner's abort of every request listed now. QUV_QON_MANAGER_ERROR_NOT_INITIALIZED.
  int32_t AbortAll() {
    if (!isInit_) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
    for (int32_t id : ListedIds()) Traits::AbortRequest(id);
    return 0;
  }

  // Deletes every request listed now (each aborted).
  void DeleteAll() {
    if (!isInit_) return;
    for (int32_t id : ListedIds()) Delete(id);
  }

  // A new record (zeroed, then `fill` runs on it) under the smallest free id: the id;
  // QUV_QON_MANAGER_ERROR_NOT_INITIALIZED; QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY; kErrorNoFreeId.
  template <class F>
  int32_t Create(F fill) {
    if (!isInit_) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
    auto* request = static_cast<Record*>(Traits::Malloc(uint32_t(sizeof(Record))));
    if (request == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
    std::memset(request, 0, sizeof *request);
    request->*Traits::kDataLock = dataLock_;
    fill(*request);
    {
      MutexHold hold(listLock_);
      Record* at = &anchor_;
      while (at->next != nullptr && at->next->requestId == at->requestId + 1) at = at->next;
      if (at->requestId < Traits::kIdLast) {
        request->requestId = at->requestId + 1;
        request->prev = at;
        request->next = at->next;
        if (at->next != nullptr) at->next->prev = request;
        at->next = request;
        ++live_;
        return request->requestId;
      }
    }
    Traits::Free(request);
    return Traits::kErrorNoFreeId;
  }

  // The held record in *out (cleared first); the holder lets it go with Release.
  int32_t Get(int32_t reqId, Record** out) {
    if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    *out = nullptr;
    if (reqId == 0 || !isInit_) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    MutexHold hold(listLock_);
    for (Record* r = anchor_.next; r != nullptr && r->requestId <= reqId; r = r->next) {
      if (r->requestId == reqId) {
        ++r->refCount;
        *out = r;
        return 0;
      }
    }
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }

  // Drops one reference; a deleted record goes with its last (null: nothing).
  void Release(Record* request) {
    if (request == nullptr) return;
    {
      MutexHold hold(listLock_);
      if (request->refCount > 0) --request->refCount;
      if (request->refCount != 0 || request->deleted == 0) return;
      --live_;
    }
    // Off the list and unreferenced: nobody else can reach it any more.
    delete request->result;
    std::memset(request, 0, sizeof *request);
    Traits::Free(request);
  }

  // Runs the owner's abort, then takes the record off the list; it is freed now or by its last
  // holder.
  int32_t Delete(int32_t reqId) {
    Record* request = nullptr;
    if (int32_t rc = Get(reqId, &request); rc != 0) return rc;
    Traits::AbortRequest(reqId);
    {
      MutexHold hold(listLock_);
      if (request->prev != nullptr) request->prev->next = request->next;
      if (request->next != nullptr) request->next->prev = request->prev;
      request->next = request->prev = nullptr;
      request->deleted = 1;
    }
    Release(request);
    return 0;
  }

  // Records allocated and not yet freed (listed, or deleted and still held); 0 before init.
  int32_t Live() {
    if (!isInit_) return 0;
    MutexHold hold(listLock_);
    return live_;
  }

  // Runs `f` on the held record under the data lock; the lookup's failure otherwise.
  template <class F>
  int32_t With(int32_t reqId, F f) {
    Record* request = nullptr;
    if (int32_t rc = Get(reqId, &request); rc != 0) return rc;
    int32_t rc;
    {
      MutexHold hold(request->*Traits::kDataLock);
      rc = f(*request);
    }
    Release(request);
    return rc;
  }

  // Copies a field of the record into *out (not null).
  template <class T>
  int32_t Read(int32_t reqId, T* out, T Record::*field) {
    if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    return With(reqId, [&](Record& r) {
      *out = r.*field;
      return 0;
    });
  }

  // The fields both owners keep.

  // Attaches the result and stores the code once; kErrorResultSet when one is attached (nothing
  // changes, the object offered stays the caller's).
  int32_t SetResult(int32_t reqId, int32_t code, decltype(Record::result) result) {
    return With(reqId, [&](Record& r) {
      if (r.result != nullptr) return Traits::kErrorResultSet;
      r.resultCode = code;
      r.result = result;
      return 0;
    });
  }

  int32_t SetResultCode(int32_t reqId, int32_t code) {
    return With(reqId, [&](Record& r) {
      r.resultCode = code;
      return 0;
    });
  }

  int32_t GetResultCode(int32_t reqId, int32_t* code) {
    return Read(reqId, code, &Record::resultCode);
  }

  int32_t SetTimeout(int32_t reqId, int32_t resolveRetry, uint32_t resolveTimeout,
                     uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout) {
    return With(reqId, [&](Record& r) {
      r.resolveRetry = resolveRetry;
      r.resolveTimeout = resolveTimeout;
      r.connectTimeout = connectTimeout;
      r.sendTimeout = sendTimeout;
      r.recvTimeout = recvTimeout;
      return 0;
    });
  }

  // Stores only while the user is -1.
  int32_t SetLocalUserId(int32_t reqId, int32_t localUserId) {
    return With(reqId, [&](Record& r) {
      if (r.localUserId != -1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
      r.localUserId = localUserId;
      return 0;
    });
  }

  int32_t GetLocalUserId(int32_t reqId, int32_t* localUserId) {
    return Read(reqId, localUserId, &Record::localUserId);
  }

  // Stores only while none is registered.
  int32_t SetHttpRequestId(int32_t reqId, int32_t connectionId, int32_t httpRequestId) {
    return With(reqId, [&](Record& r) {
      if (r.httpRequestId != 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
      r.httpConnectionId = connectionId;
      r.httpRequestId = httpRequestId;
      return 0;
    });
  }

  int32_t ClearHttpRequestId(int32_t reqId) {
    return With(reqId, [&](Record& r) {
      r.httpConnectionId = 0;
      r.httpRequestId = 0;
      return 0;
    });
  }

  // Sets the aborted flag (and the cancelled one for a cancel), then runs `aborts` on the record
  // under the data lock: the owner's aborts of the sub-requests registered, whose answer it gives.
  template <class F>
  int32_t Abort(int32_t reqId, bool cancel, F aborts) {
    return With(reqId, [&](Record& r) {
      r.aborted = 1;
      if (cancel) r.canceled = 1;
      return aborts(r);
    });
  }

  int32_t IsAborted(int32_t reqId, int32_t* aborted) {
    return ReadFlag(reqId, aborted, &Record::aborted);
  }

  int32_t IsCanceled(int32_t reqId, int32_t* canceled) {
    return ReadFlag(reqId, canceled, &Record::canceled);
  }

  // kErrorAborted when aborted or cancelled, else 0.
  int32_t CheckAbortAndCanceled(int32_t reqId) {
    return With(reqId, [&](Record& r) {
      return r.aborted != 0 || r.canceled != 0 ? Traits::kErrorAborted : 0;
    });
  }

  // kErrorAborted when the check gives it, else `code` (also for an id not listed).
  int32_t ReturnAbortOrCancel(int32_t code, int32_t reqId) {
    return CheckAbortAndCanceled(reqId) == Traits::kErrorAborted ? Traits::kErrorAborted : code;
  }

 private:
  static Mutex* NewLock(const char* name) {
    QuvQonAllocator* allocator = Traits::Allocator();
    if (allocator == nullptr) return nullptr;
    auto* lock = new (*allocator) Mutex();
    if (lock == nullptr) return nullptr;
    if (lock->Init(name, 0) != 0) {
      delete lock;
      return nullptr;
    }
    return lock;
  }

  static void DeleteLock(Mutex* lock) {
    if (lock == nullptr) return;
    lock->Destroy();
    delete lock;
  }

  // 1 or 0 for a flag of the record.
  int32_t ReadFlag(int32_t reqId, int32_t* out, int32_t Record::*flag) {
    if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    return With(reqId, [&](Record& r) {
      *out = r.*flag != 0 ? 1 : 0;
      return 0;
    });
  }

  int32_t FirstId() {
    MutexHold hold(listLock_);
    return anchor_.next != nullptr ? anchor_.next->requestId : 0;
  }

  bool isInit_ = false;
  Record anchor_ = {};  // its successor is the request with the smallest id
  Mutex* listLock_ = nullptr;
  Mutex* dataLock_ = nullptr;
  int32_t live_ = 0;
};

}  // namespace quv::qon
