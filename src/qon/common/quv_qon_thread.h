// The online-service libraries' only way to the platform's mutexes, condition variables and
// threads: one thin call each over the thread wrappers (core/quv_pthread.h), whose results pass
// through unchanged unless said otherwise. Handles are the platform objects themselves; the calls
// take their addresses. Names are accepted and never applied.
#pragma once

#include <pthread.h>

#include <cstdint>

using QuvQonMutex = pthread_mutex_t;
using QuvQonCond = pthread_cond_t;
using QuvQonThreadHandle = pthread_t;

// quvQonMutexInit's flags: bit 0 makes the mutex recursive; other bits are not read.
inline constexpr uint32_t kQuvQonMutexRecursive = 1;

extern "C" {

int32_t quvQonMutexInit(QuvQonMutex* mutex, const char* name, uint32_t flags);
int32_t quvQonMutexDestroy(QuvQonMutex* mutex);
int32_t quvQonMutexLock(QuvQonMutex* mutex);
// 0x80020010 when the mutex is held, by this thread too unless it is recursive.
int32_t quvQonMutexTryLock(QuvQonMutex* mutex);
int32_t quvQonMutexUnlock(QuvQonMutex* mutex);

// The light mutexes: the same kind of mutex, with the same calls.
int32_t quvQonLwMutexInit(QuvQonMutex* mutex, const char* name, uint32_t flags);
int32_t quvQonLwMutexDestroy(QuvQonMutex* mutex);
int32_t quvQonLwMutexLock(QuvQonMutex* mutex);
int32_t quvQonLwMutexTryLock(QuvQonMutex* mutex);
int32_t quvQonLwMutexUnlock(QuvQonMutex* mutex);

// Default attributes; `attributes` is not read.
int32_t quvQonCondInit(QuvQonCond* cond, const char* name, const void* attributes);
int32_t quvQonCondDestroy(QuvQonCond* cond);
int32_t quvQonCondWait(QuvQonCond* cond, QuvQonMutex* mutex);
// 0 microseconds waits without a limit. Otherwise at most that long on the daemon's clock:
// kQuvQonErrorTimedOut when the time is up, 0 when woken (possibly spuriously).
int32_t quvQonCondTimedwait(QuvQonCond* cond, QuvQonMutex* mutex, uint32_t microseconds);
int32_t quvQonCondSignal(QuvQonCond* cond);
int32_t quvQonCondSignalAll(QuvQonCond* cond);

// Starts a thread. The stack size is always set (the platform decides whether it will do; it
// gives every thread at least its stack floor); a priority of 0 and an affinity mask of 0 leave
// the platform's defaults. No thread is started when a step fails.
int32_t quvQonCreateThread(QuvQonThreadHandle* thread, void* (*entry)(void*), void* argument,
                           int32_t priority, uint32_t stackSize, uint64_t affinityMask,
                           const char* name);
int32_t quvQonJoinThread(QuvQonThreadHandle thread, void** value);
// The calling thread's id (the kernel's, unique among live threads); kQuvQonErrorNullArgument
// for a null address.
int32_t quvQonThreadGetId(uint32_t* id);

}  // extern "C"
