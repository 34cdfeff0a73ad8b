// What the transfer service relies on of the framework's files and the kernel calls: the
// platform's open flags taken as they are, and errors in the platform's numbering.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/quv_kernel.h"
#include "mox/dir.h"
#include "mox/file.h"
#include "pyrk/base/obr_file.h"
#include "tests/support/temp_root.h"

namespace {

class ContractTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = umask(0); }
  void TearDown() override { umask(old_umask_); }

  unsigned Mode(const std::string& device_path) const {
    struct stat st;
    return ::stat(root_.Path(device_path).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  quvtest::TempRoot root_;
  mode_t old_umask_ = 0;
};

TEST_F(ContractTest, FilesTakeThePlatformsOpenFlags) {
  struct Case {
    unsigned flags;
    bool readable;
  } cases[] = {{0x601, false}, {0x602, true}};
  root_.MakeDir("/user");
  for (const Case& c : cases) {
    char path_text[32];
    std::snprintf(path_text, sizeof path_text, "/user/f%x", c.flags);
    std::string path = path_text;
    int status = 1;
    auto file = mox::LocalFile::Open(path.c_str(), c.flags, 0770, &status);  // created
    ASSERT_TRUE(file) << std::hex << c.flags;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Mode(path), 0770u);
    EXPECT_EQ(file->Write("abc", 3), 3);
    file->Close();
    root_.WriteFile(path, "a longer content");
    file = mox::LocalFile::Open(path.c_str(), c.flags, 0770, &status);  // truncated
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetFileSize(), 0);
    char byte;
    EXPECT_EQ(file->Read(&byte, 1) == 0, c.readable) << std::hex << c.flags;
    file->Close();
  }

  // 0xE01: the exclusive create refuses an existing file and leaves it alone.
  int status = 0;
  auto file = mox::LocalFile::Open("/user/f601", 0xE01, 0770, &status);
  EXPECT_FALSE(file);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(errno, 17);  // the platform's EEXIST
  EXPECT_EQ(obr::ObrOpenError(status), int32_t(0x80020011u));
  file = mox::LocalFile::Open("/user/fnew", 0xE01, 0770, &status);
  EXPECT_TRUE(file);

  // 0x2 opens an existing file only.
  file = mox::LocalFile::Open("/user/none", 0x2, 0770, &status);
  EXPECT_FALSE(file);
  EXPECT_EQ(obr::ObrOpenError(status), int32_t(0x80020002u));
}

TEST_F(ContractTest, TryAgainReadsAsThePlatformsNumber) {
  root_.MakeDir("/user");
  ASSERT_EQ(mkfifo(root_.Path("/user/fifo").c_str(), 0600), 0);
  // Read-write and non-blocking (0x4): an empty pipe has no data yet and no end.
  int fd = quvKernelOpen("/user/fifo", 0x2 | 0x4, 0);
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_EQ(quvKernelRead(fd, &byte, 1), int32_t(0x80020023u));
  quvKernelClose(fd);

  int status = 0;
  auto file = mox::LocalFile::Open("/user/fifo", 0x2 | 0x4, 0, &status);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Read(&byte, 1), -1);
  EXPECT_EQ(errno, 35);  // the platform's EAGAIN
  EXPECT_EQ(obr::ObrFileError(-1), int32_t(0x80020023u));
}

TEST_F(ContractTest, PathOperationsAndListings) {
  EXPECT_EQ(mox::LocalFile::GetFileSize("/user/missing"), -1);
  EXPECT_EQ(mox::LocalFile::RemoveFile("/user/missing"), -1);
  EXPECT_EQ(mox::LocalFile::RenameFile("/user/missing", "/user/other"), -1);
  EXPECT_EQ(mox::Dir::Remove("/user/missing"), 0);
  root_.WriteFile("/user/d/file", "12345");
  root_.MakeDir("/user/d/sub");
  EXPECT_EQ(mox::LocalFile::GetFileSize("/user/d/file"), 5);
  EXPECT_EQ(mox::Dir::Remove("/user/d"), -1);  // not empty

  mox::Dir dir;
  ASSERT_EQ(dir.Open("/user/d"), 0);
  mox::DirEnt entry;
  int files = 0, folders = 0;
  while (dir.Read(&entry) == 0) {
    if (entry.name == "file") files += entry.kind == 1;
    if (entry.name == "sub") folders += entry.kind == 0;
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(folders, 1);

  // A positioned read leaves the file offset alone.
  int fd = quvKernelOpen("/user/d/file", 0, 0);
  ASSERT_GE(fd, 0);
  char buffer[2];
  EXPECT_EQ(quvKernelPread(fd, buffer, 2, 3), 2);
  EXPECT_EQ(std::string(buffer, 2), "45");
  EXPECT_EQ(quvKernelLseek(fd, 0, 1), 0);
  quvKernelClose(fd);
}

}  // namespace
