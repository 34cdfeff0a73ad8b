/*
 * Tests the kernel call layer. Paths given to it resolve under a temporary root, it takes the
 * platform's flag and command numbers, and a failure comes back as a negative code built from the
 * platform's errno. The first two tests pin down the error arithmetic. The rest drive the file,
 * IPC-path, version, sleep, clock and mmap calls and check their results against host system
 * calls, the durable-step log and the daemon's clock. The time tests freeze the daemon clock and
 * move it by hand, so a sleep ends when the test advances time, not after a real delay.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_kernel.h"
#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "platform/clock.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "tests/support/clock_drive.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

// Open flags in the platform's numbering, passed to quvKernelOpen as they are; they are not
// Linux's O_ values.
constexpr int kPlatformCreateWriteTruncate = 0x601;
constexpr int kPlatformCreateExclusive = 0xE01;
constexpr int kPlatformNonBlock = 0x0004;

// Each test gets a fresh temporary root, and kernel paths such as "/f" resolve under it;
// root_.Path gives the host path for direct system calls.
class KernelTest : public ::testing::Test {
 protected:
  quvtest::TempRoot root_;
};

// Daemon time stands still unless a test advances it.
void FreezeClock() {
  platform::clock::SetScale(1e-9);
}

// The expected codes are 0x80020000 plus the platform number with no range check: 2 gives
// 0x80020002, and -1 borrows into the upper half to give 0x8001FFFF. A zero errno stays 0.
TEST(KernelError, AddsThePlatformNumberUnchecked) {
  struct Case {
    int e;
    int32_t code;
  } cases[] = {
      {0, 0},
      {platform::kENOENT, int32_t(0x80020002)},
      {platform::kEFAULT, int32_t(0x8002000E)},
      {platform::kEINVAL, int32_t(0x80020016)},
      {platform::kEAGAIN, int32_t(0x80020023)},
      {platform::kETIMEDOUT, int32_t(0x8002003C)},
      {-1, int32_t(0x8001FFFF)},
  };
  // Streaming c.e labels a failing case with its input.
  for (const auto& c : cases) EXPECT_EQ(quvKernelError(c.e), c.code) << c.e;
}

// The codes follow the platform's numbers, not Linux's: EAGAIN ends in 0x23. EWOULDBLOCK has the
// same value as EAGAIN on Linux, so it must land on the same code.
TEST(KernelError, LinuxErrnoReachesThePlatformsNumbering) {
  struct Case {
    int linux_errno;
    int32_t code;
  } cases[] = {
      {ENOENT, int32_t(0x80020002)},      {ETIMEDOUT, int32_t(0x8002003C)},
      {EAGAIN, int32_t(0x80020023)},      {EWOULDBLOCK, int32_t(0x80020023)},
      {EINPROGRESS, int32_t(0x80020024)}, {ENOTEMPTY, int32_t(0x80020042)},
      {EBADF, int32_t(0x80020009)},       {EEXIST, int32_t(0x80020011)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quvKernelError(platform::FromLinuxErrno(c.linux_errno)), c.code) << c.linux_errno;
}

TEST_F(KernelTest, FailingCallsReturnTheMappedErrno) {
  int pipe_fds[2];
  // The pipe is non-blocking, so reading it while empty fails at once instead of hanging the test.
  ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
  root_.MakeDir("/full");
  root_.WriteFile("/full/file", "x");
  root_.WriteFile("/exists", "x");
  char byte;
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
  } cases[] = {
      {"open of a missing file", [] { return quvKernelOpen("/missing", 0, 0); },
       int32_t(0x80020002)},
      {"read of an empty non-blocking pipe", [&] { return quvKernelRead(pipe_fds[0], &byte, 1); },
       int32_t(0x80020023)},
      {"exclusive create of an existing file",
       [] { return quvKernelOpen("/exists", kPlatformCreateExclusive, 0644); },
       int32_t(0x80020011)},
      {"rmdir of a full folder", [] { return quvKernelRmdir("/full"); }, int32_t(0x80020042)},
      {"close of a closed descriptor", [] { return quvKernelClose(987654); }, int32_t(0x80020009)},
      {"null path", [] { return quvKernelUnlink(nullptr); }, int32_t(0x8002000E)},
      // An empty path names nothing, not the root.
      {"open of an empty path", [] { return quvKernelOpen("", 0, 0); }, int32_t(0x80020002)},
      {"rename to an empty path", [] { return quvKernelRename("/exists", ""); },
       int32_t(0x80020002)},
      {"null time of day", [] { return quvKernelGettimeofday(nullptr); }, int32_t(0x8002000E)},
      {"unknown clock",
       [] {
         timespec ts;
         return quvKernelClockGettime(3, &ts);
       },
       int32_t(0x80020016)},
  };
  // Each case's code matches an entry of the tables above: ENOENT for the missing and empty paths,
  // EAGAIN for the pipe, EEXIST, ENOTEMPTY, EBADF, EFAULT for a null pointer, and EINVAL for clock
  // id 3.
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// The syncs are durable steps (so that the tests see them), with the results they always had.
TEST_F(KernelTest, SyncsAreDurableStepsWithTheirResults) {
  // The file must exist first: open flag 2 is not a create flag.
  root_.WriteFile("/f", "x");
  const int32_t fd = quvKernelOpen("/f", 2, 0);
  ASSERT_GE(fd, 0);
  // The steps are recorded only between StartLog and StopLog, so the close after StopLog is
  // outside the comparison.
  platform::durable::StartLog();
  EXPECT_EQ(quvKernelFsync(fd), 0);
  EXPECT_EQ(quvKernelFsync(987654), int32_t(0x80020009));
  quvKernelSync();
  const std::vector<platform::durable::Call> log = platform::durable::StopLog();
  EXPECT_EQ(quvKernelClose(fd), 0);
  using platform::durable::Step;
  // A failing fsync is still logged, with an empty path and kEBADF as its result. The whole-system
  // sync is logged against "/".
  EXPECT_EQ(log, (std::vector<platform::durable::Call>{{Step::kSyncFile, "/f", 0},
                                                       {Step::kSyncFile, "", platform::kEBADF},
                                                       {Step::kSyncAll, "/", 0}}));
}

TEST_F(KernelTest, PathsResolveUnderTheRootAndFlagsAreThePlatforms) {
  // The mkdir has not happened yet, so the create fails with the ENOENT code and no folder is made
  // on the way.
  int fd = quvKernelOpen("/user/data.bin", kPlatformCreateWriteTruncate, 0640);
  ASSERT_EQ(fd, int32_t(0x80020002)) << "the folder does not exist yet";
  ASSERT_EQ(quvKernelMkdir("/user", 0755), 0);
  fd = quvKernelOpen("/user/data.bin", kPlatformCreateWriteTruncate,
                     0x10000 | 0640);  // high bits cut
  ASSERT_GE(fd, 0);
  EXPECT_EQ(quvKernelWrite(fd, "abcdef", 6), 6);
  struct stat st;
  ASSERT_EQ(quvKernelFstat(fd, &st), 0);
  // Only the permission bits are compared, which shows the 0x10000 bit was dropped and 0640 kept.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(quvKernelClose(fd), 0);
  EXPECT_EQ(root_.ReadFile("/user/data.bin"), "abcdef");
  // "." and ".." segments resolve like a normal path and reach the same file under the root.
  ASSERT_EQ(quvKernelStat("/user/../user/./data.bin", &st), 0);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(quvKernelRename("/user/data.bin", "/user/moved.bin"), 0);
  EXPECT_EQ(root_.ReadFile("/user/moved.bin"), "abcdef");
  EXPECT_EQ(quvKernelUnlink("/user/moved.bin"), 0);
  EXPECT_EQ(quvKernelRmdir("/user"), 0);
}

// Removing and moving by a path never follow a link on the way, and in a folder that is not the
// daemon's own (root's 01777, or another user's that only the user may write) leave another
// user's entries where they are (0x80020001); the daemon's own entries there move and go.
TEST_F(KernelTest, RemovalsAndMovesLeaveAnotherUsersEntries) {
  // Giving files to another user needs chown, which requires root, so the test skips without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  constexpr int32_t kRefused = int32_t(0x80020001u);
  const uid_t user = quvtest::kOtherUser;
  // Each folder kind is checked in turn. The loop body creates its own folder, so the two passes
  // share no entries.
  for (bool users_folder : {false, true}) {
    SCOPED_TRACE(users_folder ? "the user's 0755 folder" : "root's 01777 folder");
    const std::string folder = users_folder ? "/bsub" : "/shared";
    root_.MakeDir(folder);
    root_.WriteFile(folder + "/b.txt", "B's bytes");
    root_.MakeDir(folder + "/bdir");
    root_.WriteFile(folder + "/mine.txt", "the daemon's");
    for (const char* entry : {"/b.txt", "/bdir"}) {
      // Only b.txt and bdir go to the other user; mine.txt stays the daemon's own.
      ASSERT_EQ(::chown(root_.Path(folder + entry).c_str(), user, user), 0);
    }
    // The folder is made the other user's, or root's sticky 01777, only after the entries exist,
    // so setting them up is not itself refused.
    ASSERT_EQ(::chmod(root_.Path(folder).c_str(), users_folder ? 0755 : 01777), 0);
    if (users_folder) ASSERT_EQ(::chown(root_.Path(folder).c_str(), user, user), 0);
    EXPECT_EQ(quvKernelUnlink((folder + "/b.txt").c_str()), kRefused);
    EXPECT_EQ(quvKernelRename((folder + "/b.txt").c_str(), "/moved.txt"), kRefused);
    // Renaming the daemon's file onto the other user's entry is refused too, since it would
    // replace that entry.
    EXPECT_EQ(quvKernelRename((folder + "/mine.txt").c_str(), (folder + "/b.txt").c_str()),
              kRefused);
    EXPECT_EQ(quvKernelRmdir((folder + "/bdir").c_str()), kRefused);
    // After the refusals, the other user's file still has its bytes and the folder still exists
    // with its owner.
    EXPECT_EQ(root_.ReadFile(folder + "/b.txt"), "B's bytes");
    struct stat st {};
    ASSERT_EQ(::lstat(root_.Path(folder + "/bdir").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
    // The daemon's own entry in the same folder can still be renamed and then unlinked.
    EXPECT_EQ(quvKernelRename((folder + "/mine.txt").c_str(), (folder + "/again.txt").c_str()), 0);
    EXPECT_EQ(quvKernelUnlink((folder + "/again.txt").c_str()), 0);
  }
}

TEST_F(KernelTest, PreadLeavesTheOffsetAndFcntlSpeaksPlatformFlags) {
  root_.WriteFile("/f", "0123456789");
  int fd = quvKernelOpen("/f", 2, 0);
  ASSERT_GE(fd, 0);
  char buf[4] = {};
  // pread reads three bytes at offset 5, "567", without moving the file offset.
  EXPECT_EQ(quvKernelPread(fd, buf, 3, 5), 3);
  EXPECT_EQ(std::string(buf, 3), "567");
  // The offset is still 0 after the pread, so the next plain read returns "01".
  EXPECT_EQ(quvKernelLseek(fd, 0, SEEK_CUR), 0);
  EXPECT_EQ(quvKernelRead(fd, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "01");

  // Commands 3 and 4 are the platform's get-flags and set-flags. The flags come back in the
  // platform's numbering.
  int32_t flags = quvKernelFcntl(fd, 3 /* get flags */, 0);
  ASSERT_GE(flags, 0);
  EXPECT_EQ(flags & kPlatformNonBlock, 0);
  EXPECT_EQ(quvKernelFcntl(fd, 4 /* set flags */, flags | kPlatformNonBlock), 0);
  // The host's own fcntl confirms that the platform flag reached the descriptor as O_NONBLOCK.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the platform's 0x4 is Linux's O_NONBLOCK";
  EXPECT_EQ(quvKernelFcntl(fd, 3, 0) & kPlatformNonBlock, kPlatformNonBlock);
  // The record-lock command is refused with the EINVAL code.
  EXPECT_EQ(quvKernelFcntl(fd, 12 /* record lock */, 0), int32_t(0x80020016));
  quvKernelClose(fd);
}

TEST_F(KernelTest, LseekReturnsSixtyFourBitOffsetsAndSignExtendedFailures) {
  int fd = quvKernelOpen("/sparse", kPlatformCreateWriteTruncate, 0600);
  ASSERT_GE(fd, 0);
  // 5 << 30 is 5,368,709,120, past the 32-bit range, so returning it whole proves the offset is
  // not truncated.
  const int64_t five_gib = int64_t(5) << 30;
  EXPECT_EQ(quvKernelLseek(fd, five_gib, SEEK_SET), five_gib);
  EXPECT_EQ(quvKernelClose(fd), 0);
  int64_t failed = quvKernelLseek(fd, 0, SEEK_SET);
  // The fd was closed above, so lseek fails. The 32-bit code 0x80020009 is negative, and sign
  // extension fills the upper half with ones while the low 32 bits stay the code.
  EXPECT_EQ(static_cast<uint64_t>(failed), 0xFFFFFFFF80020009ull);
  EXPECT_EQ(static_cast<int32_t>(failed), int32_t(0x80020009));
}

// The 44-byte buffer holds "/system_tmp/" (12 bytes), at most 31 name bytes and a terminating
// zero. A longer name is cut to 31 bytes; ".", ".." and names with a slash are refused. "..hidden"
// is only a name that starts with dots and is accepted.
TEST(KernelIpcPath, FitsFortyFourBytesAndStaysInItsFolder) {
  const std::string n31(31, 'a');
  const std::string n40 = std::string(31, 'b') + "123456789";
  struct Case {
    const char* name;
    int32_t rc;
    const char* path;
  } cases[] = {
      {"sock", 0, "/system_tmp/sock"},
      {n31.c_str(), 0, nullptr},
      {n40.c_str(), 0, nullptr},
      {".", int32_t(0x80020016), nullptr},
      {"..", int32_t(0x80020016), nullptr},
      {"../etc", int32_t(0x80020016), nullptr},
      {"a/b", int32_t(0x80020016), nullptr},
      {"..hidden", 0, "/system_tmp/..hidden"},
  };
  for (const auto& c : cases) {
    // Four spare bytes filled with 0x7F let the test see whether anything was written past byte
    // 44.
    char buf[kQuvKernelIpcPathSize + 4];
    std::memset(buf, 0x7F, sizeof buf);
    ASSERT_EQ(quvKernelGetIpcPath(c.name, buf), c.rc) << c.name;
    if (c.rc != 0) continue;
    EXPECT_EQ(buf[kQuvKernelIpcPathSize], 0x7F) << "nothing past 44 bytes";
    if (c.path) {
      EXPECT_STREQ(buf, c.path);
    }
  }
  char buf[kQuvKernelIpcPathSize];
  ASSERT_EQ(quvKernelGetIpcPath(n31.c_str(), buf), 0);
  // 12 prefix bytes plus 31 name bytes give the 43-character maximum.
  EXPECT_EQ(std::strlen(buf), 43u);
  EXPECT_EQ(std::string(buf), "/system_tmp/" + n31);
  ASSERT_EQ(quvKernelGetIpcPath(n40.c_str(), buf), 0);
  EXPECT_EQ(std::string(buf), "/system_tmp/" + std::string(31, 'b'));
  EXPECT_EQ(quvKernelGetIpcPath(nullptr, buf), int32_t(0x80020016));
  EXPECT_EQ(quvKernelGetIpcPath("x", nullptr), int32_t(0x80020016));
}

class KernelVersionTest : public KernelTest {
 protected:
  // Writes a registry holding only the version entry, then starts the kernel layer so the getter
  // reads that value.
  void StartRegistryWith(int32_t version) {
    quvtools::RegImage image;
    image.entries.push_back(quvtools::IntEntry(kQuvRegKeySystemSwVersion, version));
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvKernelYolInit(), 0);
  }
};

// The version splits into a top byte and two 12-bit fields, each in lowercase hex. The top field
// is space-padded to two places and the others are zero-padded to three, so 0x01500000 gives "
// 1.500.000" and 0xFF123ABC gives "ff.123.abc".
TEST_F(KernelVersionTest, FormatsTheThreeFields) {
  struct Case {
    uint32_t version;
    const char* text;
  } cases[] = {
      {0x01500000, " 1.500.000"},
      {0x05050012, " 5.050.012"},
      {0xFF123ABC, "ff.123.abc"},
      {0x00000001, " 0.000.001"},
  };
  for (const auto& c : cases) {
    StartRegistryWith(static_cast<int32_t>(c.version));
    QuvKernelSystemSwVersion v;
    // Filling the record with 0x55 shows which bytes the call writes: the text past its end must
    // become zeros, while size keeps 0x55555555.
    std::memset(&v, 0x55, sizeof v);
    ASSERT_EQ(quvKernelGetSystemSwVersion(&v), 0);
    EXPECT_EQ(v.version, c.version);
    EXPECT_STREQ(v.text, c.text);
    for (size_t i = std::strlen(c.text); i < sizeof v.text; ++i)
      EXPECT_EQ(v.text[i], 0) << "zero-padded at " << i;
    EXPECT_EQ(v.size, 0x55555555u) << "size is the caller's";
  }
}

// No registry file is written. Start-up still succeeds, and the missing registry only shows when
// the getter returns 0x80020006.
TEST_F(KernelVersionTest, WithoutARegistryTheRecordIsLeftAlone) {
  ASSERT_EQ(quvKernelYolInit(), 0) << "the registry reports its failure through its getters";
  QuvKernelSystemSwVersion v;
  std::memset(&v, 0x55, sizeof v);
  QuvKernelSystemSwVersion before = v;
  EXPECT_EQ(quvKernelGetSystemSwVersion(&v), int32_t(0x80020006));
  // On that failure the record is byte-for-byte unchanged.
  EXPECT_EQ(std::memcmp(&v, &before, sizeof v), 0);
  EXPECT_EQ(quvKernelGetSystemSwVersion(nullptr), int32_t(0x80020016));
}

// A signal handler that does nothing: its only job is to cut a sleep short.
void NoteSignal(int) {}

// The SIGUSR1 handler is installed without SA_RESTART, so the signal interrupts the sleep. The old
// handler is restored at the end.
TEST_F(KernelTest, SleepReturnsTheSecondsNotSleptWhenASignalCutsIt) {
  struct sigaction sa = {};
  sa.sa_handler = NoteSignal;
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  FreezeClock();
  std::atomic<bool> done{false};
  std::atomic<unsigned> result{999};
  // The count of timed waiters before the thread starts lets the wait below spot the moment the
  // sleeper joins them.
  const int others = platform::clock::TimedWaiters();
  std::thread t([&] {
    result = quvKernelSleep(10);
    done = true;
  });
  // Once it sleeps, its ten seconds count from before the move.
  ASSERT_TRUE(quvtest::WaitForTimedWaiter(others, done));
  // Advance takes microseconds, so this is 3.2 s. That leaves 10 - 3.2 = 6.8 s, and quvKernelSleep
  // rounds it up to 7.
  platform::clock::Advance(3'200'000);
  // A signal that lands outside the wait itself is lost, so it is sent until one cuts the sleep.
  while (!done) {
    pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.join();
  EXPECT_EQ(result.load(), 7u) << "6.8 s left, rounded up";
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(KernelTest, SleepsRunOnTheDaemonsClock) {
  FreezeClock();
  const int64_t start = platform::clock::MonotonicUs();
  std::atomic<bool> done{false};
  std::thread t([&] {
    // 3600 s, then 1.5 s, then 2.5 s: 3604 s of daemon time in all, which is what the check after
    // the join expects as a minimum.
    EXPECT_EQ(quvKernelSleep(3600), 0u);
    EXPECT_EQ(quvKernelUsleep(1'500'000), 0);
    timespec req{2, 500'000'000}, rem{9, 9};
    EXPECT_EQ(quvKernelNanosleep(&req, &rem), 0);
    done = true;
  });
  // An hour and four seconds of daemon time, in steps, take a few milliseconds of real time.
  while (!done) {
    // Each step moves the daemon clock by 100 s, so the hour and four seconds pass in about 37
    // steps.
    platform::clock::Advance(100'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  EXPECT_GE(platform::clock::MonotonicUs() - start, 3'604'000'000LL);
  timespec bad{0, 1'000'000'000};
  // A tv_nsec of a full second is out of range and refused with the EINVAL code.
  EXPECT_EQ(quvKernelNanosleep(&bad, nullptr), int32_t(0x80020016));
}

TEST_F(KernelTest, SettingTheClockMovesTheDaemonsTimeNotTheHosts) {
  timeval before;
  ASSERT_EQ(quvKernelGettimeofday(&before), 0);
  // The new time is a day ahead with 250000 µs. The zone of -540 minutes is stored separately and
  // read back below.
  timeval set{before.tv_sec + 86400, 250000};
  struct timezone zone {
    - 540, 0
  };
  ASSERT_EQ(quvKernelSettimeofday(&set, &zone), 0);
  timeval after;
  ASSERT_EQ(quvKernelGettimeofday(&after), 0);
  EXPECT_NEAR(double(after.tv_sec - before.tv_sec), 86400.0, 2.0);
  timespec ts;
  ASSERT_EQ(quvKernelClockGettime(QUV_KERNEL_CLOCK_REALTIME, &ts), 0);
  EXPECT_NEAR(double(ts.tv_sec), double(after.tv_sec), 2.0);
  timeval host;
  gettimeofday(&host, nullptr);
  // The host's own clock is still near the first reading, so only the daemon's time moved.
  EXPECT_NEAR(double(host.tv_sec), double(before.tv_sec), 2.0);
  struct timezone zone_read {};
  ASSERT_EQ(quvKernelGettimezone(&zone_read), 0);
  EXPECT_EQ(zone_read.tz_minuteswest, -540);
  // A tv_usec of 1,000,000 is out of range and refused with the EINVAL code.
  timeval bad{0, 1'000'000};
  EXPECT_EQ(quvKernelSettimeofday(&bad, nullptr), int32_t(0x80020016));
}

TEST_F(KernelTest, MmapStoresTheAddressOnlyOnSuccess) {
  constexpr int kMapPrivateAnon = 0x1002;
  // The 0x1 sentinel shows whether the call wrote the output pointer.
  void* p = reinterpret_cast<void*>(0x1);
  ASSERT_EQ(quvKernelMmap(nullptr, 4096, 3, kMapPrivateAnon, -1, 0, &p), 0);
  ASSERT_NE(p, reinterpret_cast<void*>(0x1));
  static_cast<char*>(p)[0] = 1;
  EXPECT_EQ(quvKernelMunmap(p, 4096), 0);
  void* untouched = reinterpret_cast<void*>(0x1);
  // The descriptor is not open, so the map fails with the EBADF code and the output pointer must
  // keep its sentinel.
  EXPECT_EQ(quvKernelMmap(nullptr, 4096, 3, 0x0002, 987654, 0, &untouched), int32_t(0x80020009));
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1));
}

}  // namespace
