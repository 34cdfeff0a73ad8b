// The porting layer of the two controls: threads, mutexes, semaphores, time and event flags.
// Connection control uses the `quvNc` set, access-point control the `quvNac` set; the two work
// alike on separate state. Thread and mutex calls answer as POSIX does (0 or the platform's
// error number); semaphore and event-flag calls answer 0 or -1.
//
// Event flags: each layer holds two, with ids 1 and 2, each a 64-bit pattern. They share one
// counting semaphore, so a set on one flag may wake a waiter on the other, which then finds no
// bits and waits again (the controls wait in 100 ms rounds). The table's recursive mutex guards
// every change of a pattern; the test of a wait reads the pattern without it (it is atomic).
// A deleted slot is marked and stays unused until the layer is started again.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "platform/semaphore.h"

// An unnamed counting semaphore (the platform's); timed waits end at a deadline on the daemon's
// real-time clock.
using QuvNetPortSema = platform::sem::Semaphore;

// The deadline of a timed semaphore wait: `now` advanced by the microseconds, the nanoseconds
// carried into the seconds from 1,000,000,000 up.
timespec _quv_net_sema_deadline(const timespec& now, uint32_t timeout_us);

// --- Connection control's layer ----------------------------------------------------------------

// Start: the table's mutex and the shared semaphore, an empty table. 0, or -1 when either cannot
// be made. A started layer stays as it is. Stop undoes it.
int quvNcStart();
int quvNcStop();

int quvNcPthreadCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                       void* argument);
int quvNcPthreadJoin(pthread_t thread, void** value);
[[noreturn]] void quvNcPthreadExit(void* value);
int quvNcPthreadAttrInit(pthread_attr_t* attr);
int quvNcPthreadAttrSetstacksize(pthread_attr_t* attr, size_t size);
// The priority (the parameter's sched_priority) is recorded for the threads made with it.
int quvNcPthreadAttrSetschedparam(pthread_attr_t* attr, const sched_param* param);
int quvNcPthreadAttrDestroy(pthread_attr_t* attr);
// A recursive mutex; the name is not applied. -1 on failure.
int quvNcPthreadMutexInit(pthread_mutex_t* mutex, const char* name);
int quvNcPthreadMutexDestroy(pthread_mutex_t* mutex);
int quvNcPthreadMutexLock(pthread_mutex_t* mutex);
int quvNcPthreadMutexUnlock(pthread_mutex_t* mutex);

int quvNcCreateSema(QuvNetPortSema* sema);
int quvNcDeleteSema(QuvNetPortSema* sema);
// Takes one count when there is one: 0, else -1.
int quvNcPollSema(QuvNetPortSema* sema);
int quvNcSignalSema(QuvNetPortSema* sema);
// Waits for a count; without a time-out (no pointer, or 0 microseconds) for as long as it takes.
// A time-out returns 0 as well; another failure -1.
int quvNcWaitSema(QuvNetPortSema* sema, const uint32_t* timeout_us);

// The daemon's monotonic clock in microseconds.
uint64_t quvNcGetSystemTimeWide();
uint64_t quvNcRtcGetAccumulativeTime();

// -1 when the layer is not started or both slots are taken.
int quvNcCreateEventFlag(int* id, const char* name);
int quvNcDeleteEventFlag(int id);
// ORs the bits in and posts the semaphore once. 0 when the layer is not started; -1 unknown id.
int quvNcSetEventFlag(int id, uint64_t bits);
// Keeps only the bits of the mask.
int quvNcClearEventFlag(int id, uint64_t mask);
// Returns (and clears) the bits of the mask that are set. When none are, waits on the semaphore
// and tests again: without a time-out until bits come, with one once (then the result is 0).
int quvNcWaitEventFlag(int id, uint64_t mask, uint64_t* result, const uint32_t* timeout_us);
// The same without waiting: -1 when none are set. When the layer is not started the result is 0
// and the answer 0.
int quvNcPollEventFlag(int id, uint64_t mask, uint64_t* result);

// --- Access-point control's layer (the same calls on their own state) --------------------------

int quvNacStart();
int quvNacStop();
int quvNacPthreadCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                        void* argument);
int quvNacPthreadJoin(pthread_t thread, void** value);
[[noreturn]] void quvNacPthreadExit(void* value);
int quvNacPthreadAttrInit(pthread_attr_t* attr);
int quvNacPthreadAttrSetstacksize(pthread_attr_t* attr, size_t size);
int quvNacPthreadAttrSetschedparam(pthread_attr_t* attr, const sched_param* param);
int quvNacPthreadAttrDestroy(pthread_attr_t* attr);
int quvNacPthreadMutexInit(pthread_mutex_t* mutex, const char* name);
int quvNacPthreadMutexDestroy(pthread_mutex_t* mutex);
int quvNacPthreadMutexLock(pthread_mutex_t* mutex);
int quvNacPthreadMutexUnlock(pthread_mutex_t* mutex);
int quvNacCreateSema(QuvNetPortSema* sema);
int quvNacDeleteSema(QuvNetPortSema* sema);
int quvNacPollSema(QuvNetPortSema* sema);
int quvNacSignalSema(QuvNetPortSema* sema);
int quvNacWaitSema(QuvNetPortSema* sema, const uint32_t* timeout_us);
uint64_t quvNacGetSystemTimeWide();
uint64_t quvNacRtcGetAccumulativeTime();
int quvNacCreateEventFlag(int* id, const char* name);
int quvNacDeleteEventFlag(int id);
int quvNacSetEventFlag(int id, uint64_t bits);
int quvNacClearEventFlag(int id, uint64_t mask);
int quvNacWaitEventFlag(int id, uint64_t mask, uint64_t* result, const uint32_t* timeout_us);
int quvNacPollEventFlag(int id, uint64_t mask, uint64_t* result);
