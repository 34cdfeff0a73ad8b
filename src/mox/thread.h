// The framework's threading layer: a plain and a recursive mutex, a condition variable bound to a
// plain mutex, a millisecond sleep and the thread class whose derived classes supply the body.
// A thin layer over POSIX threads; timed waits and sleeps go through the daemon's clock so that
// tests can drive time. Names and the trailing integers of the constructors are accepted for the
// callers' sake and never applied to a platform object.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace mox::thread {

// A POSIX thread result as the platform's error number.
int PlatformError(int linux_rc);
inline int Result(int linux_rc) {
  return linux_rc == 0 ? 0 : PlatformError(linux_rc);
}

class Mutex {
 public:
  explicit Mutex(const char* name = nullptr, int unused = 0);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // 0, or the platform's error number. Inline: the heaps take a mutex around every call.
  int Lock() { return Result(pthread_mutex_lock(&m_mutex)); }
  int Unlock() { return Result(pthread_mutex_unlock(&m_mutex)); }
  // Reversed sense: true exactly when the mutex was busy and NOT taken; false when it was taken.
  bool TryLock();

  pthread_mutex_t* Native() { return &m_mutex; }

 private:
  pthread_mutex_t m_mutex;
};

// The owning thread may lock it again; each lock needs its own unlock.
class RMutex {
 public:
  explicit RMutex(const char* name = nullptr, int unused = 0);
  ~RMutex();
  RMutex(const RMutex&) = delete;
  RMutex& operator=(const RMutex&) = delete;

  int Lock() { return Result(pthread_mutex_lock(&m_mutex)); }
  int Unlock() { return Result(pthread_mutex_unlock(&m_mutex)); }
  bool TryLock();  // same reversed sense as Mutex::TryLock

 private:
  pthread_mutex_t m_mutex;
};

// Holds a mutex for a scope (Mutex or RMutex).
template <typename M>
class ScopedLock {
 public:
  explicit ScopedLock(M& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~ScopedLock() { m_mutex.Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M& m_mutex;
};

// A condition variable bound to a Mutex that outlives it.
class Cond {
 public:
  Cond(Mutex& mutex, const char* name = nullptr, int unused = 0);
  ~Cond();
  Cond(const Cond&) = delete;
  Cond& operator=(const Cond&) = delete;

  // The caller holds the bound mutex. ms < 1: waits until notified, returns 0. ms >= 1: waits
  // until notified or ms milliseconds of the daemon's clock have passed; 1 on time-out, else 0.
  // May return 0 without a notification (spurious wake-up): callers loop on their predicate.
  int Wait(int ms);
  // As Wait(ms) with ms >= 1, for a waiter whose wake-up is a state under the bound mutex: `ready`
  // is read between the slices of a driven clock's wait, so that a notification that meets the
  // end of a slice is not missed (see platform::clock::CondWaitUntil). 0 once ready, 1 on time-out.
  int Wait(int ms, bool (*ready)(void*), void* readyArg);
  int Notify();
  int NotifyAll();

 private:
  Mutex* m_mutex;
  pthread_cond_t m_cond;
};

// Suspends the calling thread for ms milliseconds of the daemon's clock (ms * 1000 taken as an
// unsigned 32-bit count of microseconds). Returns 0.
int Sleep(int ms);

// A framework thread. A derived class passes priority, stack size and name to the constructor and
// implements Run. Its owner stops it with Cancel, whatever wake-up the body needs, then Join, and
// keeps the object alive until Join has returned.
class Thread {
 public:
  // Three words that nothing reads; kept so that callers can pass one.
  struct Option {
    Option() : m_word{0, 0, 0} {}
    uint32_t m_word[3];
  };
  static_assert(sizeof(Option) == 12, "three 32-bit words");
  static Option default_option;

  Thread(int priority, unsigned stackSize, const char* name, const Option* option = nullptr);
  // Leaves the platform thread alone: neither stops nor joins it.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The thread body; the thread ends when it returns.
  virtual void Run() = 0;

  // 0; kMoxErrThreadAlreadyStarted when started before (even if the thread has ended); else the
  // platform's positive thread-creation error number, the object staying unstarted.
  int Start();
  // Blocks until the started thread has ended; returns at once when never started.
  void Join();
  // Sets the cancel flag only: the body sees it at its next poll.
  void Cancel();
  bool IsCanceled() const;
  // True from a successful Start until Run has returned.
  bool IsAlive() const;
  pthread_t GetID() const { return m_thread; }
  // Records a new priority for the running thread (Linux refuses the platform's numbers).
  int ChangePriority(int priority);

  static void SetDefaultOption(const Option& option);
  static void* ThreadFunc(void* object);

 private:
  void PrepareAttr();

  pthread_t m_thread{};
  Mutex m_startLock;  // held by Start until the handle is stored; the new thread waits for it
  pthread_attr_t m_attr;
  int m_priority;
  unsigned m_stackSize;
  bool m_attrLive = false;
  bool m_started = false;
  bool m_joined = false;
  std::atomic<bool> m_alive{false};
  std::atomic<bool> m_cancel{false};
};

}  // namespace mox::thread
