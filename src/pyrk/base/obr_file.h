// The transfer service's file handles: a guard that closes a framework file or a C stream at
// scope end (`ObrFileCloser`), and a raw kernel descriptor (`ObrFileEx`). Paths are device paths;
// open flags are the platform's (below), translated at the system-call boundary.
#pragma once

#include <cstdio>

#include "mox/file.h"
#include "mox/shared_ptr.h"
#include "platform/errno.h"

namespace obr {

// The platform's open flags that the service uses: read-only, read-write (the file must exist),
// write-only created or truncated (0x601), read-write created or truncated (0x602), and the
// exclusive create (0xE01).
inline constexpr unsigned kObrOpenReadOnly = platform::kOpenReadOnly;
inline constexpr unsigned kObrOpenReadWrite = platform::kOpenReadWrite;
inline constexpr unsigned kObrOpenWriteNew =
    platform::kOpenWriteOnly | platform::kOpenCreate | platform::kOpenTruncate;
inline constexpr unsigned kObrOpenReadWriteNew =
    platform::kOpenReadWrite | platform::kOpenCreate | platform::kOpenTruncate;
inline constexpr unsigned kObrOpenWriteExclusive = kObrOpenWriteNew | platform::kOpenExclusive;
static_assert(kObrOpenWriteNew == 0x601 && kObrOpenReadWriteNew == 0x602 &&
              kObrOpenWriteExclusive == 0xE01);

// Files and folders of the service are created with this mode.
inline constexpr unsigned kObrFileMode = 0770;

// A framework file call's failure as a result code: -1 (errno holding the platform's number,
// read right after the call) becomes 0x80020000 + errno; other failure codes stay.
int ObrFileError(int rc);
// The error of a framework open that gave no file, from its status.
int ObrOpenError(int status);

// Every file the service opens by a path is reached without following a link
// (platform/beneath.h): a descriptor, or 0x80020000 + the platform's errno (0x8002003E for a link
// at the name, 0x8002004F for a FIFO, a device or, written, a file of several links; a link at a
// folder on the way 0x80020014 or 0x8002003E). With create and truncate the file is created fresh
// (what stood at the name is removed first); with create alone an existing regular file is kept.
// Opened for writing, another user's entry in a shared folder is 0x80020001, logged
// (ObrFileUT::EntryRefused).
int ObrOpenBeneath(const char* path, unsigned flags, unsigned mode);
// The length of a file by its path, judged as ObrOpenBeneath judges a file it reads, without
// opening it: a link at its name or on its way is never followed (its target's length is never
// told), and only a regular file has one. 0 with out set, or 0x80020000 + the platform's errno
// (0x80020002 nothing there, 0x8002003E a link, 0x8002004F not a regular file).
int ObrFileLengthBeneath(const char* path, unsigned long long& out);
// Creates the file fresh with mode 0770 and the length size; flags give the access (write-only
// or read-write). Another user's entry at the name in a shared folder stays: 0x80020001, logged.
int ObrCreateBeneath(const char* path, unsigned flags, unsigned long long size);

class ObrFileCloser {
 public:
  using FilePtr = mox::common::SharedPtr<mox::File>;

  ObrFileCloser() = default;
  explicit ObrFileCloser(FilePtr file) : m_file(file) {}
  explicit ObrFileCloser(FILE* stream) : m_stream(stream) {}
  // Closes the held file (keeping its result) and the held stream, then drops the file.
  ~ObrFileCloser();
  ObrFileCloser(const ObrFileCloser&) = delete;
  ObrFileCloser& operator=(const ObrFileCloser&) = delete;

  // Holds another file instead; the one held before is dropped, not closed. The same file
  // changes nothing.
  void set(FilePtr file);
  // The close result (0 until the guard has closed a file).
  int getError() const { return m_closeResult; }

 private:
  FilePtr m_file;
  FILE* m_stream = nullptr;
  int m_closeResult = 0;
};

class ObrFileEx {
 public:
  ObrFileEx() = default;
  virtual ~ObrFileEx();
  ObrFileEx(const ObrFileEx&) = delete;
  ObrFileEx& operator=(const ObrFileEx&) = delete;

  // 0 when closed already; else the descriptor is forgotten first, then closed: 0 or the error.
  int Close();
  // Closes what is open, then opens path with the platform's flags (mode 0) through
  // ObrOpenBeneath: 0, or the open error with the handle closed.
  int Open(const char* path, unsigned flags);
  // Open for writing, created fresh (whatever stood at the name removed), mode 0770.
  int Create(const char* path);
  // kQuvKernelErrorBadf when closed; one kernel call; done (may be null) gets the count.
  int Read(void* buffer, unsigned long long size, unsigned long long* done);
  int Write(const void* data, unsigned long long size, unsigned long long* done);
  // kQuvKernelErrorBadf when closed; fsync through platform/durable (so that tests see the
  // step in its call log): 0 or 0x80020000 + errno.
  int Sync();
  bool IsValid() const { return m_fd >= 0; }
  // kQuvKernelErrorBadf when closed; 0 or the error (the new position is not returned).
  int SeekSet(long long offset);
  int SeekCur(long long offset);
  int SeekEnd(long long offset);
  // Not available on this processor: kObrErrNotSupported (unless the installer's hook table,
  // obr_pkg_installer.h, answers).
  int UfsTruncate(unsigned long long size);
  int UfsCancelTruncate();

 private:
  int Open(const char* path, unsigned flags, unsigned mode);
  int Seek(long long offset, int whence);

  int m_fd = -1;
};

}  // namespace obr
