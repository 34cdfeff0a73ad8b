// A reader/writer lock over the platform's: many readers or one writer, not recursive. The
// parameter database holds one per task. Created on the process heap.
#pragma once

#include <pthread.h>

namespace obr {

class ObrRWLock {
 public:
  // name may be null; a given name (cut to 31 characters) is handed to the platform lock.
  explicit ObrRWLock(const char* name);
  ~ObrRWLock();
  ObrRWLock(const ObrRWLock&) = delete;
  ObrRWLock& operator=(const ObrRWLock&) = delete;

  // The platform's result: 0, or 0x80020000 + errno.
  int readerLock();
  int readerUnlock();
  int writerLock();
  int writerUnlock();

 private:
  pthread_rwlock_t m_lock;
};

}  // namespace obr
