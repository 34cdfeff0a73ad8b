// A task's parameter database: the persistent fields of one transfer task, a small key-value file
// in its folder "/user/pyrk/task/%08x" (format: obr_param_image.h; keys: obr_param_key.h; files
// and commit: obr_pdb_store.h).
//
// Three accessors, each living for one use: construct (waits for the task's lock), open, any
// number of gets or sets, commit for a writer, destroy.
//   ObrParamExtraction        reader; holds the task's reader lock for its life.
//   ObrParamTransaction       writer of a complete new copy, committed as a whole; holds the
//                             writer lock for its life. Destroyed uncommitted, it changes nothing.
//   ObrParamFixedTransaction  writer of values in place, for values whose size does not change.
// An accessor reads the current copy whole when it opens and works on it in memory; a
// transaction writes its copy out at commit. Nothing is kept between accessors.
//
// Locks: one reader/writer lock per task, from a registry that holds a lock while any accessor of
// the task exists. The registry's mutex is held only inside acquireRWLock and releaseRWLock,
// never while waiting for a task's lock. Task locks are not recursive: a thread holding an
// accessor of a task constructs no writer for it (the one-shot forms included), and a thread
// holding a writer constructs no accessor for it at all.
//
// The static one-shot forms take the task id first and open, read or write one key, commit a
// successful write, and close, all in one call. Their result is the first failure of those
// steps, else 0. Defaults apply only to an absent key: when the database cannot be opened the
// open failure is returned and the output is untouched.
#pragma once

#include <cstdint>
#include <span>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_param_image.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_pdb_store.h"
#include "pyrk/base/obr_tesvin_todo.h"

namespace obr {

class ObrRWLock;

class ObrParamBase {
 public:
  using ChunkHeader = ObrParamChunkHeader;

  // Creates the lock registry (the service heap must exist): 0, or kObrErrNoHeap. A second call
  // changes nothing. The argument is not used.
  static int init(bool unused);
  // Destroys the registry. Locks of accessors still alive are left to them. 0.
  static int term();
  // The task's lock, created with its first user; null without a registry.
  static ObrRWLock* acquireRWLock(int taskId);
  // Pairs with one acquireRWLock; the last release destroys the lock.
  static void releaseRWLock(int taskId);
  // Tasks that have a lock in the registry.
  static unsigned getRWLockCount();

  virtual ~ObrParamBase();
  ObrParamBase(const ObrParamBase&) = delete;
  ObrParamBase& operator=(const ObrParamBase&) = delete;

  // The lookup: 0 with the position at the chunk's data; kObrErrKeyAbsent; kObrErrShortIo (also
  // when not open).
  int seek(ObrParamKey key, ChunkHeader& header) const;
  // Exactly n bytes from or to the position: 0, else kObrErrShortIo (also when not open, and a
  // write to a reader's copy). A write that needs more room than the heap gives:
  // kObrErrNoMemory.
  int read(void* buf, unsigned n) const;
  int write(const void* data, unsigned n);
  // Ends the open state (a transaction's changes are dropped): 0, the failure of closing a file
  // written in place, or kObrErrStoreNotOpen when not open.
  int close();

  int getTaskId() const { return m_taskId; }
  // kObrErrStoreNotOpen before open and after close, 0 while open, the open failure after one.
  int getLastError() const { return m_lastError; }

 protected:
  ObrParamBase(int taskId, bool writable);
  // Builds the task's folder path into `path` (32 bytes): 0 or kObrErrNoMemory; kObrErrNotStarted
  // without a lock registry.
  int prepare(class ObrTaskPath& path);

  int m_taskId;
  int m_lastError;
  ObrBuffer m_copy;  // the open copy, whole
  mutable uint64_t m_position = 0;
  int m_fd = -1;  // the current copy open for writing in place (fixed transaction only)
  bool m_writable;
  ObrRWLock* m_lock;
};

class ObrParamExtraction : public ObrParamBase {
 public:
  explicit ObrParamExtraction(int taskId);
  ~ObrParamExtraction() override;

  // Reads the current copy: 0, or the failure (the file system's 0x80020000 + errno for a copy
  // that is missing). Creates nothing.
  int open();

  // 0; kObrErrKeyAbsent; kObrErrValueTooLong (the stored value is longer than size; buf
  // untouched); kObrErrShortIo. Only the stored length's first bytes of buf are written, so a
  // 4-byte value read into an 8-byte variable changes its low half.
  int get(ObrParamKey key, void* buf, unsigned size) const;
  int get(ObrParamKey key, int& out) const { return get(key, &out, sizeof out); }
  int get(ObrParamKey key, unsigned int& out) const { return get(key, &out, sizeof out); }
  int get(ObrParamKey key, long long& out) const { return get(key, &out, sizeof out); }
  int get(ObrParamKey key, unsigned long long& out) const { return get(key, &out, sizeof out); }
  // Sized to the value: kObrErrNoMemory when the heap cannot. The bounded form answers a value
  // longer than maxLength with kObrErrValueTooLong before anything is allocated (out untouched).
  int get(ObrParamKey key, ObrBuffer& out) const;
  int get(ObrParamKey key, ObrBuffer& out, unsigned maxLength) const;
  // These replace out only when the read succeeded.
  int get(ObrParamKey key, obrstring& out) const;
  int get(ObrParamKey key, obrvector<signed char>& out) const;
  // length / 4 entries; a remainder is ignored.
  int get(ObrParamKey key, obrvector<QuvTesvinToDo>& out) const;

  // One-shot forms.
  static int get(int taskId, ObrParamKey key, void* buf, unsigned size);
  // A 4-byte word: true exactly when it is 1.
  static int get(int taskId, ObrParamKey key, bool& out);
  static int get(int taskId, ObrParamKey key, bool& out, bool dflt);
  static int get(int taskId, ObrParamKey key, int& out);
  static int get(int taskId, ObrParamKey key, unsigned int& out);
  static int get(int taskId, ObrParamKey key, long long& out);
  static int get(int taskId, ObrParamKey key, unsigned long long& out);
  static int get(int taskId, ObrParamKey key, unsigned long long& out, unsigned long long dflt);
  static int get(int taskId, ObrParamKey key, ObrBuffer& out);
  static int get(int taskId, ObrParamKey key, obrstring& out);
  static int get(int taskId, ObrParamKey key, obrvector<signed char>& out);
  static int get(int taskId, ObrParamKey key, obrvector<QuvTesvinToDo>& out);

 private:
  // The key's value where it lies in the open copy (valid while the copy is): 0,
  // kObrErrKeyAbsent or kObrErrShortIo.
  int locate(ObrParamKey key, const unsigned char*& data, unsigned& length) const;
};

class ObrParamTransaction : public ObrParamBase {
 public:
  explicit ObrParamTransaction(int taskId);
  ~ObrParamTransaction() override;

  // Takes the current copy as the start of the new one. Creates the task folder (one level, mode
  // 0770) when it is missing; a folder with neither copy starts from the header word alone. A
  // current copy that is missing while the other copy exists gives kObrErrShortIo and changes
  // nothing: the other copy may be a half-written scratch.
  int open();
  // Makes the new copy current (obr_pdb_store.h). kObrErrStoreNotOpen when not open (also a
  // second commit, or one after a failed open). Closed afterwards whatever the result; a failure
  // leaves the old copy current.
  int commit();

  // 0, kObrErrShortIo (a cut chunk, or not open) or kObrErrNoMemory.
  int set(ObrParamKey key, const void* data, unsigned len);
  int set(ObrParamKey key, int value) { return set(key, &value, sizeof value); }
  int set(ObrParamKey key, unsigned int value) { return set(key, &value, sizeof value); }
  int set(ObrParamKey key, long long value) { return set(key, &value, sizeof value); }
  int set(ObrParamKey key, unsigned long long value) { return set(key, &value, sizeof value); }
  int set(ObrParamKey key, const obrvector<signed char>& value);
  int set(ObrParamKey key, const obrvector<QuvTesvinToDo>& value);
  int set(ObrParamKey key, const ObrBuffer& value);
  int set(ObrParamKey key, const obrstring& value);
  // The text without its terminator; null: kObrErrInvalidArgument.
  int set(ObrParamKey key, const char* text);

  // repair's answer when the other copy was made current.
  static constexpr int kOtherCopyTaken = 1;
  // A caller's own test of a copy that reads (repair): whether it holds everything its other
  // keys say it must.
  using Complete = bool (*)(const ObrParamView& copy);
  // After a crash, or damage from outside: makes sure the current copy reads whole, that is its
  // chunks run exactly to its end, it holds every key of `needed` and it passes `complete` (when
  // given). When it does not and the other copy (one commit older) fits better, the other copy
  // becomes current again (obr_pdb_store.h, restoreOther): a copy that passes `complete` fits
  // better than one that only reads. A current copy that reads but fails `complete` is kept when
  // the other one fits no better. 0: the current copy is kept; kOtherCopyTaken; kObrErrShortIo: a
  // copy is there but none reads whole; 0x80020002 (no such file) when the task has no copy at
  // all; or the failure of the repair, which leaves the flag as it was. Waits for the task's
  // other accessors like a transaction.
  static int repair(int taskId, std::span<const ObrParamKey> needed, Complete complete = nullptr);

  // One-shot forms: the transaction is committed only when the set succeeded.
  static int set(int taskId, ObrParamKey key, const void* data, unsigned len);
  static int set(int taskId, ObrParamKey key, const ObrBuffer& value);
  static int set(int taskId, ObrParamKey key, const obrstring& value);
  static int set(int taskId, ObrParamKey key, const char* text);
  // A 4-byte word, 1 or 0.
  static int set(int taskId, ObrParamKey key, bool value);
  static int set(int taskId, ObrParamKey key, int value);
  static int set(int taskId, ObrParamKey key, unsigned int value);
  static int set(int taskId, ObrParamKey key, long long value);
  static int set(int taskId, ObrParamKey key, unsigned long long value);
  static int set(int taskId, ObrParamKey key, const obrvector<signed char>& value);
  static int set(int taskId, ObrParamKey key, const obrvector<QuvTesvinToDo>& value);

 private:
  ObrPdbStore m_store{nullptr};
  bool m_first = false;  // no copy existed: the commit also makes the folder itself durable
};

// Nothing in the service calls it; it is kept for values whose size never changes.
class ObrParamFixedTransaction : public ObrParamBase {
 public:
  explicit ObrParamFixedTransaction(int taskId);
  ~ObrParamFixedTransaction() override;

  // Opens the current copy for writing in place (neither created nor truncated).
  int open();
  // Syncs and closes the current copy: close's result.
  int commit() { return close(); }

  // Writes over the key's data: 0; kObrErrKeyAbsent; kObrErrSizeMismatch when the chunk's
  // capacity differs from len; kObrErrShortIo. The stored length is left as it was.
  int set(ObrParamKey key, const void* data, unsigned len);
  int set(ObrParamKey key, const ObrBuffer& value) { return set(key, value.begin(), value.size()); }

  static int set(int taskId, ObrParamKey key, const void* data, unsigned len);
  static int set(int taskId, ObrParamKey key, const ObrBuffer& value);
};

}  // namespace obr
