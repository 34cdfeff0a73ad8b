/*
 * Drives mox::LocalFile through its static Open and its File interface against files in a per-test
 * temporary root, checking each return value, errno in the platform's numbering and the bytes left
 * on disk. Cases cover how open flags are translated, argument checks, synchronous reads, writes
 * and seeks, the single asynchronous request that blocks every other operation until WaitAsync,
 * sync logging through platform/durable, destruction with a request pending, shared-pointer
 * ownership, reopening, OpenUrl, the static path operations and implementations taken from a heap.
 * OpenDescriptors counts show descriptors being closed rather than leaked.
 */
#include "mox/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mox/mox_result.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "tests/support/temp_root.h"

namespace {

using mox::File;
using mox::LocalFile;
using mox::common::SharedPtr;

// The platform's open flags and whence values, as every caller passes them.
constexpr unsigned kRead = platform::kOpenReadOnly;
constexpr unsigned kReadWrite = platform::kOpenReadWrite;
constexpr unsigned kCreateTruncate =
    platform::kOpenReadWrite | platform::kOpenCreate | platform::kOpenTruncate;
constexpr int kFromStart = 0, kFromHere = 1, kFromEnd = 2;

// Character i is '0' + i % 10, so Digits(12) is "012345678901" and a read of n bytes from offset 0
// must equal Digits(n).
std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char('0' + i % 10);
  return s;
}

// Counts the descriptors below 1024 that fstat accepts. Only the difference between two counts is
// used, so nothing else may open or close descriptors between them.
int OpenDescriptors() {
  struct stat st;
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += ::fstat(fd, &st) == 0;
  return n;
}

// root_ reads and writes files by the same device paths the tests give LocalFile; root_.Path gives
// the host path that ::symlink and ::mkfifo need.
class LocalFileTest : public ::testing::Test {
 protected:
  quvtest::TempRoot root_;
};

// error starts at a value Open never returns, so the -1 checked below must have been written by
// Open.
TEST_F(LocalFileTest, OpenOfAMissingFileFailsWithMinusOne) {
  int error = 12345;
  SharedPtr<File> f = LocalFile::Open("/user/missing", kRead, 0, &error);
  EXPECT_FALSE(f);
  EXPECT_EQ(error, -1);
  EXPECT_EQ(errno, platform::kENOENT);
  // Without an error word too.
  EXPECT_FALSE(LocalFile::Open("/user/missing", kRead, 0, nullptr));
}

// Every caller passes the platform's open flags; each must reach Linux with its meaning, and a
// failure must leave the platform's error number (ELOOP is 62 there, 40 on Linux).
TEST_F(LocalFileTest, OpenTakesThePlatformsFlags) {
  // umask can only be read by setting it, so the old mask is put straight back. Created files get
  // mode & ~mask: with a mask of 022, 0770 becomes 0750.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct Case {
    const char* name;
    unsigned flags;
    const char* before;  // null: the file does not exist; "/": a directory; "->": a link to /t
    const char* write;   // written after a successful open, or null
    int errno_out;       // 0: the open succeeds
    const char* after;   // the file's bytes afterwards
  };
  // The flags are the platform's numbers, as the header describes; each row's name says what its
  // flags combine.
  const Case cases[] = {
      {"write-only create truncate, missing", 0x601, nullptr, "new", 0, "new"},
      {"write-only create truncate, existing", 0x601, "old text", "new", 0, "new"},
      {"read-write create truncate", 0x602, "old text", "ab", 0, "ab"},
      {"exclusive create, missing", 0xE01, nullptr, "x", 0, "x"},
      {"exclusive create, existing", 0xE01, "old", nullptr, platform::kEEXIST, "old"},
      {"create read-only", 0x200, nullptr, nullptr, 0, ""},
      {"append", 0x209, "old", "new", 0, "oldnew"},
      {"write keeps the rest", 0x001, "old text", "NEW", 0, "NEW text"},
      {"missing without create", 0x000, nullptr, nullptr, platform::kENOENT, nullptr},
      {"no-follow on a link", 0x100, "->", nullptr, platform::kELOOP, "target"},
      {"directory flag on a file", 0x20000, "file", nullptr, platform::kENOTDIR, "file"},
      {"writing a directory", 0x001, "/", nullptr, platform::kEISDIR, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own path (/t0, /t1, ...), so no case sees a file left by an earlier one.
    std::string path = "/t" + std::to_string(n++);
    if (c.before && std::string(c.before) == "/") {
      root_.MakeDir(path);
    } else if (c.before && std::string(c.before) == "->") {
      root_.WriteFile(path + ".target", "target");
      // The link target is a host path, so the link resolves outside the platform's path
      // translation; the no-follow open must refuse it with the platform's ELOOP.
      ASSERT_EQ(::symlink(root_.Path(path + ".target").c_str(), root_.Path(path).c_str()), 0);
    } else if (c.before) {
      root_.WriteFile(path, c.before);
    }
    // Both start at values this open would not leave, so the checks below see only what this open
    // wrote.
    int error = 1;
    errno = 0;
    SharedPtr<File> f = LocalFile::Open(path.c_str(), c.flags, 0770, &error);
    if (c.errno_out != 0) {
      EXPECT_FALSE(f);
      EXPECT_EQ(error, -1);
      EXPECT_EQ(errno, c.errno_out);
    } else {
      ASSERT_TRUE(f);
      EXPECT_EQ(error, 0);
      if (c.write) {
        const unsigned size = unsigned(std::strlen(c.write));
        EXPECT_EQ(f->Write(c.write, size), int(size));
      }
      // The mode is checked only for files this open created, since an existing file keeps its own
      // mode.
      if (!c.before) {
        mox::FileStat st{};
        ASSERT_EQ(f->Getstat(&st), 0);
        EXPECT_EQ(st.mode & 0777, 0770 & ~mask) << "created with the given mode";
      }
      // Drops the only reference, so the descriptor is closed before the file's bytes are read
      // back.
      f.Reset();
    }
    if (c.after) {
      EXPECT_EQ(root_.ReadFile(path), c.after);
    }
  }
}

// Open checks the argument (non-null, kind 1) before it looks at the implementation. OpenAsync
// makes the same check, then refuses an open file, then forwards to the implementation, which
// never supports it.
TEST_F(LocalFileTest, OpenArgumentsAreChecked) {
  root_.WriteFile("/f", "abc");
  LocalFile file;
  File::OpenArg wrong_kind{2, "/f", kRead, 0};
  EXPECT_EQ(file.Open(&wrong_kind), mox::kMoxErrFileBadOpenArg);
  EXPECT_EQ(file.Open(nullptr), mox::kMoxErrFileBadOpenArg);
  EXPECT_FALSE(file.IsOpened());
  File::OpenArg ok{1, "/f", kRead, 0};
  EXPECT_EQ(file.OpenAsync(&wrong_kind), mox::kMoxErrFileBadOpenArg);
  EXPECT_EQ(file.OpenAsync(&ok), mox::kMoxErrFileNotSupported);
  ASSERT_EQ(file.Open(&ok), 0);
  EXPECT_EQ(file.OpenAsync(&ok), mox::kMoxErrFileAlreadyOpen);
}

TEST_F(LocalFileTest, NeverOpenedFile) {
  LocalFile file;
  EXPECT_EQ(file.Close(), mox::kMoxErrFileNotOpen);
  char buffer[4];
  // The implementation still holds descriptor -1, so read(2) fails and the result is -1.
  EXPECT_EQ(file.Read(buffer, sizeof buffer), -1);
  EXPECT_FALSE(file.IsOpened());
  EXPECT_EQ(file.SetFlag(1), mox::kMoxErrFileFlagNotSupported);
  EXPECT_EQ(file.ClearFlag(1), mox::kMoxErrFileFlagNotSupported);
  EXPECT_EQ(file.GetFileType(), 1);
  EXPECT_EQ(file.GetCapability(), 0x7FFF);
}

TEST_F(LocalFileTest, WriteReadSeekAndTheEnd) {
  root_.MakeDir("/user");
  int error = 1;
  SharedPtr<File> f = LocalFile::Open("/user/data", kCreateTruncate, 0644, &error);
  ASSERT_TRUE(f);
  EXPECT_EQ(error, 0);
  std::string text = Digits(300);
  EXPECT_EQ(f->Write(text.data(), unsigned(text.size())), 300);
  EXPECT_EQ(f->Flush(), 0);
  EXPECT_EQ(f->GetFileSize(), 300);
  // lseek answers the new offset, which for whence 2 and offset 0 is the size.
  EXPECT_EQ(f->Seek(0, kFromEnd), 300);  // whence 2: the size
  // IsEof seeks to the end and compares that offset with the current one, then seeks back.
  EXPECT_TRUE(f->IsEof());
  char buffer[64];
  EXPECT_EQ(f->Read(buffer, sizeof buffer), 0);  // at the end
  EXPECT_TRUE(f->IsEof());
  EXPECT_EQ(f->Seek(0, kFromHere), 300) << "IsEof leaves the offset alone";
  EXPECT_EQ(f->Seek(10, kFromStart), 10);
  EXPECT_FALSE(f->IsEof());
  EXPECT_EQ(f->Seek(0, kFromHere), 10);
  EXPECT_EQ(f->Read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "01234");
  EXPECT_EQ(f->Seek(-10, kFromEnd), 290);
  // lseek rejects whence 7; errno is translated to the platform's EINVAL.
  EXPECT_EQ(f->Seek(0, 7), -1) << "bad whence";
  EXPECT_EQ(errno, platform::kEINVAL);
  EXPECT_EQ(root_.ReadFile("/user/data"), text);

  mox::FileStat st{};
  EXPECT_EQ(f->Getstat(&st), 0);
  EXPECT_EQ(st.mode & 0xF000, 0x8000);
  EXPECT_EQ(st.mode & 0777, 0644);
  EXPECT_EQ(st.size, 300);
  EXPECT_EQ(st.attributes, 0u);
  EXPECT_GT(st.mtime, 1'600'000'000);
  EXPECT_EQ(f->Close(), 0);
  EXPECT_FALSE(f->IsOpened());
  EXPECT_EQ(f->Close(), mox::kMoxErrFileNotOpen);
}

// Seeking to 100 first shows that the asynchronous read ignores the descriptor's offset.
TEST_F(LocalFileTest, OneAsynchronousRequestAtATime) {
  root_.WriteFile("/f", Digits(200));
  SharedPtr<File> f = LocalFile::Open("/f", kReadWrite, 0, nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->WaitAsync(nullptr), mox::kMoxErrFileNoAsyncPending);
  ASSERT_EQ(f->Seek(100, kFromStart), 100);
  char buffer[16] = {};
  ASSERT_EQ(f->ReadAsync(buffer, 16), 0);
  // Everything synchronous, and a second request, waits for WaitAsync.
  char other[4];
  EXPECT_EQ(f->Read(other, 4), mox::kMoxErrFileAsyncPending);
  EXPECT_EQ(f->Write(other, 4), mox::kMoxErrFileAsyncPending);
  // Seek carries the code in the low 32 bits of its 64-bit result, so the expected value goes
  // through uint32_t.
  EXPECT_EQ(f->Seek(0, kFromStart), int64_t(uint32_t(mox::kMoxErrFileAsyncPending)));
  EXPECT_EQ(f->Flush(), mox::kMoxErrFileAsyncPending);
  EXPECT_EQ(f->ReadAsync(other, 4), mox::kMoxErrFileAsyncPending);
  EXPECT_EQ(f->FlushAsync(), mox::kMoxErrFileAsyncPending);
  EXPECT_EQ(f->Close(), mox::kMoxErrFileAsyncPending);
  int64_t untouched = 77;
  // WaitAsync never writes its result argument, so the 77 survives.
  EXPECT_EQ(f->WaitAsync(&untouched), 0);
  EXPECT_EQ(untouched, 77);
  // The request read the file's first bytes, not those at the offset, and left the offset.
  EXPECT_EQ(std::string(buffer, 16), Digits(16));
  // The request used its own offset 0 and left the descriptor's offset at 100.
  EXPECT_EQ(f->Seek(0, kFromHere), 100);
  EXPECT_EQ(f->Read(other, 4), 4);
  EXPECT_EQ(f->WaitAsync(nullptr), mox::kMoxErrFileNoAsyncPending);
  EXPECT_EQ(f->SeekAsync(0, kFromStart), mox::kMoxErrFileNotSupported);
  EXPECT_EQ(f->PollAsync(nullptr), mox::kMoxErrFileNotSupported);
  EXPECT_EQ(f->CloseAsync(), mox::kMoxErrFileNotSupported);
  EXPECT_EQ(f->SetPriority(1), mox::kMoxErrFileNotSupported);
}

TEST_F(LocalFileTest, AsynchronousWriteAndFlush) {
  SharedPtr<File> f = LocalFile::Open("/w", kCreateTruncate, 0600, nullptr);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Write("xxxxxxxxxx", 10), 10);
  // The write lands at offset 0 over the first 3 of the 10 bytes: "abc" followed by the remaining
  // seven x.
  ASSERT_EQ(f->WriteAsync("abc", 3), 0);
  EXPECT_EQ(f->WaitAsync(nullptr), 0);
  EXPECT_EQ(root_.ReadFile("/w"), "abcxxxxxxx");
  // A flush request runs without becoming pending; the next request waits for it.
  EXPECT_EQ(f->FlushAsync(), 0);
  EXPECT_EQ(f->FlushAsync(), 0);
  // Again at offset 0, so only the first byte changes: "Zbcxxxxxxx".
  ASSERT_EQ(f->WriteAsync("Z", 1), 0);
  EXPECT_EQ(f->WaitAsync(nullptr), 0);
  EXPECT_EQ(root_.ReadFile("/w"), "Zbcxxxxxxx");
  EXPECT_EQ(f->FlushAsync(), 0);
  // Released with the flush outstanding: the file waits for it before it goes.
}

// Both flushes are durable steps (so that the tests see them): synced at once, with the results
// a sync always had.
TEST_F(LocalFileTest, FlushesAreDurableStepsWithTheirResults) {
  SharedPtr<File> f = LocalFile::Open("/w", kCreateTruncate, 0600, nullptr);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Write("abc", 3), 3);
  // Never opened, so its implementation hands descriptor -1 to the sync, which fails with the
  // bad-descriptor error.
  LocalFile closed;
  // Between StartLog and StopLog every platform/durable call is recorded with its step, path and
  // error, in call order.
  platform::durable::StartLog();
  EXPECT_EQ(f->Flush(), 0);
  EXPECT_EQ(f->FlushAsync(), 0);
  // A file that was never opened: the platform's "bad descriptor" in errno.
  errno = 0;
  EXPECT_EQ(closed.Flush(), -1);
  EXPECT_EQ(errno, platform::kEBADF);
  errno = 0;
  EXPECT_EQ(closed.FlushAsync(), -1);
  EXPECT_EQ(errno, platform::kEBADF);
  const std::vector<platform::durable::Call> log = platform::durable::StopLog();
  using platform::durable::Step;
  // Four syncs in call order: two of "/w" that succeeded, then two on the never-opened file with
  // an empty path and the platform's EBADF.
  EXPECT_EQ(log, (std::vector<platform::durable::Call>{{Step::kSyncFile, "/w", 0},
                                                       {Step::kSyncFile, "/w", 0},
                                                       {Step::kSyncFile, "", platform::kEBADF},
                                                       {Step::kSyncFile, "", platform::kEBADF}}));
}

// The LocalFile destructor waits for the pending read before it closes the file and frees the
// implementation, so buffer is filled when the scope ends.
TEST_F(LocalFileTest, DestroyingAFileWithAPendingRequestWaitsAndCloses) {
  root_.WriteFile("/f", Digits(64));
  char buffer[32] = {};
  {
    LocalFile file;
    File::OpenArg arg{1, "/f", kRead, 0};
    ASSERT_EQ(file.Open(&arg), 0);
    ASSERT_EQ(file.ReadAsync(buffer, 32), 0);
  }
  EXPECT_EQ(std::string(buffer, 32), Digits(32));
}

TEST_F(LocalFileTest, TheLastSharedPointerClosesTheFile) {
  root_.WriteFile("/f", "x");
  SharedPtr<File> first = LocalFile::Open("/f", kRead, 0, nullptr);
  ASSERT_TRUE(first);
  File* raw = first.Get();
  // Shows that the static Open hands out a LocalFile behind the File pointer.
  auto* local = dynamic_cast<LocalFile*>(raw);
  ASSERT_NE(local, nullptr);
  {
    SharedPtr<File> second = first;
    EXPECT_EQ(first.UseCount(), 2);
    SharedPtr<File> third;
    third = second;
    EXPECT_EQ(first.UseCount(), 3);
  }
  EXPECT_EQ(first.UseCount(), 1);
  EXPECT_TRUE(first->IsOpened()) << "releasing an earlier copy closes nothing";
  // The last reset destroys the LocalFile, whose destructor closes its descriptor, so the count
  // drops by exactly one.
  int fds_before = OpenDescriptors();
  first.Reset();
  EXPECT_FALSE(first);
  int fds_after = OpenDescriptors();
  EXPECT_EQ(fds_after, fds_before - 1);
}

TEST_F(LocalFileTest, OpeningAgainReplacesTheOpenFile) {
  root_.WriteFile("/a", "aaaa");
  root_.WriteFile("/b", "bbbb");
  int fds = OpenDescriptors();
  LocalFile file;
  File::OpenArg a{1, "/a", kRead, 0};
  File::OpenArg b{1, "/b", kRead, 0};
  File::OpenArg missing{1, "/missing", kRead, 0};
  ASSERT_EQ(file.Open(&a), 0);
  ASSERT_EQ(file.Open(&b), 0);
  // Opening b closed a's descriptor once b was open, so only one descriptor is added.
  EXPECT_EQ(OpenDescriptors(), fds + 1) << "the first descriptor was closed";
  // The failed open leaves the descriptor and offset of b in place, so the next read still gets
  // b's first bytes.
  EXPECT_EQ(file.Open(&missing), -1);
  char buffer[4];
  ASSERT_EQ(file.Read(buffer, 4), 4) << "a failed open changes nothing";
  EXPECT_EQ(std::string(buffer, 4), "bbbb");
  EXPECT_EQ(file.Close(), 0);
  // Closing returns the count to what it was before the file was made.
  EXPECT_EQ(OpenDescriptors(), fds);
}

TEST_F(LocalFileTest, OpenUrlOpensOnlyWithAFalseFlag) {
  root_.WriteFile("/f", "x");
  int error = 99;
  // A null flag, like a true one, returns at once and leaves error at 99.
  EXPECT_FALSE(LocalFile::OpenUrl("/f", kRead, 0, &error, nullptr));
  EXPECT_EQ(error, 99);
  bool yes = true, no = false;
  EXPECT_FALSE(LocalFile::OpenUrl("/f", kRead, 0, &error, &yes));
  EXPECT_EQ(error, 99);
  EXPECT_TRUE(LocalFile::OpenUrl("/f", kRead, 0, &error, &no));
  EXPECT_EQ(error, 0);
}

TEST_F(LocalFileTest, PathOperations) {
  root_.WriteFile("/d/file", "12345");
  root_.MakeDir("/d/sub");
  // A FIFO's type bits are below 0x4000, so Exists, IsFile and IsDirectory are all false, though
  // stat succeeds and GetFileSize answers 0.
  ASSERT_EQ(::mkfifo(root_.Path("/d/fifo").c_str(), 0600), 0);
  // A relative link to file; stat follows it, so it answers like file itself, size 5.
  ASSERT_EQ(::symlink("file", root_.Path("/d/link").c_str()), 0);

  struct Case {
    const char* path;
    bool exists, is_file, is_dir;
    int64_t size;
  };
  const Case cases[] = {
      {"/d/file", true, true, false, 5},       {"/d/sub", true, false, true, -2},
      {"/d/fifo", false, false, false, 0},     {"/d/link", true, true, false, 5},
      {"/d/missing", false, false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LocalFile::Exists(c.path), c.exists);
    EXPECT_EQ(LocalFile::IsFile(c.path), c.is_file);
    EXPECT_EQ(LocalFile::IsDirectory(c.path), c.is_dir);
    // -2 marks the directory, whose size is not checked.
    if (c.size != -2) {
      EXPECT_EQ(LocalFile::GetFileSize(c.path), c.size);
    }
  }

  mox::LocalFileStat st{};
  // 42 is a marker: a failed Getstat must leave the record as it was.
  st.size = 42;
  EXPECT_EQ(LocalFile::Getstat("/d/missing", &st), -1);
  EXPECT_EQ(st.size, 42) << "record untouched";
  EXPECT_EQ(LocalFile::Getstat("/d/file", &st), 0);
  EXPECT_EQ(st.size, 5);
  EXPECT_EQ(LocalFile::Chstat("/d/file", &st, 0), mox::kMoxErrFileNotSupported);
  EXPECT_EQ(LocalFile::SetThreadDefaultPriority(3), mox::kMoxErrFileNotSupported);

  EXPECT_EQ(LocalFile::RenameFile("/d/file", "/d/renamed"), 0);
  EXPECT_FALSE(LocalFile::Exists("/d/file"));
  // The old name is gone after the rename, so a second rename of it fails.
  EXPECT_EQ(LocalFile::RenameFile("/d/file", "/d/again"), -1);
  EXPECT_EQ(LocalFile::RemoveFile("/d/renamed"), 0);
  EXPECT_EQ(LocalFile::RemoveFile("/d/sub"), 0);  // an empty directory
  // The directory is already gone, so removing it again fails.
  EXPECT_EQ(LocalFile::RemoveFile("/d/sub"), -1);
}

TEST_F(LocalFileTest, ImplementationFromAHeap) {
  root_.WriteFile("/f", "heap");
  mox::memory::HeapAllocator heap(nullptr, 64 * 1024, "files");
  {
    LocalFile file(&heap);
    // CreateImpl took the implementation's memory from this heap in the constructor.
    EXPECT_GT(heap.GetInUseSize(), 0u);
    File::OpenArg arg{1, "/f", kRead, 0};
    ASSERT_EQ(file.Open(&arg), 0);
    char buffer[4];
    EXPECT_EQ(file.Read(buffer, 4), 4);
  }
  // The destructor's DeleteImpl gave the block back to the heap.
  EXPECT_EQ(heap.GetInUseSize(), 0u);

  // A heap that cannot supply it: the file has no implementation.
  mox::memory::HeapAllocator::Option quiet;
  quiet.m_quiet = true;
  // A heap of 32 cannot supply the implementation, so CreateImpl leaves m_impl null.
  mox::memory::HeapAllocator none(nullptr, 32, "none", &quiet);
  LocalFile orphan(&none);
  File::OpenArg arg{1, "/f", kRead, 0};
  char buffer[4];
  // The argument passes the kind check, then the missing implementation is reported.
  EXPECT_EQ(orphan.Open(&arg), mox::kMoxErrFileNoImpl);
  EXPECT_EQ(orphan.Read(buffer, 4), mox::kMoxErrFileNoImpl);
  EXPECT_EQ(orphan.Seek(0, kFromStart), int64_t(uint32_t(mox::kMoxErrFileNoImpl)));
  EXPECT_EQ(orphan.GetFileSize(), int64_t(uint32_t(mox::kMoxErrFileNoImpl)));
  // IsOpened is false without an implementation, so Close answers NotOpen rather than NoImpl.
  EXPECT_EQ(orphan.Close(), mox::kMoxErrFileNotOpen);
  EXPECT_FALSE(orphan.IsOpened());
  EXPECT_FALSE(orphan.IsEof());
}

}  // namespace
