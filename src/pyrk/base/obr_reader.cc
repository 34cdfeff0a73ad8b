/*
 * Implements the file reader over the kernel's descriptor calls, along with the shared cancel
 * check and the ObrBuffer read forms, which pass a buffer's start and size to the pointer forms.
 * open stores the descriptor and the path together, and close drops both. A read or readOffset on
 * a closed reader reopens the stored path, so a read after close starts again at offset 0.
 * readOffset uses positioned reads and retries a temporarily unavailable file, reopening it
 * between attempts.
 */
#include "pyrk/base/obr_reader.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/quv_kernel.h"
#include "mox/cancel.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"

namespace obr {
namespace {

constexpr int kSeekSet = 0;
constexpr int kSeekCur = 1;
constexpr int kSeekEnd = 2;
constexpr int kBusyAttempts = 60;
constexpr unsigned kBusyPauseMs = 100;
// The kernel's "temporarily unavailable" (errno 35).
constexpr int32_t kKernelAgain = int32_t(0x80020023u);
// The most one read asks of the kernel: the count must fit the 32-bit result.
constexpr uint64_t kReadMax = 0x7FFFF000;

}  // namespace

int ObrAbstractReader::checkUserCancelled() const {
  // A null cancel object never cancels, so this returns 0.
  return m_cancel != nullptr && m_cancel->IsCanceled() ? kObrErrCanceled : 0;
}

int ObrAbstractReader::read(ObrBuffer& buffer, uint64_t* count) {
  return read(buffer.begin(), buffer.size(), count);
}

int ObrAbstractReader::readOffset(ObrBuffer& buffer, int64_t offset, uint64_t* count) {
  return readOffset(buffer.begin(), buffer.size(), offset, count);
}

// ---------------------------------------------------------------------------------------------
// Files.

ObrFileReader::ObrFileReader(const CancelObj* cancel) : ObrAbstractReader(cancel) {}

ObrFileReader::ObrFileReader(const char* path, const CancelObj* cancel)
    : ObrAbstractReader(cancel) {
  open(path, 0);
}

ObrFileReader::~ObrFileReader() {
  close();
}

int ObrFileReader::open(const char* path, int64_t offset) {
  // Because it closes first, a failed open leaves the reader closed with no path stored to reopen.
  close();
  if (path == nullptr) return kObrErrInvalidArgument;
  // Sources lie where users plant entries (USB storage, their packages and documents): no link
  // is followed and only a regular file is opened, so a FIFO never holds the reader up.
  int32_t fd = ObrOpenBeneath(path, kObrOpenReadOnly, 0);
  // A negative fd is the kernel's result code, returned as it is.
  if (fd < 0) return fd;
  m_fd = fd;
  m_path = path;
  // When this seek fails, the file stays open at its start and the seek's error is returned.
  if (offset > 0) return seek(offset, kSeekSet, nullptr);
  return 0;
}

int ObrFileReader::reopen() {
  obrstring path = m_path;  // open closes, which forgets the stored path
  return open(path.c_str(), 0);
}

int ObrFileReader::close() {
  if (m_fd >= 0) quvKernelClose(m_fd);
  m_fd = -1;
  m_path.clear();
  return 0;
}

int ObrFileReader::seek(int64_t offset, int whence, int64_t* position) {
  int64_t at = quvKernelLseek(m_fd, offset, whence);
  // A failed lseek gives a negative 64-bit value. Its low 32 bits are the result code, which is
  // negative as an int32.
  if (at < 0) return int32_t(uint64_t(at) & 0xFFFFFFFFu);
  if (position != nullptr) *position = at;
  return 0;
}

int ObrFileReader::read(void* buffer, uint64_t size, uint64_t* count) {
  if (m_fd < 0) {
    if (int rc = reopen(); rc < 0) return rc;
  }
  // The cap keeps the byte count within the int32 result. A larger request comes back short, and
  // the caller reads again.
  int32_t n = quvKernelRead(m_fd, buffer, size_t(std::min(size, kReadMax)));
  if (n < 0) return n;
  if (count != nullptr) *count = uint64_t(n);
  return 0;
}

int ObrFileReader::readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) {
  if (m_fd < 0) {
    if (int rc = reopen(); rc < 0) return rc;
  }
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    int32_t n = quvKernelPread(m_fd, buffer, size_t(std::min(size, kReadMax)), offset);
    // Each retry waits 100 ms and reopens the file, so one that stays unavailable costs about 6
    // seconds before kKernelAgain comes back.
    if (n == kKernelAgain) {
      ObrUT::sleep(kBusyPauseMs);
      if (int rc = reopen(); rc < 0) return rc;
      continue;
    }
    if (n < 0) return n;
    if (count != nullptr) *count = uint64_t(n);
    return 0;
  }
  // Reached only when all 60 attempts got kKernelAgain.
  return kKernelAgain;
}

bool ObrFileReader::isEof() const {
  // Takes the position, seeks to the end to measure it, then seeks back, so the position is
  // unchanged whenever the first lseek worked.
  int64_t current = quvKernelLseek(m_fd, 0, kSeekCur);
  int64_t end = quvKernelLseek(m_fd, 0, kSeekEnd);
  if (current >= 0) quvKernelLseek(m_fd, current, kSeekSet);
  return current >= 0 && end >= 0 && current == end;
}

int ObrFileReader::getLength(uint64_t* length) const {
  struct stat st;
  int32_t rc = quvKernelFstat(m_fd, &st);
  if (rc < 0) return rc;
  if (length != nullptr) *length = uint64_t(st.st_size);
  return 0;
}

int ObrFileReader::SetFullSpeed() {
  return kObrErrNotSupported;
}

int ObrFileReader::SetDefaultSpeed() {
  return kObrErrNotSupported;
}

}  // namespace obr
