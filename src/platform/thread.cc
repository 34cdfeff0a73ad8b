/*
 * Wraps pthread creation and the Linux-only thread calls. Priorities are never applied to threads;
 * they are kept in two process-wide maps guarded by g_mutex, one keyed by attribute-object address
 * and one by thread handle. Create copies the stack size, detach state and any narrowed affinity
 * from the caller's attribute into a local one, raises the stack to StackFloor, and starts the
 * entry through Trampoline, which drops the thread's priority record when the entry returns. The
 * affinity calls translate a 32-bit mask to and from a 16-byte CPU set.
 */
#include "platform/thread.h"

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

namespace platform::thread {
namespace {

std::mutex g_mutex;
// Created on first use and never destroyed, so no exit-time destructor runs on either map.
std::map<const pthread_attr_t*, int>& AttrPriorities() {
  static auto* m = new std::map<const pthread_attr_t*, int>();
  return *m;
}
std::map<pthread_t, int>& ThreadPriorities() {
  static auto* m = new std::map<pthread_t, int>();
  return *m;
}

struct Start {
  void* (*entry)(void*);
  void* arg;
};

// Copies the Start and frees it before running the entry, so the allocation that Create made is
// released whatever the entry does.
void* Trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  void* result = s.entry(s.arg);
  std::lock_guard<std::mutex> lock(g_mutex);
  ThreadPriorities().erase(pthread_self());
  return result;
}

// The set the platform's affinity calls take: 16 bytes, 128 CPUs.
constexpr size_t kCpuSetSize = 16;

// Owns one allocated CPU set that every call reads and writes at the fixed 16-byte size; copying
// is disabled so the set is freed exactly once. All is true only when all 128 CPUs are set.
struct CpuSet {
  cpu_set_t* set;
  CpuSet() : set(CPU_ALLOC(128)) { CPU_ZERO_S(kCpuSetSize, set); }
  ~CpuSet() { CPU_FREE(set); }
  CpuSet(const CpuSet&) = delete;
  CpuSet& operator=(const CpuSet&) = delete;
  // Only adds bits to the set, which the constructor left empty, so a mask of 0 gives an empty
  // set.
  void SetMask(uint32_t mask) {
    for (int cpu = 0; cpu < 32; ++cpu)
      if (mask & (1u << cpu)) CPU_SET_S(cpu, kCpuSetSize, set);
  }
  uint32_t Mask() const {
    uint32_t mask = 0;
    for (int cpu = 0; cpu < 32; ++cpu)
      if (CPU_ISSET_S(cpu, kCpuSetSize, set)) mask |= 1u << cpu;
    return mask;
  }
  // The C library reads every CPU back from an attribute object that was given no set; a set
  // given through SetAttrAffinity never holds the CPUs from 32 up.
  bool All() const { return CPU_COUNT_S(kCpuSetSize, set) == int(kCpuSetSize * 8); }
};

}  // namespace

size_t StackFloor() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 1024 * 1024;
#else
  return 256 * 1024;
#endif
}

void SetAttrPriority(const pthread_attr_t* attr, int priority) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Keyed by address only: a new attribute object placed at a freed one's address inherits its
  // priority unless ForgetAttr ran first.
  AttrPriorities()[attr] = priority;
}

bool GetAttrPriority(const pthread_attr_t* attr, int* priority) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = AttrPriorities().find(attr);
  if (it == AttrPriorities().end()) return false;
  *priority = it->second;
  return true;
}

void ForgetAttr(const pthread_attr_t* attr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  AttrPriorities().erase(attr);
}

int Create(pthread_t* out, const pthread_attr_t* attr, void* (*entry)(void*), void* arg,
           int priority) {
  pthread_attr_t local;
  pthread_attr_init(&local);
  size_t stack = 0;
  int detach = PTHREAD_CREATE_JOINABLE;
  if (attr) {
    pthread_attr_getstacksize(attr, &stack);
    pthread_attr_getdetachstate(attr, &detach);
    // An explicit priority wins. Otherwise the attribute's recorded one is used, and when none was
    // recorded priority stays negative and no record is made.
    if (priority < 0) GetAttrPriority(attr, &priority);
  }
  // Example: a caller asking for 64 KiB gets 256 KiB (1 MiB under the sanitizers). A null attr
  // leaves stack at 0, which also gets the floor.
  if (stack < StackFloor()) stack = StackFloor();
  pthread_attr_setstacksize(&local, stack);
  pthread_attr_setdetachstate(&local, detach);
  if (attr) {
    CpuSet cpus;
    // Copied only when the attribute narrows the set, so an attribute that was given no set leaves
    // the local one without an affinity.
    if (pthread_attr_getaffinity_np(attr, kCpuSetSize, cpus.set) == 0 && !cpus.All())
      pthread_attr_setaffinity_np(&local, kCpuSetSize, cpus.set);
  }
  auto* start = new Start{entry, arg};
  pthread_t t;
  int rc;
  {
    // Held across creation so that the new thread cannot finish (and erase its record)
    // before the record is written.
    std::lock_guard<std::mutex> lock(g_mutex);
    rc = pthread_create(&t, &local, Trampoline, start);
    if (rc == 0 && priority >= 0) ThreadPriorities()[t] = priority;
  }
  pthread_attr_destroy(&local);
  // Trampoline never ran on failure, so the Start is still owned here.
  if (rc != 0) {
    delete start;
    return rc;
  }
  if (out) *out = t;
  return 0;
}

bool GetPriority(pthread_t thread, int* priority) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = ThreadPriorities().find(thread);
  if (it == ThreadPriorities().end()) return false;
  *priority = it->second;
  return true;
}

void SetPriority(pthread_t thread, int priority) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ThreadPriorities()[thread] = priority;
}

int SetAttrAffinity(pthread_attr_t* attr, uint32_t mask) {
  CpuSet cpus;
  cpus.SetMask(mask);
  return pthread_attr_setaffinity_np(attr, kCpuSetSize, cpus.set);
}

int GetAttrAffinity(const pthread_attr_t* attr, uint32_t* mask) {
  CpuSet cpus;
  int rc = pthread_attr_getaffinity_np(attr, kCpuSetSize, cpus.set);
  if (rc == 0 && mask) *mask = cpus.Mask();
  return rc;
}

int SetAffinity(pthread_t thread, uint32_t mask) {
  CpuSet cpus;
  cpus.SetMask(mask);
  return pthread_setaffinity_np(thread, kCpuSetSize, cpus.set);
}

int GetAffinity(pthread_t thread, uint32_t* mask) {
  CpuSet cpus;
  int rc = pthread_getaffinity_np(thread, kCpuSetSize, cpus.set);
  if (rc == 0 && mask) *mask = cpus.Mask();
  return rc;
}

int GetRunningAttr(pthread_t thread, pthread_attr_t* attr) {
  return pthread_getattr_np(thread, attr);
}

int TryJoin(pthread_t thread, void** value) {
  return pthread_tryjoin_np(thread, value);
}

int SetName(pthread_t thread, const char* name) {
  // At most 15 bytes are copied and the 16th stays zero, so a longer name is cut rather than
  // refused; a null name becomes an empty one.
  char cut[16] = {};
  if (name != nullptr) std::strncpy(cut, name, sizeof cut - 1);
  return pthread_setname_np(thread, cut);
}

int CurrentId() {
  return static_cast<int>(gettid());
}

bool IsMainThread() {
  // On Linux the first thread's id equals the process id.
  return gettid() == getpid();
}

}  // namespace platform::thread
