/*
 * Reads and rewrites the transfer history of one folder through the store's two copies and flag.
 * An extraction probes the store, opens the current copy read-only and reads its records in 1 KiB
 * pieces after the 8-byte header. A transaction probes the store, opens a scratch copy emptied by
 * truncation, copies the current copy's header and whole records into it, appends or resets, and
 * hands the descriptor to the store's commit. ObrHistory makes a fresh extraction or transaction
 * for every call, so no descriptor outlives a call.
 */
#include "pyrk/base/obr_history.h"

#include <sys/stat.h>

#include <cstring>

#include "core/quv_kernel.h"
#include "mox/dir.h"
#include "platform/durable.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"

namespace obr {
namespace {

using History = ObrHistoryParamBase::History;

// The copy is copied in pieces of this size; records are read as many at a time.
constexpr unsigned kPiece = 1024;
// A whole piece holds exactly 32 records, so a record never straddles two pieces and get can count
// whole records piece by piece.
static_assert(kPiece % sizeof(History) == 0);

// Up to n bytes at the descriptor's position: the count, or the read's error.
int ReadUpTo(int fd, unsigned char* buffer, unsigned n) {
  // Loops because one read may return fewer bytes than asked; a 0 return is end of file, so the
  // count can be short of n. An error after some bytes drops the count already read.
  unsigned got = 0;
  while (got < n) {
    int r = quvKernelRead(fd, buffer + got, n - got);
    if (r < 0) return r;
    if (r == 0) break;
    got += unsigned(r);
  }
  return int(got);
}

// A write that returns 0 is treated as failure, since looping on it would never finish.
int WriteExactly(int fd, const void* data, unsigned n) {
  const auto* p = static_cast<const unsigned char*>(data);
  unsigned done = 0;
  while (done < n) {
    int w = quvKernelWrite(fd, p + done, n - done);
    if (w <= 0) return kObrErrShortIo;
    done += unsigned(w);
  }
  return 0;
}

int SizeOf(int fd, int64_t& size) {
  struct stat st;
  int rc = quvKernelFstat(fd, &st);
  if (rc != 0) return rc;
  size = st.st_size;
  return 0;
}

}  // namespace

// ---- base ----

ObrHistoryParamBase::ObrHistoryParamBase(const char* folder)
    : m_folder(folder ? folder : ""), m_lastError(kObrErrStoreNotOpen) {}

// A transaction destroyed without a commit only closes its scratch copy here, so the current copy
// stays current.
ObrHistoryParamBase::~ObrHistoryParamBase() {
  close();
}

int ObrHistoryParamBase::checkFolder() const {
  if (m_folder.empty() || m_folder.size() > kMaxFolder) return kObrErrInvalidArgument;
  return 0;
}

// The state is marked closed before the descriptor is closed, so a second close, including the
// destructor's, returns kObrErrStoreNotOpen and never closes the descriptor twice.
int ObrHistoryParamBase::close() {
  if (m_lastError != 0) return kObrErrStoreNotOpen;
  m_lastError = kObrErrStoreNotOpen;
  int fd = m_fd;
  m_fd = -1;
  int rc = fd >= 0 ? quvKernelClose(fd) : 0;
  return rc < 0 ? rc : 0;
}

int ObrHistoryParamBase::read(void* buffer, unsigned n) {
  // With nothing open, a zero-byte read still succeeds.
  if (m_fd < 0) return n == 0 ? 0 : kObrErrShortIo;
  int got = ReadUpTo(m_fd, static_cast<unsigned char*>(buffer), n);
  return got == int(n) ? 0 : kObrErrShortIo;
}

int ObrHistoryParamBase::write(const void* buffer, unsigned n) {
  if (m_fd < 0) return n == 0 ? 0 : kObrErrShortIo;
  return WriteExactly(m_fd, buffer, n);
}

// ---- extraction ----

int ObrHistoryParamExtraction::open() {
  // The folder is checked before the previous copy is closed, so a bad folder leaves an open copy
  // open.
  int rc = checkFolder();
  if (rc != 0) return rc;
  close();
  ObrPdbStore store(m_folder.c_str());
  rc = store.probe();
  if (rc != 0) return rc;
  int fd = ObrOpenBeneath(store.currentPath(), kObrOpenReadOnly, kObrFileMode);
  // A failed open is kept in m_lastError, so a later get answers kObrErrStoreNotOpen.
  m_lastError = fd < 0 ? fd : 0;
  if (fd >= 0) m_fd = fd;
  return m_lastError;
}

int ObrHistoryParamExtraction::get(obrvector<History>& out) {
  if (m_lastError != 0) return kObrErrStoreNotOpen;
  int64_t size = 0;
  int rc = SizeOf(m_fd, size);
  if (rc != 0) return rc;
  if (size < int64_t(kHeaderSize)) return kObrErrKeyAbsent;
  // Skips the header; only the offset actually reached is trusted.
  if (quvKernelLseek(m_fd, kHeaderSize, 0) != int64_t(kHeaderSize)) return kObrErrShortIo;
  ObrBuffer piece;
  if (piece.resize(kPiece) != 0) return kObrErrNoMemory;
  // Example: a copy of 114 bytes leaves 106; one read of 106 gives 3 whole records (96 bytes),
  // they are appended, then the 10 extra bytes give kObrErrShortIo.
  for (uint64_t left = uint64_t(size) - kHeaderSize; left > 0;) {
    unsigned want = left < kPiece ? unsigned(left) : kPiece;
    int got = ReadUpTo(m_fd, piece.begin(), want);
    if (got < 0) return kObrErrShortIo;
    unsigned whole = unsigned(got) / sizeof(History);
    for (unsigned i = 0; i < whole; ++i) {
      History h;
      std::memcpy(&h, piece.begin() + i * sizeof(History), sizeof h);
      out.push_back(h);
    }
    // A cut last record, or a copy that ended before its size.
    if (unsigned(got) != whole * sizeof(History) || unsigned(got) < want) return kObrErrShortIo;
    left -= want;
  }
  return 0;
}

// ---- transaction ----

ObrHistoryParamTransaction::ObrHistoryParamTransaction(const char* folder)
    : ObrHistoryParamBase(folder), m_store(folder) {}

// Truncating to 0 matters because set finds its append position from the file's size.
int ObrHistoryParamTransaction::openScratch() {
  bool fresh = false;
  int fd = m_store.openScratch(fresh);
  if (fd < 0) return fd;
  // An entry made by an earlier open of this transaction is as new as one made now: unsynced.
  m_fresh = m_fresh || fresh;
  // Empty: appends find their place by the file's size.
  if (int rc = quvKernelFtruncate(fd, 0); rc != 0) {
    quvKernelClose(fd);
    return rc;
  }
  return fd;
}

// Two native little-endian words, exactly kHeaderSize bytes.
int ObrHistoryParamTransaction::writeHeader() {
  const uint32_t header[2] = {kMagic, kVersion};
  return write(header, sizeof header);
}

int ObrHistoryParamTransaction::open() {
  int rc = checkFolder();
  if (rc != 0) return rc;
  close();
  ObrBuffer piece;
  // The piece is allocated before any folder is made, so a lack of memory changes nothing on disk.
  if (piece.resize(kPiece) != 0) return kObrErrNoMemory;

  // The folders that are missing, deepest first, so that commit can make their entries durable.
  m_created.clear();
  // Walks up until an existing folder: with only "/user" present, "/user/pyrk/history/download"
  // records the download, history and pyrk folders, deepest first.
  for (obrstring p = m_folder; !p.empty() && !mox::Dir::IsExist(p.c_str());) {
    m_created.push_back(p);
    obrstring up = ObrUT::getDirName(p.c_str());
    if (up == p) break;  // a relative name: nothing above it to look at
    p = up;
  }
  if (!m_created.empty()) {
    rc = ObrFileUT::createDir(m_folder.c_str(), kObrFileMode, true);
    if (rc != 0) return ObrFileError(rc);
  }

  rc = m_store.probe();
  if (rc != 0) return rc;
  int fd = openScratch();
  m_lastError = fd < 0 ? fd : 0;
  if (fd < 0) return fd;
  m_fd = fd;

  // With no current copy, the scratch copy starts as a bare header.
  if (!m_store.currentExists()) return writeHeader();
  int current = ObrOpenBeneath(m_store.currentPath(), kObrOpenReadOnly, kObrFileMode);
  if (current < 0) return current;
  int64_t size = 0;
  rc = SizeOf(current, size);
  // Only the header and the whole records: a cut last record (or a cut header) left in the copy
  // would put every record appended after it out of step.
  if (rc == 0 && size < int64_t(kHeaderSize)) {
    quvKernelClose(current);
    return writeHeader();
  }
  // Drops a cut last record: 77 bytes give (77 - 8) % 32 = 5, so 72 bytes (the header and two
  // records) are copied.
  if (rc == 0) size -= (size - int64_t(kHeaderSize)) % int64_t(sizeof(History));
  for (int64_t left = size; rc == 0 && left > 0;) {
    unsigned want = left < kPiece ? unsigned(left) : kPiece;
    int got = ReadUpTo(current, piece.begin(), want);
    // A short read of the current copy stops the copy with kObrErrShortIo; otherwise the result is
    // the write's.
    rc = got == int(want) ? write(piece.begin(), want) : kObrErrShortIo;
    left -= want;
  }
  quvKernelClose(current);
  return rc;
}

int ObrHistoryParamTransaction::set(const History& record) {
  if (m_lastError != 0) return kObrErrStoreNotOpen;
  int64_t size = 0;
  int rc = SizeOf(m_fd, size);
  if (rc != 0) return rc;
  // Seeks to the end measured by fstat, so the record lands after everything written so far.
  if (quvKernelLseek(m_fd, size, 0) != size) return kObrErrSizeMismatch;
  return write(&record, sizeof record);
}

int ObrHistoryParamTransaction::reset() {
  // A reset needs a successful open: without one, close answers kObrErrStoreNotOpen and nothing is
  // rewritten.
  int rc = close();
  if (rc != 0) return rc;
  rc = m_store.probe();
  if (rc != 0) return rc;
  int fd = openScratch();
  m_lastError = fd < 0 ? fd : 0;
  if (fd < 0) return fd;
  m_fd = fd;
  return writeHeader();
}

// The state is marked closed and m_fd cleared before the store's commit, so the destructor's close
// will not touch the descriptor handed over.
int ObrHistoryParamTransaction::commit() {
  if (m_lastError != 0) return kObrErrStoreNotOpen;
  m_lastError = kObrErrStoreNotOpen;
  int fd = m_fd;
  m_fd = -1;
  int rc = m_store.commitWritten(fd, m_fresh, nullptr);
  m_fresh = false;
  for (size_t i = 0; rc == 0 && i < m_created.size(); ++i) {
    const obrstring parent = ObrUT::getDirName(m_created[i].c_str());
    // Syncing each created folder's parent makes that folder's entry durable; an empty parent is
    // taken as the root.
    int e = platform::durable::SyncDir(parent.empty() ? "/" : parent.c_str());
    if (e != 0) rc = quvKernelError(e);
  }
  if (rc == 0) m_created.clear();
  return rc;
}

// ---- the store ----

ObrHistory::ObrHistory(const char* folder) : m_folder(folder ? folder : "") {}

int ObrHistory::get(obrvector<History>& out) {
  ObrHistoryParamExtraction r(m_folder.c_str());
  int rc = r.open();
  if (rc != 0) return rc;
  return r.get(out);
}

// Each step runs only after the one before succeeded; on any failure the transaction's destructor
// closes the scratch copy and the current copy stays current.
int ObrHistory::add(const History& record) {
  ObrHistoryParamTransaction t(m_folder.c_str());
  int rc = t.open();
  if (rc == 0) rc = t.set(record);
  if (rc == 0) rc = t.commit();
  return rc;
}

int ObrHistory::reset() {
  ObrHistoryParamTransaction t(m_folder.c_str());
  int rc = t.open();
  // open copies the current records first and reset then discards them, so the committed copy is a
  // bare header.
  if (rc == 0) rc = t.reset();
  if (rc == 0) rc = t.commit();
  return rc;
}

}  // namespace obr
