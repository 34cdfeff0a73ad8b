/*
 * Translates numbers between Linux and the platform using small constant tables of {Linux,
 * platform} pairs, which two lookup templates search linearly. Each exported function picks one
 * table and a value to return on a miss: -1 for most kinds, while error numbers fall back to an
 * I/O error. Error numbers from Linux try the one-to-one table first and then a one-way table of
 * Linux-only numbers. Bit sets such as open, mmap and msync flags are rebuilt one bit at a time
 * rather than looked up whole, and constants that both sides share are checked at compile time
 * instead of translated.
 */
#include "platform/errno.h"

#include <aio.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace platform {
namespace {

// One pair of a translation table: the Linux number and the platform's.
struct Pair {
  // Linux side first. Every table below lists its pairs in this order, so a swapped entry still
  // compiles but translates the wrong way.
  int linux_number;
  int platform_number;
};

// Returns the Linux number of the first pair whose platform number matches, scanning in table
// order, or none on a miss. If a platform number appeared twice, only its first pair could ever be
// found.
template <size_t N>
int ToLinux(const Pair (&table)[N], int platform_number, int none) {
  for (const Pair& p : table)
    if (p.platform_number == platform_number) return p.linux_number;
  return none;
}

// Mirror of ToLinux, keyed on the Linux side. The first match wins, which is why kClocks can list
// CLOCK_REALTIME four times and FromLinuxClock still answers 0.
template <size_t N>
int FromLinux(const Pair (&table)[N], int linux_number, int none) {
  for (const Pair& p : table)
    if (p.linux_number == linux_number) return p.platform_number;
  return none;
}

// Error numbers that exist on both sides, one to one. Where Linux has two names for one number
// (EAGAIN/EWOULDBLOCK, EDEADLK/EDEADLOCK, EOPNOTSUPP/ENOTSUP) the number appears once.
constexpr Pair kErrnoTable[] = {
    {EPERM, kEPERM}, {ENOENT, kENOENT}, {ESRCH, kESRCH}, {EINTR, kEINTR}, {EIO, kEIO},
    {ENXIO, kENXIO}, {E2BIG, kE2BIG}, {ENOEXEC, kENOEXEC}, {EBADF, kEBADF}, {ECHILD, kECHILD},
    {EAGAIN, kEAGAIN}, {ENOMEM, kENOMEM}, {EACCES, kEACCES}, {EFAULT, kEFAULT},
    {ENOTBLK, kENOTBLK}, {EBUSY, kEBUSY}, {EEXIST, kEEXIST}, {EXDEV, kEXDEV},
    {ENODEV, kENODEV}, {ENOTDIR, kENOTDIR}, {EISDIR, kEISDIR}, {EINVAL, kEINVAL},
    {ENFILE, kENFILE}, {EMFILE, kEMFILE}, {ENOTTY, kENOTTY}, {ETXTBSY, kETXTBSY},
    {EFBIG, kEFBIG}, {ENOSPC, kENOSPC}, {ESPIPE, kESPIPE}, {EROFS, kEROFS},
    {EMLINK, kEMLINK}, {EPIPE, kEPIPE}, {EDOM, kEDOM}, {ERANGE, kERANGE},
    {EDEADLK, kEDEADLK}, {ENAMETOOLONG, kENAMETOOLONG}, {ENOLCK, kENOLCK},
    {ENOSYS, kENOSYS}, {ENOTEMPTY, kENOTEMPTY}, {ELOOP, kELOOP}, {ENOMSG, kENOMSG},
    {EIDRM, kEIDRM}, {ENODATA, kENOATTR}, {ENOLINK, kENOLINK}, {EPROTO, kEPROTO},
    {EMULTIHOP, kEMULTIHOP}, {EBADMSG, kEBADMSG}, {EOVERFLOW, kEOVERFLOW},
    {EILSEQ, kEILSEQ}, {EUSERS, kEUSERS}, {ENOTSOCK, kENOTSOCK},
    {EDESTADDRREQ, kEDESTADDRREQ}, {EMSGSIZE, kEMSGSIZE}, {EPROTOTYPE, kEPROTOTYPE},
    {ENOPROTOOPT, kENOPROTOOPT}, {EPROTONOSUPPORT, kEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, kESOCKTNOSUPPORT}, {EOPNOTSUPP, kEOPNOTSUPP},
    {EPFNOSUPPORT, kEPFNOSUPPORT}, {EAFNOSUPPORT, kEAFNOSUPPORT},
    {EADDRINUSE, kEADDRINUSE}, {EADDRNOTAVAIL, kEADDRNOTAVAIL}, {ENETDOWN, kENETDOWN},
    {ENETUNREACH, kENETUNREACH}, {ENETRESET, kENETRESET}, {ECONNABORTED, kECONNABORTED},
    {ECONNRESET, kECONNRESET}, {ENOBUFS, kENOBUFS}, {EISCONN, kEISCONN},
    {ENOTCONN, kENOTCONN}, {ESHUTDOWN, kESHUTDOWN}, {ETOOMANYREFS, kETOOMANYREFS},
    {ETIMEDOUT, kETIMEDOUT}, {ECONNREFUSED, kECONNREFUSED}, {EHOSTDOWN, kEHOSTDOWN},
    {EHOSTUNREACH, kEHOSTUNREACH}, {EALREADY, kEALREADY}, {EINPROGRESS, kEINPROGRESS},
    {ESTALE, kESTALE}, {EDQUOT, kEDQUOT}, {EREMOTE, kEREMOTE}, {ECANCELED, kECANCELED},
};

// Linux-only numbers with the nearest meaning on the platform: one way only, so that the
// platform's number goes back to the Linux number of the table above (60 is ETIMEDOUT, not
// ETIME).
constexpr Pair kLinuxOnlyErrno[] = {
    {ETIME, kETIMEDOUT}, {EKEYREJECTED, kEAUTH}, {ENOMEDIUM, kENXIO},
    {ENOTUNIQ, kEINVAL}, {EBADFD, kEBADF},
};

// Single-bit platform open flags only. The access-mode values 0 to 2 are missing because both
// sides share them, and the two lock-request bits are missing so that ToLinuxOpenFlags drops them.
constexpr Pair kOpenFlags[] = {
    {O_NONBLOCK, kOpenNonBlock}, {O_APPEND, kOpenAppend}, {O_ASYNC, kOpenAsync},
    {O_SYNC, kOpenSync}, {O_NOFOLLOW, kOpenNoFollow}, {O_CREAT, kOpenCreate},
    {O_TRUNC, kOpenTruncate}, {O_EXCL, kOpenExclusive}, {O_NOCTTY, kOpenNoCtty},
    {O_DIRECT, kOpenDirect}, {O_DIRECTORY, kOpenDirectory}, {O_CLOEXEC, kOpenCloseOnExec},
};

// Any platform command not listed here, such as 5 or 12, finds no pair and becomes -1.
constexpr Pair kFcntlCommands[] = {
    {F_DUPFD, 0}, {F_GETFD, 1}, {F_SETFD, 2}, {F_GETFL, 3}, {F_SETFL, 4}, {F_DUPFD_CLOEXEC, 17},
};

// ToLinuxMmapFlags discards every platform bit not listed here, for example 0x20000.
constexpr Pair kMmapFlags[] = {
    {MAP_SHARED, 0x0001}, {MAP_PRIVATE, 0x0002}, {MAP_FIXED, 0x0010},
    {MAP_STACK, 0x0400}, {MAP_ANONYMOUS, 0x1000},
};

// Several platform clocks fall on one Linux clock; the first of each is the way back.
constexpr Pair kClocks[] = {
    {CLOCK_REALTIME, 0},          {CLOCK_MONOTONIC, 4},          {CLOCK_REALTIME, 9},
    {CLOCK_REALTIME, 10},         {CLOCK_REALTIME, 13},          {CLOCK_MONOTONIC, 5},
    {CLOCK_MONOTONIC, 7},         {CLOCK_MONOTONIC, 8},          {CLOCK_MONOTONIC, 11},
    {CLOCK_MONOTONIC, 12},        {CLOCK_THREAD_CPUTIME_ID, 14}, {CLOCK_PROCESS_CPUTIME_ID, 15},
};

// FromLinuxAioCancel uses -1 as its miss value, so a failed cancel's -1 passes through unchanged
// even though no pair holds it.
constexpr Pair kAioCancel[] = {{AIO_CANCELED, 1}, {AIO_NOTCANCELED, 2}, {AIO_ALLDONE, 3}};

constexpr Pair kMutexTypes[] = {
    {PTHREAD_MUTEX_ERRORCHECK, 1}, {PTHREAD_MUTEX_RECURSIVE, 2}, {PTHREAD_MUTEX_NORMAL, 3},
};

constexpr Pair kDetachStates[] = {{PTHREAD_CREATE_JOINABLE, 0}, {PTHREAD_CREATE_DETACHED, 1}};
constexpr Pair kThreadScopes[] = {{PTHREAD_SCOPE_PROCESS, 0}, {PTHREAD_SCOPE_SYSTEM, 2}};
constexpr Pair kInheritSched[] = {{PTHREAD_EXPLICIT_SCHED, 0}, {PTHREAD_INHERIT_SCHED, 4}};
// ToLinuxSchedPolicy(0) finds no platform 0 here and returns -1, even though SCHED_OTHER is 0 on
// Linux.
constexpr Pair kSchedPolicies[] = {{SCHED_FIFO, 1}, {SCHED_OTHER, 2}, {SCHED_RR, 3}};
constexpr Pair kCancelStates[] = {{PTHREAD_CANCEL_ENABLE, 0}, {PTHREAD_CANCEL_DISABLE, 1}};
constexpr Pair kCancelTypes[] = {{PTHREAD_CANCEL_DEFERRED, 0}, {PTHREAD_CANCEL_ASYNCHRONOUS, 2}};

// The platform's 7 and 29 have no pair, and neither do Linux signals such as SIGSTKFLT and SIGPWR,
// so both lookups return -1 for them.
constexpr Pair kSignals[] = {
    {SIGHUP, 1},     {SIGINT, 2},     {SIGQUIT, 3},    {SIGILL, 4},     {SIGTRAP, 5},
    {SIGABRT, 6},    {SIGFPE, 8},     {SIGKILL, 9},    {SIGBUS, 10},    {SIGSEGV, 11},
    {SIGSYS, 12},    {SIGPIPE, 13},   {SIGALRM, 14},   {SIGTERM, 15},   {SIGURG, 16},
    {SIGSTOP, 17},   {SIGTSTP, 18},   {SIGCONT, 19},   {SIGCHLD, 20},   {SIGTTIN, 21},
    {SIGTTOU, 22},   {SIGIO, 23},     {SIGXCPU, 24},   {SIGXFSZ, 25},   {SIGVTALRM, 26},
    {SIGPROF, 27},   {SIGWINCH, 28},  {SIGUSR1, 30},   {SIGUSR2, 31},
};

// Numbers that are the same on both sides, so callers pass them through without a table.
static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2, "whence");
// If a Linux header ever disagreed with these values, the build would stop here instead of callers
// silently passing a wrong number through.
static_assert(PROT_READ == 1 && PROT_WRITE == 2 && PROT_EXEC == 4, "protection");
static_assert(LOCK_SH == 1 && LOCK_EX == 2 && LOCK_NB == 4 && LOCK_UN == 8, "flock");
static_assert(MCL_CURRENT == 1 && MCL_FUTURE == 2, "mlockall");
static_assert(FD_CLOEXEC == 1, "descriptor flags");
// The Linux headers spell these in octal; 0x4000 is 040000, 0x8000 is 0100000, and so on.
static_assert(S_IFDIR == 0x4000 && S_IFREG == 0x8000 && S_IFLNK == 0xA000 && S_IFIFO == 0x1000 &&
                  S_IFCHR == 0x2000 && S_IFBLK == 0x6000 && S_IFSOCK == 0xC000,
              "file types");
static_assert(PTHREAD_PROCESS_PRIVATE == 0 && PTHREAD_PROCESS_SHARED == 1, "process-shared");
static_assert(PTHREAD_PRIO_NONE == 0 && PTHREAD_PRIO_INHERIT == 1 && PTHREAD_PRIO_PROTECT == 2,
              "mutex protocols");

}  // namespace

// 0 is answered before any lookup because it has no pair and would otherwise become kEIO. A miss
// in kErrnoTable yields -1, which no platform number equals, so e >= 0 means the number was found.
// Only on a miss is kLinuxOnlyErrno tried, with kEIO for numbers in neither table; for example,
// 9999 becomes 5.
int FromLinuxErrno(int linux_errno) {
  if (linux_errno == 0) return 0;
  int e = FromLinux(kErrnoTable, linux_errno, -1);
  return e >= 0 ? e : FromLinux(kLinuxOnlyErrno, linux_errno, kEIO);
}

// Only kErrnoTable is searched, so the one-way pairs are never used backwards. 60 gives ETIMEDOUT,
// and 80, which EKEYREJECTED reaches, gives EIO.
int ToLinuxErrno(int platform_errno) {
  if (platform_errno == 0) return 0;
  return ToLinux(kErrnoTable, platform_errno, EIO);
}

// Reads errno without changing it.
int LastError() { return FromLinuxErrno(errno); }

// errno is rewritten in place, so a second call reads an already translated number as a Linux one.
// ELOOP (40) becomes 62 on the first call, and 62 read as Linux's ETIME would then become 60.
int SetErrnoToPlatform() {
  errno = FromLinuxErrno(errno);
  return -1;
}

// The low two bits are copied as they are; every other bit survives only if kOpenFlags lists it.
// Example: 0x0601 gives O_WRONLY from the low bits, plus O_CREAT for 0x200 and O_TRUNC for 0x400.
int ToLinuxOpenFlags(int platform_flags) {
  int out = platform_flags & 3;  // access mode: 0 read, 1 write, 2 both, as on Linux
  for (const Pair& f : kOpenFlags)
    if (platform_flags & f.platform_number) out |= f.linux_number;
  return out;
}

// A flag counts only when all of its Linux bits are set, so a Linux flag made of several bits is
// not reported for a value that shares just one of them. The lock-request bits never come back.
int FromLinuxOpenFlags(int linux_flags) {
  int out = linux_flags & O_ACCMODE;
  for (const Pair& f : kOpenFlags)
    if ((linux_flags & f.linux_number) == f.linux_number) out |= f.platform_number;
  return out;
}

int ToLinuxFcntlCommand(int platform_command) {
  return ToLinux(kFcntlCommands, platform_command, -1);
}

// The result is built up from zero, so a value holding only unlisted hints yields 0.
int ToLinuxMmapFlags(int platform_flags) {
  int out = 0;
  for (const Pair& f : kMmapFlags)
    if (platform_flags & f.platform_number) out |= f.linux_number;
  return out;
}

// Bit 0x1 picks MS_ASYNC; otherwise MS_SYNC is set, because the platform expresses a synchronous
// flush as the absence of a bit. 0x2 adds MS_INVALIDATE. Example: 3 gives MS_ASYNC |
// MS_INVALIDATE, and 2 gives MS_SYNC | MS_INVALIDATE.
int ToLinuxMsyncFlags(int platform_flags) {
  int out = (platform_flags & 0x1) ? MS_ASYNC : MS_SYNC;
  if (platform_flags & 0x2) out |= MS_INVALIDATE;
  return out;
}

// Going back, CLOCK_REALTIME yields 0 and CLOCK_MONOTONIC yields 4 because those pairs are listed
// first. The two CPU-time clocks appear once each and map back to 14 and 15.
int ToLinuxClock(int platform_clock) { return ToLinux(kClocks, platform_clock, -1); }
int FromLinuxClock(int linux_clock) { return FromLinux(kClocks, linux_clock, -1); }

int FromLinuxAioCancel(int linux_result) { return FromLinux(kAioCancel, linux_result, -1); }

int ToLinuxMutexType(int platform_type) { return ToLinux(kMutexTypes, platform_type, -1); }
int FromLinuxMutexType(int linux_type) { return FromLinux(kMutexTypes, linux_type, -1); }

// Each pair of functions below shares one table and reports a miss as -1 in both directions.
int ToLinuxDetachState(int v) { return ToLinux(kDetachStates, v, -1); }
int FromLinuxDetachState(int v) { return FromLinux(kDetachStates, v, -1); }
int ToLinuxThreadScope(int v) { return ToLinux(kThreadScopes, v, -1); }
int FromLinuxThreadScope(int v) { return FromLinux(kThreadScopes, v, -1); }
int ToLinuxInheritSched(int v) { return ToLinux(kInheritSched, v, -1); }
int FromLinuxInheritSched(int v) { return FromLinux(kInheritSched, v, -1); }
int ToLinuxSchedPolicy(int v) { return ToLinux(kSchedPolicies, v, -1); }
int FromLinuxSchedPolicy(int v) { return FromLinux(kSchedPolicies, v, -1); }
int ToLinuxCancelState(int v) { return ToLinux(kCancelStates, v, -1); }
int FromLinuxCancelState(int v) { return FromLinux(kCancelStates, v, -1); }
int ToLinuxCancelType(int v) { return ToLinux(kCancelTypes, v, -1); }
int FromLinuxCancelType(int v) { return FromLinux(kCancelTypes, v, -1); }

int ToLinuxSignal(int platform_signal) { return ToLinux(kSignals, platform_signal, -1); }
int FromLinuxSignal(int linux_signal) { return FromLinux(kSignals, linux_signal, -1); }

}  // namespace platform
