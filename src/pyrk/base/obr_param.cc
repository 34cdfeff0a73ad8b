/*
 * Keeps each task's parameter database as key-value chunks, read whole into an in-memory copy.
 * Readers (ObrParamExtraction) and writers (ObrParamTransaction, ObrParamFixedTransaction) hold a
 * per-task read-write lock for their whole life, drawn from a reference-counted registry that
 * init() must create first, or else prepare() fails with kObrErrNotStarted. A transaction edits
 * the copy and commit() hands it to the store, while the fixed writer overwrites same-sized values
 * in the open file and the copy together. The static overloads open the store, run one access and
 * close it; repair() chooses between the store's current copy and its other copy.
 */
#include "pyrk/base/obr_param.h"

#include <bit>
#include <cstring>
#include <new>

#include "core/quv_kernel.h"
#include "mox/dir.h"
#include "mox/thread.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_rwlock.h"
#include "pyrk/base/obr_task_path.h"

namespace obr {

// Values are stored in the processor's byte order, which the format fixes as little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

// Path buffer of the accessors: the folder and a 7-character file name.
constexpr unsigned kPathCapacity = 32;

// A task's lock and the number of live objects sharing it.
struct LockEntry {
  ObrRWLock* lock;
  int32_t count;
};
using LockMap = obrmap<int, LockEntry>;

// The mutex guards map and every entry in it; map stays null before init() and after term().
struct Registry {
  mox::thread::Mutex mutex{"QuvPyrkObrParamMutex"};
  LockMap* map = nullptr;  // on the service heap, like its nodes
};

// Allocated once and never freed, so the mutex still exists for objects destroyed during exit.
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lock registry.

int ObrParamBase::init(bool) {
  Registry& r = TheRegistry();
  Lock lock(r.mutex);
  // A second init() keeps the existing map.
  if (r.map) return 0;
  void* block = ObrHeap::malloc(sizeof(LockMap));
  if (!block) return kObrErrNoHeap;
  r.map = new (block) LockMap();
  return 0;
}

int ObrParamBase::term() {
  Registry& r = TheRegistry();
  Lock lock(r.mutex);
  if (!r.map) return 0;
  // The map lives in ObrHeap memory, so it is destroyed in place and its block is freed
  // separately.
  r.map->~LockMap();
  ObrHeap::free(r.map);
  r.map = nullptr;
  return 0;
}

// Returns the task's existing lock with its count raised, or a new lock with a count of 1. It
// returns null before init() or when the lock cannot be allocated, which leaves the object's
// m_lock null.
ObrRWLock* ObrParamBase::acquireRWLock(int taskId) {
  Registry& r = TheRegistry();
  Lock lock(r.mutex);
  if (!r.map) return nullptr;
  auto it = r.map->find(taskId);
  if (it != r.map->end()) {
    ++it->second.count;
    return it->second.lock;
  }
  ObrRWLock* created = new (std::nothrow) ObrRWLock(nullptr);
  if (!created) return nullptr;
  r.map->emplace(taskId, LockEntry{created, 1});
  return created;
}

void ObrParamBase::releaseRWLock(int taskId) {
  Registry& r = TheRegistry();
  Lock lock(r.mutex);
  if (!r.map) return;
  auto it = r.map->find(taskId);
  if (it == r.map->end()) return;
  // The lock is deleted only when its last holder releases it; unknown ids and calls before init()
  // do nothing.
  if (--it->second.count > 0) return;
  delete it->second.lock;
  r.map->erase(it);
}

unsigned ObrParamBase::getRWLockCount() {
  Registry& r = TheRegistry();
  Lock lock(r.mutex);
  // Counts tasks that have a lock, not the holders of each lock.
  return r.map ? unsigned(r.map->size()) : 0;
}

// ---------------------------------------------------------------------------------------------
// Base.

ObrParamBase::ObrParamBase(int taskId, bool writable)
    : m_taskId(taskId),
      m_lastError(kObrErrStoreNotOpen),
      m_writable(writable),
      m_lock(acquireRWLock(taskId)) {}

ObrParamBase::~ObrParamBase() {
  // The derived destructor has let the task's lock go already.
  close();
  if (m_lock) releaseRWLock(m_taskId);
}

int ObrParamBase::prepare(ObrTaskPath& path) {
  // Without a lock (init() not run, or no memory), nothing of the task can be opened.
  if (!m_lock) return kObrErrNotStarted;
  return path.initialize(m_taskId, kPathCapacity);
}

int ObrParamBase::seek(ObrParamKey key, ChunkHeader& header) const {
  // m_lastError is 0 only between a successful open() and close(), so every seek, read and write
  // fails at any other time.
  if (m_lastError != 0) return kObrErrShortIo;
  ObrParamSpot spot;
  int rc = ObrParamFind(m_copy.begin(), m_copy.size(), key, spot);
  // Apart from kObrErrShortIo, a failed search still moves m_position to spot.at.
  if (rc == kObrErrShortIo) return rc;
  if (rc != 0) {
    m_position = spot.at;
    return rc;
  }
  // The position skips the chunk header, so the next read() or write() works on the value's bytes.
  m_position = spot.at + kObrParamChunkHeaderSize;
  header = spot.header;
  return 0;
}

int ObrParamBase::read(void* buf, unsigned n) const {
  // The first test keeps the subtraction from wrapping. With a 20-byte copy, position 16 and n 8,
  // only 4 bytes remain, so the read fails without moving.
  if (m_lastError != 0 || m_position > m_copy.size() || m_copy.size() - m_position < n) {
    return kObrErrShortIo;
  }
  if (n) std::memcpy(buf, m_copy.begin() + m_position, n);
  m_position += n;
  return 0;
}

int ObrParamBase::write(const void* data, unsigned n) {
  if (m_lastError != 0 || !m_writable || (n && !data)) return kObrErrShortIo;
  // Computed in 64 bits so that an end past 4 GiB is refused as kObrErrNoMemory rather than
  // wrapping.
  uint64_t end = m_position + n;
  if (end > 0xFFFFFFFFu) return kObrErrNoMemory;
  unsigned old_size = m_copy.size();
  if (end > old_size) {
    if (m_copy.resize(unsigned(end)) != 0) return kObrErrNoMemory;
    // A position beyond the old end leaves a gap, which is zeroed: size 10, position 12 and n 4
    // grow the copy to 16 and zero bytes 10 and 11.
    if (m_position > old_size) std::memset(m_copy.begin() + old_size, 0, m_position - old_size);
  }
  // With an open file, the bytes go to the file first at the same offset; the copy's bytes there
  // are overwritten only once the file has taken all n.
  if (m_fd >= 0 && quvKernelPwrite(m_fd, data, n, int64_t(m_position)) != int(n)) {
    return kObrErrShortIo;
  }
  if (n) std::memcpy(m_copy.begin() + m_position, data, n);
  m_position = end;
  return 0;
}

int ObrParamBase::close() {
  if (m_lastError != 0) return kObrErrStoreNotOpen;
  // The state is reset before the file is synced, so a second close() returns kObrErrStoreNotOpen
  // even when this one fails.
  m_lastError = kObrErrStoreNotOpen;
  m_copy.resize(0);
  m_position = 0;
  if (m_fd < 0) return 0;
  int fd = m_fd;
  m_fd = -1;
  int rc = platform::durable::SyncFile(fd);
  int closed = platform::durable::Close(fd);
  // The sync and the close both always run; the sync's error wins over the close's.
  if (rc == 0) rc = closed;
  return rc == 0 ? 0 : quvKernelError(rc);
}

// ---------------------------------------------------------------------------------------------
// Reader.

ObrParamExtraction::ObrParamExtraction(int taskId) : ObrParamBase(taskId, false) {
  // The read lock is held from construction to destruction, whether or not open() runs, so writers
  // of the task wait for the reader's whole life.
  if (m_lock) m_lock->readerLock();
}

ObrParamExtraction::~ObrParamExtraction() {
  if (m_lock) m_lock->readerUnlock();
}

int ObrParamExtraction::open() {
  ObrTaskPath path;
  int rc = prepare(path);
  if (rc != 0) return rc;
  ObrPdbStore store(path.getDir());
  rc = store.probe();
  if (rc == 0) rc = store.readCurrent(m_copy);
  // The result is kept so that later seeks fail when the open failed.
  m_lastError = rc;
  m_position = 0;
  return rc < 0 ? rc : 0;
}

int ObrParamExtraction::get(ObrParamKey key, void* buf, unsigned size) const {
  ChunkHeader header;
  int rc = seek(key, header);
  if (rc != 0) return rc;
  // size is the room in buf. A longer value fails with nothing read, and a shorter one fills only
  // its own length, leaving the rest of buf as it was.
  if (header.length > size) return kObrErrValueTooLong;
  return read(buf, header.length);
}

int ObrParamExtraction::get(ObrParamKey key, ObrBuffer& out) const {
  // ~0u places no limit on the value's length.
  return get(key, out, ~0u);
}

int ObrParamExtraction::get(ObrParamKey key, ObrBuffer& out, unsigned maxLength) const {
  ChunkHeader header;
  int rc = seek(key, header);
  if (rc != 0) return rc;
  if (header.length > maxLength) return kObrErrValueTooLong;
  if (out.resize(header.length) != 0) return kObrErrNoMemory;
  return read(out.begin(), header.length);
}

int ObrParamExtraction::locate(ObrParamKey key, const unsigned char*& data,
                               unsigned& length) const {
  ChunkHeader header;
  int rc = seek(key, header);
  if (rc != 0) return rc;
  // Uses the same bounds test as read(). The pointer aims into m_copy and stays valid only until
  // the copy changes or close() runs.
  if (m_position > m_copy.size() || m_copy.size() - m_position < header.length) {
    return kObrErrShortIo;
  }
  data = m_copy.begin() + m_position;
  length = header.length;
  m_position += header.length;
  return 0;
}

// The containers are filled straight from the open copy: no block beside the copy and the
// container.
int ObrParamExtraction::get(ObrParamKey key, obrstring& out) const {
  const unsigned char* data = nullptr;
  unsigned length = 0;
  int rc = locate(key, data, length);
  if (rc == 0) out.assign(reinterpret_cast<const char*>(data), length);
  return rc;
}

int ObrParamExtraction::get(ObrParamKey key, obrvector<signed char>& out) const {
  const unsigned char* data = nullptr;
  unsigned length = 0;
  int rc = locate(key, data, length);
  if (rc == 0) out.assign(data, data + length);
  return rc;
}

int ObrParamExtraction::get(ObrParamKey key, obrvector<QuvTesvinToDo>& out) const {
  const unsigned char* data = nullptr;
  unsigned length = 0;
  int rc = locate(key, data, length);
  if (rc != 0) return rc;
  // Trailing bytes that do not make a whole record are dropped: with 8-byte records, 20 bytes give
  // 2 records.
  out.resize(length / sizeof(QuvTesvinToDo));
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(QuvTesvinToDo));
  return 0;
}

namespace {

// Opens a reader on the task, runs one read and closes it: the first failure, else 0.
template <class Read>
int ReadOnce(int taskId, Read read) {
  // The reader's destructor closes the copy and drops the lock on every return path; positive
  // results become 0.
  ObrParamExtraction reader(taskId);
  int rc = reader.open();
  if (rc < 0) return rc;
  rc = read(reader);
  return rc < 0 ? rc : 0;
}

// The same for a writer: commits only when the change succeeded.
template <class Writer, class Change>
int WriteOnce(int taskId, Change change) {
  Writer writer(taskId);
  int rc = writer.open();
  if (rc < 0) return rc;
  // A failed change returns before commit(); the writer's destructor then closes it.
  rc = change(writer);
  if (rc < 0) return rc;
  rc = writer.commit();
  return rc < 0 ? rc : 0;
}

}  // namespace

int ObrParamExtraction::get(int taskId, ObrParamKey key, void* buf, unsigned size) {
  return ReadOnce(taskId, [&](const ObrParamExtraction& r) { return r.get(key, buf, size); });
}

int ObrParamExtraction::get(int taskId, ObrParamKey key, bool& out) {
  return ReadOnce(taskId, [&](const ObrParamExtraction& r) {
    uint32_t word = 0;
    int rc = r.get(key, &word, sizeof word);
    // The value is stored as a 32-bit word, and only 1 reads as true; any other value reads as
    // false. A value shorter than 4 bytes fills the low bytes of the zeroed word.
    if (rc == 0) out = word == 1;
    return rc;
  });
}

int ObrParamExtraction::get(int taskId, ObrParamKey key, bool& out, bool dflt) {
  int rc = get(taskId, key, out);
  // Only an absent key takes the default; any other error is returned with out untouched.
  if (rc != kObrErrKeyAbsent) return rc;
  out = dflt;
  return 0;
}

int ObrParamExtraction::get(int taskId, ObrParamKey key, int& out) {
  // A stored value shorter than out fills its low bytes and leaves the rest as they were; a longer
  // one fails with kObrErrValueTooLong.
  return get(taskId, key, &out, sizeof out);
}

int ObrParamExtraction::get(int taskId, ObrParamKey key, unsigned int& out) {
  return get(taskId, key, &out, sizeof out);
}

int ObrParamExtraction::get(int taskId, ObrParamKey key, long long& out) {
  return get(taskId, key, &out, sizeof out);
}

int ObrParamExtraction::get(int taskId, ObrParamKey key, unsigned long long& out) {
  return get(taskId, key, &out, sizeof out);
}

int ObrParamExtraction::get(int taskId, ObrParamKey key, unsigned long long& out,
                            unsigned long long dflt) {
  int rc = get(taskId, key, out);
  if (rc != kObrErrKeyAbsent) return rc;
  out = dflt;
  return 0;
}

int ObrParamExtraction::get(int taskId, ObrParamKey key, ObrBuffer& out) {
  return ReadOnce(taskId, [&](const ObrParamExtraction& r) { return r.get(key, out); });
}

int ObrParamExtraction::get(int taskId, ObrParamKey key, obrstring& out) {
  return ReadOnce(taskId, [&](const ObrParamExtraction& r) { return r.get(key, out); });
}

int ObrParamExtraction::get(int taskId, ObrParamKey key, obrvector<signed char>& out) {
  return ReadOnce(taskId, [&](const ObrParamExtraction& r) { return r.get(key, out); });
}

int ObrParamExtraction::get(int taskId, ObrParamKey key, obrvector<QuvTesvinToDo>& out) {
  return ReadOnce(taskId, [&](const ObrParamExtraction& r) { return r.get(key, out); });
}

// ---------------------------------------------------------------------------------------------
// Transaction.

ObrParamTransaction::ObrParamTransaction(int taskId) : ObrParamBase(taskId, true) {
  // The write lock shuts out readers and other writers of the task for the object's whole life.
  if (m_lock) m_lock->writerLock();
}

ObrParamTransaction::~ObrParamTransaction() {
  if (m_lock) m_lock->writerUnlock();
}

int ObrParamTransaction::open() {
  ObrTaskPath path;
  int rc = prepare(path);
  if (rc == 0) {
    const char* folder = path.getDir();
    // m_first marks a folder that did not exist before, so the first commit also passes
    // ObrTaskPath::kTaskRoot.
    m_first = !mox::Dir::IsExist(folder);
    // Made without following a link on the way (the task root is writable by others).
    if (m_first && ObrFileUT::createDir(folder, kObrFileMode, false) != 0)
      rc = quvKernelError(platform::LastError());
    m_store = ObrPdbStore(folder);
  }
  if (rc == 0) rc = m_store.probe();
  if (rc == 0) {
    if (m_store.currentExists()) {
      rc = m_store.readCurrent(m_copy);
    } else if (m_store.scratchExists()) {
      // A scratch copy without a current one is refused rather than taken as a new database.
      rc = kObrErrShortIo;
    } else {
      // The first copy of the folder: the header word alone.
      m_first = true;
      // An empty database is the zeroed header alone.
      rc = m_copy.resize(kObrParamHeaderSize);
      if (rc == 0) std::memset(m_copy.begin(), 0, kObrParamHeaderSize);
    }
  }
  m_lastError = rc;
  // The position starts at the end of the copy.
  m_position = m_copy.size();
  return rc < 0 ? rc : 0;
}

int ObrParamTransaction::commit() {
  if (m_lastError != 0) return kObrErrStoreNotOpen;
  // The store's result is returned, but close() runs either way, so the writer cannot commit
  // twice: a second call gives kObrErrStoreNotOpen.
  int rc = m_store.commit(m_copy, m_first ? ObrTaskPath::kTaskRoot : nullptr);
  m_first = false;
  close();
  return rc;
}

namespace {

// How far a copy can be trusted: its chunks run exactly to its end and it holds the needed keys
// (kReads); and it also holds whatever the caller's own test asks of it (kComplete).
enum class Fit { kNone, kReads, kComplete };

Fit Judge(const ObrBuffer& copy, std::span<const ObrParamKey> needed,
          ObrParamTransaction::Complete complete) {
  // A copy whose chunks do not run exactly to its end is not used at all.
  if (!ObrParamWhole(copy.begin(), copy.size())) return Fit::kNone;
  const ObrParamView view(copy.begin(), copy.size());
  for (ObrParamKey key : needed) {
    if (!view.has(key)) return Fit::kNone;
  }
  // A missing complete test counts as passed.
  return !complete || complete(view) ? Fit::kComplete : Fit::kReads;
}

}  // namespace

int ObrParamTransaction::repair(int taskId, std::span<const ObrParamKey> needed,
                                Complete complete) {
  // The writer is never opened; it only holds the task's write lock during the repair and builds
  // the path.
  ObrParamTransaction writer(taskId);
  ObrTaskPath path;
  int rc = writer.prepare(path);
  if (rc != 0) return rc;
  ObrPdbStore store(path.getDir());
  if ((rc = store.probe()) != 0) return rc;
  ObrBuffer copy;
  const int current = store.readCurrent(copy);
  const Fit currentFit = current == 0 ? Judge(copy, needed, complete) : Fit::kNone;
  // A current copy that passes every test is kept without reading the other copy.
  if (currentFit == Fit::kComplete) return 0;
  const int other = store.readOther(copy);
  const Fit otherFit = other == 0 ? Judge(copy, needed, complete) : Fit::kNone;
  // The better copy wins, the current one on a tie. Keys are never taken out of a database, so
  // a current copy that lacks what the older one holds was cut (at a chunk's end, where its
  // chunks still run to its end) or damaged. A copy that lacks what the caller asks of it is
  // still taken when nothing better is there: a database of an older build may never have held
  // it.
  if (otherFit > currentFit) {
    // For example, a current copy at kReads with the other at kComplete, or an unreadable current
    // copy with the other at kReads, restores the other copy and returns kOtherCopyTaken.
    rc = store.restoreOther();
    return rc < 0 ? rc : kOtherCopyTaken;
  }
  // A readable current copy is kept when the other copy is no better, even if it fails the
  // caller's test.
  if (currentFit != Fit::kNone) return 0;
  const int none = quvKernelError(platform::kENOENT);
  // When both copies are missing, the result is the not-found error, so a task with no database
  // can be told apart from a damaged one; any other mix gives kObrErrShortIo.
  return current == none && other == none ? none : kObrErrShortIo;
}

int ObrParamTransaction::set(ObrParamKey key, const void* data, unsigned len) {
  if (m_lastError != 0) return kObrErrShortIo;
  // ObrParamStore edits the copy only; nothing reaches the disk before commit().
  int rc = ObrParamStore(m_copy, key, data, len);
  // The position follows the copy's end after the edit.
  m_position = m_copy.size();
  return rc;
}

int ObrParamTransaction::set(ObrParamKey key, const obrvector<signed char>& value) {
  return set(key, value.data(), unsigned(value.size()));
}

int ObrParamTransaction::set(ObrParamKey key, const obrvector<QuvTesvinToDo>& value) {
  // The byte count is the record count times the record size.
  return set(key, value.data(), unsigned(value.size() * sizeof(QuvTesvinToDo)));
}

int ObrParamTransaction::set(ObrParamKey key, const ObrBuffer& value) {
  return set(key, value.begin(), value.size());
}

int ObrParamTransaction::set(ObrParamKey key, const obrstring& value) {
  return set(key, value.data(), unsigned(value.size()));
}

int ObrParamTransaction::set(ObrParamKey key, const char* text) {
  if (!text) return kObrErrInvalidArgument;
  // The NUL is not stored.
  return set(key, text, unsigned(std::strlen(text)));
}

int ObrParamTransaction::set(int taskId, ObrParamKey key, const void* data, unsigned len) {
  // Each call opens, changes and commits separately, so setting several keys this way commits once
  // per key.
  return WriteOnce<ObrParamTransaction>(
      taskId, [&](ObrParamTransaction& w) { return w.set(key, data, len); });
}

int ObrParamTransaction::set(int taskId, ObrParamKey key, const ObrBuffer& value) {
  return set(taskId, key, value.begin(), value.size());
}

int ObrParamTransaction::set(int taskId, ObrParamKey key, const obrstring& value) {
  return set(taskId, key, value.data(), unsigned(value.size()));
}

int ObrParamTransaction::set(int taskId, ObrParamKey key, const char* text) {
  if (!text) return kObrErrInvalidArgument;
  return set(taskId, key, text, unsigned(std::strlen(text)));
}

int ObrParamTransaction::set(int taskId, ObrParamKey key, bool value) {
  // Written as a 32-bit word of 1 or 0, the form the bool reader expects.
  return set(taskId, key, uint32_t(value ? 1 : 0));
}

int ObrParamTransaction::set(int taskId, ObrParamKey key, int value) {
  return set(taskId, key, &value, sizeof value);
}

int ObrParamTransaction::set(int taskId, ObrParamKey key, unsigned int value) {
  return set(taskId, key, &value, sizeof value);
}

int ObrParamTransaction::set(int taskId, ObrParamKey key, long long value) {
  return set(taskId, key, &value, sizeof value);
}

int ObrParamTransaction::set(int taskId, ObrParamKey key, unsigned long long value) {
  return set(taskId, key, &value, sizeof value);
}

int ObrParamTransaction::set(int taskId, ObrParamKey key, const obrvector<signed char>& value) {
  return set(taskId, key, value.data(), unsigned(value.size()));
}

int ObrParamTransaction::set(int taskId, ObrParamKey key, const obrvector<QuvTesvinToDo>& value) {
  return set(taskId, key, value.data(), unsigned(value.size() * sizeof(QuvTesvinToDo)));
}

// ---------------------------------------------------------------------------------------------
// Writer in place.

ObrParamFixedTransaction::ObrParamFixedTransaction(int taskId) : ObrParamBase(taskId, true) {
  if (m_lock) m_lock->writerLock();
}

ObrParamFixedTransaction::~ObrParamFixedTransaction() {
  if (m_lock) m_lock->writerUnlock();
}

int ObrParamFixedTransaction::open() {
  ObrTaskPath path;
  int rc = prepare(path);
  ObrPdbStore store(rc == 0 ? path.getDir() : nullptr);
  if (rc == 0) rc = store.probe();
  if (rc == 0) {
    // The file is opened before the copy is read and closed again if the read fails, so m_fd is
    // set only when the copy has loaded.
    int fd = ObrOpenBeneath(store.currentPath(), kObrOpenReadWrite, kObrFileMode);
    if (fd < 0) {
      rc = fd;
    } else {
      rc = store.readCurrent(m_copy);
      if (rc == 0) {
        m_fd = fd;
      } else {
        quvKernelClose(fd);
      }
    }
  }
  m_lastError = rc;
  // Each set() positions itself through seek().
  m_position = 0;
  return rc < 0 ? rc : 0;
}

int ObrParamFixedTransaction::set(ObrParamKey key, const void* data, unsigned len) {
  ChunkHeader header;
  int rc = seek(key, header);
  if (rc != 0) return rc;
  // The new value must fill the chunk exactly, so a chunk of capacity 8 refuses a 4-byte value
  // with kObrErrSizeMismatch.
  if (header.capacity != len) return kObrErrSizeMismatch;
  // write() puts the bytes into both the file and the copy at the value's offset.
  return write(data, len);
}

int ObrParamFixedTransaction::set(int taskId, ObrParamKey key, const void* data, unsigned len) {
  return WriteOnce<ObrParamFixedTransaction>(
      taskId, [&](ObrParamFixedTransaction& w) { return w.set(key, data, len); });
}

int ObrParamFixedTransaction::set(int taskId, ObrParamKey key, const ObrBuffer& value) {
  return set(taskId, key, value.begin(), value.size());
}

}  // namespace obr
