// The event flag and the blocking-request manager.
#include "qon/manager/blocking_request_mgr.h"

#include <cstdio>
#include <cstring>

#include "qon/common/qon_log.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_arch.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/manager/login_svc.h"

namespace QuvQonManager {
namespace {

constexpr const char* kTag = "QonMgrHulBlkReq";
constexpr const char* kName = "QuvQonMgrHulBlkReqMgr";
// This is the timeout the flag's Wait hands to the condition for every sleep.
constexpr uint32_t kWaitForever = 0;

// Init places the event flag on this heap; when it answers null, Init reports out-of-memory.
QuvQonAllocator* Heap() {
  return _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The event flag.

EventFlag::~EventFlag() {
  // Destroy checks m_created, so destroying a flag that was never created only zeroes its fields.
  Destroy();
}

int32_t EventFlag::Create(const char* name, const void* /*attr*/) {
  // A second Create is refused and keeps the existing mutex and condition.
  if (m_created != 0) return kEventFlagErrorCreated;
  int32_t rc = m_mutex.Init(name, 0);
  if (rc != 0) return rc;
  rc = m_cond.Init(name, &m_mutex);
  // The condition is bound to m_mutex, so the mutex is made first. When the condition fails, the
  // mutex is destroyed again and m_created stays 0, so Create can be retried.
  if (rc != 0) {
    m_mutex.Destroy();
    return rc;
  }
  m_created = 1;
  return 0;
}

int32_t EventFlag::Open(const char* /*name*/) {
  return m_created != 0 ? kEventFlagErrorCreated : kEventFlagErrorNotOffered;
}

int32_t EventFlag::Destroy() {
  if (m_created != 0) {
    m_cond.Destroy();
    m_mutex.Destroy();
  }
  // The pattern is cleared even when the flag was not created, so a flag created again starts with
  // no bits set.
  m_created = 0;
  m_pattern = 0;
  return 0;
}

int32_t EventFlag::Set(uint64_t bits) {
  QUV_QON_ASSERT(IsInit());
  quv::qon::MutexHold hold(&m_mutex);
  // The bits are added only when none of them is set already. For example, Set(0x3) on a pattern
  // of 0x1 changes nothing, so 0x2 stays clear.
  if ((m_pattern & bits) == 0) {
    m_pattern |= bits;
    // Every waiter wakes and checks its own bits again; those whose bits are still clear go back
    // to sleep.
    m_cond.SignalAll();
  }
  return 0;
}

int32_t EventFlag::Wait(uint64_t bits, uint32_t /*mode*/, uint64_t* /*result*/,
                        uint32_t /*timeout*/) {
  QUV_QON_ASSERT(IsInit());
  // The pattern is checked under the mutex before sleeping, so a Set that came earlier ends the
  // wait at once.
  quv::qon::MutexHold hold(&m_mutex);
  while ((m_pattern & bits) == 0) m_cond.Wait(kWaitForever);
  // Every asked bit is cleared, not only the one that ended the wait. Waiting on 0x3 with only 0x2
  // set leaves the pattern at 0.
  m_pattern &= ~bits;
  return 0;
}

void EventFlag::Reset(uint64_t bits) {
  QUV_QON_ASSERT(IsInit());
  quv::qon::MutexHold hold(&m_mutex);
  m_pattern &= ~bits;
}

int32_t EventFlag::Poll(uint64_t /*bits*/, uint32_t /*mode*/, uint64_t* /*result*/) {
  QUV_QON_ASSERT(IsInit());
  // Only creation is asserted; the bits are never read, so Reset is the only way to clear bits
  // without waiting.
  return kEventFlagErrorNotOffered;
}

int32_t EventFlag::Clear(uint64_t /*bits*/) {
  QUV_QON_ASSERT(IsInit());
  return kEventFlagErrorNotOffered;
}

int32_t EventFlag::Cancel(uint64_t /*bits*/) {
  QUV_QON_ASSERT(IsInit());
  return kEventFlagErrorNotOffered;
}

// ---------------------------------------------------------------------------------------------
// The manager.

BlockingRequestMgr::~BlockingRequestMgr() {
  // m_flag exists only after a successful Init, because a failed Init deletes it and leaves
  // m_isInit at 0.
  if (m_isInit != 0) {
    delete m_flag;
    m_flag = nullptr;
  }
  // Records still listed, including those kept for a blocking call, are freed here without
  // touching the flag or the login service.
  while (m_head.next != nullptr) {
    Record* record = m_head.next;
    m_head.next = record->next;
    _quvQonManagerDefaultFreeImpl(record);
  }
}

int32_t BlockingRequestMgr::Init() {
  if (m_isInit != 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // The name is filled before the flag exists because Create uses it for the mutex and the
  // condition.
  std::memset(m_name, 0, sizeof m_name);
  std::snprintf(m_name, sizeof m_name, "%s", kName);
  QuvQonAllocator* heap = Heap();
  // A null heap leaves m_flag null, which is answered as out-of-memory.
  m_flag = heap != nullptr ? new (*heap) EventFlag() : nullptr;
  if (m_flag == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  int32_t rc = m_flag->Create(m_name, nullptr);
  if (rc != 0) {
    quv::qon::ModuleLog(kTag, "Init", "EventFlag create failed. ret = 0x%08x", uint32_t(rc));
    // Create already destroyed its own mutex on failure, so the delete's Destroy only clears
    // fields.
    delete m_flag;
    m_flag = nullptr;
    return rc;
  }
  // This is set last, so isInit stays false after every failure and Init can be retried.
  m_isInit = 1;
  return 0;
}

int32_t BlockingRequestMgr::reserveUnusedBit(uint64_t& bit) {
  // Bits are tried from the lowest. With bits 3 and 40 free, bit 3 (value 8) is taken first.
  for (int i = 0; i < kBits; ++i) {
    uint64_t candidate = uint64_t(1) << i;
    if ((m_usedBits & candidate) == 0) {
      m_usedBits |= candidate;
      bit = candidate;
      return 0;
    }
  }
  bit = 0;
  return QUV_QON_MANAGER_ERROR_NO_REQUEST_BIT;
}

int32_t BlockingRequestMgr::releaseUsedBit(uint64_t bits) {
  // A bit that is not in the mask is refused, and the mask does not change.
  if ((m_usedBits & bits) == 0) return QUV_QON_MANAGER_ERROR_REQUEST_BUSY;
  m_usedBits &= ~bits;
  return 0;
}

BlockingRequestMgr::Record* BlockingRequestMgr::getRequestStruct(int32_t id) {
  // Ids are unique in the list because addRequest refuses a duplicate, so the first match is the
  // only one.
  for (Record* record = m_head.next; record != nullptr; record = record->next) {
    if (record->id == id) return record;
  }
  return nullptr;
}

int32_t BlockingRequestMgr::addRequest(int32_t id, uint64_t bit) {
  if (getRequestStruct(id) != nullptr) return QUV_QON_MANAGER_ERROR_REQUEST_BUSY;
  void* block = _quvQonManagerDefaultMallocImpl(sizeof(Record));
  if (block == nullptr) return QUV_QON_MANAGER_ERROR_REQUEST_BUSY;
  auto* record = new (block) Record();
  record->id = id;
  record->bit = bit;
  // The walk starts at the embedded head, which is never freed, so a listed record's prev is never
  // null.
  Record* last = &m_head;
  while (last->next != nullptr) last = last->next;
  last->next = record;
  record->prev = last;
  return 0;
}

// The record's bit is cleared in the flag too, so that a completion nobody waited for never ends
// the wait of a later request that gets the same bit.
int32_t BlockingRequestMgr::removeRequest(int32_t id) {
  // Every caller holds the guard, which serialises the list and the mask.
  Record* record = getRequestStruct(id);
  if (record == nullptr) return QUV_QON_MANAGER_ERROR_REQUEST_BUSY;
  record->prev->next = record->next;
  if (record->next != nullptr) record->next->prev = record->prev;
  if ((m_usedBits & record->bit) != 0) releaseUsedBit(record->bit);
  _quvQonManagerDefaultFreeImpl(record);
  return 0;
}

int32_t BlockingRequestMgr::CreateRequest() {
  if (!isInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  uint64_t bit = 0;
  {
    // The bit is reserved before asking the login service, so a full mask fails without making an
    // id there.
    quv::qon::MutexHold hold(m_guard);
    int32_t rc = reserveUnusedBit(bit);
    if (rc != 0) return rc;
    // A bit just reserved carries no completion of an earlier request.
    m_flag->Reset(bit);
  }
  // The guard is released for this call because the login service's lock comes before the guard.
  int32_t id = LoginSvc::CreateRequest();
  int32_t rc = id;
  {
    quv::qon::MutexHold hold(m_guard);
    // An id that is still listed turns the result into busy.
    if (id > 0 && addRequest(id, bit) != 0) rc = QUV_QON_MANAGER_ERROR_REQUEST_BUSY;
    // Every failure gives the reserved bit back. A busy creation therefore leaves usedBits as it
    // was.
    if (rc <= 0) releaseUsedBit(bit);
  }
  // An id the login service made that got no record is deleted there again, outside the guard.
  if (id > 0 && rc <= 0) {
    LoginSvc* svc = LoginSvc::GetInstance();
    if (svc != nullptr) svc->DeleteRequest(id);
  }
  return rc;
}

int32_t BlockingRequestMgr::DeleteRequest(int32_t id) {
  if (!isInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  LoginSvc* svc = LoginSvc::GetInstance();
  // The login service's delete runs first, without the guard. Its result is answered only while a
  // blocking call still uses the record.
  int32_t deleted = svc != nullptr ? svc->DeleteRequest(id) : QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  quv::qon::MutexHold hold(m_guard);
  Record* record = getRequestStruct(id);
  // An unknown id answers not-initialized.
  if (record == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  record->deleted = 1;
  // With no blocking call, the record and its bit are freed at once and 0 is answered, whatever
  // the login service gave. Otherwise EndRequest frees them.
  if (record->useCount == 0) {
    m_flag->Reset(record->bit);
    removeRequest(id);
    return 0;
  }
  return deleted;
}

int32_t BlockingRequestMgr::AbortRequest(int32_t id) {
  if (!isInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  // Taking and dropping the guard waits until no other thread holds it; the abort itself runs with
  // the guard free.
  m_guard->Lock();
  m_guard->Unlock();
  LoginSvc* svc = LoginSvc::GetInstance();
  return svc != nullptr ? svc->AbortRequest(id) : QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
}

int32_t BlockingRequestMgr::BeginRequest(int32_t id) {
  if (!isInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  quv::qon::MutexHold hold(m_guard);
  Record* record = getRequestStruct(id);
  if (record == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  // One blocking call per id: a second one would share the bit and could take the first's
  // completion.
  if (record->useCount > 0) return QUV_QON_MANAGER_ERROR_REQUEST_BUSY;
  // The count only goes from 0 to 1 here. WaitRequest needs it to be above 0, and EndRequest
  // brings it back down.
  ++record->useCount;
  return 0;
}

int32_t BlockingRequestMgr::WaitRequest(int32_t id, int32_t* completion) {
  if (!isInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  uint64_t bit = 0;
  {
    quv::qon::MutexHold hold(m_guard);
    Record* record = getRequestStruct(id);
    // A wait without BeginRequest answers busy and never blocks.
    if (record == nullptr || record->useCount == 0) return QUV_QON_MANAGER_ERROR_REQUEST_BUSY;
    // Only the bit is copied; the guard is released before sleeping so that SetEventFlag and
    // DeleteRequest can run meanwhile.
    bit = record->bit;
  }
  uint64_t result = 0;
  int32_t rc = m_flag->Wait(bit, 0, &result, 0);
  if (completion != nullptr) {
    // The record stays while this call uses it: EndRequest has not run yet.
    quv::qon::MutexHold hold(m_guard);
    Record* record = getRequestStruct(id);
    *completion = record != nullptr ? record->completion : 0;
  }
  return rc;
}

int32_t BlockingRequestMgr::EndRequest(int32_t id) {
  if (!isInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  quv::qon::MutexHold hold(m_guard);
  Record* record = getRequestStruct(id);
  if (record == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  // The count never goes below 0, so an EndRequest without BeginRequest still answers 0.
  if (record->useCount > 0) --record->useCount;
  // Only a record marked deleted is removed; one that is not deleted stays for the next
  // BeginRequest.
  if (record->useCount == 0 && record->deleted != 0) {
    m_flag->Reset(record->bit);
    removeRequest(id);
  }
  return 0;
}

int32_t BlockingRequestMgr::SetEventFlag(int32_t id, int32_t completion) {
  if (!isInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  uint64_t bit = 0;
  {
    quv::qon::MutexHold hold(m_guard);
    Record* record = getRequestStruct(id);
    if (record == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
    // The result is stored before the bit is set, so a woken waiter reads this value.
    record->completion = completion;
    bit = record->bit;
  }
  // If the bit is still set, this completion's result replaces the earlier one but no new wake
  // follows.
  return m_flag->Set(bit);
}

int32_t BlockingRequestMgr::AbortRequests() {
  // Only the guard is checked, not Init. On a manager that was never initialised, the list is
  // empty.
  if (m_guard == nullptr) return 0;
  LoginSvc* svc = LoginSvc::GetInstance();
  quv::qon::MutexHold hold(m_guard);
  for (Record* record = m_head.next; record != nullptr && svc != nullptr; record = record->next)
    svc->AbortRequest(record->id);
  return 0;
}

int32_t BlockingRequestMgr::DestroyRequests() {
  if (m_guard == nullptr) return 0;
  quv::qon::MutexHold hold(m_guard);
  Record* record = m_head.next;
  while (record != nullptr) {
    // next is saved first because removeRequest frees the record.
    Record* next = record->next;
    record->deleted = 1;
    // Records in use stay, marked deleted, so their EndRequest removes them.
    if (record->useCount == 0) {
      if (m_flag != nullptr) m_flag->Reset(record->bit);
      removeRequest(record->id);
    }
    record = next;
  }
  return 0;
}

}  // namespace QuvQonManager
