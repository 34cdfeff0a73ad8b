/*
 * Keeps three fixed tables of client sign-in callbacks and a doubly linked FIFO of state-change
 * events, all allocated from the account manager's heap 0. Producers call EnqueueEvent, which
 * frees the oldest event once 256 are queued and reports that through overflow. NotifyEvents later
 * pops events one at a time and hands each one to all three dispatchers. The event mutex guards
 * the list and the callback mutex guards the tables, each only for a short section, and no lock is
 * held while a callback runs. Init must come first, and isInit only checks whether the event mutex
 * exists.
 */
#include "qon/manager/hul_cb_mgr.h"

#include <cstring>
#include <new>

#include "qon/common/qon_log.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"

namespace QuvQonManager {
namespace {

constexpr const char kLogTag[] = "QonMgrHulCbMgr";
constexpr const char kEventMutexName[] = "QuvQonMgrHulCbMgrEvent";
constexpr const char kCallbackMutexName[] = "QuvQonMgrHulCbMgrCb";
// Index of the heap that every allocation and free here goes through: the singleton, both mutexes
// and each queued event.
constexpr int32_t kManagerHeap = 0;

// Set by GetInstance and cleared by DeleteInstance; Instance only reads it.
HulCbMgr* g_instance = nullptr;

// May answer null; GetInstance and Init treat null as no memory.
QuvQonAllocator* Heap() {
  return _quvQonManagerGetQonMemAllocator(kManagerHeap);
}

// Holds a mutex for a scope.
class Locked {
 public:
  // Locks on construction and unlocks on destruction, so every early return inside a locked scope
  // still releases the mutex.
  explicit Locked(quv::qon::Mutex* mutex) : m_mutex(mutex) { m_mutex->Lock(); }
  ~Locked() { m_mutex->Unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  quv::qon::Mutex* m_mutex;
};

}  // namespace

HulCbMgr* HulCbMgr::GetInstance() {
  // A null heap returns null without setting g_instance, so a later call can still create the
  // instance once the heap exists.
  if (g_instance == nullptr) {
    QuvQonAllocator* heap = Heap();
    if (heap == nullptr) return nullptr;
    g_instance = new (*heap) HulCbMgr();
  }
  return g_instance;
}

HulCbMgr* HulCbMgr::Instance() {
  return g_instance;
}

// The destructor terms the manager first if it is still initialised; deleting null does nothing,
// so a second call is harmless.
void HulCbMgr::DeleteInstance() {
  delete g_instance;
  g_instance = nullptr;
}

HulCbMgr::~HulCbMgr() {
  if (isInit()) Term();
}

int32_t HulCbMgr::Init() {
  // Refused so that live mutexes and a queued list are never replaced.
  if (isInit()) return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
  QuvQonAllocator* heap = Heap();
  // Both mutexes are made before either is stored, and on failure both are deleted, so
  // m_eventMutex stays null and the manager stays uninitialised.
  quv::qon::Mutex* event = heap ? new (*heap) quv::qon::Mutex() : nullptr;
  quv::qon::Mutex* callback = heap ? new (*heap) quv::qon::Mutex() : nullptr;
  if (event == nullptr || callback == nullptr) {
    quv::qon::ModuleLog(kLogTag, "Init", "malloc mutex failed\n");
    delete event;
    delete callback;
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  event->Init(kEventMutexName, 0);
  callback->Init(kCallbackMutexName, 0);
  m_eventMutex = event;
  m_callbackMutex = callback;
  m_head = m_tail = nullptr;
  // Clearing the tables frees every id, so after a re-Init ids start again at 1.
  memset(m_signin, 0, sizeof m_signin);
  memset(m_active, 0, sizeof m_active);
  memset(m_userState, 0, sizeof m_userState);
  return 0;
}

int32_t HulCbMgr::Term() {
  if (!isInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  // The queue is drained while the mutexes still exist; freeQueue pops without taking a lock.
  freeQueue();
  delete m_callbackMutex;
  delete m_eventMutex;
  // A null m_eventMutex makes isInit false, so later calls answer not initialised and a second
  // Term fails.
  m_callbackMutex = nullptr;
  m_eventMutex = nullptr;
  return 0;
}

void HulCbMgr::freeQueue() {
  while (HulEvent* event = popOldestLocked()) _quvQonManagerFreeImpl(kManagerHeap, event);
}

// ---------------------------------------------------------------------------------------------
// Tables.

template <typename Entry, typename Fill>
int32_t HulCbMgr::addEntry(Entry (&table)[kTableSize], bool hasCallback, Fill fill) {
  if (!isInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (!hasCallback) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  Locked lock(m_callbackMutex);
  // Linear scan for the lowest free slot: if only index 4 is free, the caller gets id 5.
  for (int i = 0; i < kTableSize; ++i) {
    if (table[i].callback == nullptr) {
      fill(table[i]);
      // Ids are index plus one, so 0 and negative values remain free to carry errors.
      return i + 1;
    }
  }
  return QUV_QON_MANAGER_ERROR_CALLBACK_TABLE_FULL;
}

template <typename Entry>
int32_t HulCbMgr::removeEntry(Entry (&table)[kTableSize], int32_t id) {
  if (!isInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  // The range check runs before locking: ids 0 and 33 fail without touching the table.
  if (id < 1 || id > kTableSize) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  Locked lock(m_callbackMutex);
  // A free slot is rejected, so removing the same id twice fails the second time.
  if (table[id - 1].callback == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Zeroing nulls the callback, which marks the slot free for addEntry and makes the dispatchers
  // skip it.
  memset(&table[id - 1], 0, sizeof table[id - 1]);
  return 0;
}

int32_t HulCbMgr::AddSigninStateCallback(int userId, QuvQonManagerSigninStateCallback callback,
                                         void* arg) {
  return addEntry(m_signin, callback != nullptr, [&](SigninEntry& e) {
    e = SigninEntry{callback, userId, arg};
  });
}

int32_t HulCbMgr::RemoveSigninStateCallback(int32_t id) {
  return removeEntry(m_signin, id);
}

int32_t HulCbMgr::AddActiveSigninStateCallback(int userId,
                                               QuvQonManagerActiveSigninStateCallback callback,
                                               void* arg) {
  return addEntry(m_active, callback != nullptr, [&](ActiveEntry& e) {
    e = ActiveEntry{callback, userId, arg};
  });
}

int32_t HulCbMgr::RemoveActiveSigninStateCallback(int32_t id) {
  return removeEntry(m_active, id);
}

int32_t HulCbMgr::AddUserStateCallback(const QuvQonOnlineId* onlineId,
                                       QuvQonManagerUserStateCallback callback, void* arg) {
  return addEntry(m_userState, callback != nullptr, [&](UserStateEntry& e) {
    // allUsers is 1 for a null online id, which matches every user's events; otherwise the id is
    // copied into the entry by value.
    e = UserStateEntry{callback, onlineId == nullptr ? 1 : 0, {}, arg};
    if (onlineId != nullptr) e.onlineId = *onlineId;
  });
}

int32_t HulCbMgr::RemoveUserStateCallback(int32_t id) {
  return removeEntry(m_userState, id);
}

// ---------------------------------------------------------------------------------------------
// Queue.

int HulCbMgr::countLocked() const {
  int n = 0;
  // Counting walks the whole list, so its cost grows with the queue length, which is at most 256.
  for (const HulEvent* e = m_head; e != nullptr; e = e->next) ++n;
  return n;
}

// Unlinks the head and clears the tail when the head was the only node, so the next enqueue sets
// m_head again. The caller owns the returned node.
HulCbMgr::HulEvent* HulCbMgr::popOldestLocked() {
  HulEvent* event = m_head;
  if (event == nullptr) return nullptr;
  m_head = event->next;
  if (m_head != nullptr) {
    m_head->prev = nullptr;
  } else {
    m_tail = nullptr;
  }
  return event;
}

int32_t HulCbMgr::EnqueueEvent(const HulEventInfo& info, int32_t& overflow) {
  if (!isInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  Locked lock(m_eventMutex);
  // Reset on every call, including a call that later fails for lack of memory.
  overflow = 0;
  int n = countLocked();
  // At 256 queued events the oldest is freed first, so the newest always gets in: the 257th push
  // of 257 drops the first.
  if (n >= kQueueLimit) {
    quv::qon::ModuleLog(kLogTag, "EnqueueEvent", "Event queue overflow. num = %d\n", n);
    overflow = 1;
    _quvQonManagerFreeImpl(kManagerHeap, popOldestLocked());
  }
  auto* event = static_cast<HulEvent*>(_quvQonManagerMallocImpl(kManagerHeap, sizeof(HulEvent)));
  if (event == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  event->info = info;
  event->next = nullptr;
  // Appended at the tail, so events are dequeued in the order they were enqueued.
  event->prev = m_tail;
  if (m_tail != nullptr) {
    m_tail->next = event;
  } else {
    m_head = event;
  }
  m_tail = event;
  return 0;
}

// Answers 0 when uninitialised, the same as an empty queue.
int32_t HulCbMgr::getRestNum() {
  if (!isInit()) return 0;
  Locked lock(m_eventMutex);
  return countLocked();
}

int32_t HulCbMgr::dequeueEvent(HulEventInfo* event, int32_t& rest) {
  rest = 0;
  if (!isInit()) return 1;
  Locked lock(m_eventMutex);
  HulEvent* oldest = popOldestLocked();
  if (oldest == nullptr) return 1;
  // A null event pointer just discards the oldest event.
  if (event != nullptr) *event = oldest->info;
  _quvQonManagerFreeImpl(kManagerHeap, oldest);
  // Counted after the pop under the same lock, so rest excludes the event just taken.
  rest = countLocked();
  return 0;
}

int32_t HulCbMgr::NotifyEvents() {
  if (!isInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  // Counted once, before any delivery. The event mutex is released between dequeue and dispatch,
  // so a callback may enqueue events and even call NotifyEvents itself.
  int n = getRestNum();
  for (int i = 0; i < n; ++i) {
    HulEventInfo info{};
    int32_t rest = 0;
    if (dequeueEvent(&info, rest) != 0) break;  // a nested call delivered the rest
    // Each dispatcher checks the event kind, so at most one of the three acts on a given event.
    callHulSigninStateCallback(info);
    callHulActiveSigninStateCallback(info);
    callHulUserStateCallback(info);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Dispatchers: each walks a copy of its table taken under the callback mutex.

template <typename Entry>
void HulCbMgr::callPerUser(const Entry (&live)[kTableSize], int userId, int32_t state) {
  Entry table[kTableSize];
  {
    Locked lock(m_callbackMutex);
    // This is a raw copy of the entries. A callback removed during dispatch is still called for
    // the current event from this copy.
    memcpy(table, live, sizeof table);
  }
  for (const Entry& e : table) {
    // kAllUsers (-1) entries match every user; any other entry matches only an equal user id.
    if (e.callback && (e.userId == kAllUsers || e.userId == userId)) {
      e.callback(userId, state, e.arg);
    }
  }
}

void HulCbMgr::callHulSigninStateCallback(const HulEventInfo& info) {
  if (info.kind == kSigninEvent && isInit()) callPerUser(m_signin, info.userId, info.signinState);
}

void HulCbMgr::callHulActiveSigninStateCallback(const HulEventInfo& info) {
  if (info.kind == kActiveSigninEvent && isInit()) {
    callPerUser(m_active, info.userId, info.activeSigninState);
  }
}

void HulCbMgr::callHulUserStateCallback(const HulEventInfo& info) {
  // An event with state value 1 is skipped entirely and reaches no user-state callback.
  constexpr QuvQonActiveSigninState kNotSignedUp = 1;
  if (info.kind != kUserStateEvent || info.activeSigninState == kNotSignedUp || !isInit()) return;
  UserStateEntry table[kTableSize];
  {
    Locked lock(m_callbackMutex);
    memcpy(table, m_userState, sizeof table);
  }
  for (const UserStateEntry& e : table) {
    // allUsers entries match any online id; other entries need quvQonCmpOnlineId to answer 0.
    if (e.callback && (e.allUsers || quvQonCmpOnlineId(&e.onlineId, &info.onlineId) == 0)) {
      e.callback(&info.onlineId, info.activeSigninState, e.arg);
    }
  }
}

}  // namespace QuvQonManager
