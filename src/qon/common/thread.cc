#include "qon/common/thread.h"

#include <cstring>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_arch.h"

namespace quv::qon {

// ---------------------------------------------------------------------------------------------
// Mutex

Mutex::Mutex() = default;

Mutex::~Mutex() {
  dtor();
}

int32_t Mutex::Init(const char* name, uint32_t flags) {
  if (m_init) return kQuvQonWorkErrorAlreadyInit;
  int32_t rc = quvQonMutexInit(&m_mutex, name, flags & kQuvQonMutexRecursive);
  if (rc != 0) return rc;
  m_init = true;
  return 0;
}

int32_t Mutex::Destroy() {
  dtor();
  m_init = false;
  return 0;
}

int32_t Mutex::Lock() {
  int32_t ret = quvQonMutexLock(&m_mutex);
  QUV_QON_ASSERT(ret == 0);
  return 0;
}

int32_t Mutex::Unlock() {
  int32_t ret = quvQonMutexUnlock(&m_mutex);
  QUV_QON_ASSERT(ret == 0);
  return 0;
}

void Mutex::ctor() {
  m_init = false;
}

void Mutex::dtor() {
  if (m_init) quvQonMutexDestroy(&m_mutex);
}

// ---------------------------------------------------------------------------------------------
// Cond

Cond::Cond() = default;

Cond::~Cond() {
  dtor();
}

int32_t Cond::Init(const char* name, Mutex* mutex) {
  if (IsInit()) return kQuvQonWorkErrorAlreadyInit;
  int32_t rc = quvQonCondInit(&m_cond, name, nullptr);
  if (rc != 0) return rc;
  m_mutex = mutex != nullptr ? mutex->Handle() : nullptr;
  QUV_QON_ASSERT(IsInit());
  return 0;
}

int32_t Cond::Destroy() {
  dtor();
  m_mutex = nullptr;
  return 0;
}

int32_t Cond::Wait(uint32_t microseconds) {
  int32_t rc = quvQonCondTimedwait(&m_cond, m_mutex, microseconds);
  return rc < 0 ? rc : 0;
}

int32_t Cond::Signal() {
  int32_t rc = quvQonCondSignal(&m_cond);
  return rc < 0 ? rc : 0;
}

int32_t Cond::SignalAll() {
  int32_t rc = quvQonCondSignalAll(&m_cond);
  return rc < 0 ? rc : 0;
}

void Cond::ctor() {
  m_cond = {};
  m_mutex = nullptr;
}

void Cond::dtor() {
  if (IsInit()) quvQonCondDestroy(&m_cond);
}

// ---------------------------------------------------------------------------------------------
// Thread

Thread::Thread() = default;

Thread::~Thread() {
  JoinIfRunning();
}

int32_t Thread::Init(const Param* param) {
  return Init(param->name, param->priority, param->stackSize, param->affinityMask);
}

int32_t Thread::Init(const char* name, int32_t priority, uint32_t stackSize,
                     uint64_t affinityMask) {
  if (m_state.load() != STATE_NONE) return kQuvQonWorkErrorAlreadyInit;
  std::memset(m_name, 0, sizeof m_name);
  if (name != nullptr) std::strncpy(m_name, name, kNameSize - 1);
  m_priority = priority;
  m_stackSize = stackSize;
  m_affinityMask = affinityMask;
  m_result = kQuvQonThreadResultNone;
  m_state = STATE_INIT;
  return 0;
}

int32_t Thread::Start() {
  QUV_QON_ASSERT(m_state == STATE_INIT || m_state == STATE_JOINED);
  int32_t rc = quvQonCreateThread(&m_thread, EntryFunc, this, m_priority, m_stackSize,
                                  m_affinityMask, m_name);
  if (rc != 0) return rc;
  m_state = STATE_RUNNING;
  return 0;
}

int32_t Thread::Join(int32_t* result) {
  QUV_QON_ASSERT(m_state == STATE_RUNNING);
  int32_t rc = quvQonJoinThread(m_thread, nullptr);
  if (rc != 0) return rc;
  m_state = STATE_JOINED;
  if (result != nullptr) *result = m_result;
  return 0;
}

int32_t Thread::Destroy() {
  JoinIfRunning();
  m_state = STATE_NONE;
  return 0;
}

int32_t Thread::DoThreadMain() {
  m_result = ThreadMain();
  return m_result;
}

void* Thread::EntryFunc(void* thread) {
  static_cast<Thread*>(thread)->DoThreadMain();
  return nullptr;
}

void Thread::ctor() {
  m_state = STATE_NONE;
}

void Thread::dtor() {
  JoinIfRunning();
}

void Thread::JoinIfRunning() {
  if (m_state != STATE_RUNNING) return;
  quvQonJoinThread(m_thread, nullptr);
  m_state = STATE_JOINED;  // a handle is joined once
}

}  // namespace quv::qon
