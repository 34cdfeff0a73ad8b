// Blocking requests: a 64-bit event flag, and the manager that hands out request ids, each with
// its own bit of that flag, so that a blocking call can begin a command, wait for its completion
// callback to set the bit, and end.
//
// Threads and locks: the guard (a mutex the account manager owns) serialises the record list and
// the mask of used bits; it is never held while waiting on the flag nor while calling the login
// service. Lock order: the login service's lock (held when a cached answer calls back at once),
// the guard, the flag's own mutex. A completion that comes before the wait is kept: the bit stays
// set until the wait consumes it.
#pragma once

#include <cstdint>

#include "qon/common/object.h"
#include "qon/common/thread.h"

namespace QuvQonManager {

inline constexpr int32_t QUV_QON_MANAGER_ERROR_REQUEST_BUSY = int32_t(0x80559D03);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_NO_REQUEST_BIT = int32_t(0x80559D05);
inline constexpr int32_t kEventFlagErrorNotOffered = int32_t(0x80559E00);
inline constexpr int32_t kEventFlagErrorCreated = int32_t(0x80559E03);

class EventFlag : public quv::qon::Object {
 public:
  EventFlag() = default;
  virtual ~EventFlag();
  EventFlag(const EventFlag&) = delete;
  EventFlag& operator=(const EventFlag&) = delete;

  // The flag's mutex and condition; kEventFlagErrorCreated when created.
  int32_t Create(const char* name, const void* attr);
  // Not offered: kEventFlagErrorCreated when created, else kEventFlagErrorNotOffered.
  int32_t Open(const char* name);
  int32_t Destroy();
  // Sets the bits and wakes every waiter, unless one of them is set already.
  int32_t Set(uint64_t bits);
  // Waits without a limit until one of the bits is set, then clears them all; mode, result and
  // timeout are not read.
  int32_t Wait(uint64_t bits, uint32_t mode, uint64_t* result, uint32_t timeout);
  int32_t Poll(uint64_t bits, uint32_t mode, uint64_t* result);
  int32_t Clear(uint64_t bits);
  int32_t Cancel(uint64_t bits);
  bool IsInit() const { return m_created != 0; }
  // Clears the bits without waiting: the blocking-request manager's reset of a bit that it
  // reserves or frees.
  void Reset(uint64_t bits);
  // For tests: the bits set.
  uint64_t pattern() {
    quv::qon::MutexHold hold(&m_mutex);
    return m_pattern;
  }

 private:
  uint64_t m_pattern = 0;
  quv::qon::Mutex m_mutex;
  quv::qon::Cond m_cond;
  uint32_t m_created = 0;
};

class BlockingRequestMgr : public quv::qon::Object {
 public:
  static constexpr int kBits = 64;

  explicit BlockingRequestMgr(quv::qon::Mutex* guard) : m_guard(guard) {}
  virtual ~BlockingRequestMgr();
  BlockingRequestMgr(const BlockingRequestMgr&) = delete;
  BlockingRequestMgr& operator=(const BlockingRequestMgr&) = delete;

  int32_t Init();
  // A new request id with its own bit (QUV_QON_MANAGER_ERROR_NO_REQUEST_BIT when all 64 are
  // taken).
  int32_t CreateRequest();
  // Deletes the request in the login service; the record stays while a blocking call uses it.
  int32_t DeleteRequest(int32_t id);
  int32_t AbortRequest(int32_t id);
  // One blocking call at a time per id: a second BeginRequest before EndRequest answers
  // QUV_QON_MANAGER_ERROR_REQUEST_BUSY.
  int32_t BeginRequest(int32_t id);
  // Waits for the request's bit; `completion` (when given) receives the result that the
  // completion handed to SetEventFlag.
  int32_t WaitRequest(int32_t id, int32_t* completion = nullptr);
  int32_t EndRequest(int32_t id);
  // The completion: keeps the command's result with the request and sets the request's bit.
  int32_t SetEventFlag(int32_t id, int32_t completion = 0);
  // Aborts every listed request in the login service (term, first).
  int32_t AbortRequests();
  // Every record marked deleted; the free ones removed.
  int32_t DestroyRequests();
  bool isInit() const { return m_guard != nullptr && m_isInit != 0; }

  // For tests: the mask of used bits and the flag.
  uint64_t usedBits() const { return m_usedBits; }
  EventFlag* flag() { return m_flag; }

 private:
  struct Record {
    int32_t id = 0;
    int32_t useCount = 0;
    uint32_t deleted = 0;
    uint64_t bit = 0;
    int32_t completion = 0;  // the result of the last completion
    Record* next = nullptr;
    Record* prev = nullptr;
  };

  int32_t reserveUnusedBit(uint64_t& bit);
  int32_t releaseUsedBit(uint64_t bits);
  int32_t addRequest(int32_t id, uint64_t bit);
  Record* getRequestStruct(int32_t id);
  int32_t removeRequest(int32_t id);
  void printDebugRequestList() {}

  quv::qon::Mutex* m_guard;
  Record m_head;
  EventFlag* m_flag = nullptr;
  uint32_t m_isInit = 0;
  char m_name[32] = {};
  uint64_t m_usedBits = 0;
};

}  // namespace QuvQonManager
