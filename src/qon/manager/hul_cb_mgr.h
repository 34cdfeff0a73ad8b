// The sign-in state callbacks of the account manager's clients and the queue of events that state
// changes leave for them. A user context queues events (EnqueueEvent) under the login service's
// lock; the login service delivers them (NotifyEvents) after releasing it, so a callback never
// runs under an account-manager lock and may call the public interface itself.
//
// Three tables of 32 entries (sign-in state, active sign-in state, user state); an entry's id is
// its index plus one. The queue keeps at most 256 events: the oldest goes first.
//
// Locks: the event mutex guards the queue, the callback mutex the tables; they are never held
// together, and neither while a callback runs. Dispatchers work on a copy of a table, so a
// callback may add or remove callbacks (counted from the next event).
#pragma once

#include <cstdint>

#include "qon/common/object.h"
#include "qon/common/quv_qon_id.h"
#include "qon/common/thread.h"
#include "qon/manager/quv_qon_manager.h"

namespace QuvQonManager {

class HulCbMgr : public quv::qon::Object {
 public:
  static constexpr int kTableSize = 32;
  static constexpr int kQueueLimit = 256;
  static constexpr int32_t kAllUsers = -1;

  enum EventKind : int32_t { kSigninEvent = 0, kActiveSigninEvent = 1, kUserStateEvent = 2 };

  struct HulEventInfo {
    int32_t kind;
    int32_t userId;
    QuvQonOnlineId onlineId;
    QuvQonSigninState signinState;
    QuvQonActiveSigninState activeSigninState;
  };

  // Made from the account manager's heap on first use; null when that heap has no memory.
  static HulCbMgr* GetInstance();
  // The singleton when it exists; never makes one (for callers that may run after its deletion).
  static HulCbMgr* Instance();
  // Deletes the singleton (the account manager's end).
  static void DeleteInstance();

  virtual ~HulCbMgr();

  int32_t Init();
  int32_t Term();
  bool isInit() const { return m_eventMutex != nullptr; }

  int32_t AddSigninStateCallback(int userId, QuvQonManagerSigninStateCallback callback, void* arg);
  int32_t RemoveSigninStateCallback(int32_t id);
  int32_t AddActiveSigninStateCallback(int userId, QuvQonManagerActiveSigninStateCallback callback,
                                       void* arg);
  int32_t RemoveActiveSigninStateCallback(int32_t id);
  int32_t AddUserStateCallback(const QuvQonOnlineId* onlineId,
                               QuvQonManagerUserStateCallback callback, void* arg);
  int32_t RemoveUserStateCallback(int32_t id);

  int32_t EnqueueEvent(const HulEventInfo& info, int32_t& overflow);
  int32_t NotifyEvents();
  int32_t getRestNum();
  // 1 with rest 0 when the queue is empty; else the oldest event copied out and freed, 0.
  int32_t dequeueEvent(HulEventInfo* event, int32_t& rest);
  void printDebugEventList() {}

  void callHulSigninStateCallback(const HulEventInfo& info);
  void callHulActiveSigninStateCallback(const HulEventInfo& info);
  void callHulUserStateCallback(const HulEventInfo& info);

 private:
  HulCbMgr() = default;

  struct HulEvent {
    HulEventInfo info;
    HulEvent* next;
    HulEvent* prev;
  };
  struct SigninEntry {
    QuvQonManagerSigninStateCallback callback;
    int32_t userId;
    void* arg;
  };
  struct ActiveEntry {
    QuvQonManagerActiveSigninStateCallback callback;
    int32_t userId;
    void* arg;
  };
  struct UserStateEntry {
    QuvQonManagerUserStateCallback callback;
    int32_t allUsers;
    QuvQonOnlineId onlineId;
    void* arg;
  };

  // Under the event mutex.
  int countLocked() const;
  HulEvent* popOldestLocked();
  void freeQueue();
  template <typename Entry, typename Fill>
  int32_t addEntry(Entry (&table)[kTableSize], bool hasCallback, Fill fill);
  template <typename Entry>
  int32_t removeEntry(Entry (&table)[kTableSize], int32_t id);
  // Calls every callback of a copy of the table whose user is this one or every user.
  template <typename Entry>
  void callPerUser(const Entry (&live)[kTableSize], int userId, int32_t state);

  quv::qon::Mutex* m_eventMutex = nullptr;
  quv::qon::Mutex* m_callbackMutex = nullptr;
  HulEvent* m_head = nullptr;
  HulEvent* m_tail = nullptr;
  SigninEntry m_signin[kTableSize] = {};
  ActiveEntry m_active[kTableSize] = {};
  UserStateEntry m_userState[kTableSize] = {};
};

}  // namespace QuvQonManager
