// Thread creation for the whole daemon. The platform schedules by the priorities that callers
// give (20, 700, 767, ...); Linux refuses them under the normal scheduler, so they are recorded
// and can be read back, never applied. Stack sizes get a floor large enough for the C library,
// OpenSSL and the sanitizers.
#pragma once

#include <pthread.h>

#include <cstddef>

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

}  // namespace platform::thread
