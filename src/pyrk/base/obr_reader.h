// The service's byte sources: the acts read package, patch and image sources through ObrReader
// without knowing whether the source is a local file or an HTTP(S) URL, and resume a download
// by opening the source at the offset already stored.
//
// Every operation that returns a result returns 0 or a negative code. Neither reader loops to
// fill a buffer: one read delivers what one kernel read or one HTTP body read gives, which may be
// fewer bytes than asked, and 0 only at the end. A reader serves one thread at a time.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"

namespace mox::common::cancel_obj {
class CancelObj;
}

namespace obr {

class ObrBuffer;

class ObrReader {
 public:
  virtual ~ObrReader() = default;

  // open(source) is open(source, 0).
  virtual int open(const char* source) = 0;
  virtual int open(const char* source, int64_t offset) = 0;
  virtual int close() = 0;
  virtual int seek(int64_t offset, int whence, int64_t* position) = 0;
  virtual int read(void* buffer, uint64_t size, uint64_t* count) = 0;
  // The ObrBuffer forms read with the buffer's whole size.
  virtual int read(ObrBuffer& buffer, uint64_t* count) = 0;
  virtual int readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) = 0;
  virtual int readOffset(ObrBuffer& buffer, int64_t offset, uint64_t* count) = 0;
  virtual bool isEof() const = 0;
  virtual int abort() = 0;
  virtual int getLength(uint64_t* length) const = 0;
  virtual int SetFullSpeed() = 0;
  virtual int SetDefaultSpeed() = 0;
};

class ObrAbstractReader : public ObrReader {
 public:
  using CancelObj = mox::common::cancel_obj::CancelObj;

  explicit ObrAbstractReader(const CancelObj* cancel) : m_cancel(cancel) {}

  int open(const char* source) override { return open(source, 0); }
  int open(const char* source, int64_t offset) override = 0;
  int read(ObrBuffer& buffer, uint64_t* count) override;
  int read(void* buffer, uint64_t size, uint64_t* count) override = 0;
  int readOffset(ObrBuffer& buffer, int64_t offset, uint64_t* count) override;
  int readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) override = 0;
  // Nothing to do: a read in progress is ended by the cancel object or the time-outs.
  int abort() override { return 0; }

  // kObrErrCanceled when the cancel object reports cancelled, else 0.
  int checkUserCancelled() const;

 protected:
  const CancelObj* m_cancel;
};

// A local file, read through the kernel wrappers. It is reached without following a link at its
// name or on its way and opened only as a regular file, never waiting on a FIFO (ObrOpenBeneath).
class ObrFileReader : public ObrAbstractReader {
 public:
  explicit ObrFileReader(const CancelObj* cancel);
  // Opens path read-only at once; stays closed, unreported, when that fails.
  ObrFileReader(const char* path, const CancelObj* cancel);
  ~ObrFileReader() override;

  using ObrAbstractReader::open;
  // Closes first. kObrErrInvalidArgument without a path; the kernel's error (0x8002003E for a
  // link, 0x8002004F for a FIFO, a device or a folder); an offset above 0 seeks there (0 and
  // negative offsets mean the start).
  int open(const char* path, int64_t offset) override;
  int close() override;
  // The kernel's seek (whence 0 start, 1 current, 2 end); the new position to *position.
  int seek(int64_t offset, int whence, int64_t* position) override;
  // A closed reader opens its stored path again first. One kernel read at the position.
  using ObrAbstractReader::read;
  int read(void* buffer, uint64_t size, uint64_t* count) override;
  // A read at offset that leaves the file position alone; a file that stays temporarily
  // unavailable is tried 60 times, 100 ms apart, reopened before each new attempt.
  using ObrAbstractReader::readOffset;
  int readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) override;
  // The position is the file's end (false when either cannot be taken).
  bool isEof() const override;
  int getLength(uint64_t* length) const override;
  int SetFullSpeed() override;     // kObrErrNotSupported
  int SetDefaultSpeed() override;  // kObrErrNotSupported
  // open(the stored path, 0); the position is not restored.
  virtual int reopen();

  int fd() const { return m_fd; }
  const obrstring& path() const { return m_path; }

 private:
  int m_fd = -1;
  obrstring m_path;
};

}  // namespace obr
