#include "platform/errno.h"

#include <aio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>

namespace {

TEST(ErrnoTable, LinuxNumbersBecomePlatformNumbers) {
  struct Case {
    int linux_errno;
    int platform_errno;
  } cases[] = {
      {0, 0},
      {ENOENT, 2},
      {EBADF, 9},
      {EAGAIN, 35},
      {EWOULDBLOCK, 35},
      {EINPROGRESS, 36},
      {EALREADY, 37},
      {ENOTSOCK, 38},
      {EOPNOTSUPP, 45},
      {ENOTSUP, 45},
      {EAFNOSUPPORT, 47},
      {EADDRINUSE, 48},
      {ECONNRESET, 54},
      {ETIMEDOUT, 60},
      {ECONNREFUSED, 61},
      {ELOOP, 62},
      {ENAMETOOLONG, 63},
      {EHOSTUNREACH, 65},
      {ENOTEMPTY, 66},
      {ENOSYS, 78},
      {EDEADLK, 11},
      {ENODATA, 87},
      {ECANCELED, 85},
      {EBUSY, 16},
      {9999, 5},  // unknown numbers become I/O errors
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::FromLinuxErrno(c.linux_errno), c.platform_errno) << c.linux_errno;
  }
}

TEST(ErrnoTable, EveryPlatformNumberRoundTrips) {
  for (int e = 1; e <= 94; ++e) {
    int l = platform::ToLinuxErrno(e);
    if (l == EIO && e != platform::kEIO) continue;  // numbers Linux has no counterpart for
    EXPECT_EQ(platform::FromLinuxErrno(l), e) << e;
  }
  EXPECT_EQ(platform::ToLinuxErrno(platform::kEAborted), EIO);
}

// Each of the platform's open flags against the Linux constant it must become; the values that
// callers pass are whole combinations of them.
TEST(Constants, OpenFlags) {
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
    if (c.platform_flags != 0x0010 && c.platform_flags != 0x0020) {
      EXPECT_EQ(platform::FromLinuxOpenFlags(c.linux_flags), c.platform_flags)
          << std::hex << c.platform_flags;
    }
  }
}

TEST(Constants, AioCancelAnswers) {
  EXPECT_EQ(platform::FromLinuxAioCancel(AIO_CANCELED), 1);
  EXPECT_EQ(platform::FromLinuxAioCancel(AIO_NOTCANCELED), 2);
  EXPECT_EQ(platform::FromLinuxAioCancel(AIO_ALLDONE), 3);
  EXPECT_EQ(platform::FromLinuxAioCancel(-1), -1);
}

TEST(Constants, MutexTypesAndSignals) {
  EXPECT_EQ(platform::ToLinuxMutexType(2), PTHREAD_MUTEX_RECURSIVE);
  EXPECT_EQ(platform::ToLinuxMutexType(1), PTHREAD_MUTEX_ERRORCHECK);
  EXPECT_EQ(platform::ToLinuxMutexType(3), PTHREAD_MUTEX_NORMAL);
  EXPECT_EQ(platform::ToLinuxMutexType(7), -1);
  EXPECT_EQ(platform::FromLinuxMutexType(PTHREAD_MUTEX_RECURSIVE), 2);
  EXPECT_EQ(platform::ToLinuxSignal(platform::kSignalShutdown), SIGUSR2);
  EXPECT_EQ(platform::ToLinuxSignal(15), SIGTERM);
}

}  // namespace
