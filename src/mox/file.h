// The framework's files: the abstract interface mox::File, its implementation for the local file
// system mox::LocalFile (one descriptor and at most one asynchronous request), the status records
// and the static path operations. Paths are device paths. Open flags are the platform's
// (platform/errno.h: 0x601 write-only, create, truncate), translated at the open; permission bits
// and whence values (0 start, 1 current, 2 end) are the same numbers on both. Failures of the C
// library come back as -1 with errno in the platform's numbering; the framework's own conditions
// as the kMoxErrFile* codes of mox/mox_result.h.
#pragma once

#include <aio.h>

#include <cstdint>

#include "mox/heap_allocator.h"
#include "mox/shared_ptr.h"
#include "mox/thread.h"

namespace mox {

struct FileStat {
  uint16_t mode;        // file type and permission bits (0x4000 directory, 0x8000 regular)
  uint32_t attributes;  // always 0
  int64_t size;
  int64_t ctime;  // seconds since 1970-01-01 UTC; sub-second parts dropped
  int64_t atime;
  int64_t mtime;
};

struct LocalFileStat : FileStat {};

class File {
 public:
  struct OpenArg {
    int kind;  // 1: a local file
    const char* path;
    unsigned flags;  // the platform's open flags
    unsigned mode;
  };

  virtual int GetFileType() const = 0;
  virtual int GetCapability() const = 0;
  virtual int64_t GetFileSize() const = 0;
  virtual int Open(const OpenArg* arg) = 0;
  virtual int OpenAsync(const OpenArg* arg) = 0;
  virtual int Close() = 0;
  virtual int CloseAsync() = 0;
  virtual bool IsOpened() const = 0;
  virtual bool IsEof() = 0;
  virtual int Abort() = 0;
  virtual int Read(void* buffer, unsigned size) = 0;
  virtual int ReadAsync(void* buffer, unsigned size) = 0;
  virtual int Write(const void* buffer, unsigned size) = 0;
  virtual int WriteAsync(const void* buffer, unsigned size) = 0;
  virtual int64_t Seek(int64_t offset, int whence) = 0;
  virtual int SeekAsync(int64_t offset, int whence) = 0;
  virtual int Flush() = 0;
  virtual int FlushAsync() = 0;
  virtual int WaitAsync(int64_t* result) = 0;
  virtual int PollAsync(int64_t* result) = 0;
  // Not supported by any file: kMoxErrFileFlagNotSupported.
  virtual int SetFlag(unsigned flag);
  virtual int ClearFlag(unsigned flag);
  virtual int Getstat(FileStat* status) = 0;
  virtual int SetPriority(int priority) = 0;
  virtual ~File() = default;
};

class LocalFileImpl {
 public:
  virtual ~LocalFileImpl() = default;
};

// One descriptor and one asynchronous request record. While a read or write request is pending
// every synchronous operation and a second request return kMoxErrFileAsyncPending, until
// WaitAsync. Asynchronous reads and writes always address file offset 0. FlushAsync syncs at once,
// as Flush does, and never becomes pending.
class LocalFileZirunImpl : public LocalFileImpl {
 public:
  LocalFileZirunImpl();
  ~LocalFileZirunImpl() override;

  // 0, or -1 with nothing changed. A file already open is closed once the new one is open.
  virtual int Open(const char* path, unsigned flags, unsigned mode);
  virtual int Close();
  virtual int Read(void* buffer, unsigned size);
  virtual int Write(const void* buffer, unsigned size);
  virtual int64_t Seek(int64_t offset, int whence);
  virtual int Flush();
  virtual int OpenAsync(const char* path, unsigned flags, unsigned mode);
  virtual int CloseAsync();
  virtual int ReadAsync(void* buffer, unsigned size);
  virtual int WriteAsync(const void* buffer, unsigned size);
  virtual int SeekAsync(int64_t offset, int whence);
  virtual int FlushAsync();
  virtual int WaitAsync(int64_t* result);
  virtual int PollAsync(int64_t* result);
  virtual bool IsOpened() const;
  virtual bool IsEof();
  // Cancels the outstanding requests: the platform's 1 canceled, 2 not canceled, 3 all done, or -1.
  virtual int Abort();
  virtual int64_t GetFileSize() const;
  virtual int Getstat(FileStat* status);
  virtual int SetPriority(int priority);

  static int64_t GetFileSize(const char* path);
  static int RemoveFile(const char* path);
  static int RenameFile(const char* from, const char* to);
  static int Getstat(const char* path, LocalFileStat* status);
  static int Chstat(const char* path, LocalFileStat* status, unsigned mask);
  static int SetThreadDefaultPriority(int priority);

 private:
  enum : int { kNone = 0, kRead = 3, kWrite = 4 };
  int StartAsync(int kind, void* buffer, unsigned size);

  bool m_opened = false;
  int m_fd = -1;
  struct aiocb m_request;
  int m_pending = kNone;
  bool m_startFailed = false;  // the pending request never started
};

class LocalFile : public File {
 public:
  LocalFile();
  // heap non-null: the implementation is taken from that heap (8-byte aligned); when it cannot
  // supply it the file has no implementation and operations return kMoxErrFileNoImpl.
  explicit LocalFile(memory::HeapAllocator* heap);
  // Waits for a pending request, closes the file and releases the implementation.
  ~LocalFile() override;

  // The file's kind (1), and what it can do.
  int GetFileType() const override { return 1; }
  int GetCapability() const override { return 0x7FFF; }
  int64_t GetFileSize() const override;
  int Open(const OpenArg* arg) override;
  int OpenAsync(const OpenArg* arg) override;
  int Close() override;
  int CloseAsync() override;
  bool IsOpened() const override;
  bool IsEof() override;
  int Abort() override;
  int Read(void* buffer, unsigned size) override;
  int ReadAsync(void* buffer, unsigned size) override;
  int Write(const void* buffer, unsigned size) override;
  int WriteAsync(const void* buffer, unsigned size) override;
  int64_t Seek(int64_t offset, int whence) override;
  int SeekAsync(int64_t offset, int whence) override;
  int Flush() override;
  int FlushAsync() override;
  int WaitAsync(int64_t* result) override;
  int PollAsync(int64_t* result) override;
  int Getstat(FileStat* status) override;
  int SetPriority(int priority) override;

  int CreateImpl();
  void DeleteImpl();

  // Opens a file with the platform's open flags: an open file, or an empty pointer. *error (when
  // error is not null) receives 0, -1 when the open failed (errno: the platform's number), or
  // kMoxErrFileNoImpl. With the no-follow flag the file is reached as platform/beneath.h says: no
  // link at the name or on the way, a regular file only, created fresh with create and truncate.
  static common::SharedPtr<File> Open(const char* path, unsigned flags, unsigned mode, int* error);
  // With flag null or *flag true: an empty pointer, *error untouched. Else exactly Open.
  static common::SharedPtr<File> OpenUrl(const char* path, unsigned flags, unsigned mode,
                                         int* error, const bool* flag);
  static int64_t GetFileSize(const char* path);  // -1 when the status cannot be read
  static int RemoveFile(const char* path);       // a file or an empty directory: 0 or -1
  static int RenameFile(const char* from, const char* to);
  static int Getstat(const char* path, LocalFileStat* status);  // 0, or -1 (record untouched)
  static int Chstat(const char* path, LocalFileStat* status, unsigned mask);
  // Status readable and mode >= 0x4000 (directories, regular files, ...; not FIFOs or
  // character devices). Links are followed.
  static bool Exists(const char* path);
  static bool IsFile(const char* path);
  static bool IsDirectory(const char* path);
  static int SetThreadDefaultPriority(int priority);

 private:
  mutable thread::RMutex m_lock;
  LocalFileZirunImpl* m_impl = nullptr;
  memory::HeapAllocator* m_heap = nullptr;
};

}  // namespace mox
