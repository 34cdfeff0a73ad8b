#include "platform/thread.h"

#include <map>
#include <mutex>

namespace platform::thread {
namespace {

std::mutex g_mutex;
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

void* Trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  void* result = s.entry(s.arg);
  std::lock_guard<std::mutex> lock(g_mutex);
  ThreadPriorities().erase(pthread_self());
  return result;
}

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
    if (priority < 0) GetAttrPriority(attr, &priority);
  }
  if (stack < StackFloor()) stack = StackFloor();
  pthread_attr_setstacksize(&local, stack);
  pthread_attr_setdetachstate(&local, detach);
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

}  // namespace platform::thread
