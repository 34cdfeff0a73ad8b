// The transfer history: an append-only list of 32-byte notification records of transfer tasks in
// one folder ("/user/pyrk/history/download", "/user/pyrk/history/upload"), kept as the two copies
// "d0.pdb"/"d1.pdb" with the flag "f0.pdb" (obr_pdb_store.h). Every change writes a whole new
// copy (the current one copied in 1 KiB pieces, then the change) and commits it, so a crash at
// any point leaves the previous or the new list, never a torn one.
//
// History file (each copy), little-endian: magic 0x5059524B (bytes 4B 52 59 50), version 1,
// then the records oldest first. The magic and version are written, never examined.
//
// The store takes no lock: callers serialise all access to one folder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_pdb_store.h"

namespace obr {

class ObrHistoryParamBase {
 public:
  // One record, stored as it lies in memory (the device and this build are little-endian).
  struct History {
    int32_t taskId;
    int32_t userId;  // the local user that owns the task
    int32_t eventType;
    uint32_t reserved0;  // written as zero, ignored when read
    uint64_t tick;       // time of the event, microseconds since 0001-01-01
    uint32_t flags;      // bit 0 always; bit 1 for "added to download"
    uint32_t reserved1;
  };

  static constexpr uint32_t kMagic = 0x5059524B;
  static constexpr uint32_t kVersion = 1;
  static constexpr unsigned kHeaderSize = 8;
  // Longest folder: the store's paths ("/d0.pdb" joined) fit a 64-byte buffer.
  static constexpr unsigned kMaxFolder = 56;

  // folder: a device path; the text is copied.
  explicit ObrHistoryParamBase(const char* folder);
  ~ObrHistoryParamBase();
  ObrHistoryParamBase(const ObrHistoryParamBase&) = delete;
  ObrHistoryParamBase& operator=(const ObrHistoryParamBase&) = delete;

  // kObrErrStoreNotOpen when nothing is open (nothing changed); else closes the copy: 0 or the
  // close's error.
  int close();
  // Exactly n bytes at the copy's position: 0, else kObrErrShortIo (also when nothing is open).
  int read(void* buffer, unsigned n);
  int write(const void* buffer, unsigned n);

 protected:
  // 0, or kObrErrInvalidArgument for a folder that is null, empty or over kMaxFolder.
  int checkFolder() const;

  obrstring m_folder;
  int m_lastError;  // kObrErrStoreNotOpen until a copy is open, then the open's status
  int m_fd = -1;
};

static_assert(std::endian::native == std::endian::little, "records are stored as they lie");
static_assert(sizeof(ObrHistoryParamBase::History) == 32);
static_assert(offsetof(ObrHistoryParamBase::History, userId) == 4);
static_assert(offsetof(ObrHistoryParamBase::History, eventType) == 8);
static_assert(offsetof(ObrHistoryParamBase::History, tick) == 16);
static_assert(offsetof(ObrHistoryParamBase::History, flags) == 24);

// Read access to the current copy.
class ObrHistoryParamExtraction : public ObrHistoryParamBase {
 public:
  explicit ObrHistoryParamExtraction(const char* folder) : ObrHistoryParamBase(folder) {}
  // Opens the current copy read-only: 0, kObrErrInvalidArgument, or the open's error
  // (0x80020000 + errno; 0x80020002 when the store has no copy yet).
  int open();
  // Appends every record of the open copy to out (not cleared): 0; kObrErrKeyAbsent for a copy
  // shorter than its header; kObrErrShortIo for a cut last record, after the whole ones.
  int get(obrvector<History>& out);
};

// Write access: builds the scratch copy and makes it current at commit. Destroyed without a
// commit, it leaves the current copy current.
class ObrHistoryParamTransaction : public ObrHistoryParamBase {
 public:
  explicit ObrHistoryParamTransaction(const char* folder);
  // Creates the folder with its parents when missing, and the scratch copy as a copy of the
  // current one (a bare header when there is none). 0, kObrErrInvalidArgument, kObrErrNoMemory,
  // kObrErrShortIo, or the file system's error.
  int open();
  // Appends the record: 0, kObrErrSizeMismatch, kObrErrShortIo, kObrErrStoreNotOpen.
  int set(const History& record);
  // Empties the scratch copy to a bare header.
  int reset();
  // Syncs and closes the scratch copy and flips the flag: 0, kObrErrStoreNotOpen, or the
  // first failure; before the flag changed, a failure leaves the old copy current.
  int commit();

 private:
  int writeHeader();
  // The store's scratch copy, emptied: a descriptor or the failure.
  int openScratch();

  ObrPdbStore m_store;
  bool m_fresh = false;  // the scratch copy's entry was made by this transaction
  // Folders that open created, deepest first; their parents are synced at commit.
  obrvector<obrstring> m_created;
};

class ObrHistory {
 public:
  using History = ObrHistoryParamBase::History;

  explicit ObrHistory(const char* folder);
  // Appends the current copy's records to out (not cleared): the open's error, or get's result.
  int get(obrvector<History>& out);
  // Appends one record in one commit: 0 or the first failure, which leaves the store as it was.
  int add(const History& record);
  // Leaves a current copy of the header only.
  int reset();
  // Changes nothing on disk.
  int remove() { return 0; }

 private:
  obrstring m_folder;
};

}  // namespace obr
