// The thread family. Each wrapper makes one call of the threads library and maps its error number
// (a Linux number, translated to the platform's) into the kernel family. The platform's numbers
// for attributes, policies, cancel states and clocks are translated by platform/errno both ways;
// the Linux-only calls are platform/thread's. Threads start through the platform's thread
// creation, which records their priority; timed waits run on the daemon's clock so that tests can
// drive them.

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/quv_pthread.h"
#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/thread.h"

namespace {

constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerSecond = 1000000000;
// How often a timed lock or join looks again at an object held elsewhere (daemon time).
constexpr int64_t kRetryUs = 1000;
// A threads-library error number (Linux) as a kernel-family code. Success costs no call: every
// lock and unlock of the daemon passes here.
inline int32_t Map(int linux_rc) {
  // A zero Linux number returns at once; every nonzero one takes two steps below.
  if (linux_rc == 0) return 0;
  // platform::FromLinuxErrno picks the platform's number for the Linux error, and quvKernelError
  // wraps that as the kernel-family code every wrapper returns.
  return quvKernelError(platform::FromLinuxErrno(linux_rc));
}

// Calls that the platform's threads library offers and this one does not.
int32_t NotSupported() {
  // Built from the platform's own number directly, so no Linux translation is involved; every
  // unsupported call answers this same code.
  return quvKernelError(platform::kEOPNOTSUPP);
}

// Retries a try-call until it stops answering "busy" or the daemon's clock passes the deadline.
template <typename Try>
int TryUntil(Try attempt, int busy, int64_t deadline_mono_us) {
  // The attempt runs before the clock is read, so a free object is taken even with a zero wait or
  // a deadline already past; only a busy answer leads to the deadline check.
  for (;;) {
    int rc = attempt();
    if (rc != busy) return rc;
    int64_t left = deadline_mono_us - platform::clock::MonotonicUs();
    // ETIMEDOUT is a Linux number like the attempt's own answers, so callers pass either through
    // Map alike.
    if (left <= 0) return ETIMEDOUT;
    // Sleeps on the daemon's clock in slices never longer than kRetryUs nor past the deadline:
    // with 2500 us left it sleeps 1000, 1000 and 500, attempting after each, and the check after
    // the last attempt finds nothing left.
    platform::clock::SleepUs(std::min(left, kRetryUs));
  }
}

int64_t DeadlineAfter(uint32_t microseconds) {
  // The unsigned count is widened before the add, so even the largest value, about 4295 seconds,
  // cannot wrap; the result is an absolute point on the daemon's monotonic clock, as TryUntil
  // expects.
  return platform::clock::MonotonicUs() + static_cast<int64_t>(microseconds);
}

// A getter whose answer is one of the platform's numbers: read the Linux value, translate it.
template <typename Get>
int32_t GetPlatformNumber(Get get, int* out, int (*from_linux)(int)) {
  int linux_value = 0;
  int rc = get(&linux_value);
  // The output is written only on success and only when the caller gave a place for it; the result
  // code is mapped either way.
  if (rc == 0 && out != nullptr) *out = from_linux(linux_value);
  return Map(rc);
}

// The affinity set's first word as the low half of the mask; its bit 31 repeated over the high
// half.
uint64_t MaskFromWord(uint32_t word) {
  // Example: word 0x80000001 reads back as 0xFFFFFFFF80000001, word 0x3 as 0x3.
  uint64_t high = (word & 0x80000000u) ? 0xFFFFFFFF00000000ull : 0;
  return high | word;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Thread attributes.

int32_t quvPthreadAttrInit(pthread_attr_t* attr) {
  return Map(pthread_attr_init(attr));
}

int32_t quvPthreadAttrDestroy(pthread_attr_t* attr) {
  // The platform layer is told before the library destroys the object, while the object is still
  // valid; the priority set by quvPthreadAttrSetschedparam is held by that layer, not stored
  // through the library.
  platform::thread::ForgetAttr(attr);
  return Map(pthread_attr_destroy(attr));
}

int32_t quvPthreadAttrSetstacksize(pthread_attr_t* attr, size_t size) {
  return Map(pthread_attr_setstacksize(attr, size));
}

int32_t quvPthreadAttrGetstacksize(const pthread_attr_t* attr, size_t* size) {
  return Map(pthread_attr_getstacksize(attr, size));
}

int32_t quvPthreadAttrSetguardsize(pthread_attr_t* attr, size_t size) {
  return Map(pthread_attr_setguardsize(attr, size));
}

int32_t quvPthreadAttrGetguardsize(const pthread_attr_t* attr, size_t* size) {
  return Map(pthread_attr_getguardsize(attr, size));
}

int32_t quvPthreadAttrSetstack(pthread_attr_t* attr, void* addr, size_t size) {
  return Map(pthread_attr_setstack(attr, addr, size));
}

int32_t quvPthreadAttrGetstack(const pthread_attr_t* attr, void** addr, size_t* size) {
  return Map(pthread_attr_getstack(attr, addr, size));
}

int32_t quvPthreadAttrSetstackaddr(pthread_attr_t* attr, void* addr) {
  // The address is the stack's lowest byte, as the platform takes it; the size already set
  // stays.
  size_t size = 0;
  // If the size cannot be read, its error is returned and no stack is set.
  if (int rc = pthread_attr_getstacksize(attr, &size); rc != 0) return Map(rc);
  return Map(pthread_attr_setstack(attr, addr, size));
}

int32_t quvPthreadAttrGetstackaddr(const pthread_attr_t* attr, void** addr) {
  size_t size = 0;
  // The library reports address and size together; the size is read into a local and dropped.
  return Map(pthread_attr_getstack(attr, addr, &size));
}

int32_t quvPthreadAttrSetdetachstate(pthread_attr_t* attr, int state) {
  // The platform's detach number is translated to Linux's on the way in, and the getter below
  // translates the answer back, so callers see only the platform's numbers.
  return Map(pthread_attr_setdetachstate(attr, platform::ToLinuxDetachState(state)));
}

int32_t quvPthreadAttrGetdetachstate(const pthread_attr_t* attr, int* state) {
  return GetPlatformNumber([&](int* v) { return pthread_attr_getdetachstate(attr, v); }, state,
                           platform::FromLinuxDetachState);
}

int32_t quvPthreadAttrSetschedparam(pthread_attr_t* attr, const struct sched_param* param) {
  // Both pointers are checked here because this path never reaches the library, which would
  // otherwise report them.
  if (attr == nullptr || param == nullptr) return Map(EINVAL);
  // The host's normal scheduler refuses the platform's priorities: record, never apply.
  platform::thread::SetAttrPriority(attr, param->sched_priority);
  return 0;
}

int32_t quvPthreadAttrGetschedparam(const pthread_attr_t* attr, struct sched_param* param) {
  if (attr == nullptr || param == nullptr) return Map(EINVAL);
  int priority = 0;
  // A recorded priority wins, so a 700 set earlier reads back as 700; only an object with none
  // recorded falls back to the library's own answer.
  if (platform::thread::GetAttrPriority(attr, &priority)) {
    param->sched_priority = priority;
    return 0;
  }
  return Map(pthread_attr_getschedparam(attr, param));
}

int32_t quvPthreadAttrSetschedpolicy(pthread_attr_t* attr, int policy) {
  // Policy, inherit mode and scope follow the detach-state pattern: a To function on the way in,
  // the matching From function through GetPlatformNumber on the way out.
  return Map(pthread_attr_setschedpolicy(attr, platform::ToLinuxSchedPolicy(policy)));
}

int32_t quvPthreadAttrGetschedpolicy(const pthread_attr_t* attr, int* policy) {
  return GetPlatformNumber([&](int* v) { return pthread_attr_getschedpolicy(attr, v); }, policy,
                           platform::FromLinuxSchedPolicy);
}

int32_t quvPthreadAttrSetinheritsched(pthread_attr_t* attr, int inherit) {
  return Map(pthread_attr_setinheritsched(attr, platform::ToLinuxInheritSched(inherit)));
}

int32_t quvPthreadAttrGetinheritsched(const pthread_attr_t* attr, int* inherit) {
  return GetPlatformNumber([&](int* v) { return pthread_attr_getinheritsched(attr, v); }, inherit,
                           platform::FromLinuxInheritSched);
}

int32_t quvPthreadAttrSetscope(pthread_attr_t* attr, int scope) {
  return Map(pthread_attr_setscope(attr, platform::ToLinuxThreadScope(scope)));
}

int32_t quvPthreadAttrGetscope(const pthread_attr_t* attr, int* scope) {
  return GetPlatformNumber([&](int* v) { return pthread_attr_getscope(attr, v); }, scope,
                           platform::FromLinuxThreadScope);
}

int32_t quvPthreadAttrSetcreatesuspend(pthread_attr_t*) {
  return NotSupported();
}

int32_t quvPthreadAttrSetaffinity(pthread_attr_t* attr, uint64_t mask) {
  // Only the low 32 bits are kept: 0xFFFFFFFF00000003 is stored as 0x3.
  return Map(platform::thread::SetAttrAffinity(attr, static_cast<uint32_t>(mask)));
}

int32_t quvPthreadAttrGetaffinity(const pthread_attr_t* attr, uint64_t* mask) {
  uint32_t word = 0;
  int rc = platform::thread::GetAttrAffinity(attr, &word);
  // The mask is filled only on success, with its high half rebuilt from bit 31 by MaskFromWord.
  if (rc == 0) *mask = MaskFromWord(word);
  return Map(rc);
}

int32_t quvPthreadAttrGet(pthread_t thread, pthread_attr_t* attr) {
  // The platform layer fills attr for a running thread; its answer is mapped like a library error
  // number.
  return Map(platform::thread::GetRunningAttr(thread, attr));
}

// ---------------------------------------------------------------------------------------------
// Threads.

int32_t quvPthreadCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                         void* arg, const char* /*name: never applied*/) {
  // The platform's creation is used rather than pthread_create, so a priority recorded on attr
  // stays with the new thread and reads back through quvPthreadGetprio; the name argument is
  // dropped.
  int rc = platform::thread::Create(thread, attr, entry, arg);
  // Whatever the host answers, a thread that did not start is a failure.
  return rc == 0 ? 0 : Map(rc);
}

int32_t quvPthreadJoin(pthread_t thread, void** value) {
  return Map(pthread_join(thread, value));
}

int32_t quvPthreadTimedjoin(pthread_t thread, void** value, const struct timespec* deadline) {
  // The deadline is absolute wall-clock time; a missing one or a nanosecond field outside
  // 0..999999999 is refused before any join is tried.
  if (deadline == nullptr || deadline->tv_nsec < 0 || deadline->tv_nsec >= kNsPerSecond)
    return Map(EINVAL);
  // Whole microseconds, dropping any sub-microsecond part: 5 s and 1500 ns become 5000001 us.
  int64_t deadline_real = int64_t(deadline->tv_sec) * kUsPerSecond + deadline->tv_nsec / kNsPerUs;
  // The wall-clock deadline becomes a point on the daemon's monotonic clock by adding its distance
  // from wall-clock now: deadline 10.5 s, wall now 10.0 s and monotonic now 3.0 s give 3.5 s. A
  // deadline already past gives one TryJoin, then ETIMEDOUT.
  int64_t deadline_mono =
      platform::clock::MonotonicUs() + (deadline_real - platform::clock::RealtimeUs());
  return Map(
      TryUntil([&] { return platform::thread::TryJoin(thread, value); }, EBUSY, deadline_mono));
}

void quvPthreadExit(void* value) {
  pthread_exit(value);
}

int32_t quvPthreadCancel(pthread_t thread) {
  return Map(pthread_cancel(thread));
}

int32_t quvPthreadDetach(pthread_t thread) {
  return Map(pthread_detach(thread));
}

pthread_t quvPthreadSelf() {
  return pthread_self();
}

int32_t quvPthreadEqual(pthread_t a, pthread_t b) {
  // pthread_equal's nonzero answer is wrapped as a kernel code rather than mapped as an error
  // number: the tests read equal threads as their kTrue value and unequal ones as 0.
  return quvKernelError(pthread_equal(a, b));
}

int32_t quvPthreadAtfork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return Map(pthread_atfork(prepare, parent, child));
}

int32_t quvPthreadGetcpuclockid(pthread_t thread, clockid_t* clock) {
  return Map(pthread_getcpuclockid(thread, clock));
}

int32_t quvPthreadSetcancelstate(int state, int* old_state) {
  // The new state is translated to Linux's before the call, and the previous one is translated
  // back into old_state, which is written only when the call succeeds.
  return GetPlatformNumber(
      [&](int* old) { return pthread_setcancelstate(platform::ToLinuxCancelState(state), old); },
      old_state, platform::FromLinuxCancelState);
}

int32_t quvPthreadSetcanceltype(int type, int* old_type) {
  return GetPlatformNumber(
      [&](int* old) { return pthread_setcanceltype(platform::ToLinuxCancelType(type), old); },
      old_type, platform::FromLinuxCancelType);
}

void quvPthreadTestcancel() {
  pthread_testcancel();
}

int32_t quvPthreadGetschedparam(pthread_t thread, int* policy, struct sched_param* param) {
  // param is required; policy may be null and is then not reported.
  if (param == nullptr) return Map(EINVAL);
  int linux_policy = 0;
  int rc = pthread_getschedparam(thread, &linux_policy, param);
  if (rc != 0) return Map(rc);
  if (policy != nullptr) *policy = platform::FromLinuxSchedPolicy(linux_policy);
  int priority = 0;
  // When the platform layer has a priority recorded for this thread, it replaces the library's, so
  // a priority given at creation or by quvPthreadSetprio reads back unchanged.
  if (platform::thread::GetPriority(thread, &priority)) param->sched_priority = priority;
  return 0;
}

int32_t quvPthreadSetschedparam(pthread_t thread, int /*policy*/, const struct sched_param* param) {
  // The policy is ignored and nothing reaches the host scheduler; only the priority is recorded,
  // and success is reported whenever param is given.
  if (param == nullptr) return Map(EINVAL);
  platform::thread::SetPriority(thread, param->sched_priority);
  return 0;
}

int32_t quvPthreadSetprio(pthread_t thread, int priority) {
  // Recorded without being applied, as in quvPthreadSetschedparam; always reports success.
  platform::thread::SetPriority(thread, priority);
  return 0;
}

int32_t quvPthreadGetprio(pthread_t thread, int* priority) {
  // A null output and every failure of the lookup answer the same kQuvKernelErrorSrch, whatever
  // the underlying error was.
  int policy = 0;
  sched_param param{};
  if (priority == nullptr || quvPthreadGetschedparam(thread, &policy, &param) != 0)
    return kQuvKernelErrorSrch;
  *priority = param.sched_priority;
  return 0;
}

int32_t quvPthreadSetconcurrency(int level) {
  return Map(pthread_setconcurrency(level));
}

int32_t quvPthreadGetconcurrency() {
  // The level is returned wrapped as a kernel code, not as a plain number: the tests read a level
  // of 3 as 0x80020003 and 0 as 0.
  return quvKernelError(pthread_getconcurrency());
}

int32_t quvPthreadGetaffinity(pthread_t thread, uint64_t* mask) {
  uint32_t word = 0;
  // Same low-word rule as the attribute form: only 32 bits come from the platform, and bit 31
  // fills the high half.
  int rc = platform::thread::GetAffinity(thread, &word);
  if (rc == 0) *mask = MaskFromWord(word);
  return Map(rc);
}

int32_t quvPthreadSetaffinity(pthread_t thread, uint64_t mask) {
  // Bits above 31 are dropped before the platform call.
  return Map(platform::thread::SetAffinity(thread, static_cast<uint32_t>(mask)));
}

int quvPthreadGetthreadid() {
  return platform::thread::CurrentId();
}

int quvPthreadYield() {
  // sched_yield's own return value is passed back as is, without Map.
  return sched_yield();
}

void quvPthreadSetName(pthread_t thread, const char* name) {
  platform::thread::SetName(thread, name);
}

int32_t quvPthreadMain() {
  // A truth value wrapped as in quvPthreadEqual: the tests expect their kTrue value on the
  // process's first thread and 0 on any other.
  return quvKernelError(platform::thread::IsMainThread() ? 1 : 0);
}
int32_t quvPthreadMulti() {
  return NotSupported();
}
int32_t quvPthreadSingle() {
  return NotSupported();
}
int32_t quvPthreadResume(pthread_t) {
  return NotSupported();
}
int32_t quvPthreadSuspend(pthread_t) {
  return NotSupported();
}
int32_t quvPthreadResumeAll() {
  return NotSupported();
}
int32_t quvPthreadSuspendAll() {
  return NotSupported();
}

// ---------------------------------------------------------------------------------------------
// Keys and once.

int32_t quvPthreadKeyCreate(pthread_key_t* key, void (*destructor)(void*)) {
  // Keys, per-thread values and once pass straight to the library; only their error numbers are
  // mapped.
  return Map(pthread_key_create(key, destructor));
}

int32_t quvPthreadKeyDelete(pthread_key_t key) {
  return Map(pthread_key_delete(key));
}

int32_t quvPthreadSetspecific(pthread_key_t key, const void* value) {
  return Map(pthread_setspecific(key, value));
}

void* quvPthreadGetspecific(pthread_key_t key) {
  // The stored pointer comes back directly; this call has no error channel.
  return pthread_getspecific(key);
}

int32_t quvPthreadOnce(pthread_once_t* once, void (*routine)()) {
  return Map(pthread_once(once, routine));
}

// ---------------------------------------------------------------------------------------------
// Mutexes.

int32_t quvPthreadMutexattrInit(pthread_mutexattr_t* attr) {
  return Map(pthread_mutexattr_init(attr));
}

int32_t quvPthreadMutexattrDestroy(pthread_mutexattr_t* attr) {
  return Map(pthread_mutexattr_destroy(attr));
}

int32_t quvPthreadMutexattrSettype(pthread_mutexattr_t* attr, int type) {
  // A negative translation marks a platform number with no Linux type, refused as EINVAL before
  // the library sees it; the tests use 7 as such a number.
  int linux_type = platform::ToLinuxMutexType(type);
  if (linux_type < 0) return Map(EINVAL);
  return Map(pthread_mutexattr_settype(attr, linux_type));
}

int32_t quvPthreadMutexattrGettype(const pthread_mutexattr_t* attr, int* type) {
  int linux_type = 0;
  int rc = pthread_mutexattr_gettype(attr, &linux_type);
  // type is written only on success, translated back to the platform's number.
  if (rc == 0) *type = platform::FromLinuxMutexType(linux_type);
  return Map(rc);
}

int32_t quvPthreadMutexattrSetkind(pthread_mutexattr_t* attr, int kind) {
  // Kind is handled as type: same translation and same refusal of unknown numbers.
  return quvPthreadMutexattrSettype(attr, kind);
}

int32_t quvPthreadMutexattrGetkind(const pthread_mutexattr_t* attr) {
  int linux_type = 0;
  if (int rc = pthread_mutexattr_gettype(attr, &linux_type); rc != 0) return Map(rc);
  // Unlike the getter above, the type is the return value, wrapped as a kernel code; a failing
  // read returns the mapped error instead, so callers compare against quvKernelError of the
  // expected type.
  return quvKernelError(platform::FromLinuxMutexType(linux_type));
}

int32_t quvPthreadMutexattrSetpshared(pthread_mutexattr_t* attr, int pshared) {
  // Process-sharing, ceiling and protocol values reach the library without translation.
  return Map(pthread_mutexattr_setpshared(attr, pshared));
}

int32_t quvPthreadMutexattrGetpshared(const pthread_mutexattr_t* attr, int* pshared) {
  return Map(pthread_mutexattr_getpshared(attr, pshared));
}

int32_t quvPthreadMutexattrSetprioceiling(pthread_mutexattr_t* attr, int ceiling) {
  return Map(pthread_mutexattr_setprioceiling(attr, ceiling));
}

int32_t quvPthreadMutexattrGetprioceiling(const pthread_mutexattr_t* attr, int* ceiling) {
  return Map(pthread_mutexattr_getprioceiling(attr, ceiling));
}

int32_t quvPthreadMutexattrSetprotocol(pthread_mutexattr_t* attr, int protocol) {
  return Map(pthread_mutexattr_setprotocol(attr, protocol));
}

int32_t quvPthreadMutexattrGetprotocol(const pthread_mutexattr_t* attr, int* protocol) {
  return Map(pthread_mutexattr_getprotocol(attr, protocol));
}

int32_t quvPthreadMutexInit(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr,
                            const char* /*name: never applied*/) {
  // attr may be null for the library's defaults, as the test fixture uses; the name is dropped.
  return Map(pthread_mutex_init(mutex, attr));
}

int32_t quvPthreadMutexDestroy(pthread_mutex_t* mutex) {
  return Map(pthread_mutex_destroy(mutex));
}

int32_t quvPthreadMutexLock(pthread_mutex_t* mutex) {
  return Map(pthread_mutex_lock(mutex));
}

int32_t quvPthreadMutexTrylock(pthread_mutex_t* mutex) {
  return Map(pthread_mutex_trylock(mutex));
}

int32_t quvPthreadMutexTimedlock(pthread_mutex_t* mutex, uint32_t microseconds) {
  // The wait is relative: the deadline is fixed once, now plus the microseconds on the daemon's
  // clock, before the first attempt, so a zero wait makes exactly one attempt.
  int64_t deadline = DeadlineAfter(microseconds);
  return Map(TryUntil([&] { return pthread_mutex_trylock(mutex); }, EBUSY, deadline));
}

int32_t quvPthreadMutexUnlock(pthread_mutex_t* mutex) {
  return Map(pthread_mutex_unlock(mutex));
}

int32_t quvPthreadMutexSetprioceiling(pthread_mutex_t* mutex, int ceiling, int* old_ceiling) {
  return Map(pthread_mutex_setprioceiling(mutex, ceiling, old_ceiling));
}

int32_t quvPthreadMutexGetprioceiling(const pthread_mutex_t* mutex, int* ceiling) {
  return Map(pthread_mutex_getprioceiling(mutex, ceiling));
}

// Lock inspection and spin or yield tuning have no counterpart here; each answers the
// not-supported code without touching the mutex.
int32_t quvPthreadMutexIsowned(pthread_mutex_t*) {
  return NotSupported();
}
int32_t quvPthreadMutexGetspinloops(pthread_mutex_t*, int*) {
  return NotSupported();
}
int32_t quvPthreadMutexSetspinloops(pthread_mutex_t*, int) {
  return NotSupported();
}
int32_t quvPthreadMutexGetyieldloops(pthread_mutex_t*, int*) {
  return NotSupported();
}
int32_t quvPthreadMutexSetyieldloops(pthread_mutex_t*, int) {
  return NotSupported();
}

// ---------------------------------------------------------------------------------------------
// Condition variables.

int32_t quvPthreadCondattrInit(pthread_condattr_t* attr) {
  return Map(pthread_condattr_init(attr));
}

int32_t quvPthreadCondattrDestroy(pthread_condattr_t* attr) {
  return Map(pthread_condattr_destroy(attr));
}

int32_t quvPthreadCondattrSetclock(pthread_condattr_t* attr, int clock_id) {
  int linux_clock = platform::ToLinuxClock(clock_id);
  // Only wall-clock and monotonic clocks are accepted after translation; any other id is refused
  // before the library is called.
  if (linux_clock != CLOCK_REALTIME && linux_clock != CLOCK_MONOTONIC) return Map(EINVAL);
  return Map(pthread_condattr_setclock(attr, linux_clock));
}

int32_t quvPthreadCondattrGetclock(const pthread_condattr_t* attr, int* clock_id) {
  clockid_t linux_clock = 0;
  int rc = pthread_condattr_getclock(attr, &linux_clock);
  // clock_id is written only on success.
  if (rc == 0) *clock_id = platform::FromLinuxClock(linux_clock);
  return Map(rc);
}

int32_t quvPthreadCondattrSetpshared(pthread_condattr_t* attr, int pshared) {
  return Map(pthread_condattr_setpshared(attr, pshared));
}

int32_t quvPthreadCondattrGetpshared(const pthread_condattr_t* attr, int* pshared) {
  return Map(pthread_condattr_getpshared(attr, pshared));
}

int32_t quvPthreadCondInit(pthread_cond_t* cond, const pthread_condattr_t* attr,
                           const char* /*name: never applied*/) {
  return Map(pthread_cond_init(cond, attr));
}

int32_t quvPthreadCondDestroy(pthread_cond_t* cond) {
  return Map(pthread_cond_destroy(cond));
}

int32_t quvPthreadCondSignal(pthread_cond_t* cond) {
  return Map(pthread_cond_signal(cond));
}

int32_t quvPthreadCondBroadcast(pthread_cond_t* cond) {
  return Map(pthread_cond_broadcast(cond));
}

int32_t quvPthreadCondWait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  return Map(pthread_cond_wait(cond, mutex));
}

int32_t quvPthreadCondTimedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                uint32_t microseconds) {
  // An absolute wall-clock deadline of seconds and nanoseconds, normalised.
  int64_t now = platform::clock::RealtimeUs();
  int64_t seconds = now / kUsPerSecond + microseconds / kUsPerSecond;
  int64_t nanoseconds = (now % kUsPerSecond) * kNsPerUs + (microseconds % kUsPerSecond) * kNsPerUs;
  // Example: now x.500000 s and a wait of 500000 us give x seconds and 500000000 + 500000000 =
  // 1000000000 ns, which the carry turns into x+1 seconds and 0 ns.
  if (nanoseconds >= kNsPerSecond) {
    nanoseconds -= kNsPerSecond;
    seconds += 1;
  }
  // Back to whole microseconds for the platform's wait, which answers a Linux number; the value
  // equals now plus the wait, since no sub-microsecond part was ever added.
  int64_t deadline = seconds * kUsPerSecond + nanoseconds / kNsPerUs;
  return Map(platform::clock::CondWaitUntilRealtime(cond, mutex, deadline));
}

// ---------------------------------------------------------------------------------------------
// Read-write locks.

int32_t quvPthreadRwlockattrInit(pthread_rwlockattr_t* attr) {
  return Map(pthread_rwlockattr_init(attr));
}

int32_t quvPthreadRwlockattrDestroy(pthread_rwlockattr_t* attr) {
  return Map(pthread_rwlockattr_destroy(attr));
}

int32_t quvPthreadRwlockattrSetpshared(pthread_rwlockattr_t* attr, int pshared) {
  return Map(pthread_rwlockattr_setpshared(attr, pshared));
}

int32_t quvPthreadRwlockattrGetpshared(const pthread_rwlockattr_t* attr, int* pshared) {
  return Map(pthread_rwlockattr_getpshared(attr, pshared));
}

int32_t quvPthreadRwlockInit(pthread_rwlock_t* lock, const pthread_rwlockattr_t* attr,
                             const char* /*name: never applied*/) {
  return Map(pthread_rwlock_init(lock, attr));
}

int32_t quvPthreadRwlockDestroy(pthread_rwlock_t* lock) {
  return Map(pthread_rwlock_destroy(lock));
}

int32_t quvPthreadRwlockRdlock(pthread_rwlock_t* lock) {
  return Map(pthread_rwlock_rdlock(lock));
}

int32_t quvPthreadRwlockWrlock(pthread_rwlock_t* lock) {
  return Map(pthread_rwlock_wrlock(lock));
}

int32_t quvPthreadRwlockTryrdlock(pthread_rwlock_t* lock) {
  return Map(pthread_rwlock_tryrdlock(lock));
}

int32_t quvPthreadRwlockTrywrlock(pthread_rwlock_t* lock) {
  return Map(pthread_rwlock_trywrlock(lock));
}

int32_t quvPthreadRwlockTimedrdlock(pthread_rwlock_t* lock, uint32_t microseconds) {
  int64_t deadline = DeadlineAfter(microseconds);
  // The same polling as the timed mutex lock; a held write lock keeps both try-forms busy until
  // the deadline.
  return Map(TryUntil([&] { return pthread_rwlock_tryrdlock(lock); }, EBUSY, deadline));
}

int32_t quvPthreadRwlockTimedwrlock(pthread_rwlock_t* lock, uint32_t microseconds) {
  int64_t deadline = DeadlineAfter(microseconds);
  return Map(TryUntil([&] { return pthread_rwlock_trywrlock(lock); }, EBUSY, deadline));
}

int32_t quvPthreadRwlockUnlock(pthread_rwlock_t* lock) {
  return Map(pthread_rwlock_unlock(lock));
}

// ---------------------------------------------------------------------------------------------
// Barriers.

int32_t quvPthreadBarrierattrInit(pthread_barrierattr_t* attr) {
  return Map(pthread_barrierattr_init(attr));
}

int32_t quvPthreadBarrierattrDestroy(pthread_barrierattr_t* attr) {
  return Map(pthread_barrierattr_destroy(attr));
}

int32_t quvPthreadBarrierattrSetpshared(pthread_barrierattr_t* attr, int pshared) {
  return Map(pthread_barrierattr_setpshared(attr, pshared));
}

int32_t quvPthreadBarrierattrGetpshared(const pthread_barrierattr_t* attr, int* pshared) {
  return Map(pthread_barrierattr_getpshared(attr, pshared));
}

int32_t quvPthreadBarrierInit(pthread_barrier_t* barrier, const pthread_barrierattr_t* attr,
                              unsigned count, const char* /*name: never applied*/) {
  return Map(pthread_barrier_init(barrier, attr, count));
}

int32_t quvPthreadBarrierDestroy(pthread_barrier_t* barrier) {
  return Map(pthread_barrier_destroy(barrier));
}

int32_t quvPthreadBarrierWait(pthread_barrier_t* barrier) {
  int rc = pthread_barrier_wait(barrier);
  // Per POSIX, one waiter of each round gets the serial-thread answer; it is returned as -1
  // instead of being mapped, the others get 0, and errors are mapped as usual.
  if (rc == PTHREAD_BARRIER_SERIAL_THREAD) return -1;
  return Map(rc);
}
