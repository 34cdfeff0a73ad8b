#include "mox/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "mox/mox_result.h"
#include "platform/beneath.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "platform/path.h"

namespace mox {
namespace {

using Lock = thread::ScopedLock<thread::RMutex>;

constexpr uint16_t kModeDirectory = 0x4000;
constexpr uint16_t kModeRegular = 0x8000;

// A code carried by a 64-bit result: in the low 32 bits, the high 32 bits zero.
int64_t Code64(int32_t code) {
  return int64_t(uint32_t(code));
}

void FillStat(const struct stat& st, FileStat* status) {
  status->mode = uint16_t(st.st_mode);
  status->attributes = 0;
  status->size = int64_t(st.st_size);
  status->ctime = int64_t(st.st_ctim.tv_sec);
  status->atime = int64_t(st.st_atim.tv_sec);
  status->mtime = int64_t(st.st_mtim.tv_sec);
}

// A C library result: -1 on failure, with errno left in the platform's numbering as the
// platform's own library leaves it; otherwise the result unchanged.
template <typename T>
T Platform(T rc) {
  if (rc < 0) return T(platform::SetErrnoToPlatform());
  return rc;
}

// A platform/durable answer (0 or the platform's error number) as the C library answers: 0, or -1
// with errno.
int SyncResult(int error) {
  if (error == 0) return 0;
  errno = error;
  return -1;
}

bool PathStat(const char* path, struct stat* st) {
  if (!path) {
    errno = platform::kEFAULT;
    return false;
  }
  return Platform(::stat(platform::ResolvePath(path).c_str(), st)) == 0;
}

}  // namespace

int File::SetFlag(unsigned) {
  return kMoxErrFileFlagNotSupported;
}
int File::ClearFlag(unsigned) {
  return kMoxErrFileFlagNotSupported;
}

// ---------------------------------------------------------------------------------------------
// LocalFileZirunImpl

LocalFileZirunImpl::LocalFileZirunImpl() {
  std::memset(&m_request, 0, sizeof m_request);
}

LocalFileZirunImpl::~LocalFileZirunImpl() {
  // The request record must not go away under a request the C library still works on.
  if (m_pending != kNone && !m_startFailed) WaitAsync(nullptr);
  if (m_opened) ::close(m_fd);
}

int LocalFileZirunImpl::Open(const char* path, unsigned flags, unsigned mode) {
  if (m_pending) return kMoxErrFileAsyncPending;
  if (!path) {
    errno = platform::kEFAULT;
    return -1;
  }
  // The flags are the platform's (0x601 is write-only, create, truncate). With the no-follow flag
  // no link is followed at the name nor on the way, only a regular file is opened, and in a folder
  // that is not the daemon's own only a file of its own is written (platform/beneath.h): every
  // writer of the daemon's passes it. Without it the open is open(2)'s.
  int fd = (flags & platform::kOpenNoFollow) != 0
               ? platform::beneath::OpenBeneath(path, flags, mode)
               : Platform(::open(platform::ResolvePath(path).c_str(),
                                 platform::ToLinuxOpenFlags(int(flags)), mode_t(mode)));
  if (fd < 0) return -1;
  // Opening again replaces the file: the old descriptor would otherwise be lost, open.
  if (m_opened) ::close(m_fd);
  m_fd = fd;
  m_opened = true;
  return 0;
}

int LocalFileZirunImpl::Close() {
  if (m_pending) return kMoxErrFileAsyncPending;
  int rc = Platform(::close(m_fd));
  if (rc == 0) {
    m_opened = false;
    m_fd = -1;
  }
  return rc;
}

int LocalFileZirunImpl::Read(void* buffer, unsigned size) {
  if (m_pending) return kMoxErrFileAsyncPending;
  return int(Platform(::read(m_fd, buffer, size)));
}

int LocalFileZirunImpl::Write(const void* buffer, unsigned size) {
  if (m_pending) return kMoxErrFileAsyncPending;
  return int(Platform(::write(m_fd, buffer, size)));
}

int64_t LocalFileZirunImpl::Seek(int64_t offset, int whence) {
  if (m_pending) return Code64(kMoxErrFileAsyncPending);
  return int64_t(Platform(::lseek(m_fd, off_t(offset), whence)));
}

int LocalFileZirunImpl::Flush() {
  if (m_pending) return kMoxErrFileAsyncPending;
  return SyncResult(platform::durable::SyncFile(m_fd));
}

int LocalFileZirunImpl::OpenAsync(const char*, unsigned, unsigned) {
  return kMoxErrFileNotSupported;
}
int LocalFileZirunImpl::CloseAsync() {
  return kMoxErrFileNotSupported;
}
int LocalFileZirunImpl::SeekAsync(int64_t, int) {
  return kMoxErrFileNotSupported;
}
int LocalFileZirunImpl::PollAsync(int64_t*) {
  return kMoxErrFileNotSupported;
}
int LocalFileZirunImpl::SetPriority(int) {
  return kMoxErrFileNotSupported;
}

int LocalFileZirunImpl::StartAsync(int kind, void* buffer, unsigned size) {
  if (m_pending) return kMoxErrFileAsyncPending;
  m_pending = kind;
  std::memset(&m_request, 0, sizeof m_request);
  m_request.aio_fildes = m_fd;
  m_request.aio_offset = 0;
  m_request.aio_buf = buffer;
  m_request.aio_nbytes = size;
  m_request.aio_lio_opcode = kind == kRead ? LIO_READ : LIO_WRITE;
  m_request.aio_reqprio = 0;
  m_request.aio_sigevent.sigev_notify = SIGEV_NONE;
  int rc = Platform(kind == kRead ? aio_read(&m_request) : aio_write(&m_request));
  // A request that never started stays recorded until WaitAsync, which then has nothing to
  // wait for.
  m_startFailed = rc != 0;
  return rc;
}

int LocalFileZirunImpl::ReadAsync(void* buffer, unsigned size) {
  return StartAsync(kRead, buffer, size);
}

int LocalFileZirunImpl::WriteAsync(const void* buffer, unsigned size) {
  return StartAsync(kWrite, const_cast<void*>(buffer), size);
}

int LocalFileZirunImpl::FlushAsync() {
  // Waits like the other operations while a read or write request is pending.
  if (m_pending) return kMoxErrFileAsyncPending;
  // Every sync of the daemon goes through platform/durable, so that the tests see each step that
  // makes data durable: the flush is taken at once and never becomes pending, and a failing sync
  // is answered here instead of being lost with a request nobody collects.
  return SyncResult(platform::durable::SyncFile(m_fd));
}

int LocalFileZirunImpl::WaitAsync(int64_t*) {
  if (!m_pending) return kMoxErrFileNoAsyncPending;
  if (!m_startFailed) {
    const struct aiocb* list[1] = {&m_request};
    while (aio_error(&m_request) == EINPROGRESS) {
      if (aio_suspend(list, 1, nullptr) != 0 && errno != EINTR && errno != EAGAIN) {
        return platform::SetErrnoToPlatform();
      }
    }
    aio_return(&m_request);
  }
  m_pending = kNone;
  m_startFailed = false;
  return 0;
}

bool LocalFileZirunImpl::IsOpened() const {
  return m_opened;
}

bool LocalFileZirunImpl::IsEof() {
  int64_t position = Seek(0, SEEK_CUR);
  int64_t end = Seek(0, SEEK_END);
  Seek(position, SEEK_SET);
  return position == end;
}

int LocalFileZirunImpl::Abort() {
  int rc = Platform(aio_cancel(m_fd, nullptr));
  return rc < 0 ? rc : platform::FromLinuxAioCancel(rc);
}

int64_t LocalFileZirunImpl::GetFileSize() const {
  struct stat st;
  if (Platform(::fstat(m_fd, &st)) != 0) return -1;
  return int64_t(st.st_size);
}

int LocalFileZirunImpl::Getstat(FileStat* status) {
  struct stat st;
  if (!status) {
    errno = platform::kEFAULT;
    return -1;
  }
  if (Platform(::fstat(m_fd, &st)) != 0) return -1;
  FillStat(st, status);
  return 0;
}

int64_t LocalFileZirunImpl::GetFileSize(const char* path) {
  struct stat st;
  if (!PathStat(path, &st)) return -1;
  return int64_t(st.st_size);
}

int LocalFileZirunImpl::RemoveFile(const char* path) {
  if (!path) {
    errno = platform::kEFAULT;
    return -1;
  }
  // As remove(3), a file or an empty folder, but reached without following a link and, in a
  // folder that is not the daemon's own, only an entry of its own (platform/beneath.h).
  return platform::beneath::RemoveEntryBeneath(path);
}

int LocalFileZirunImpl::RenameFile(const char* from, const char* to) {
  if (!from || !to) {
    errno = platform::kEFAULT;
    return -1;
  }
  // Both folders reached without following a link; in a folder that is not the daemon's own only
  // an entry of its own is moved or replaced (platform/beneath.h).
  return platform::beneath::RenameBeneath(from, to);
}

int LocalFileZirunImpl::Getstat(const char* path, LocalFileStat* status) {
  struct stat st;
  if (!status) {
    errno = platform::kEFAULT;
    return -1;
  }
  if (!PathStat(path, &st)) return -1;
  FillStat(st, status);
  return 0;
}

int LocalFileZirunImpl::Chstat(const char*, LocalFileStat*, unsigned) {
  return kMoxErrFileNotSupported;
}

int LocalFileZirunImpl::SetThreadDefaultPriority(int) {
  return kMoxErrFileNotSupported;
}

// ---------------------------------------------------------------------------------------------
// LocalFile

LocalFile::LocalFile() : m_lock("QuvMoxLocalFileCsLock") {
  CreateImpl();
}

LocalFile::LocalFile(memory::HeapAllocator* heap) : m_lock("QuvMoxLocalFileCsLock"), m_heap(heap) {
  CreateImpl();
}

LocalFile::~LocalFile() {
  {
    Lock lock(m_lock);
    if (m_impl) m_impl->WaitAsync(nullptr);
  }
  Close();
  DeleteImpl();
}

int LocalFile::CreateImpl() {
  Lock lock(m_lock);
  if (m_impl) return 0;
  void* memory = m_heap ? m_heap->quv_mox_memalign(8, sizeof(LocalFileZirunImpl))
                        : ::operator new(sizeof(LocalFileZirunImpl), std::nothrow);
  if (!memory) return kMoxErrFileNoImpl;
  m_impl = new (memory) LocalFileZirunImpl();
  return 0;
}

void LocalFile::DeleteImpl() {
  Lock lock(m_lock);
  if (!m_impl) return;
  m_impl->~LocalFileZirunImpl();
  if (m_heap) {
    m_heap->quv_mox_free(m_impl);
  } else {
    ::operator delete(static_cast<void*>(m_impl));
  }
  m_impl = nullptr;
}

int LocalFile::Open(const OpenArg* arg) {
  Lock lock(m_lock);
  if (!arg || arg->kind != GetFileType()) return kMoxErrFileBadOpenArg;
  if (!m_impl) return kMoxErrFileNoImpl;
  return m_impl->Open(arg->path, arg->flags, arg->mode);
}

int LocalFile::OpenAsync(const OpenArg* arg) {
  Lock lock(m_lock);
  if (!arg || arg->kind != GetFileType()) return kMoxErrFileBadOpenArg;
  if (IsOpened()) return kMoxErrFileAlreadyOpen;
  if (!m_impl) return kMoxErrFileNoImpl;
  return m_impl->OpenAsync(arg->path, arg->flags, arg->mode);
}

int LocalFile::Close() {
  Lock lock(m_lock);
  if (!IsOpened()) return kMoxErrFileNotOpen;
  return m_impl->Close();
}

bool LocalFile::IsOpened() const {
  Lock lock(m_lock);
  return m_impl && m_impl->IsOpened();
}

bool LocalFile::IsEof() {
  Lock lock(m_lock);
  return m_impl && m_impl->IsEof();
}

// The operations that only forward, with kMoxErrFileNoImpl when there is no implementation.
#define MOX_FORWARD(call)                \
  Lock lock(m_lock);                     \
  if (!m_impl) return kMoxErrFileNoImpl; \
  return m_impl->call

int LocalFile::CloseAsync() {
  MOX_FORWARD(CloseAsync());
}
int LocalFile::Abort() {
  MOX_FORWARD(Abort());
}
int LocalFile::Read(void* buffer, unsigned size) {
  MOX_FORWARD(Read(buffer, size));
}
int LocalFile::ReadAsync(void* buffer, unsigned size) {
  MOX_FORWARD(ReadAsync(buffer, size));
}
int LocalFile::Write(const void* buffer, unsigned size) {
  MOX_FORWARD(Write(buffer, size));
}
int LocalFile::WriteAsync(const void* buffer, unsigned size) {
  MOX_FORWARD(WriteAsync(buffer, size));
}
int LocalFile::SeekAsync(int64_t offset, int whence) {
  MOX_FORWARD(SeekAsync(offset, whence));
}
int LocalFile::Flush() {
  MOX_FORWARD(Flush());
}
int LocalFile::FlushAsync() {
  MOX_FORWARD(FlushAsync());
}
int LocalFile::WaitAsync(int64_t* result) {
  MOX_FORWARD(WaitAsync(result));
}
int LocalFile::PollAsync(int64_t* result) {
  MOX_FORWARD(PollAsync(result));
}
int LocalFile::Getstat(FileStat* status) {
  MOX_FORWARD(Getstat(status));
}
int LocalFile::SetPriority(int priority) {
  MOX_FORWARD(SetPriority(priority));
}

#undef MOX_FORWARD

int64_t LocalFile::Seek(int64_t offset, int whence) {
  Lock lock(m_lock);
  if (!m_impl) return Code64(kMoxErrFileNoImpl);
  return m_impl->Seek(offset, whence);
}

int64_t LocalFile::GetFileSize() const {
  Lock lock(m_lock);
  if (!m_impl) return Code64(kMoxErrFileNoImpl);
  return m_impl->GetFileSize();
}

common::SharedPtr<File> LocalFile::Open(const char* path, unsigned flags, unsigned mode,
                                        int* error) {
  auto* file = new (std::nothrow) LocalFile();
  if (!file || !file->m_impl) {
    delete file;
    if (error) *error = kMoxErrFileNoImpl;
    return {};
  }
  OpenArg arg{1, path, flags, mode};
  int rc = static_cast<File*>(file)->Open(&arg);
  if (error) *error = rc;
  if (!file->IsOpened()) {
    delete file;
    return {};
  }
  return common::SharedPtr<File>(file);
}

common::SharedPtr<File> LocalFile::OpenUrl(const char* path, unsigned flags, unsigned mode,
                                           int* error, const bool* flag) {
  if (!flag || *flag) return {};
  return Open(path, flags, mode, error);
}

int64_t LocalFile::GetFileSize(const char* path) {
  return LocalFileZirunImpl::GetFileSize(path);
}
int LocalFile::RemoveFile(const char* path) {
  return LocalFileZirunImpl::RemoveFile(path);
}
int LocalFile::RenameFile(const char* from, const char* to) {
  return LocalFileZirunImpl::RenameFile(from, to);
}
int LocalFile::Getstat(const char* path, LocalFileStat* status) {
  return LocalFileZirunImpl::Getstat(path, status);
}
int LocalFile::Chstat(const char* path, LocalFileStat* status, unsigned mask) {
  return LocalFileZirunImpl::Chstat(path, status, mask);
}
int LocalFile::SetThreadDefaultPriority(int priority) {
  return LocalFileZirunImpl::SetThreadDefaultPriority(priority);
}

bool LocalFile::Exists(const char* path) {
  struct stat st;
  return PathStat(path, &st) && uint16_t(st.st_mode) >= kModeDirectory;
}

bool LocalFile::IsFile(const char* path) {
  struct stat st;
  return PathStat(path, &st) && (st.st_mode & kModeRegular);
}

bool LocalFile::IsDirectory(const char* path) {
  struct stat st;
  return PathStat(path, &st) && (st.st_mode & kModeDirectory);
}

}  // namespace mox
