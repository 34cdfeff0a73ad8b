// The thread family: one-call wrappers over the POSIX threads library that return the kernel
// family's codes (0x80020000 + the platform's error number, 0 stays 0).
//
// Names given to threads and lock objects are taken and never applied. Scheduling priorities are
// the platform's numbers (20, 700, 767, ...): they are recorded with the thread and can be read
// back, never applied to the host scheduler. Timed waits run on the daemon's clock.
// Mutex types are the platform's: 1 error-checking, 2 recursive, 3 normal.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "core/quv_kernel.h"

extern "C" {

constexpr int QUV_PTHREAD_MUTEX_ERRORCHECK = 1;
constexpr int QUV_PTHREAD_MUTEX_RECURSIVE = 2;
constexpr int QUV_PTHREAD_MUTEX_NORMAL = 3;

// ---------------------------------------------------------------------------------------------
// Thread attributes.

int32_t quvPthreadAttrInit(pthread_attr_t* attr);
int32_t quvPthreadAttrDestroy(pthread_attr_t* attr);
int32_t quvPthreadAttrSetstacksize(pthread_attr_t* attr, size_t size);
int32_t quvPthreadAttrGetstacksize(const pthread_attr_t* attr, size_t* size);
int32_t quvPthreadAttrSetguardsize(pthread_attr_t* attr, size_t size);
int32_t quvPthreadAttrGetguardsize(const pthread_attr_t* attr, size_t* size);
int32_t quvPthreadAttrSetstack(pthread_attr_t* attr, void* addr, size_t size);
int32_t quvPthreadAttrGetstack(const pthread_attr_t* attr, void** addr, size_t* size);
int32_t quvPthreadAttrSetstackaddr(pthread_attr_t* attr, void* addr);
int32_t quvPthreadAttrGetstackaddr(const pthread_attr_t* attr, void** addr);
int32_t quvPthreadAttrSetdetachstate(pthread_attr_t* attr, int state);
int32_t quvPthreadAttrGetdetachstate(const pthread_attr_t* attr, int* state);
// The priority is recorded on the attribute object and given to threads created with it.
int32_t quvPthreadAttrSetschedparam(pthread_attr_t* attr, const struct sched_param* param);
int32_t quvPthreadAttrGetschedparam(const pthread_attr_t* attr, struct sched_param* param);
int32_t quvPthreadAttrSetschedpolicy(pthread_attr_t* attr, int policy);
int32_t quvPthreadAttrGetschedpolicy(const pthread_attr_t* attr, int* policy);
int32_t quvPthreadAttrSetinheritsched(pthread_attr_t* attr, int inherit);
int32_t quvPthreadAttrGetinheritsched(const pthread_attr_t* attr, int* inherit);
int32_t quvPthreadAttrSetscope(pthread_attr_t* attr, int scope);
int32_t quvPthreadAttrGetscope(const pthread_attr_t* attr, int* scope);
int32_t quvPthreadAttrSetcreatesuspend(pthread_attr_t* attr);  // not supported
// CPU masks: bit n is CPU n; only the low 32 bits are carried.
int32_t quvPthreadAttrSetaffinity(pthread_attr_t* attr, uint64_t mask);
int32_t quvPthreadAttrGetaffinity(const pthread_attr_t* attr, uint64_t* mask);
// The attributes of a running thread.
int32_t quvPthreadAttrGet(pthread_t thread, pthread_attr_t* attr);

// ---------------------------------------------------------------------------------------------
// Threads.

// The name is not applied. A failed start is always a failure code.
int32_t quvPthreadCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                         void* arg, const char* name);
int32_t quvPthreadJoin(pthread_t thread, void** value);
// Gives up at the absolute wall-clock deadline (daemon clock) with kQuvKernelErrorTimedOut.
int32_t quvPthreadTimedjoin(pthread_t thread, void** value, const struct timespec* deadline);
[[noreturn]] void quvPthreadExit(void* value);
int32_t quvPthreadCancel(pthread_t thread);
int32_t quvPthreadDetach(pthread_t thread);
pthread_t quvPthreadSelf();
int32_t quvPthreadEqual(pthread_t a, pthread_t b);  // kQuvKernelErrorPerm (1) when equal
int32_t quvPthreadAtfork(void (*prepare)(), void (*parent)(), void (*child)());
int32_t quvPthreadGetcpuclockid(pthread_t thread, clockid_t* clock);
int32_t quvPthreadSetcancelstate(int state, int* old_state);
int32_t quvPthreadSetcanceltype(int type, int* old_type);
void quvPthreadTestcancel();
int32_t quvPthreadGetschedparam(pthread_t thread, int* policy, struct sched_param* param);
int32_t quvPthreadSetschedparam(pthread_t thread, int policy, const struct sched_param* param);
int32_t quvPthreadSetprio(pthread_t thread, int priority);
// 0 and the recorded priority, or kQuvKernelErrorSrch on any failure.
int32_t quvPthreadGetprio(pthread_t thread, int* priority);
int32_t quvPthreadSetconcurrency(int level);
int32_t quvPthreadGetconcurrency();  // passed through the mapping
int32_t quvPthreadGetaffinity(pthread_t thread, uint64_t* mask);
int32_t quvPthreadSetaffinity(pthread_t thread, uint64_t mask);
int quvPthreadGetthreadid();
int quvPthreadYield();
void quvPthreadSetName(pthread_t thread, const char* name);
int32_t quvPthreadMain();    // kQuvKernelErrorPerm (1) on the process's first thread
int32_t quvPthreadMulti();   // not supported
int32_t quvPthreadSingle();  // not supported
int32_t quvPthreadResume(pthread_t thread);   // not supported
int32_t quvPthreadSuspend(pthread_t thread);  // not supported
int32_t quvPthreadResumeAll();                // not supported
int32_t quvPthreadSuspendAll();               // not supported

// ---------------------------------------------------------------------------------------------
// Keys and once.

int32_t quvPthreadKeyCreate(pthread_key_t* key, void (*destructor)(void*));
int32_t quvPthreadKeyDelete(pthread_key_t key);
int32_t quvPthreadSetspecific(pthread_key_t key, const void* value);
void* quvPthreadGetspecific(pthread_key_t key);
int32_t quvPthreadOnce(pthread_once_t* once, void (*routine)());

// ---------------------------------------------------------------------------------------------
// Mutexes.

int32_t quvPthreadMutexattrInit(pthread_mutexattr_t* attr);
int32_t quvPthreadMutexattrDestroy(pthread_mutexattr_t* attr);
int32_t quvPthreadMutexattrSettype(pthread_mutexattr_t* attr, int type);
int32_t quvPthreadMutexattrGettype(const pthread_mutexattr_t* attr, int* type);
int32_t quvPthreadMutexattrSetkind(pthread_mutexattr_t* attr, int kind);
int32_t quvPthreadMutexattrGetkind(const pthread_mutexattr_t* attr);  // passed through the mapping
int32_t quvPthreadMutexattrSetpshared(pthread_mutexattr_t* attr, int pshared);
int32_t quvPthreadMutexattrGetpshared(const pthread_mutexattr_t* attr, int* pshared);
int32_t quvPthreadMutexattrSetprioceiling(pthread_mutexattr_t* attr, int ceiling);
int32_t quvPthreadMutexattrGetprioceiling(const pthread_mutexattr_t* attr, int* ceiling);
int32_t quvPthreadMutexattrSetprotocol(pthread_mutexattr_t* attr, int protocol);
int32_t quvPthreadMutexattrGetprotocol(const pthread_mutexattr_t* attr, int* protocol);
int32_t quvPthreadMutexInit(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr,
                            const char* name);
int32_t quvPthreadMutexDestroy(pthread_mutex_t* mutex);
int32_t quvPthreadMutexLock(pthread_mutex_t* mutex);
int32_t quvPthreadMutexTrylock(pthread_mutex_t* mutex);  // kQuvKernelErrorBusy when held
// Gives up when the mutex is still held `microseconds` after the call.
int32_t quvPthreadMutexTimedlock(pthread_mutex_t* mutex, uint32_t microseconds);
int32_t quvPthreadMutexUnlock(pthread_mutex_t* mutex);
int32_t quvPthreadMutexSetprioceiling(pthread_mutex_t* mutex, int ceiling, int* old_ceiling);
int32_t quvPthreadMutexGetprioceiling(const pthread_mutex_t* mutex, int* ceiling);
int32_t quvPthreadMutexIsowned(pthread_mutex_t* mutex);                    // not supported
int32_t quvPthreadMutexGetspinloops(pthread_mutex_t* mutex, int* count);   // not supported
int32_t quvPthreadMutexSetspinloops(pthread_mutex_t* mutex, int count);    // not supported
int32_t quvPthreadMutexGetyieldloops(pthread_mutex_t* mutex, int* count);  // not supported
int32_t quvPthreadMutexSetyieldloops(pthread_mutex_t* mutex, int count);   // not supported

// ---------------------------------------------------------------------------------------------
// Condition variables.

int32_t quvPthreadCondattrInit(pthread_condattr_t* attr);
int32_t quvPthreadCondattrDestroy(pthread_condattr_t* attr);
// Clock ids are the platform's (QUV_KERNEL_CLOCK_REALTIME, QUV_KERNEL_CLOCK_MONOTONIC).
int32_t quvPthreadCondattrSetclock(pthread_condattr_t* attr, int clock_id);
int32_t quvPthreadCondattrGetclock(const pthread_condattr_t* attr, int* clock_id);
int32_t quvPthreadCondattrSetpshared(pthread_condattr_t* attr, int pshared);
int32_t quvPthreadCondattrGetpshared(const pthread_condattr_t* attr, int* pshared);
int32_t quvPthreadCondInit(pthread_cond_t* cond, const pthread_condattr_t* attr, const char* name);
int32_t quvPthreadCondDestroy(pthread_cond_t* cond);
int32_t quvPthreadCondSignal(pthread_cond_t* cond);
int32_t quvPthreadCondBroadcast(pthread_cond_t* cond);
int32_t quvPthreadCondWait(pthread_cond_t* cond, pthread_mutex_t* mutex);
// Waits at most `microseconds` from now (wall clock); kQuvKernelErrorTimedOut when they passed.
int32_t quvPthreadCondTimedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                uint32_t microseconds);

// ---------------------------------------------------------------------------------------------
// Read-write locks.

int32_t quvPthreadRwlockattrInit(pthread_rwlockattr_t* attr);
int32_t quvPthreadRwlockattrDestroy(pthread_rwlockattr_t* attr);
int32_t quvPthreadRwlockattrSetpshared(pthread_rwlockattr_t* attr, int pshared);
int32_t quvPthreadRwlockattrGetpshared(const pthread_rwlockattr_t* attr, int* pshared);
int32_t quvPthreadRwlockInit(pthread_rwlock_t* lock, const pthread_rwlockattr_t* attr,
                             const char* name);
int32_t quvPthreadRwlockDestroy(pthread_rwlock_t* lock);
int32_t quvPthreadRwlockRdlock(pthread_rwlock_t* lock);
int32_t quvPthreadRwlockWrlock(pthread_rwlock_t* lock);
int32_t quvPthreadRwlockTryrdlock(pthread_rwlock_t* lock);
int32_t quvPthreadRwlockTrywrlock(pthread_rwlock_t* lock);
int32_t quvPthreadRwlockTimedrdlock(pthread_rwlock_t* lock, uint32_t microseconds);
int32_t quvPthreadRwlockTimedwrlock(pthread_rwlock_t* lock, uint32_t microseconds);
int32_t quvPthreadRwlockUnlock(pthread_rwlock_t* lock);

// ---------------------------------------------------------------------------------------------
// Barriers.

int32_t quvPthreadBarrierattrInit(pthread_barrierattr_t* attr);
int32_t quvPthreadBarrierattrDestroy(pthread_barrierattr_t* attr);
int32_t quvPthreadBarrierattrSetpshared(pthread_barrierattr_t* attr, int pshared);
int32_t quvPthreadBarrierattrGetpshared(const pthread_barrierattr_t* attr, int* pshared);
int32_t quvPthreadBarrierInit(pthread_barrier_t* barrier, const pthread_barrierattr_t* attr,
                              unsigned count, const char* name);
int32_t quvPthreadBarrierDestroy(pthread_barrier_t* barrier);
// 0, or -1 for the one serial thread; other results are mapped failures.
int32_t quvPthreadBarrierWait(pthread_barrier_t* barrier);

}  // extern "C"
