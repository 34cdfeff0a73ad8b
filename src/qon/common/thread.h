// The online-service libraries' mutex, condition variable and thread classes, over the C layer
// (qon/common/quv_qon_thread.h). Objects are made through an allocator (qon/common/object.h) or
// embedded; the in-place pairs ctor/dtor serve memory that no constructor ran over.
//
// Fatal, with the assertion line: a lock or unlock that fails, Start or Join in the wrong state,
// a condition bound to a null mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qon/common/object.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_thread.h"

namespace quv::qon {

class Mutex : public Object {
 public:
  Mutex();
  virtual ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // kQuvQonWorkErrorAlreadyInit when initialised; the platform's failure (the mutex stays not
  // initialised); 0. Only bit 0 of the flags is passed on (recursive).
  int32_t Init(const char* name, uint32_t flags);
  int32_t Destroy();
  int32_t Lock();
  int32_t Unlock();
  bool IsInit() const { return m_init; }
  // The platform mutex, which a condition binds to.
  QuvQonMutex* Handle() { return &m_mutex; }

  void ctor();
  void dtor();

 private:
  QuvQonMutex m_mutex = {};
  bool m_init = false;
};

class Cond : public Object {
 public:
  Cond();
  virtual ~Cond();
  Cond(const Cond&) = delete;
  Cond& operator=(const Cond&) = delete;

  // kQuvQonWorkErrorAlreadyInit when bound; the platform's failure; 0.
  int32_t Init(const char* name, Mutex* mutex);
  int32_t Destroy();
  // The caller holds the bound mutex. 0 microseconds waits without a limit; kQuvQonErrorTimedOut
  // when the time is up on the daemon's clock; 0 when woken (possibly spuriously).
  int32_t Wait(uint32_t microseconds);
  int32_t Signal();
  int32_t SignalAll();
  bool IsInit() const { return m_mutex != nullptr; }

  void ctor();
  void dtor();

 private:
  QuvQonCond m_cond = {};
  QuvQonMutex* m_mutex = nullptr;  // the bound mutex; null when not initialised
};

// A thread whose body is the derived class's ThreadMain. Start, Join and Destroy of one object
// are called by its owner, never at once; the state can be read from any thread.
class Thread : public Object {
 public:
  struct Param {
    const char* name;
    uint32_t stackSize;
    int32_t priority;
    uint32_t reserved;
    uint64_t affinityMask;
  };
  static_assert(offsetof(Param, stackSize) == sizeof(void*) &&
                offsetof(Param, priority) == sizeof(void*) + 4 &&
                offsetof(Param, affinityMask) == sizeof(void*) + 16);

  enum State : int32_t { STATE_NONE = 0, STATE_INIT = 1, STATE_RUNNING = 2, STATE_JOINED = 3 };
  static constexpr size_t kNameSize = 32;  // at most 31 characters and a terminator

  Thread();
  // Joins a thread that runs. A derived object must end its thread before it is gone itself.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // kQuvQonWorkErrorAlreadyInit unless in STATE_NONE; else 0 and STATE_INIT.
  int32_t Init(const Param* param);
  int32_t Init(const char* name, int32_t priority, uint32_t stackSize, uint64_t affinityMask);
  // From STATE_INIT or STATE_JOINED (else fatal): the platform's failure, or 0 and
  // STATE_RUNNING.
  int32_t Start();
  // In STATE_RUNNING (else fatal): the platform's failure, or 0, STATE_JOINED and the result of
  // ThreadMain through `result` when given.
  int32_t Join(int32_t* result);
  // Joins a running thread; STATE_NONE afterwards.
  int32_t Destroy();
  // True from Start to Join, also once ThreadMain has returned.
  bool IsRunning() const { return m_state.load() == STATE_RUNNING; }
  bool IsInit() const { return m_state.load() != STATE_NONE; }
  // What ThreadMain returned last; kQuvQonThreadResultNone before the first run ended.
  int32_t GetResult() const { return m_result.load(); }
  State GetState() const { return m_state.load(); }
  const char* GetName() const { return m_name; }

  // Runs ThreadMain on the calling thread and keeps its result.
  int32_t DoThreadMain();
  static void* EntryFunc(void* thread);

  void ctor();
  void dtor();

 protected:
  virtual int32_t ThreadMain() = 0;

 private:
  void JoinIfRunning();

  QuvQonThreadHandle m_thread = {};
  int32_t m_priority = 0;  // 0: the platform's default
  uint32_t m_stackSize = 0;
  char m_name[kNameSize] = {};
  uint64_t m_affinityMask = 0;  // 0: not set
  std::atomic<State> m_state{STATE_NONE};
  std::atomic<int32_t> m_result{kQuvQonThreadResultNone};
};

// What the calling thread's past work may have left outside its live objects, wiped: the vector
// registers (copies and string functions carry data through them) and the kThreadResidueBytes of
// stack below the caller's frame (dead frames, and registers that a signal frame or an
// instrumentation runtime such as ThreadSanitizer's wrote there). A thread that handled secrets
// calls it from a frame no deeper than the one whose calls handled them, once it is done with
// them: every copy on its dead stack then goes too, wiped or not.
inline constexpr size_t kThreadResidueBytes = 64 * 1024;
void WipeThreadResidue();

// Holds a mutex for a scope.
class MutexHold {
 public:
  explicit MutexHold(Mutex* mutex) : m_mutex(mutex) { m_mutex->Lock(); }
  ~MutexHold() { m_mutex->Unlock(); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  Mutex* m_mutex;
};

}  // namespace quv::qon
