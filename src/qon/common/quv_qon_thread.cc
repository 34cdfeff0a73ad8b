/*
 * Turns the mutex, condition-variable and thread calls into calls on the core pthread wrappers.
 * Each init or create call builds a temporary attribute record, uses it once and destroys it, so
 * only the caller's platform object outlives the call. Results pass through unchanged except in
 * the timed wait and the thread id. The light-mutex calls forward to the ordinary mutex calls, so
 * both kinds behave alike.
 */
#include "qon/common/quv_qon_thread.h"

#include "core/quv_pthread.h"
#include "qon/common/qon_result.h"

// Once the attribute record exists it is destroyed on every path. A failed settype skips the mutex
// init and returns that failure; without bit 0 the mutex keeps the default type.
int32_t quvQonMutexInit(QuvQonMutex* mutex, const char* name, uint32_t flags) {
  pthread_mutexattr_t attr;
  int32_t rc = quvPthreadMutexattrInit(&attr);
  if (rc != 0) return rc;
  if (flags & kQuvQonMutexRecursive)
    rc = quvPthreadMutexattrSettype(&attr, QUV_PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = quvPthreadMutexInit(mutex, &attr, name);
  quvPthreadMutexattrDestroy(&attr);
  return rc;
}

int32_t quvQonMutexDestroy(QuvQonMutex* mutex) {
  return quvPthreadMutexDestroy(mutex);
}

int32_t quvQonMutexLock(QuvQonMutex* mutex) {
  return quvPthreadMutexLock(mutex);
}

int32_t quvQonMutexTryLock(QuvQonMutex* mutex) {
  return quvPthreadMutexTrylock(mutex);
}

int32_t quvQonMutexUnlock(QuvQonMutex* mutex) {
  return quvPthreadMutexUnlock(mutex);
}

// Forwards through quvQonMutexInit, so flag bit 0 has the same effect here.
int32_t quvQonLwMutexInit(QuvQonMutex* mutex, const char* name, uint32_t flags) {
  return quvQonMutexInit(mutex, name, flags);
}

int32_t quvQonLwMutexDestroy(QuvQonMutex* mutex) {
  return quvQonMutexDestroy(mutex);
}

int32_t quvQonLwMutexLock(QuvQonMutex* mutex) {
  return quvQonMutexLock(mutex);
}

int32_t quvQonLwMutexTryLock(QuvQonMutex* mutex) {
  return quvQonMutexTryLock(mutex);
}

int32_t quvQonLwMutexUnlock(QuvQonMutex* mutex) {
  return quvQonMutexUnlock(mutex);
}

int32_t quvQonCondInit(QuvQonCond* cond, const char* name, const void* /*attributes*/) {
  pthread_condattr_t attr;
  int32_t rc = quvPthreadCondattrInit(&attr);
  if (rc != 0) return rc;
  rc = quvPthreadCondInit(cond, &attr, name);
  quvPthreadCondattrDestroy(&attr);
  return rc;
}

int32_t quvQonCondDestroy(QuvQonCond* cond) {
  return quvPthreadCondDestroy(cond);
}

int32_t quvQonCondWait(QuvQonCond* cond, QuvQonMutex* mutex) {
  return quvPthreadCondWait(cond, mutex);
}

// A limit of 0 never reaches the timed call, so it cannot return kQuvQonErrorTimedOut. Of the
// timed call's results, only the kernel timeout is mapped; other negative results pass through and
// any positive one becomes 0.
int32_t quvQonCondTimedwait(QuvQonCond* cond, QuvQonMutex* mutex, uint32_t microseconds) {
  if (microseconds == 0) return quvPthreadCondWait(cond, mutex);
  int32_t rc = quvPthreadCondTimedwait(cond, mutex, microseconds);
  if (rc == kQuvKernelErrorTimedOut) return kQuvQonErrorTimedOut;
  return rc < 0 ? rc : 0;
}

int32_t quvQonCondSignal(QuvQonCond* cond) {
  return quvPthreadCondSignal(cond);
}

int32_t quvQonCondSignalAll(QuvQonCond* cond) {
  return quvPthreadCondBroadcast(cond);
}

int32_t quvQonCreateThread(QuvQonThreadHandle* thread, void* (*entry)(void*), void* argument,
                           int32_t priority, uint32_t stackSize, uint64_t affinityMask,
                           const char* name) {
  pthread_attr_t attr;
  int32_t rc = quvPthreadAttrInit(&attr);
  if (rc != 0) return rc;
  rc = quvPthreadAttrSetstacksize(&attr, stackSize);
  if (rc == 0 && priority != 0) {
    struct sched_param param = {};
    param.sched_priority = priority;
    rc = quvPthreadAttrSetschedparam(&attr, &param);
  }
  if (rc == 0 && affinityMask != 0) rc = quvPthreadAttrSetaffinity(&attr, affinityMask);
  // A thread is started only when every attribute took: a caller told of a failure must not
  // find a thread running on its argument.
  if (rc == 0) rc = quvPthreadCreate(thread, &attr, entry, argument, name);
  // Reached whether or not the thread was created, so the attribute record is never leaked.
  quvPthreadAttrDestroy(&attr);
  return rc;
}

int32_t quvQonJoinThread(QuvQonThreadHandle thread, void** value) {
  return quvPthreadJoin(thread, value);
}

// The kernel id is narrowed to 32 bits by the cast; a null address returns before the wrapper is
// called.
int32_t quvQonThreadGetId(uint32_t* id) {
  if (id == nullptr) return kQuvQonErrorNullArgument;
  *id = uint32_t(quvPthreadGetthreadid());
  return 0;
}
