/*
 * Wraps kernel file calls for the service. The Beneath functions check the path, then open, size
 * or create it through platform::beneath, turning failures into kernel error codes; a refused
 * write is mapped by ObrFileUT::EntryRefused. ObrFileEx owns one descriptor opened through
 * ObrOpenBeneath and offers read, write, sync, seek and hook-based truncate on it, answering
 * kQuvKernelErrorBadf while none is open. ObrFileCloser closes a held file and stream when it
 * leaves scope and keeps the file's close result.
 */
#include "pyrk/base/obr_file.h"

#include <cerrno>

#include "core/quv_kernel.h"
#include "platform/beneath.h"
#include "platform/durable.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_pkg_installer.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

// A single kernel read or write carries at most this many bytes.
constexpr unsigned long long kMaxTransfer = 0x7FFFFFFF;

// A path the calls below can walk: 0, or the error of a null or an empty one.
int PathError(const char* path) {
  if (!path) return quvKernelError(platform::kEFAULT);
  return *path ? 0 : quvKernelError(platform::kENOENT);
}

}  // namespace

int ObrFileError(int rc) {
  if (rc != -1) return rc;
  int e = errno;
  // An errno of 0 after a -1 return gives no cause, so kObrErrFailed is returned instead of a
  // success-looking 0.
  return e != 0 ? quvKernelError(e) : kObrErrFailed;
}

int ObrOpenError(int status) {
  // A status of 0 is answered with kObrErrFailed, never 0, so the caller always receives an error
  // code.
  return status != 0 ? ObrFileError(status) : kObrErrFailed;
}

ObrFileCloser::~ObrFileCloser() {
  if (m_file) m_closeResult = m_file->Close();
  if (m_stream) std::fclose(m_stream);
  m_file.Reset();
}

void ObrFileCloser::set(FilePtr file) {
  // Setting the same file again is skipped, leaving the held reference as it is.
  if (file.Get() == m_file.Get()) return;
  m_file = file;
}

ObrFileEx::~ObrFileEx() {
  Close();
}

int ObrFileEx::Close() {
  if (m_fd < 0) return 0;
  // m_fd is cleared before the close, so a second Close, or the destructor after a failed one,
  // never closes the descriptor again.
  int fd = m_fd;
  m_fd = -1;
  return quvKernelClose(fd);
}

int ObrOpenBeneath(const char* path, unsigned flags, unsigned mode) {
  if (int rc = PathError(path); rc != 0) return rc;
  int fd = platform::beneath::OpenBeneath(path, flags, mode);
  if (fd >= 0) return fd;
  // Only an open that asks to write has EPERM reported as a refused entry; a read-only open keeps
  // the plain kernel error.
  const bool writes = (flags & (platform::kOpenWriteOnly | platform::kOpenReadWrite)) != 0;
  if (writes && errno == platform::kEPERM) return ObrFileUT::EntryRefused(path);
  return quvKernelError(errno);
}

int ObrFileLengthBeneath(const char* path, unsigned long long& out) {
  if (int rc = PathError(path); rc != 0) return rc;
  return platform::beneath::RegularSizeBeneath(path, &out) == 0 ? 0 : quvKernelError(errno);
}

int ObrCreateBeneath(const char* path, unsigned flags, unsigned long long size) {
  if (int rc = PathError(path); rc != 0) return rc;
  int fd = platform::beneath::CreateBeneath(path, flags, kObrFileMode, size);
  if (fd >= 0) return fd;
  if (errno == platform::kEPERM) return ObrFileUT::EntryRefused(path);
  return quvKernelError(errno);
}

int ObrFileEx::Open(const char* path, unsigned flags, unsigned mode) {
  Close();
  int rc = ObrOpenBeneath(path, flags, mode);
  if (rc < 0) return rc;
  m_fd = rc;
  return 0;
}

int ObrFileEx::Open(const char* path, unsigned flags) {
  return Open(path, flags, 0);
}

int ObrFileEx::Create(const char* path) {
  return Open(path, kObrOpenWriteNew, kObrFileMode);
}

int ObrFileEx::Read(void* buffer, unsigned long long size, unsigned long long* done) {
  if (m_fd < 0) return kQuvKernelErrorBadf;
  // Capped at 0x7FFFFFFF so the count fits the int result; a larger request transfers at most
  // that, and the count done reports it.
  int rc = quvKernelRead(m_fd, buffer, size_t(size > kMaxTransfer ? kMaxTransfer : size));
  if (rc < 0) return rc;
  if (done) *done = unsigned(rc);
  return 0;
}

int ObrFileEx::Write(const void* data, unsigned long long size, unsigned long long* done) {
  if (m_fd < 0) return kQuvKernelErrorBadf;
  int rc = quvKernelWrite(m_fd, data, size_t(size > kMaxTransfer ? kMaxTransfer : size));
  if (rc < 0) return rc;
  if (done) *done = unsigned(rc);
  return 0;
}

int ObrFileEx::Sync() {
  if (m_fd < 0) return kQuvKernelErrorBadf;
  int e = platform::durable::SyncFile(m_fd);
  return e == 0 ? 0 : quvKernelError(e);
}

int ObrFileEx::Seek(long long offset, int whence) {
  if (m_fd < 0) return kQuvKernelErrorBadf;
  int64_t rc = quvKernelLseek(m_fd, offset, whence);
  return rc < 0 ? int(rc) : 0;
}

int ObrFileEx::SeekSet(long long offset) {
  return Seek(offset, 0);
}
int ObrFileEx::SeekCur(long long offset) {
  return Seek(offset, 1);
}
int ObrFileEx::SeekEnd(long long offset) {
  return Seek(offset, 2);
}

int ObrFileEx::UfsTruncate(unsigned long long size) {
  const ObrPkgInstaller::HookTable* hooks = ObrPkgInstaller::hookTable();
  if (!hooks || !hooks->ufsTruncate) return kObrErrNotSupported;
  if (m_fd < 0) return kQuvKernelErrorBadf;
  return hooks->ufsTruncate(m_fd, size);
}
int ObrFileEx::UfsCancelTruncate() {
  return kObrErrNotSupported;
}

}  // namespace obr
