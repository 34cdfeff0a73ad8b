/*
 * Wraps the platform's rwlock calls one to one, and each returns the platform's result.
 */
#include "pyrk/base/obr_rwlock.h"

#include <cstring>

#include "core/quv_pthread.h"

namespace obr {

ObrRWLock::ObrRWLock(const char* name) {
  char field[32] = {};
  // The zeroed 32-byte field takes at most 31 copied characters, so the name always stays
  // terminated.
  if (name) std::strncpy(field, name, sizeof field - 1);
  quvPthreadRwlockInit(&m_lock, nullptr, name ? field : nullptr);
}

ObrRWLock::~ObrRWLock() {
  quvPthreadRwlockDestroy(&m_lock);
}

int ObrRWLock::readerLock() {
  return quvPthreadRwlockRdlock(&m_lock);
}
int ObrRWLock::readerUnlock() {
  // readerUnlock and writerUnlock both release through the same platform unlock.
  return quvPthreadRwlockUnlock(&m_lock);
}
int ObrRWLock::writerLock() {
  return quvPthreadRwlockWrlock(&m_lock);
}
int ObrRWLock::writerUnlock() {
  return quvPthreadRwlockUnlock(&m_lock);
}

}  // namespace obr
