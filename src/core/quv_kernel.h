// The kernel family: thin wrappers over the file, directory, memory, time and process calls, and
// this processor's own device power, mount and boot calls. Every wrapper makes one call and turns
// a failure into 0x80020000 + the platform's error number, so callers test one convention
// instead of reading errno.
//
// Paths are device paths ("/user/...", "/dev/da0x13.crypt"); they are resolved under the device
// root at the call. Open flags are the platform's (0x200 create, 0x400 truncate, ...).
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// ---------------------------------------------------------------------------------------------
// Result codes of the kernel family.

constexpr int32_t kQuvKernelErrorBase = int32_t(0x80020000);
constexpr int32_t kQuvKernelErrorPerm = int32_t(0x80020001);  // also "true" of predicates
constexpr int32_t kQuvKernelErrorNoent = int32_t(0x80020002);
constexpr int32_t kQuvKernelErrorSrch = int32_t(0x80020003);
constexpr int32_t kQuvKernelErrorIntr = int32_t(0x80020004);
constexpr int32_t kQuvKernelErrorIo = int32_t(0x80020005);
constexpr int32_t kQuvKernelErrorNxio = int32_t(0x80020006);
constexpr int32_t kQuvKernelErrorBadf = int32_t(0x80020009);
constexpr int32_t kQuvKernelErrorFault = int32_t(0x8002000E);
constexpr int32_t kQuvKernelErrorBusy = int32_t(0x80020010);
constexpr int32_t kQuvKernelErrorInval = int32_t(0x80020016);
constexpr int32_t kQuvKernelErrorAgain = int32_t(0x80020023);
constexpr int32_t kQuvKernelErrorNotSupported = int32_t(0x8002002D);
constexpr int32_t kQuvKernelErrorTimedOut = int32_t(0x8002003C);

// The platform's error number e as a kernel-family code (0 stays 0; e is added unchecked).
int32_t quvKernelError(int e);

// ---------------------------------------------------------------------------------------------
// File, directory and memory calls. Counts are returned unchanged (a single transfer is capped at
// INT32_MAX bytes so that a count never looks like a failure code).

int32_t quvKernelRead(int fd, void* buf, size_t size);
int32_t quvKernelWrite(int fd, const void* data, size_t size);
int32_t quvKernelOpen(const char* path, int flags, int mode);
int32_t quvKernelClose(int fd);
int32_t quvKernelUnlink(const char* path);
int32_t quvKernelChmod(const char* path, int mode);
void quvKernelSync();
int32_t quvKernelFsync(int fd);
int32_t quvKernelFcntl(int fd, int cmd, int arg);
int32_t quvKernelReadv(int fd, const struct iovec* iov, int count);
int32_t quvKernelWritev(int fd, const struct iovec* iov, int count);
int32_t quvKernelFchmod(int fd, int mode);
int32_t quvKernelRename(const char* old_path, const char* new_path);
int32_t quvKernelFlock(int fd, int operation);
int32_t quvKernelMkdir(const char* path, int mode);
int32_t quvKernelRmdir(const char* path);
int32_t quvKernelUtimes(const char* path, const struct timeval times[2]);
int32_t quvKernelStat(const char* path, struct stat* out);
int32_t quvKernelFstat(int fd, struct stat* out);
int32_t quvKernelFutimes(int fd, const struct timeval times[2]);
// Directory entries in the host's record layout (struct dirent64 on Linux).
int32_t quvKernelGetdirentries(int fd, char* buf, size_t size, int64_t* base);
int32_t quvKernelGetdents(int fd, char* buf, size_t size);
int32_t quvKernelPreadv(int fd, const struct iovec* iov, int count, int64_t offset);
int32_t quvKernelPwritev(int fd, const struct iovec* iov, int count, int64_t offset);
int32_t quvKernelPread(int fd, void* buf, size_t size, int64_t offset);
int32_t quvKernelPwrite(int fd, const void* data, size_t size, int64_t offset);
int32_t quvKernelMmap(void* hint, size_t length, int prot, int flags, int fd, int64_t offset,
                      void** out);
// The new offset, or a failure code sign-extended to 64 bits.
int64_t quvKernelLseek(int fd, int64_t offset, int whence);
int32_t quvKernelTruncate(const char* path, int64_t length);
int32_t quvKernelFtruncate(int fd, int64_t length);
int32_t quvKernelMlock(const void* addr, size_t length);
int32_t quvKernelMprotect(void* addr, size_t length, int prot);
int32_t quvKernelMsync(void* addr, size_t length, int flags);
int32_t quvKernelMunlock(const void* addr, size_t length);
int32_t quvKernelMunmap(void* addr, size_t length);
int32_t quvKernelMlockall(int flags);
int32_t quvKernelMunlockall();

// ---------------------------------------------------------------------------------------------
// Time. Sleeps and clocks run on the daemon's clock (tests scale or drive it); "setting" the
// clock or the time zone changes the process-wide offset, never the host.

// Clock ids of the platform.
constexpr int QUV_KERNEL_CLOCK_REALTIME = 0;
constexpr int QUV_KERNEL_CLOCK_MONOTONIC = 4;
constexpr int QUV_KERNEL_CLOCK_UPTIME = 5;

// Seconds not slept (non-zero only when a signal handler cut the sleep short, rounded up);
// never a failure code.
unsigned quvKernelSleep(unsigned seconds);
// Not cut short by signals; wakes at once when a test drives the clock past its end. Always 0.
int32_t quvKernelUsleep(uint32_t microseconds);
// A signal handler cuts it short: the time left goes to `remaining` and the result is EINTR's
// code.
int32_t quvKernelNanosleep(const struct timespec* request, struct timespec* remaining);
int32_t quvKernelClockGetres(int clock_id, struct timespec* out);
int32_t quvKernelClockGettime(int clock_id, struct timespec* out);
// Null gives kQuvKernelErrorFault.
int32_t quvKernelGettimeofday(struct timeval* out);
int32_t quvKernelGettimezone(struct timezone* out);
// Either record may be null; a given time moves the daemon's wall clock, a given zone replaces
// the kernel time-zone record.
int32_t quvKernelSettimeofday(const struct timeval* time, const struct timezone* zone);

// ---------------------------------------------------------------------------------------------
// Process.

// Hands the reboot flags (below) to the boot controller. Does not return when it accepts them,
// except in tests that record the call.
int32_t quvKernelReboot(int howto);
int32_t quvKernelSetProcessName(const char* name);

// ---------------------------------------------------------------------------------------------
// Inter-process paths, version and start of the settings registry.

constexpr size_t kQuvKernelIpcPathSize = 44;  // "/system_tmp/" + 31 characters + zero
constexpr size_t kQuvKernelIpcNameMax = 31;

// Writes "/system_tmp/<name>" into a buffer of kQuvKernelIpcPathSize bytes. A name longer than
// 31 characters is cut. Null pointers and names that would leave the folder (".", "..", or
// containing "/") give kQuvKernelErrorInval.
int32_t quvKernelGetIpcPath(const char* name, char* buf);

struct QuvKernelSystemSwVersion {
  uint32_t size;  // set by the caller, untouched
  char text[28];  // " 1.500.000": "%2x.%03x.%03x", zero-padded
  uint32_t version;
};
static_assert(sizeof(QuvKernelSystemSwVersion) == 36);
static_assert(offsetof(QuvKernelSystemSwVersion, text) == 4);
static_assert(offsetof(QuvKernelSystemSwVersion, version) == 32);

// kQuvKernelErrorInval for null; kQuvKernelErrorNxio when the registry holds no version.
int32_t quvKernelGetSystemSwVersion(QuvKernelSystemSwVersion* out);
// Starts the settings registry; kQuvKernelErrorIo when the start reports a failure.
int32_t quvKernelYolInit();

// ---------------------------------------------------------------------------------------------
// Mounts. quvKernelMount waits for the device path when the wait record asks for it (polling
// every 100 ms on the daemon's clock), then mounts in the simulated mount table.

// The user partitions and their devices.
constexpr char QUV_KERNEL_MNT_PART_USER[] = "/dev/da0x13.crypt";
constexpr char QUV_KERNEL_MNT_PART_YOL_USER[] = "/dev/da0x14.crypt";
constexpr int QUV_KERNEL_MNT_RDONLY = 1;

struct QuvKernelMountWaitParam {
  int32_t timeout;  // milliseconds; 0 mounts without waiting
  int32_t reserved;
};
static_assert(sizeof(QuvKernelMountWaitParam) == 8);

// 0; kQuvKernelErrorInval for a null text; kQuvKernelErrorTimedOut when the device never
// appeared; or the mount's mapped error.
int32_t quvKernelMount(const char* fstype, const char* mount_point, const char* device, int flags,
                       const QuvKernelMountWaitParam* wait);
int32_t quvKernelUmount(const char* mount_point, int flags);

// ---------------------------------------------------------------------------------------------
// Device power.

constexpr int QUV_KERNEL_POWER_SEL_HDD = 0;
constexpr int QUV_KERNEL_POWER_SEL_USB = 1;
constexpr int QUV_KERNEL_POWER_MODE_OFF = 0;
constexpr int QUV_KERNEL_POWER_MODE_ON = 1;
constexpr int QUV_KERNEL_POWER_MODE_SUSPEND = 2;  // hard disk only

// 0; kQuvKernelErrorInval for a bad selector or a mode outside 0 to 2; kQuvKernelErrorFault for
// a transition the device cannot make; or the failing control call's mapped error.
int32_t quvKernelSetPowerMode(int selector, int mode);
int32_t quvKernelGetPowerMode(int selector, int32_t* mode);

struct QuvKernelPowerInfo {
  uint32_t value;
  uint8_t bytes[5];
};
static_assert(offsetof(QuvKernelPowerInfo, value) == 0);
static_assert(offsetof(QuvKernelPowerInfo, bytes) == 4);

int32_t quvKernelGetPowerInfo(QuvKernelPowerInfo* out);

// ---------------------------------------------------------------------------------------------
// Shut-down requests.

constexpr int QUV_KERNEL_SHUTDOWN_POWER_OFF = 0;
constexpr int QUV_KERNEL_SHUTDOWN_BOOT_MAIN = 1;
constexpr int QUV_KERNEL_SHUTDOWN_REBOOT = 2;
constexpr int QUV_KERNEL_WAKEUP_CAUSE_NONE = 0;
constexpr int QUV_KERNEL_WAKEUP_CAUSE_LONVO = 1;
constexpr int QUV_KERNEL_WAKEUP_CAUSE_COMPANION_APP = 2;

// Powers this processor off (request 0, cause 0), boots the main system (request 1 with a cause)
// or reboots this processor (request 2, cause 0). Does not return on success (a test hook of the
// boot controller makes it return 0); kQuvKernelErrorInval for a bad combination.
int32_t quvKernelShutdown(int request, int cause);

}  // extern "C"
