// Thread creation for the whole daemon. The platform schedules by the priorities that callers
// give (20, 700, 767, ...); Linux refuses them under the normal scheduler, so they are recorded
// and can be read back, never applied. Stack sizes get a floor large enough for the C library,
// OpenSSL and the sanitizers.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace platform::thread {

// The smallest stack a thread is created with.
size_t StackFloor();

// Records a scheduling priority on an attribute object (replaces pthread_attr_setschedparam).
void SetAttrPriority(const pthread_attr_t* attr, int priority);
// The priority recorded on an attribute object; false when none was.
bool GetAttrPriority(const pthread_attr_t* attr, int* priority);
// Forgets an attribute object (call before destroying it).
void ForgetAttr(const pthread_attr_t* attr);

// pthread_create with the stack floor applied and the attribute's priority (or `priority` when
// >= 0) recorded for the new thread. Returns a Linux error number, 0 on success.
int Create(pthread_t* out, const pthread_attr_t* attr, void* (*entry)(void*), void* arg,
           int priority = -1);

// The priority recorded for a thread (its creator's or a later Set). False when none.
bool GetPriority(pthread_t thread, int* priority);
void SetPriority(pthread_t thread, int priority);

// The Linux-only thread calls, kept here so that the rest of the code uses portable calls only.
// Each returns a Linux error number, 0 on success.
//
// CPU affinity: CPUs 0 to 31 as a mask, carried in a 16-byte (128-CPU) set, the size that the
// platform's calls take; the other CPUs are neither set nor read.
int SetAttrAffinity(pthread_attr_t* attr, uint32_t mask);
int GetAttrAffinity(const pthread_attr_t* attr, uint32_t* mask);
int SetAffinity(pthread_t thread, uint32_t mask);
int GetAffinity(pthread_t thread, uint32_t* mask);
// Fills an attribute object (initialised here) from a running thread.
int GetRunningAttr(pthread_t thread, pthread_attr_t* attr);
// Joins a thread that has ended; EBUSY while it still runs.
int TryJoin(pthread_t thread, void** value);
// Names a thread for debuggers; Linux keeps the first 15 characters.
int SetName(pthread_t thread, const char* name);
// The calling thread's numeric id, and whether it is the process's first thread.
int CurrentId();
bool IsMainThread();

}  // namespace platform::thread
