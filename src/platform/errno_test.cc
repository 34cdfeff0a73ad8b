#include "platform/errno.h"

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

TEST(Constants, OpenFlags) {
  EXPECT_EQ(platform::ToLinuxOpenFlags(0x601), O_WRONLY | O_CREAT | O_TRUNC);
  EXPECT_EQ(platform::ToLinuxOpenFlags(0xE01), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL);
  EXPECT_EQ(platform::ToLinuxOpenFlags(0x0002), O_RDWR);
  EXPECT_EQ(platform::ToLinuxOpenFlags(0x0208), O_CREAT | O_APPEND);
  EXPECT_EQ(platform::ToLinuxOpenFlags(0x0004), O_NONBLOCK);
  EXPECT_EQ(platform::ToLinuxOpenFlags(0x0030), O_RDONLY);  // lock requests dropped
  EXPECT_EQ(platform::FromLinuxOpenFlags(O_RDWR | O_CREAT | O_EXCL), 0xA02);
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
