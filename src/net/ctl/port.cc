// The controls' porting layer: one implementation, two sets of names over two layers' state.
#include "net/ctl/port.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/thread.h"

namespace {

// Each layer holds at most two event flags. A flag's id is its slot index plus one, so the only
// ids ever handed out are 1 and 2.
constexpr int kFlagSlots = 2;
constexpr size_t kFlagName = 16;
// CreateFlag takes only slots whose id is kFreeId. A slot given kDeletedId by DeleteFlag becomes
// free again only when Start resets the table.
constexpr int kFreeId = 0, kDeletedId = -1;
constexpr long kNanosPerSecond = 1000000000;

// The id and pattern are atomic so that WaitFlag can call Find and test the pattern without
// holding the table mutex.
struct EventFlag {
  std::atomic<int> id{kFreeId};
  char name[kFlagName] = {};
  std::atomic<uint64_t> pattern{0};
};

// One layer serves each set of names. Its one semaphore is signalled by every SetFlag, whichever
// flag it targets, so waiters on both flags share its posts.
struct Layer {
  std::atomic<bool> started{false};
  pthread_mutex_t table_mutex;  // recursive
  QuvNetPortSema sema;
  int used = 0;
  EventFlag flags[kFlagSlots];
};

// g_nc backs the quvNc names and g_nac backs the quvNac names. Both are reached through the same
// helpers below.
Layer g_nc, g_nac;

// Zero stays zero. Any other Linux error number is translated through platform::FromLinuxErrno.
int Posix(int linux_rc) {
  return linux_rc ? platform::FromLinuxErrno(linux_rc) : 0;
}

// --- Threads and mutexes -----------------------------------------------------------------------

int ThreadCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                 void* argument) {
  return Posix(platform::thread::Create(thread, attr, entry, argument));
}

// Only the priority in param reaches the attribute; the rest of sched_param is ignored.
int AttrSetschedparam(pthread_attr_t* attr, const sched_param* param) {
  if (!attr || !param) return platform::kEINVAL;
  platform::thread::SetAttrPriority(attr, param->sched_priority);
  return 0;
}

int AttrDestroy(pthread_attr_t* attr) {
  platform::thread::ForgetAttr(attr);
  return Posix(pthread_attr_destroy(attr));
}

// The mutex is made recursive, so a thread already holding it can lock it again. Any failure is
// reported as -1, not as an error number.
int MutexInit(pthread_mutex_t* mutex) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return -1;
  int rc = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(mutex, &a);
  pthread_mutexattr_destroy(&a);
  return rc == 0 ? 0 : -1;
}

// --- Semaphores --------------------------------------------------------------------------------

int SemaCreate(QuvNetPortSema* s) {
  // The count starts at 0, so the first SemaWait blocks until some SemaSignal posts.
  return s && platform::sem::Init(s, 0) == 0 ? 0 : -1;
}

int SemaDelete(QuvNetPortSema* s) {
  return s && platform::sem::Destroy(s) == 0 ? 0 : -1;
}

int SemaPoll(QuvNetPortSema* s) {
  return s && platform::sem::TryWait(s) == 0 ? 0 : -1;
}

int SemaSignal(QuvNetPortSema* s) {
  return s && platform::sem::Post(s) == 0 ? 0 : -1;
}

// Splits realtime microseconds into seconds and nanoseconds. For example, 1500000123 us gives
// tv_sec 1500 and tv_nsec 123000.
timespec Now() {
  int64_t us = platform::clock::RealtimeUs();
  timespec t;
  t.tv_sec = time_t(us / 1000000);
  t.tv_nsec = long(us % 1000000) * 1000;
  return t;
}

// A null timeout or a zero timeout waits without limit. Otherwise the wait length goes through the
// absolute deadline and back to a relative count. For example, now 10 s 900000000 ns with 250000
// us gives a deadline of 11 s 150000000 ns, so remaining is 250000.
int SemaWait(QuvNetPortSema* s, const uint32_t* timeout_us) {
  if (!s) return -1;
  int64_t remaining = -1;  // no limit
  if (timeout_us && *timeout_us != 0) {
    timespec now = Now();
    timespec d = _quv_net_sema_deadline(now, *timeout_us);
    if (d.tv_nsec < 0 || d.tv_nsec >= kNanosPerSecond) return -1;  // as a timed wait refuses it
    int64_t deadline_us = int64_t(d.tv_sec) * 1000000 + d.tv_nsec / 1000;
    int64_t now_us = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    remaining = deadline_us - now_us;
  }
  int rc = platform::sem::TimedWait(s, remaining);
  return rc == 0 || rc == ETIMEDOUT ? 0 : -1;  // a time-out is not a failure
}

uint64_t MonotonicUs() {
  return uint64_t(platform::clock::MonotonicUs());
}

// --- Layers and event flags ----------------------------------------------------------------

int Start(Layer& l) {
  // A second Start is a no-op and keeps the existing flags and semaphore.
  if (l.started.load()) return 0;
  if (MutexInit(&l.table_mutex) != 0) return -1;
  if (SemaCreate(&l.sema) != 0) {
    pthread_mutex_destroy(&l.table_mutex);
    return -1;
  }
  // Every slot is reset here, including deleted ones, so both ids can be created again.
  for (EventFlag& f : l.flags) {
    f.id = kFreeId;
    std::memset(f.name, 0, sizeof f.name);
    f.pattern = 0;
  }
  l.used = 0;
  l.started = true;
  return 0;
}

int Stop(Layer& l) {
  // The exchange lets only the caller that saw started as true destroy the mutex and semaphore.
  // Flag slots are left as they are until the next Start.
  if (!l.started.exchange(false)) return 0;
  pthread_mutex_destroy(&l.table_mutex);
  SemaDelete(&l.sema);
  return 0;
}

EventFlag* Find(Layer& l, int id) {
  // Ids of 0 or below never match, so free and deleted slots cannot be reached by id.
  if (id <= 0) return nullptr;
  for (EventFlag& f : l.flags)
    if (f.id.load() == id) return &f;
  return nullptr;
}

// Takes the first free slot and returns -1 when neither slot is free. The name is cut to 15
// characters so that its terminating zero survives.
int CreateFlag(Layer& l, int* id, const char* name) {
  if (!l.started.load() || !id) return -1;
  pthread_mutex_lock(&l.table_mutex);
  int rc = -1;
  for (int i = 0; i < kFlagSlots; ++i) {
    EventFlag& f = l.flags[i];
    if (f.id.load() != kFreeId) continue;
    std::memset(f.name, 0, sizeof f.name);
    if (name) std::strncpy(f.name, name, sizeof f.name - 1);
    f.pattern = 0;
    // The id is published last, after the name and pattern are reset, because Find reads ids
    // without the lock.
    f.id = i + 1;
    l.used++;
    *id = i + 1;
    rc = 0;
    break;
  }
  pthread_mutex_unlock(&l.table_mutex);
  return rc;
}

int DeleteFlag(Layer& l, int id) {
  if (!l.started.load()) return -1;
  pthread_mutex_lock(&l.table_mutex);
  EventFlag* f = Find(l, id);
  if (f) {
    f->pattern = 0;
    std::memset(f->name, 0, sizeof f->name);
    f->id = kDeletedId;
    l.used--;
  }
  pthread_mutex_unlock(&l.table_mutex);
  return f ? 0 : -1;
}

int SetFlag(Layer& l, int id, uint64_t bits) {
  // Unlike ClearFlag and DeleteFlag, setting on a stopped layer reports success and does nothing.
  if (!l.started.load()) return 0;
  pthread_mutex_lock(&l.table_mutex);
  EventFlag* f = Find(l, id);
  if (f) f->pattern.fetch_or(bits);
  pthread_mutex_unlock(&l.table_mutex);
  if (!f) return -1;
  // The post happens after the unlock, one per set. A waiter on either flag may consume it, which
  // is why WaitFlag re-checks and loops.
  SemaSignal(&l.sema);
  return 0;
}

int ClearFlag(Layer& l, int id, uint64_t mask) {
  if (!l.started.load()) return -1;
  pthread_mutex_lock(&l.table_mutex);
  EventFlag* f = Find(l, id);
  // The mask lists the bits to keep. For example, pattern 0b1011 with mask 0b0011 leaves 0b0011.
  if (f) f->pattern.fetch_and(mask);
  pthread_mutex_unlock(&l.table_mutex);
  return f ? 0 : -1;
}

// Takes the bits of the mask that are set (under the table mutex); 0 when none.
uint64_t Take(Layer& l, EventFlag* f, uint64_t mask) {
  // Loading and clearing under the same mutex that SetFlag uses means two takers never receive the
  // same bits.
  pthread_mutex_lock(&l.table_mutex);
  uint64_t bits = f->pattern.load() & mask;
  f->pattern.fetch_and(~bits);
  pthread_mutex_unlock(&l.table_mutex);
  return bits;
}

// A null timeout waits until a bit of the mask arrives. A nonzero timeout waits until the bits
// arrive or the deadline passes. A zero timeout makes SemaWait block for one post of either flag,
// then returns. On a time-out the call still returns 0, with result 0.
int WaitFlag(Layer& l, int id, uint64_t mask, uint64_t* result, const uint32_t* timeout_us) {
  if (!l.started.load() || !result) return -1;
  EventFlag* f = Find(l, id);
  if (!f) return -1;
  // A timed wait lasts its whole time unless its bits come: a wake-up meant for the other flag,
  // or a post left by a set whose bits were taken without waiting, does not end it early.
  const bool timed = timeout_us && *timeout_us != 0;
  const uint64_t deadline = timed ? MonotonicUs() + *timeout_us : 0;
  uint32_t wait_us = timed ? *timeout_us : 0;
  for (;;) {
    // Checking before waiting catches bits whose post was already consumed. Take can still return
    // 0 if another taker got there first, and the loop then waits.
    if (f->pattern.load() & mask) {
      *result = Take(l, f, mask);
      if (*result) return 0;
    }
    SemaWait(&l.sema, timeout_us ? &wait_us : nullptr);
    if (f->pattern.load() & mask) {
      *result = Take(l, f, mask);
      if (*result) return 0;
    }
    uint64_t now = timed ? MonotonicUs() : 0;
    // With a zero timeout this is reached after the first wake-up. With a nonzero one it is
    // reached only once the monotonic deadline has passed.
    if (timeout_us && (!timed || now >= deadline)) {
      *result = 0;
      return 0;
    }
    // Only the time that is left is waited next. For example, a 500000 us wait woken 200000 us in
    // by the other flag waits 300000 us more.
    if (timed) wait_us = uint32_t(deadline - now);
  }
}

// On a stopped layer this returns 0 with result 0. Otherwise it returns -1 when none of the mask's
// bits are set, and they are cleared when taken.
int PollFlag(Layer& l, int id, uint64_t mask, uint64_t* result) {
  if (!result) return -1;
  *result = 0;
  if (!l.started.load()) return 0;
  EventFlag* f = Find(l, id);
  if (!f) return -1;
  *result = Take(l, f, mask);
  return *result ? 0 : -1;
}

}  // namespace

// One carry is enough when now.tv_nsec is below a second, because both parts then stay below 1e9.
// For example, 800000000 ns plus 1300000 us gives 1 s more and 1100000000 ns, which carries to 2 s
// and 100000000 ns.
timespec _quv_net_sema_deadline(const timespec& now, uint32_t timeout_us) {
  timespec d;
  d.tv_sec = now.tv_sec + time_t(timeout_us / 1000000);
  d.tv_nsec = now.tv_nsec + long(timeout_us % 1000000) * 1000;
  if (d.tv_nsec >= kNanosPerSecond) {
    d.tv_sec += 1;
    d.tv_nsec -= kNanosPerSecond;
  }
  return d;
}

// --- Connection control's names ------------------------------------------------------------------

int quvNcStart() {
  // Each quvNc name forwards to the shared helpers, with flags and the layer's semaphore taken
  // from g_nc.
  return Start(g_nc);
}
int quvNcStop() {
  return Stop(g_nc);
}
int quvNcPthreadCreate(pthread_t* t, const pthread_attr_t* a, void* (*e)(void*), void* arg) {
  return ThreadCreate(t, a, e, arg);
}
int quvNcPthreadJoin(pthread_t t, void** value) {
  return Posix(pthread_join(t, value));
}
void quvNcPthreadExit(void* value) {
  pthread_exit(value);
}
int quvNcPthreadAttrInit(pthread_attr_t* a) {
  return Posix(pthread_attr_init(a));
}
int quvNcPthreadAttrSetstacksize(pthread_attr_t* a, size_t size) {
  return Posix(pthread_attr_setstacksize(a, size));
}
int quvNcPthreadAttrSetschedparam(pthread_attr_t* a, const sched_param* p) {
  return AttrSetschedparam(a, p);
}
int quvNcPthreadAttrDestroy(pthread_attr_t* a) {
  return AttrDestroy(a);
}
int quvNcPthreadMutexInit(pthread_mutex_t* m, const char*) {
  return MutexInit(m);
}
int quvNcPthreadMutexDestroy(pthread_mutex_t* m) {
  return Posix(pthread_mutex_destroy(m));
}
int quvNcPthreadMutexLock(pthread_mutex_t* m) {
  return Posix(pthread_mutex_lock(m));
}
int quvNcPthreadMutexUnlock(pthread_mutex_t* m) {
  return Posix(pthread_mutex_unlock(m));
}
int quvNcCreateSema(QuvNetPortSema* s) {
  return SemaCreate(s);
}
int quvNcDeleteSema(QuvNetPortSema* s) {
  return SemaDelete(s);
}
int quvNcPollSema(QuvNetPortSema* s) {
  return SemaPoll(s);
}
int quvNcSignalSema(QuvNetPortSema* s) {
  return SemaSignal(s);
}
int quvNcWaitSema(QuvNetPortSema* s, const uint32_t* timeout_us) {
  return SemaWait(s, timeout_us);
}
// Both time readings return the same monotonic microseconds, not wall-clock time.
uint64_t quvNcGetSystemTimeWide() {
  return MonotonicUs();
}
uint64_t quvNcRtcGetAccumulativeTime() {
  return MonotonicUs();
}
int quvNcCreateEventFlag(int* id, const char* name) {
  return CreateFlag(g_nc, id, name);
}
int quvNcDeleteEventFlag(int id) {
  return DeleteFlag(g_nc, id);
}
int quvNcSetEventFlag(int id, uint64_t bits) {
  return SetFlag(g_nc, id, bits);
}
int quvNcClearEventFlag(int id, uint64_t mask) {
  return ClearFlag(g_nc, id, mask);
}
int quvNcWaitEventFlag(int id, uint64_t mask, uint64_t* result, const uint32_t* timeout_us) {
  return WaitFlag(g_nc, id, mask, result, timeout_us);
}
int quvNcPollEventFlag(int id, uint64_t mask, uint64_t* result) {
  return PollFlag(g_nc, id, mask, result);
}

// --- Access-point control's names ----------------------------------------------------------------

int quvNacStart() {
  // The quvNac names mirror the quvNc ones over g_nac, so each layer's flag ids and semaphore stay
  // apart.
  return Start(g_nac);
}
int quvNacStop() {
  return Stop(g_nac);
}
int quvNacPthreadCreate(pthread_t* t, const pthread_attr_t* a, void* (*e)(void*), void* arg) {
  return ThreadCreate(t, a, e, arg);
}
int quvNacPthreadJoin(pthread_t t, void** value) {
  return Posix(pthread_join(t, value));
}
void quvNacPthreadExit(void* value) {
  pthread_exit(value);
}
int quvNacPthreadAttrInit(pthread_attr_t* a) {
  return Posix(pthread_attr_init(a));
}
int quvNacPthreadAttrSetstacksize(pthread_attr_t* a, size_t size) {
  return Posix(pthread_attr_setstacksize(a, size));
}
int quvNacPthreadAttrSetschedparam(pthread_attr_t* a, const sched_param* p) {
  return AttrSetschedparam(a, p);
}
int quvNacPthreadAttrDestroy(pthread_attr_t* a) {
  return AttrDestroy(a);
}
int quvNacPthreadMutexInit(pthread_mutex_t* m, const char*) {
  return MutexInit(m);
}
int quvNacPthreadMutexDestroy(pthread_mutex_t* m) {
  return Posix(pthread_mutex_destroy(m));
}
int quvNacPthreadMutexLock(pthread_mutex_t* m) {
  return Posix(pthread_mutex_lock(m));
}
int quvNacPthreadMutexUnlock(pthread_mutex_t* m) {
  return Posix(pthread_mutex_unlock(m));
}
int quvNacCreateSema(QuvNetPortSema* s) {
  return SemaCreate(s);
}
int quvNacDeleteSema(QuvNetPortSema* s) {
  return SemaDelete(s);
}
int quvNacPollSema(QuvNetPortSema* s) {
  return SemaPoll(s);
}
int quvNacSignalSema(QuvNetPortSema* s) {
  return SemaSignal(s);
}
int quvNacWaitSema(QuvNetPortSema* s, const uint32_t* timeout_us) {
  return SemaWait(s, timeout_us);
}
uint64_t quvNacGetSystemTimeWide() {
  return MonotonicUs();
}
uint64_t quvNacRtcGetAccumulativeTime() {
  return MonotonicUs();
}
int quvNacCreateEventFlag(int* id, const char* name) {
  return CreateFlag(g_nac, id, name);
}
int quvNacDeleteEventFlag(int id) {
  return DeleteFlag(g_nac, id);
}
int quvNacSetEventFlag(int id, uint64_t bits) {
  return SetFlag(g_nac, id, bits);
}
int quvNacClearEventFlag(int id, uint64_t mask) {
  return ClearFlag(g_nac, id, mask);
}
int quvNacWaitEventFlag(int id, uint64_t mask, uint64_t* result, const uint32_t* timeout_us) {
  return WaitFlag(g_nac, id, mask, result, timeout_us);
}
int quvNacPollEventFlag(int id, uint64_t mask, uint64_t* result) {
  return PollFlag(g_nac, id, mask, result);
}
