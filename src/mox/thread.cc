#include "mox/thread.h"

#include <cerrno>
#include <cstdint>

#include "mox/mox_result.h"
#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/thread.h"

namespace mox::thread {

namespace {

void InitMutex(pthread_mutex_t* mutex, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, type);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

}  // namespace

int PlatformError(int linux_rc) {
  return platform::FromLinuxErrno(linux_rc);
}

Mutex::Mutex(const char*, int) {
  InitMutex(&m_mutex, PTHREAD_MUTEX_DEFAULT);
}
Mutex::~Mutex() {
  pthread_mutex_destroy(&m_mutex);
}
bool Mutex::TryLock() {
  return pthread_mutex_trylock(&m_mutex) == EBUSY;
}

RMutex::RMutex(const char*, int) {
  InitMutex(&m_mutex, PTHREAD_MUTEX_RECURSIVE);
}
RMutex::~RMutex() {
  pthread_mutex_destroy(&m_mutex);
}
bool RMutex::TryLock() {
  return pthread_mutex_trylock(&m_mutex) == EBUSY;
}

Cond::Cond(Mutex& mutex, const char*, int) : m_mutex(&mutex) {
  pthread_cond_init(&m_cond, nullptr);
}
Cond::~Cond() {
  pthread_cond_destroy(&m_cond);
}

int Cond::Wait(int ms) {
  if (ms < 1) {
    pthread_cond_wait(&m_cond, m_mutex->Native());
    return 0;
  }
  int64_t deadline = platform::clock::MonotonicUs() + int64_t(ms) * 1000;
  return platform::clock::CondWaitUntil(&m_cond, m_mutex->Native(), deadline) == ETIMEDOUT ? 1 : 0;
}

int Cond::Wait(int ms, bool (*ready)(void*), void* readyArg) {
  int64_t deadline = platform::clock::MonotonicUs() + int64_t(ms < 1 ? 1 : ms) * 1000;
  return platform::clock::CondWaitUntil(&m_cond, m_mutex->Native(), deadline, ready, readyArg) ==
                 ETIMEDOUT
             ? 1
             : 0;
}

int Cond::Notify() {
  return Result(pthread_cond_signal(&m_cond));
}
int Cond::NotifyAll() {
  return Result(pthread_cond_broadcast(&m_cond));
}

int Sleep(int ms) {
  uint32_t us = static_cast<uint32_t>(ms) * 1000u;
  platform::clock::SleepUs(us);
  return 0;
}

Thread::Option Thread::default_option;

Thread::Thread(int priority, unsigned stackSize, const char*, const Option*)
    : m_priority(priority), m_stackSize(stackSize) {
  PrepareAttr();
}

void Thread::PrepareAttr() {
  pthread_attr_init(&m_attr);
  m_attrLive = true;
  // Too small a size is refused here and raised to the platform's floor at creation.
  pthread_attr_setstacksize(&m_attr, m_stackSize);
  // The platform's priorities mean nothing to Linux's normal scheduler: record, never apply.
  platform::thread::SetAttrPriority(&m_attr, m_priority);
}

Thread::~Thread() {
  if (m_attrLive) {
    platform::thread::ForgetAttr(&m_attr);
    pthread_attr_destroy(&m_attr);
  }
}

int Thread::Start() {
  if (m_started) return kMoxErrThreadAlreadyStarted;
  // Set before the thread exists so that a body that returns at once leaves alive clear.
  m_started = true;
  m_alive = true;
  if (!m_attrLive) PrepareAttr();  // an earlier Start failed and released them
  m_startLock.Lock();
  int rc = platform::thread::Create(&m_thread, &m_attr, &Thread::ThreadFunc, this);
  m_startLock.Unlock();
  platform::thread::ForgetAttr(&m_attr);
  pthread_attr_destroy(&m_attr);
  m_attrLive = false;
  if (rc != 0) {
    m_started = false;
    m_alive = false;
    return Result(rc);
  }
  return 0;
}

void Thread::Join() {
  if (!m_started || m_joined) return;
  pthread_join(m_thread, nullptr);
  m_joined = true;
}

void Thread::Cancel() {
  m_cancel = true;
}
bool Thread::IsCanceled() const {
  return m_cancel;
}
bool Thread::IsAlive() const {
  return m_alive;
}

int Thread::ChangePriority(int priority) {
  platform::thread::SetPriority(m_thread, priority);
  return 0;
}

void Thread::SetDefaultOption(const Option& option) {
  default_option = option;
}

void* Thread::ThreadFunc(void* object) {
  auto* self = static_cast<Thread*>(object);
  // The body may use its own handle (GetID, ChangePriority): wait until Start has stored it.
  self->m_startLock.Lock();
  self->m_startLock.Unlock();
  self->Run();
  self->m_alive = false;
  // Returning (rather than pthread_exit) lets the platform's start routine finish its records.
  return nullptr;
}

}  // namespace mox::thread
