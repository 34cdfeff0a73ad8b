#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/errno.h"
#include "tests/support/planted.h"
#include "tests/support/temp_root.h"

namespace {

namespace beneath = platform::beneath;
using platform::kOpenCreate;
using platform::kOpenReadOnly;
using platform::kOpenReadWrite;
using platform::kOpenTruncate;
using platform::kOpenWriteOnly;

// Closes a result descriptor; hands back 0 or the platform's errno of a failure.
int Outcome(int fd) {
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

struct Call {
  const char* what;
  std::function<int()> call;  // 0 or the platform's errno
};

// Every call that writes, sizes, moves or removes by a device path.
std::vector<Call> WritingCalls(const std::string& path) {
  return {
      {"open read-write",
       [path] { return Outcome(beneath::OpenBeneath(path, kOpenReadWrite, 0)); }},
      {"open created",
       [path] { return Outcome(beneath::OpenBeneath(path, kOpenReadWrite | kOpenCreate, 0660)); }},
      {"open truncated",
       [path] {
         return Outcome(
             beneath::OpenBeneath(path, kOpenWriteOnly | kOpenCreate | kOpenTruncate, 0660));
       }},
      {"create sized",
       [path] { return Outcome(beneath::CreateBeneath(path, kOpenReadWrite, 0660, 1 << 20)); }},
      {"remove", [path] { return beneath::RemoveBeneath(path) == 0 ? 0 : errno; }},
      {"rename away",
       [path] { return beneath::RenameBeneath(path, "/update/moved") == 0 ? 0 : errno; }},
      {"rename onto",
       [path] { return beneath::RenameBeneath("/update/mine", path) == 0 ? 0 : errno; }},
      {"move away",
       [path] { return beneath::MoveFileBeneath(path, "/update/moved") == 0 ? 0 : errno; }},
  };
}

TEST(BeneathTest, NoCallGoesThroughALinkedFolder) {
  for (const char* path : {"/update/sub/x.img", "/update/sub/deeper/x.img"}) {
    quvtest::TempRoot root;
    quvtest::PlantedTargets outside;
    outside.File("x.img", "host bytes");
    outside.File("deeper/x.img", "more host bytes");
    root.WriteFile("/update/mine", "mine");
    quvtest::PlantLink(root.Path("/update/sub"), outside.dir());
    for (const Call& c : WritingCalls(path)) {
      SCOPED_TRACE(std::string(path) + ": " + c.what);
      int e = c.call();
      EXPECT_TRUE(e == platform::kELOOP || e == platform::kENOTDIR) << e;
    }
    unsigned mode = 0;
    EXPECT_EQ(beneath::StatBeneath(path, &mode, nullptr, nullptr), -1);
    EXPECT_EQ(outside.Changes(), "");
    EXPECT_EQ(root.ReadFile("/update/mine"), "mine");
  }
}

TEST(BeneathTest, ALinkAtTheNameIsReplacedOrRefusedNeverFollowed) {
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;           // 0: done on a file of the root's own
    bool link_survives;  // the link is still there afterwards
  };
  const std::string path = "/update/x.img.net.temp";
  const Case cases[] = {
      {"open read-write", [&] { return Outcome(beneath::OpenBeneath(path, kOpenReadWrite, 0)); },
       platform::kELOOP, true},
      {"open read-only", [&] { return Outcome(beneath::OpenBeneath(path, kOpenReadOnly, 0)); },
       platform::kELOOP, true},
      {"open created",
       [&] { return Outcome(beneath::OpenBeneath(path, kOpenReadWrite | kOpenCreate, 0660)); },
       platform::kELOOP, true},
      {"open truncated",
       [&] {
         return Outcome(
             beneath::OpenBeneath(path, kOpenWriteOnly | kOpenCreate | kOpenTruncate, 0660));
       },
       0, false},
      {"create sized",
       [&] { return Outcome(beneath::CreateBeneath(path, kOpenReadWrite, 0660, 4096)); }, 0, false},
      {"move", [&] { return beneath::MoveFileBeneath(path, "/update/y") == 0 ? 0 : errno; },
       platform::kELOOP, true},
      {"remove", [&] { return beneath::RemoveBeneath(path) == 0 ? 0 : errno; }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quvtest::TempRoot root;
    quvtest::PlantedTargets outside;
    std::string target = outside.File("victim", "the host's own bytes");
    root.MakeDir("/update");
    quvtest::PlantLink(root.Path(path), target);
    EXPECT_EQ(c.call(), c.error);
    EXPECT_EQ(outside.Changes(), "");
    struct stat st {};
    bool there = ::lstat(root.Path(path).c_str(), &st) == 0;
    EXPECT_EQ(there && S_ISLNK(st.st_mode), c.link_survives);
    if (there && !S_ISLNK(st.st_mode)) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0660u);
      EXPECT_EQ(st.st_nlink, 1u);
    }
  }
}

TEST(BeneathTest, FifosAndHardLinksAreNotFilesToWrite) {
  quvtest::TempRoot root;
  quvtest::PlantedTargets outside;
  root.MakeDir("/update");
  ASSERT_EQ(::mkfifo(root.Path("/update/fifo").c_str(), 0666), 0);
  // A hard link to a file of the same file system: the second name of another file.
  root.WriteFile("/user/other", "another user's bytes");
  ASSERT_EQ(::link(root.Path("/user/other").c_str(), root.Path("/update/hard").c_str()), 0);
  struct Case {
    const char* path;
    unsigned flags;
  };
  const Case cases[] = {
      {"/update/fifo", kOpenReadOnly},
      {"/update/fifo", kOpenWriteOnly},
      {"/update/fifo", kOpenReadWrite | kOpenCreate},
      {"/update/hard", kOpenReadWrite},
      {"/update/hard", kOpenWriteOnly | kOpenCreate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
    // Never waits on the FIFO: a blocking open would hang the test here.
    EXPECT_EQ(Outcome(beneath::OpenBeneath(c.path, c.flags, 0660)), platform::kEFTYPE);
  }
  EXPECT_EQ(beneath::MoveFileBeneath("/update/hard", "/update/moved"), -1);
  EXPECT_EQ(errno, platform::kEFTYPE);
  EXPECT_EQ(root.ReadFile("/user/other"), "another user's bytes");
  // Reading a file of several links is harmless.
  EXPECT_EQ(Outcome(beneath::OpenBeneath("/update/hard", kOpenReadOnly, 0)), 0);
}

TEST(BeneathTest, FilesAreCreatedSizedKeptAndMoved) {
  quvtest::TempRoot root;
  root.MakeDir("/update");
  ::umask(077);
  int fd = beneath::CreateBeneath("/update/a.temp", kOpenReadWrite, 0770, 1 << 20);
  ::umask(022);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  ASSERT_EQ(::pwrite(fd, "resume", 6, 100), 6);
  ::close(fd);
  // Opened again without truncation: the bytes are kept.
  fd = beneath::OpenBeneath("/update/a.temp", kOpenReadWrite | kOpenCreate, 0770);
  ASSERT_GE(fd, 0);
  char buf[6] = {};
  ASSERT_EQ(::pread(fd, buf, 6, 100), 6);
  EXPECT_EQ(std::string(buf, 6), "resume");
  ::close(fd);
  unsigned long long size = 0;
  unsigned links = 0, mode = 0;
  ASSERT_EQ(beneath::StatBeneath("/update/a.temp", &mode, &size, &links), 0);
  EXPECT_TRUE(S_ISREG(mode));
  EXPECT_EQ(size, 1u << 20);
  EXPECT_EQ(links, 1u);
  // Missing folders are made only when asked.
  EXPECT_EQ(beneath::OpenFolder("/user/pyrk/task"), -1);
  EXPECT_EQ(errno, platform::kENOENT);
  EXPECT_EQ(Outcome(beneath::OpenFolder("/user/pyrk/task", true, 0770)), 0);
  ASSERT_EQ(beneath::MoveFileBeneath("/update/a.temp", "/user/pyrk/task/a"), 0);
  EXPECT_EQ(root.ReadFile("/user/pyrk/task/a").size(), 1u << 20);
  EXPECT_EQ(beneath::StatBeneath("/update/a.temp", nullptr, nullptr, nullptr), -1);
  // A folder is not a file to move or to create over.
  EXPECT_EQ(beneath::MoveFileBeneath("/user/pyrk", "/update/p"), -1);
  EXPECT_EQ(Outcome(beneath::CreateBeneath("/user/pyrk", kOpenWriteOnly, 0770, 0)),
            platform::kEISDIR);
  EXPECT_EQ(Outcome(beneath::CreateBeneath("/", kOpenWriteOnly, 0770, 0)), platform::kEINVAL);
}

}  // namespace
