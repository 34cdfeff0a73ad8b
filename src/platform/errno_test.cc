// Every translation against the Linux constant it must give, with the platform's numbers written
// out as numbers: a wrong entry on either side fails here, which a round trip would not show.
#include "platform/errno.h"

#include <aio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

namespace {

// A separate type with the same {Linux, platform} order as the tables in errno.cc, so each row
// here reads like the table entry it checks.
struct Pair {
  int linux_number;
  int platform_number;
};

// The platform side of each row is written as a literal, so a wrong value in the header enum fails
// here just as a wrong table pair would.
TEST(ErrnoTable, EveryNumberAgainstLinux) {
  const Pair both_ways[] = {
      {EPERM, 1},         {ENOENT, 2},         {ESRCH, 3},          {EINTR, 4},
      {EIO, 5},           {ENXIO, 6},          {E2BIG, 7},          {ENOEXEC, 8},
      {EBADF, 9},         {ECHILD, 10},        {EDEADLK, 11},       {ENOMEM, 12},
      {EACCES, 13},       {EFAULT, 14},        {ENOTBLK, 15},       {EBUSY, 16},
      {EEXIST, 17},       {EXDEV, 18},         {ENODEV, 19},        {ENOTDIR, 20},
      {EISDIR, 21},       {EINVAL, 22},        {ENFILE, 23},        {EMFILE, 24},
      {ENOTTY, 25},       {ETXTBSY, 26},       {EFBIG, 27},         {ENOSPC, 28},
      {ESPIPE, 29},       {EROFS, 30},         {EMLINK, 31},        {EPIPE, 32},
      {EDOM, 33},         {ERANGE, 34},        {EAGAIN, 35},        {EINPROGRESS, 36},
      {EALREADY, 37},     {ENOTSOCK, 38},      {EDESTADDRREQ, 39},  {EMSGSIZE, 40},
      {EPROTOTYPE, 41},   {ENOPROTOOPT, 42},   {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44},
      {EOPNOTSUPP, 45},   {EPFNOSUPPORT, 46},  {EAFNOSUPPORT, 47},  {EADDRINUSE, 48},
      {EADDRNOTAVAIL, 49}, {ENETDOWN, 50},     {ENETUNREACH, 51},   {ENETRESET, 52},
      {ECONNABORTED, 53}, {ECONNRESET, 54},    {ENOBUFS, 55},       {EISCONN, 56},
      {ENOTCONN, 57},     {ESHUTDOWN, 58},     {ETOOMANYREFS, 59},  {ETIMEDOUT, 60},
      {ECONNREFUSED, 61}, {ELOOP, 62},         {ENAMETOOLONG, 63},  {EHOSTDOWN, 64},
      {EHOSTUNREACH, 65}, {ENOTEMPTY, 66},     {EUSERS, 68},        {EDQUOT, 69},
      {ESTALE, 70},       {EREMOTE, 71},       {ENOLCK, 77},        {ENOSYS, 78},
      {EIDRM, 82},        {ENOMSG, 83},        {EOVERFLOW, 84},     {ECANCELED, 85},
      {EILSEQ, 86},       {ENODATA, 87},       {EBADMSG, 89},       {EMULTIHOP, 90},
      {ENOLINK, 91},      {EPROTO, 92},
  };
  // Both directions are checked for every row; the streamed number names the failing entry.
  for (const Pair& p : both_ways) {
    EXPECT_EQ(platform::FromLinuxErrno(p.linux_number), p.platform_number) << p.linux_number;
    EXPECT_EQ(platform::ToLinuxErrno(p.platform_number), p.linux_number) << p.platform_number;
  }
  // Second Linux names of one number, and Linux-only numbers: one way only.
  const Pair to_platform_only[] = {
      {EWOULDBLOCK, 35}, {ENOTSUP, 45},     {EDEADLOCK, 11},   {ETIME, 60},
      {EKEYREJECTED, 80}, {ENOMEDIUM, 6},   {ENOTUNIQ, 22},    {EBADFD, 9},
      {0, 0},            {9999, 5},  // unknown numbers become I/O errors
  };
  // Only FromLinuxErrno is checked for these rows, since ToLinuxErrno would map, for example, 60
  // back to ETIMEDOUT rather than ETIME.
  for (const Pair& p : to_platform_only) {
    EXPECT_EQ(platform::FromLinuxErrno(p.linux_number), p.platform_number) << p.linux_number;
  }
  // The platform's own numbers and those Linux lacks go back as I/O errors.
  for (int e : {67, 79, 80, 81, 88, 93, 94, 165, 166, 167}) {
    EXPECT_EQ(platform::ToLinuxErrno(e), EIO) << e;
  }
  // Checks the early return for 0; without it, a zero lookup would miss and give EIO.
  EXPECT_EQ(platform::ToLinuxErrno(0), 0);
}

// SetErrnoToPlatform must both return -1 and leave errno itself rewritten.
TEST(ErrnoTable, SetErrnoToPlatformLeavesThePlatformsNumber) {
  errno = ELOOP;  // 40 on Linux
  EXPECT_EQ(platform::SetErrnoToPlatform(), -1);
  EXPECT_EQ(errno, 62);
  // LastError reads Linux's 110 and translates it to the platform's 60.
  errno = ETIMEDOUT;  // 110 on Linux
  EXPECT_EQ(platform::LastError(), 60);
}

// Each of the platform's open flags against the Linux constant it must become; the values that
// callers pass are whole combinations of them.
TEST(Constants, OpenFlags) {
  // Platform flags paired with the complete Linux value they must produce, not just a single bit.
  struct Case {
    int platform_flags;
    int linux_flags;
  } cases[] = {
      {0x0000, O_RDONLY},
      {0x0001, O_WRONLY},
      {0x0002, O_RDWR},
      {0x0004, O_NONBLOCK},
      {0x0008, O_APPEND},
      {0x0040, O_ASYNC},
      {0x0080, O_SYNC},
      {0x0100, O_NOFOLLOW},
      {0x0200, O_CREAT},
      {0x0400, O_TRUNC},
      {0x0800, O_EXCL},
      {0x8000, O_NOCTTY},
      {0x10000, O_DIRECT},
      {0x20000, O_DIRECTORY},
      {0x100000, O_CLOEXEC},
      {0x0010, O_RDONLY},  // shared-lock request: no Linux meaning, dropped
      {0x0020, O_RDONLY},  // exclusive-lock request: dropped
      {0x0601, O_WRONLY | O_CREAT | O_TRUNC},
      {0x0602, O_RDWR | O_CREAT | O_TRUNC},
      {0x0E01, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL},
      {0x0209, O_WRONLY | O_CREAT | O_APPEND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ToLinuxOpenFlags(c.platform_flags), c.linux_flags)
        << std::hex << c.platform_flags;
    // The two lock-request rows produce O_RDONLY, and 0 translates back to 0, not to 0x10 or 0x20,
    // so those rows are checked in one direction only.
    if (c.platform_flags != 0x0010 && c.platform_flags != 0x0020) {
      EXPECT_EQ(platform::FromLinuxOpenFlags(c.linux_flags), c.platform_flags)
          << std::hex << c.platform_flags;
    }
  }
}

TEST(Constants, FcntlMmapMsyncAndClocks) {
  // The -1 rows cover platform commands with no pair: ToLinuxFcntlCommand's miss value.
  const Pair fcntl_commands[] = {{F_DUPFD, 0}, {F_GETFD, 1},  {F_SETFD, 2},
                                 {F_GETFL, 3}, {F_SETFL, 4},  {F_DUPFD_CLOEXEC, 17},
                                 {-1, 5},      {-1, 12}};  // record locks: no integer argument
  for (const Pair& p : fcntl_commands) {
    EXPECT_EQ(platform::ToLinuxFcntlCommand(p.platform_number), p.linux_number)
        << p.platform_number;
  }
  // The last row shows a bit with no table entry producing 0 on its own; the 0x1002 row shows that
  // bits combine.
  const Pair mmap_flags[] = {{MAP_SHARED, 0x1},      {MAP_PRIVATE, 0x2},
                             {MAP_FIXED, 0x10},      {MAP_STACK, 0x400},
                             {MAP_ANONYMOUS, 0x1000}, {MAP_PRIVATE | MAP_ANONYMOUS, 0x1002},
                             {0, 0x20000}};  // no-core hint: dropped
  for (const Pair& p : mmap_flags) {
    EXPECT_EQ(platform::ToLinuxMmapFlags(p.platform_number), p.linux_number) << p.platform_number;
  }
  // Each value from 0 to 3 is covered, so both the async choice and the independent invalidate bit
  // are checked.
  const Pair msync_flags[] = {{MS_SYNC, 0}, {MS_ASYNC, 1}, {MS_SYNC | MS_INVALIDATE, 2},
                              {MS_ASYNC | MS_INVALIDATE, 3}};
  for (const Pair& p : msync_flags) {
    EXPECT_EQ(platform::ToLinuxMsyncFlags(p.platform_number), p.linux_number) << p.platform_number;
  }
  // The -1 rows are platform ids that kClocks does not list.
  const Pair clocks[] = {
      {CLOCK_REALTIME, 0},  {CLOCK_REALTIME, 9},  {CLOCK_REALTIME, 10}, {CLOCK_REALTIME, 13},
      {CLOCK_MONOTONIC, 4}, {CLOCK_MONOTONIC, 5}, {CLOCK_MONOTONIC, 7}, {CLOCK_MONOTONIC, 8},
      {CLOCK_MONOTONIC, 11}, {CLOCK_MONOTONIC, 12}, {CLOCK_THREAD_CPUTIME_ID, 14},
      {CLOCK_PROCESS_CPUTIME_ID, 15}, {-1, 1}, {-1, 2}, {-1, 6}, {-1, 16},
  };
  for (const Pair& p : clocks) {
    EXPECT_EQ(platform::ToLinuxClock(p.platform_number), p.linux_number) << p.platform_number;
  }
  // Several platform clocks share a Linux clock, so only the first listed pair can come back; the
  // test pins that choice.
  EXPECT_EQ(platform::FromLinuxClock(CLOCK_REALTIME), 0);
  EXPECT_EQ(platform::FromLinuxClock(CLOCK_MONOTONIC), 4);
}

// The -1 case passes because -1 is the miss value of the lookup, not a table entry.
TEST(Constants, AioCancelAnswersAndMutexTypes) {
  EXPECT_EQ(platform::FromLinuxAioCancel(AIO_CANCELED), 1);
  EXPECT_EQ(platform::FromLinuxAioCancel(AIO_NOTCANCELED), 2);
  EXPECT_EQ(platform::FromLinuxAioCancel(AIO_ALLDONE), 3);
  EXPECT_EQ(platform::FromLinuxAioCancel(-1), -1);
  const Pair mutex_types[] = {{PTHREAD_MUTEX_ERRORCHECK, 1},
                              {PTHREAD_MUTEX_RECURSIVE, 2},
                              {PTHREAD_MUTEX_NORMAL, 3}};
  for (const Pair& p : mutex_types) {
    EXPECT_EQ(platform::ToLinuxMutexType(p.platform_number), p.linux_number);
    EXPECT_EQ(platform::FromLinuxMutexType(p.linux_number), p.platform_number);
  }
  // 7 has no pair, so the miss value -1 comes back.
  EXPECT_EQ(platform::ToLinuxMutexType(7), -1);
}

// The thread attributes: each of the platform's numbers against the Linux constant, both ways,
// and a number of the other side that must not be taken for one of ours.
TEST(Constants, ThreadAttributes) {
  // Holds one attribute's pair of functions and its expected pairs, so a single loop can check all
  // six attributes alike.
  struct Table {
    const char* name;
    int (*to_linux)(int);
    int (*from_linux)(int);
    std::vector<Pair> pairs;
    int not_ours;  // a platform number without a counterpart
  };
  // Each not_ours is a number absent from that table's platform side. For scheduling policy it is
  // 0, which is SCHED_OTHER on Linux and must not be taken as a platform policy.
  const Table tables[] = {
      {"detach state", platform::ToLinuxDetachState, platform::FromLinuxDetachState,
       {{PTHREAD_CREATE_JOINABLE, 0}, {PTHREAD_CREATE_DETACHED, 1}}, 2},
      {"scope", platform::ToLinuxThreadScope, platform::FromLinuxThreadScope,
       {{PTHREAD_SCOPE_PROCESS, 0}, {PTHREAD_SCOPE_SYSTEM, 2}}, 1},
      {"inherit-scheduler", platform::ToLinuxInheritSched, platform::FromLinuxInheritSched,
       {{PTHREAD_EXPLICIT_SCHED, 0}, {PTHREAD_INHERIT_SCHED, 4}}, 1},
      {"scheduling policy", platform::ToLinuxSchedPolicy, platform::FromLinuxSchedPolicy,
       {{SCHED_FIFO, 1}, {SCHED_OTHER, 2}, {SCHED_RR, 3}}, 0},
      {"cancel state", platform::ToLinuxCancelState, platform::FromLinuxCancelState,
       {{PTHREAD_CANCEL_ENABLE, 0}, {PTHREAD_CANCEL_DISABLE, 1}}, 2},
      {"cancel type", platform::ToLinuxCancelType, platform::FromLinuxCancelType,
       {{PTHREAD_CANCEL_DEFERRED, 0}, {PTHREAD_CANCEL_ASYNCHRONOUS, 2}}, 1},
  };
  for (const Table& t : tables) {
    // Labels any failure inside the loop with the attribute's name.
    SCOPED_TRACE(t.name);
    for (const Pair& p : t.pairs) {
      EXPECT_EQ(t.to_linux(p.platform_number), p.linux_number) << p.platform_number;
      EXPECT_EQ(t.from_linux(p.linux_number), p.platform_number) << p.linux_number;
    }
    // Only the to-Linux direction is checked for the unmatched number.
    EXPECT_EQ(t.to_linux(t.not_ours), -1);
  }
}

// Platform 7 and 29 have no Linux signal, so they are not listed as pairs here.
TEST(Constants, Signals) {
  const Pair signals[] = {
      {SIGHUP, 1},    {SIGINT, 2},     {SIGQUIT, 3},   {SIGILL, 4},     {SIGTRAP, 5},
      {SIGABRT, 6},   {SIGFPE, 8},     {SIGKILL, 9},   {SIGBUS, 10},    {SIGSEGV, 11},
      {SIGSYS, 12},   {SIGPIPE, 13},   {SIGALRM, 14},  {SIGTERM, 15},   {SIGURG, 16},
      {SIGSTOP, 17},  {SIGTSTP, 18},   {SIGCONT, 19},  {SIGCHLD, 20},   {SIGTTIN, 21},
      {SIGTTOU, 22},  {SIGIO, 23},     {SIGXCPU, 24},  {SIGXFSZ, 25},   {SIGVTALRM, 26},
      {SIGPROF, 27},  {SIGWINCH, 28},  {SIGUSR1, 30},  {SIGUSR2, 31},
  };
  for (const Pair& p : signals) {
    EXPECT_EQ(platform::ToLinuxSignal(p.platform_number), p.linux_number) << p.platform_number;
    EXPECT_EQ(platform::FromLinuxSignal(p.linux_number), p.platform_number) << p.linux_number;
  }
  // The platform's emulator trap and information request, Linux's stack fault and power failure.
  EXPECT_EQ(platform::ToLinuxSignal(7), -1);
  EXPECT_EQ(platform::ToLinuxSignal(29), -1);
  EXPECT_EQ(platform::FromLinuxSignal(SIGSTKFLT), -1);
  EXPECT_EQ(platform::FromLinuxSignal(SIGPWR), -1);
  // Ties the shutdown constant to the Linux signal it must raise.
  EXPECT_EQ(platform::ToLinuxSignal(platform::kSignalShutdown), SIGUSR2);
}

}  // namespace
