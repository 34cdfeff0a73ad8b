// The kernel family's file, memory, time and process wrappers. Each makes one call; paths are
// resolved under the device root here, at the call, and the platform's constants (open flags,
// fcntl commands, mmap and msync flags, clock ids) are translated on the way in by platform/errno.
// The calls that remove or move an entry by its path (unlink, rename, rmdir) go through
// platform/beneath: no link is followed at the name nor on the way, and in a folder that is not
// the daemon's own only an entry of its own is removed, moved or replaced. The others keep the
// system calls' own meaning (open, truncate, chmod and utimes follow links): the daemon writes
// files through platform/beneath, never through them.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/quv_kernel.h"
#include "core/quv_regmgr.h"
#include "platform/beneath.h"
#include "platform/boot.h"
#include "platform/clock.h"
#include "platform/dirent.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "platform/path.h"
#include "platform/thread.h"

namespace {

constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerSecond = 1000000000;

// The failure of the call that just returned, from errno.
int32_t LastFailure() {
  return quvKernelError(platform::LastError());
}

template <typename T>
int32_t CountOrFailure(T rc) {
  return rc < 0 ? LastFailure() : static_cast<int32_t>(rc);
}

int32_t ZeroOrFailure(int rc) {
  return rc < 0 ? LastFailure() : 0;
}

int32_t Failure(int platform_errno) {
  return quvKernelError(platform_errno);
}

// The result of a platform/beneath call, whose errno is the platform's already.
int32_t Beneath(int rc) {
  return rc < 0 ? Failure(errno) : rc;
}

// A single transfer is capped so that its count always fits the non-negative half of a result.
size_t CapCount(size_t size) {
  return std::min<size_t>(size, INT32_MAX);
}

// A device path resolved under the root: 0, or the kernel's answer for a path that names
// nothing: "bad address" for a null pointer, "no such file" for an empty text (which would
// otherwise resolve to the root itself).
int Resolve(const char* device_path, std::string* out) {
  if (device_path == nullptr) return platform::kEFAULT;
  if (*device_path == '\0') return platform::kENOENT;
  *out = platform::ResolvePath(device_path);
  return 0;
}

// The same check for a call that reaches the path through platform/beneath, which resolves it.
int Named(const char* device_path) {
  if (device_path == nullptr) return platform::kEFAULT;
  return *device_path == '\0' ? platform::kENOENT : 0;
}

timespec TimespecFromUs(int64_t us) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(us / kUsPerSecond);
  ts.tv_nsec = static_cast<long>((us % kUsPerSecond) * kNsPerUs);
  return ts;
}

// Sleeps on the daemon's clock the way the C library's sleeps do: a signal handler that runs
// meanwhile cuts the sleep short. Returns the daemon microseconds that were left then (0 when
// the whole time was slept).
int64_t SleepInterruptibly(int64_t us) {
  const int64_t deadline = platform::clock::MonotonicUs() + std::max<int64_t>(us, 0);
  for (;;) {
    int rc = platform::clock::PollUntil(nullptr, 0, deadline);
    if (rc == 0) return 0;
    if (rc < 0 && errno == EINTR)
      return std::max<int64_t>(deadline - platform::clock::MonotonicUs(), 0);
    if (rc < 0) {
      // poll itself failed: sleep out the time without the signal check rather than spin.
      platform::clock::SleepUntilUs(deadline);
      return 0;
    }
  }
}

}  // namespace

int32_t quvKernelError(int e) {
  if (e == 0) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(kQuvKernelErrorBase) +
                              static_cast<uint32_t>(e));
}

// ---------------------------------------------------------------------------------------------
// Files and directories.

int32_t quvKernelRead(int fd, void* buf, size_t size) {
  return CountOrFailure(::read(fd, buf, CapCount(size)));
}

int32_t quvKernelWrite(int fd, const void* data, size_t size) {
  return CountOrFailure(::write(fd, data, CapCount(size)));
}

int32_t quvKernelOpen(const char* path, int flags, int mode) {
  std::string host;
  if (int e = Resolve(path, &host); e != 0) return Failure(e);
  return CountOrFailure(
      ::open(host.c_str(), platform::ToLinuxOpenFlags(flags), static_cast<mode_t>(mode & 0xFFFF)));
}

int32_t quvKernelClose(int fd) {
  return ZeroOrFailure(::close(fd));
}

int32_t quvKernelUnlink(const char* path) {
  if (int e = Named(path); e != 0) return Failure(e);
  return Beneath(platform::beneath::RemoveBeneath(path));
}

int32_t quvKernelChmod(const char* path, int mode) {
  std::string host;
  if (int e = Resolve(path, &host); e != 0) return Failure(e);
  return ZeroOrFailure(::chmod(host.c_str(), static_cast<mode_t>(mode & 0xFFFF)));
}

// The syncs go through platform/durable, which answers in the platform's numbering, so that the
// tests see every step that makes data durable.
void quvKernelSync() {
  platform::durable::SyncAll();
}

int32_t quvKernelFsync(int fd) {
  return Failure(platform::durable::SyncFile(fd));
}

int32_t quvKernelFcntl(int fd, int cmd, int arg) {
  switch (platform::ToLinuxFcntlCommand(cmd)) {
    case F_DUPFD:
      return CountOrFailure(::fcntl(fd, F_DUPFD, arg));
    case F_DUPFD_CLOEXEC:
      return CountOrFailure(::fcntl(fd, F_DUPFD_CLOEXEC, arg));
    case F_GETFD:
      return CountOrFailure(::fcntl(fd, F_GETFD));
    case F_SETFD:
      return CountOrFailure(::fcntl(fd, F_SETFD, arg));  // FD_CLOEXEC is 1 on both
    case F_GETFL: {
      int rc = ::fcntl(fd, F_GETFL);
      return rc < 0 ? LastFailure() : platform::FromLinuxOpenFlags(rc);
    }
    case F_SETFL:
      return CountOrFailure(::fcntl(fd, F_SETFL, platform::ToLinuxOpenFlags(arg)));
    default:
      // Record locks take a structure, not an integer; other commands have no counterpart.
      return Failure(platform::kEINVAL);
  }
}

int32_t quvKernelReadv(int fd, const struct iovec* iov, int count) {
  return CountOrFailure(::readv(fd, iov, count));
}

int32_t quvKernelWritev(int fd, const struct iovec* iov, int count) {
  return CountOrFailure(::writev(fd, iov, count));
}

int32_t quvKernelFchmod(int fd, int mode) {
  return ZeroOrFailure(::fchmod(fd, static_cast<mode_t>(mode & 0xFFFF)));
}

int32_t quvKernelRename(const char* old_path, const char* new_path) {
  if (int e = Named(old_path); e != 0) return Failure(e);
  if (int e = Named(new_path); e != 0) return Failure(e);
  return Beneath(platform::beneath::RenameBeneath(old_path, new_path));
}

int32_t quvKernelFlock(int fd, int operation) {
  return ZeroOrFailure(
      ::flock(fd, operation));  // LOCK_SH 1, LOCK_EX 2, LOCK_NB 4, LOCK_UN 8 on both
}

int32_t quvKernelMkdir(const char* path, int mode) {
  std::string host;
  if (int e = Resolve(path, &host); e != 0) return Failure(e);
  return ZeroOrFailure(::mkdir(host.c_str(), static_cast<mode_t>(mode & 0xFFFF)));
}

int32_t quvKernelRmdir(const char* path) {
  if (int e = Named(path); e != 0) return Failure(e);
  std::string name;
  platform::beneath::Folder folder(platform::beneath::OpenParent(path, &name));
  if (!folder.ok()) return Failure(errno);
  return Beneath(platform::beneath::RemoveEmptyFolderAt(folder.fd(), name.c_str()));
}

int32_t quvKernelUtimes(const char* path, const struct timeval times[2]) {
  std::string host;
  if (int e = Resolve(path, &host); e != 0) return Failure(e);
  return ZeroOrFailure(::utimes(host.c_str(), times));
}

int32_t quvKernelStat(const char* path, struct stat* out) {
  std::string host;
  if (int e = Resolve(path, &host); e != 0) return Failure(e);
  return ZeroOrFailure(::stat(host.c_str(), out));
}

int32_t quvKernelFstat(int fd, struct stat* out) {
  return ZeroOrFailure(::fstat(fd, out));
}

int32_t quvKernelFutimes(int fd, const struct timeval times[2]) {
  return ZeroOrFailure(::futimes(fd, times));
}

int32_t quvKernelGetdirentries(int fd, char* buf, size_t size, int64_t* base) {
  off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return LastFailure();
  ssize_t rc = platform::ReadDirEntries(fd, buf, CapCount(size));
  if (rc < 0) return LastFailure();
  if (base) *base = position;
  return static_cast<int32_t>(rc);
}

int32_t quvKernelGetdents(int fd, char* buf, size_t size) {
  return CountOrFailure(platform::ReadDirEntries(fd, buf, CapCount(size)));
}

int32_t quvKernelPreadv(int fd, const struct iovec* iov, int count, int64_t offset) {
  return CountOrFailure(::preadv(fd, iov, count, offset));
}

int32_t quvKernelPwritev(int fd, const struct iovec* iov, int count, int64_t offset) {
  return CountOrFailure(::pwritev(fd, iov, count, offset));
}

int32_t quvKernelPread(int fd, void* buf, size_t size, int64_t offset) {
  return CountOrFailure(::pread(fd, buf, CapCount(size), offset));
}

int32_t quvKernelPwrite(int fd, const void* data, size_t size, int64_t offset) {
  return CountOrFailure(::pwrite(fd, data, CapCount(size), offset));
}

int32_t quvKernelMmap(void* hint, size_t length, int prot, int flags, int fd, int64_t offset,
                      void** out) {
  void* p = ::mmap(hint, length, prot, platform::ToLinuxMmapFlags(flags), fd, offset);
  if (p == MAP_FAILED) return LastFailure();
  *out = p;
  return 0;
}

int64_t quvKernelLseek(int fd, int64_t offset, int whence) {
  off_t rc = ::lseek(fd, offset, whence);  // SEEK_SET/CUR/END/DATA/HOLE are 0 to 4 on both
  if (rc < 0) return static_cast<int64_t>(LastFailure());  // sign-extended
  return rc;
}

int32_t quvKernelTruncate(const char* path, int64_t length) {
  std::string host;
  if (int e = Resolve(path, &host); e != 0) return Failure(e);
  return ZeroOrFailure(::truncate(host.c_str(), length));
}

int32_t quvKernelFtruncate(int fd, int64_t length) {
  return ZeroOrFailure(::ftruncate(fd, length));
}

int32_t quvKernelMlock(const void* addr, size_t length) {
  return ZeroOrFailure(::mlock(addr, length));
}

int32_t quvKernelMprotect(void* addr, size_t length, int prot) {
  return ZeroOrFailure(::mprotect(addr, length, prot));  // PROT_* are 1, 2, 4 on both
}

int32_t quvKernelMsync(void* addr, size_t length, int flags) {
  return ZeroOrFailure(::msync(addr, length, platform::ToLinuxMsyncFlags(flags)));
}

int32_t quvKernelMunlock(const void* addr, size_t length) {
  return ZeroOrFailure(::munlock(addr, length));
}

int32_t quvKernelMunmap(void* addr, size_t length) {
  return ZeroOrFailure(::munmap(addr, length));
}

int32_t quvKernelMlockall(int flags) {
  return ZeroOrFailure(::mlockall(flags));  // MCL_CURRENT 1, MCL_FUTURE 2 on both
}

int32_t quvKernelMunlockall() {
  return ZeroOrFailure(::munlockall());
}

// ---------------------------------------------------------------------------------------------
// Time.

unsigned quvKernelSleep(unsigned seconds) {
  int64_t left = SleepInterruptibly(int64_t(seconds) * kUsPerSecond);
  // Rounded up, so that a caller that sleeps again never sleeps too little.
  return static_cast<unsigned>((left + kUsPerSecond - 1) / kUsPerSecond);
}

int32_t quvKernelUsleep(uint32_t microseconds) {
  // Short waits in polling loops (the mount's device wait, the clock updater): a test that
  // drives the clock wakes them at once. The daemon blocks its one signal in every thread, so no
  // handler could cut them short anyway.
  platform::clock::SleepUs(microseconds);
  return 0;
}

int32_t quvKernelNanosleep(const struct timespec* request, struct timespec* remaining) {
  if (request == nullptr) return Failure(platform::kEFAULT);
  if (request->tv_sec < 0 || request->tv_nsec < 0 || request->tv_nsec >= kNsPerSecond)
    return Failure(platform::kEINVAL);
  int64_t us =
      int64_t(request->tv_sec) * kUsPerSecond + (request->tv_nsec + kNsPerUs - 1) / kNsPerUs;
  int64_t left = SleepInterruptibly(us);
  if (left == 0) return 0;
  if (remaining) *remaining = TimespecFromUs(left);
  return Failure(platform::kEINTR);
}

// The realtime and monotonic families are the daemon's clocks (which tests drive); the CPU
// clocks are the host's.
int32_t quvKernelClockGetres(int clock_id, struct timespec* out) {
  int clock = platform::ToLinuxClock(clock_id);
  if (clock < 0) return Failure(platform::kEINVAL);
  if (out == nullptr) return 0;
  if (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC)
    return ZeroOrFailure(::clock_getres(clock, out));
  *out = TimespecFromUs(1);  // the daemon's clock counts microseconds
  return 0;
}

int32_t quvKernelClockGettime(int clock_id, struct timespec* out) {
  int clock = platform::ToLinuxClock(clock_id);
  if (clock < 0) return Failure(platform::kEINVAL);
  if (out == nullptr) return Failure(platform::kEFAULT);
  switch (clock) {
    case CLOCK_REALTIME:
      *out = TimespecFromUs(platform::clock::RealtimeUs());
      return 0;
    case CLOCK_MONOTONIC:
      *out = TimespecFromUs(platform::clock::MonotonicUs());
      return 0;
    default:
      return ZeroOrFailure(::clock_gettime(clock, out));
  }
}

int32_t quvKernelGettimeofday(struct timeval* out) {
  if (out == nullptr) return Failure(platform::kEFAULT);
  int64_t now = platform::clock::RealtimeUs();
  out->tv_sec = static_cast<time_t>(now / kUsPerSecond);
  out->tv_usec = static_cast<suseconds_t>(now % kUsPerSecond);
  return 0;
}

int32_t quvKernelGettimezone(struct timezone* out) {
  if (out == nullptr) return 0;  // as gettimeofday with neither record
  platform::clock::TimeZone zone = platform::clock::GetTimeZone();
  out->tz_minuteswest = zone.minuteswest;
  out->tz_dsttime = zone.dsttime;
  return 0;
}

int32_t quvKernelSettimeofday(const struct timeval* time, const struct timezone* zone) {
  if (time != nullptr) {
    if (time->tv_usec < 0 || time->tv_usec >= kUsPerSecond || time->tv_sec < 0)
      return Failure(platform::kEINVAL);
    platform::clock::SetRealtimeUs(int64_t(time->tv_sec) * kUsPerSecond + time->tv_usec);
  }
  if (zone != nullptr) platform::clock::SetTimeZone({zone->tz_minuteswest, zone->tz_dsttime});
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Process.

int32_t quvKernelReboot(int howto) {
  return quvKernelError(platform::boot::Reboot(howto));
}

int32_t quvKernelSetProcessName(const char* name) {
  int rc = platform::thread::SetName(pthread_self(), name);
  return rc != 0 ? quvKernelError(platform::FromLinuxErrno(rc)) : 0;
}

// ---------------------------------------------------------------------------------------------
// Inter-process paths, version, registry start.

int32_t quvKernelGetIpcPath(const char* name, char* buf) {
  if (name == nullptr || buf == nullptr) return kQuvKernelErrorInval;
  // The name must stay one entry inside the folder.
  std::string_view n(name);
  if (n == "." || n == ".." || n.find('/') != std::string_view::npos) return kQuvKernelErrorInval;
  static constexpr char kPrefix[] = "/system_tmp/";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  static_assert(kPrefixLength + kQuvKernelIpcNameMax + 1 == kQuvKernelIpcPathSize);
  std::memcpy(buf, kPrefix, kPrefixLength);
  size_t length = std::min(n.size(), kQuvKernelIpcNameMax);
  std::memcpy(buf + kPrefixLength, name, length);
  buf[kPrefixLength + length] = '\0';
  return 0;
}

int32_t quvKernelGetSystemSwVersion(QuvKernelSystemSwVersion* out) {
  if (out == nullptr) return kQuvKernelErrorInval;
  int32_t value = 0;
  if (quvRegMgrGetInt(kQuvRegKeySystemSwVersion, &value) != 0) return kQuvKernelErrorNxio;
  uint32_t v = static_cast<uint32_t>(value);
  out->version = v;
  std::memset(out->text, 0, sizeof out->text);
  std::snprintf(out->text, sizeof out->text, "%2x.%03x.%03x", v >> 24, (v >> 12) & 0xFFF,
                v & 0xFFF);
  return 0;
}

int32_t quvKernelYolInit() {
  return quvRegMgrModuleStart() != 0 ? kQuvKernelErrorIo : 0;
}
