#include "mox/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/statfs.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_output_stream.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/fifo_swap.h"
#include "tests/support/log_capture.h"
#include "tests/support/planted.h"
#include "tests/support/syscall_fault.h"
#include "tests/support/temp_root.h"

namespace {

using obr::ObrFileUT;

constexpr int32_t kNoEntry = int32_t(0x80020002u);
constexpr int32_t kExists = int32_t(0x80020011u);
constexpr int32_t kBadDescriptor = int32_t(0x80020009u);
constexpr int32_t kNotADirectory = int32_t(0x80020014u);
constexpr int32_t kLinkAtName = int32_t(0x8002003Eu);
constexpr int32_t kNotAFile = int32_t(0x8002004Fu);

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    old_umask_ = umask(0);  // so that the modes the service asks for show as they are
    root_.MakeDir("/user/pyrk");
  }
  void TearDown() override {
    umask(old_umask_);
    platform::ClearStatFsOverride();
    obr::ObrHeap::term();
  }

  bool Exists(const std::string& device_path) const {
    return std::filesystem::exists(std::filesystem::symlink_status(root_.Path(device_path)));
  }
  unsigned Mode(const std::string& device_path) const {
    struct stat st;
    return ::stat(root_.Path(device_path).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // A file of `size` bytes in which no two 64 KiB pieces are alike.
  void WritePattern(const std::string& device_path, size_t size) const {
    std::string piece(65536, '\0');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = char((i * 131 + i / 251) & 0xFF);
    std::ofstream out(root_.Path(device_path), std::ios::binary | std::ios::trunc);
    for (size_t at = 0, n = 0; at < size; at += piece.size(), ++n) {
      std::memcpy(piece.data(), &n, sizeof n);
      out.write(piece.data(), std::streamsize(std::min(piece.size(), size - at)));
    }
  }
  std::string Sha256(const std::string& device_path) const {
    std::string out = quvtest::Capture("sha256sum '" + root_.Path(device_path) + "'");
    return out.substr(0, 64);
  }
  // One error line of unit 0x1007 exactly as logged.
  bool Logged(int location, const std::string& detail) const {
    char head[64];
    std::snprintf(head, sizeof head, "[PYRK] ERROR [1007][%d]", location);
    return log_.Contains(head + detail + "\n");
  }

  quvtest::TempRoot root_;
  quvtest::LogCapture log_;
  mode_t old_umask_ = 0;
};

TEST_F(FileTest, CopyMovesEveryByte) {
  WritePattern("/user/pyrk/src", 100 * 1024 * 1024 + 12345);  // not a whole number of blocks
  ASSERT_EQ(ObrFileUT::copy("/user/pyrk/src", "/user/pyrk/dst", false), 0);
  EXPECT_EQ(Sha256("/user/pyrk/dst"), Sha256("/user/pyrk/src"));
  EXPECT_EQ(Mode("/user/pyrk/dst"), 0770u);

  // Over an existing, longer destination: truncated and overwritten.
  root_.WriteFile("/user/pyrk/small", "new");
  root_.WriteFile("/user/pyrk/old", "a much longer old content");
  ASSERT_EQ(ObrFileUT::copy("/user/pyrk/small", "/user/pyrk/old"), 0);
  EXPECT_EQ(root_.ReadFile("/user/pyrk/old"), "new");
}

TEST_F(FileTest, CopyFailures) {
  // An empty source: nothing to do, no destination.
  root_.WriteFile("/user/pyrk/empty", "");
  EXPECT_EQ(ObrFileUT::copy("/user/pyrk/empty", "/user/pyrk/d1"), 0);
  EXPECT_FALSE(Exists("/user/pyrk/d1"));

  // A source whose size cannot be read fails and says so.
  EXPECT_EQ(ObrFileUT::copy("/user/pyrk/missing", "/user/pyrk/d2"), obr::kObrErrFailed);
  EXPECT_TRUE(Logged(531, "/user/pyrk/missing"));
  EXPECT_FALSE(Exists("/user/pyrk/d2"));

  EXPECT_EQ(ObrFileUT::copy(nullptr, "/user/pyrk/d3"), obr::kObrErrInvalidArgument);
  EXPECT_EQ(ObrFileUT::copy("/user/pyrk/empty", nullptr), obr::kObrErrInvalidArgument);

  // A destination that cannot be opened: the open's error.
  root_.WriteFile("/user/pyrk/one", "1");
  EXPECT_EQ(ObrFileUT::copy("/user/pyrk/one", "/user/pyrk/no/such/folder/x"), kNoEntry);

  // No block for the copy: the destination, created by then, goes again.
  obr::ObrHeap::term();
  ASSERT_EQ(obr::ObrHeap::init(16384, "QuvPyrkTestHeap"), 0);
  EXPECT_EQ(ObrFileUT::copy("/user/pyrk/one", "/user/pyrk/d4"), obr::kObrErrNoMemory);
  EXPECT_FALSE(Exists("/user/pyrk/d4"));
  EXPECT_EQ(root_.ReadFile("/user/pyrk/one"), "1");

  // A file onto itself would truncate its source: refused, the source kept.
  root_.WriteFile("/user/pyrk/self", "keep me");
  EXPECT_EQ(ObrFileUT::copy("/user/pyrk/self", "/user/pyrk/./self"), obr::kObrErrInvalidArgument);
  EXPECT_EQ(root_.ReadFile("/user/pyrk/self"), "keep me");
}

TEST_F(FileTest, CopyFailingMidwayLeavesNoDestination) {
  WritePattern("/user/pyrk/src", 3 * 1024 * 1024);
  // Writes beyond 1 MiB fail as on a full disk (the signal would end the process otherwise).
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 1024 * 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
  int rc = ObrFileUT::copy("/user/pyrk/src", "/user/pyrk/dst");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(Exists("/user/pyrk/dst"));
  EXPECT_TRUE(Exists("/user/pyrk/src"));
}

TEST_F(FileTest, CreateFileIsExclusive) {
  ASSERT_EQ(ObrFileUT::CreateFile("/user/pyrk/flag"), 0);
  EXPECT_TRUE(ObrFileUT::IsFileExists("/user/pyrk/flag"));
  EXPECT_EQ(Mode("/user/pyrk/flag"), 0770u);
  root_.WriteFile("/user/pyrk/flag", "content");
  EXPECT_EQ(ObrFileUT::CreateFile("/user/pyrk/flag"), obr::kObrErrFailed);
  EXPECT_TRUE(Logged(602, "80020011"));
  EXPECT_EQ(root_.ReadFile("/user/pyrk/flag"), "content");
  EXPECT_EQ(ObrFileUT::CreateFile(nullptr), obr::kObrErrInvalidArgument);
}

// A close that fails (an I/O error the disk reports late) is no created file.
TEST_F(FileTest, CreateFileReportsAFailedClose) {
  if (!quvtest::CanFailSyscalls()) GTEST_SKIP() << "no system-call filters here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::SetLogSink(
            [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); });
        int fd = ::open("/dev/null", O_RDONLY);  // closes of newer descriptors fail from here
        if (fd < 0 || !quvtest::FailCloseFrom(fd, EIO)) _exit(2);
        _exit(ObrFileUT::CreateFile("/user/pyrk/late") == obr::kObrErrFailed ? 0 : 1);
      },
      testing::ExitedWithCode(0), "\\[PYRK\\] ERROR \\[1007\\]\\[608\\]80020005\n");

  // Nor is a copy whose destination did not close: it goes again.
  root_.WriteFile("/user/pyrk/src", "data");
  EXPECT_EXIT(
      {
        int fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0 || !quvtest::FailCloseFrom(fd, EIO)) _exit(2);
        int rc = ObrFileUT::copy("/user/pyrk/src", "/user/pyrk/dst");
        _exit(rc == -1 && !ObrFileUT::IsFileExists("/user/pyrk/dst") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(FileTest, CreateDirectoryMakesTheWholeChain) {
  EXPECT_EQ(ObrFileUT::CreateDirectory("user/pyrk/a"), obr::kObrErrInvalidArgument);
  EXPECT_EQ(ObrFileUT::CreateDirectory(nullptr), obr::kObrErrInvalidArgument);
  EXPECT_EQ(ObrFileUT::CreateDirectory("/user/pyrk"), 0);  // exists

  ASSERT_EQ(ObrFileUT::CreateDirectory("/user/pyrk/a/b/c"), 0);
  for (const char* dir : {"/user/pyrk/a", "/user/pyrk/a/b", "/user/pyrk/a/b/c"}) {
    EXPECT_TRUE(ObrFileUT::IsDirectoryExists(dir)) << dir;
    EXPECT_EQ(Mode(dir), 0770u) << dir;
  }
  EXPECT_EQ(ObrFileUT::CreateDirectory("/user/pyrk/t/u/"), 0);  // a final "/"
  EXPECT_TRUE(ObrFileUT::IsDirectoryExists("/user/pyrk/t/u"));
  EXPECT_FALSE(log_.Contains("[PYRK]"));

  root_.WriteFile("/user/pyrk/file", "x");
  EXPECT_EQ(ObrFileUT::CreateDirectory("/user/pyrk/file/a/b"), obr::kObrErrFailed);
  EXPECT_TRUE(Logged(565, "/user/pyrk/file"));
  EXPECT_EQ(ObrFileUT::CreateDirectory("/user/pyrk/file"), obr::kObrErrFailed);
  EXPECT_TRUE(Logged(572, "/user/pyrk/file"));

  // The plain form: -1 on an existing folder.
  EXPECT_EQ(ObrFileUT::createDir("/user/pyrk/a", 0770, false), -1);
  EXPECT_EQ(ObrFileUT::createDir("", 0770, true), obr::kObrErrInvalidArgument);
  EXPECT_EQ(ObrFileUT::createDir("/user/pyrk/r/s", 0750, true), 0);
  EXPECT_EQ(Mode("/user/pyrk/r"), 0750u);
  EXPECT_EQ(ObrFileUT::createDir("/user/pyrk/r/s", 0750, true), -1);
}

TEST_F(FileTest, RemoveDirUfsDeletesFilesAndTrees) {
  root_.WriteFile("/user/pyrk/file", "x");
  EXPECT_EQ(ObrFileUT::removeDirUfs("/user/pyrk/file"), 0);
  EXPECT_FALSE(Exists("/user/pyrk/file"));

  // A tree with files, empty folders and a link to a folder outside it, which stays whole.
  for (const char* f : {"/user/pyrk/t/a", "/user/pyrk/t/b/c", "/user/pyrk/t/b/d/e/f",
                        "/user/pyrk/t/b/d/g", "/user/outside/keep"}) {
    root_.WriteFile(f, f);
  }
  root_.MakeDir("/user/pyrk/t/empty/deeper");
  std::filesystem::create_directory_symlink(root_.Path("/user/outside"),
                                            root_.Path("/user/pyrk/t/b/link"));
  EXPECT_EQ(ObrFileUT::removeDirUfs("/user/pyrk/t"), 0);
  EXPECT_FALSE(Exists("/user/pyrk/t"));
  EXPECT_EQ(root_.ReadFile("/user/outside/keep"), "/user/outside/keep");

  EXPECT_EQ(ObrFileUT::removeDirUfs("/user/pyrk/missing"), obr::kObrErrFailed);
  EXPECT_TRUE(Logged(624, "80020002"));
  EXPECT_EQ(ObrFileUT::removeDirUfs(nullptr), obr::kObrErrInvalidArgument);

  root_.WriteFile("/user/pyrk/x/y/z", "z");
  EXPECT_EQ(ObrFileUT::removeDirExfat("/user/pyrk/x"), 0);
  EXPECT_FALSE(Exists("/user/pyrk/x"));
  EXPECT_EQ(ObrFileUT::removeDir("/user/pyrk/x"), obr::kObrErrFailed);
}

TEST_F(FileTest, SinglePathOperations) {
  // A 5 GiB file that takes no space.
  ASSERT_EQ(ObrFileUT::truncate("/user/pyrk/big", 5368709120ULL), 0);
  unsigned long long length = 0;
  ASSERT_EQ(ObrFileUT::GetFileLength("/user/pyrk/big", length), 0);
  EXPECT_EQ(length, 5368709120ULL);
  EXPECT_EQ(Mode("/user/pyrk/big"), 0770u);
  ASSERT_EQ(ObrFileUT::truncate("/user/pyrk/big", 3), 0);
  ASSERT_EQ(ObrFileUT::GetFileLength("/user/pyrk/big", length), 0);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(ObrFileUT::truncate("/user/pyrk/none/x", 1), kNoEntry);

  EXPECT_EQ(ObrFileUT::GetFileLength("/user/pyrk", length), obr::kObrErrInvalidArgument);
  EXPECT_EQ(ObrFileUT::GetFileLength("/user/pyrk/missing", length), obr::kObrErrFailed);
  EXPECT_TRUE(log_.Contains("[PYRK] ERROR [1007][639]\n"));
  EXPECT_EQ(length, 3u);

  EXPECT_EQ(ObrFileUT::Move("/user/pyrk/big", "/user/pyrk/moved"), 0);
  EXPECT_TRUE(ObrFileUT::IsFileExists("/user/pyrk/moved"));
  EXPECT_EQ(ObrFileUT::Move("/user/pyrk/big", "/user/pyrk/moved"), obr::kObrErrFailed);
  EXPECT_TRUE(Logged(660, "80020002"));
  EXPECT_EQ(ObrFileUT::Move(nullptr, "/a"), obr::kObrErrInvalidArgument);
  EXPECT_EQ(ObrFileUT::rename("/user/pyrk/moved", "/user/pyrk/big"), 0);
  EXPECT_EQ(ObrFileUT::rename("/user/pyrk/moved", "/user/pyrk/big"), -1);

  EXPECT_EQ(ObrFileUT::remove("/user/pyrk/big"), 0);
  log_.Clear();
  EXPECT_EQ(ObrFileUT::DeleteFile("/user/pyrk/big"), obr::kObrErrFailed);
  EXPECT_TRUE(Logged(624, "80020002"));
  EXPECT_EQ(ObrFileUT::remove(nullptr), obr::kObrErrInvalidArgument);
  EXPECT_FALSE(ObrFileUT::IsFileExists("/user/pyrk"));
  EXPECT_FALSE(ObrFileUT::IsDirectoryExists("/user/pyrk/big"));
  EXPECT_FALSE(ObrFileUT::IsFileExists(nullptr));
}

// Every operation that creates, sizes, opens for writing, moves, renames or removes a file, with a
// link planted at the file's name and at a folder on its way: no byte of what the links name
// changes, nothing appears or goes there, and a link at the name is replaced by a file of the
// service, refused, or itself moved or removed.
TEST_F(FileTest, NothingIsReachedThroughALink) {
  enum Outcome { kReplaced, kRefused, kGone };
  struct Op {
    const char* what;
    int (*run)(const char* path);
    Outcome atName;  // what a link at the name becomes
  };
  const Op ops[] = {
      {"truncate", [](const char* p) { return ObrFileUT::truncate(p, 4096); }, kReplaced},
      {"truncate2", [](const char* p) { return ObrFileUT::truncate2(p, 4096); }, kReplaced},
      {"copy onto", [](const char* p) { return ObrFileUT::copy("/user/pyrk/src", p); }, kReplaced},
      {"create file", [](const char* p) { return ObrFileUT::CreateFile(p); }, kRefused},
      {"raw create",
       [](const char* p) {
         obr::ObrFileEx f;
         return f.Create(p);
       },
       kReplaced},
      {"raw open read-write",
       [](const char* p) {
         obr::ObrFileEx f;
         return f.Open(p, obr::kObrOpenReadWrite);
       },
       kRefused},
      {"output stream",
       [](const char* p) {
         obr::ObrOutputStream o;
         return o.OpenLocalFile(p);
       },
       kRefused},
      {"move away", [](const char* p) { return ObrFileUT::moveFile(p, "/user/pyrk/moved"); },
       kRefused},
      {"move onto", [](const char* p) { return ObrFileUT::moveFile("/user/pyrk/src", p); },
       kReplaced},
      {"rename away", [](const char* p) { return ObrFileUT::rename(p, "/user/pyrk/moved"); },
       kGone},
      {"rename onto", [](const char* p) { return ObrFileUT::rename("/user/pyrk/src", p); },
       kReplaced},
      {"Move away", [](const char* p) { return ObrFileUT::Move(p, "/user/pyrk/moved"); }, kGone},
      {"Move onto", [](const char* p) { return ObrFileUT::Move("/user/pyrk/src", p); }, kReplaced},
      {"remove", [](const char* p) { return ObrFileUT::remove(p); }, kGone},
      {"remove tree", [](const char* p) { return ObrFileUT::removeDirUfs(p); }, kGone},
      {"remove tree in one pass", [](const char* p) { return ObrFileUT::removeDirExfat(p); },
       kGone},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.what);
    quvtest::PlantedTargets outside;
    const std::string victim = outside.File("victim", "host bytes");
    outside.File("x", "host bytes in a folder");
    root_.WriteFile("/user/pyrk/src", "source bytes");
    quvtest::PlantLink(root_.Path("/user/pyrk/x"), victim);
    quvtest::PlantLink(root_.Path("/user/pyrk/sub"), outside.dir());
    int rc = op.run("/user/pyrk/x");
    struct stat st {};
    const bool there = ::lstat(root_.Path("/user/pyrk/x").c_str(), &st) == 0;
    switch (op.atName) {
      case kReplaced:
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(there && S_ISREG(st.st_mode));
        break;
      case kRefused:
        EXPECT_LT(rc, 0);
        EXPECT_TRUE(there && S_ISLNK(st.st_mode));
        break;
      case kGone:
        EXPECT_EQ(rc, 0);
        EXPECT_FALSE(there);
        break;
    }
    std::filesystem::remove(root_.Path("/user/pyrk/moved"));
    root_.WriteFile("/user/pyrk/src", "source bytes");
    EXPECT_LT(op.run("/user/pyrk/sub/x"), 0);
    EXPECT_EQ(outside.Changes(), "");
  }
}

// Every read by a path, of a FIFO, a folder or a link (at the name or at a folder on the way,
// to a file only root may read, outside the root): refused at once with the open's code, while
// nobody ever opens the FIFO's other end; nothing of the target is read, nothing is copied.
TEST_F(FileTest, NoReadFollowsALinkOrWaitsOnAFifo) {
  quvtest::HangGuard guard("a read of a FIFO");
  struct Op {
    const char* what;
    int (*run)(const char* path);
  };
  const Op ops[] = {
      {"copy from", [](const char* p) { return ObrFileUT::copy(p, "/user/pyrk/copied"); }},
      {"file reader",
       [](const char* p) {
         obr::ObrFileReader r(nullptr);
         return r.open(p, 0);
       }},
      {"raw open read-only",
       [](const char* p) {
         obr::ObrFileEx f;
         return f.Open(p, obr::kObrOpenReadOnly);
       }},
  };
  quvtest::PlantedTargets outside;
  ASSERT_EQ(::chmod(outside.File("secret", "root's bytes").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(root_.Path("/user/pyrk/fifo").c_str(), 0666), 0);
  root_.MakeDir("/user/pyrk/folder");
  quvtest::PlantLink(root_.Path("/user/pyrk/link"), outside.dir() + "/secret");
  quvtest::PlantLink(root_.Path("/user/pyrk/sub"), outside.dir());
  struct Case {
    const char* path;
    int32_t rc, orRc;
  } cases[] = {
      {"/user/pyrk/fifo", kNotAFile, kNotAFile},
      {"/user/pyrk/folder", kNotAFile, kNotAFile},
      {"/user/pyrk/link", kLinkAtName, kLinkAtName},
      {"/user/pyrk/sub/secret", kLinkAtName, kNotADirectory},
  };
  for (const Op& op : ops) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(op.what) + " " + c.path);
      const int rc = op.run(c.path);
      EXPECT_TRUE(rc == c.rc || rc == c.orRc) << std::hex << rc;
      EXPECT_FALSE(Exists("/user/pyrk/copied"));
      std::filesystem::remove(root_.Path("/user/pyrk/copied"));
    }
  }
  EXPECT_EQ(outside.Changes(), "");
}

// A source swapped for a FIFO and back while it is copied again and again: every copy answers,
// with the whole file or with 0x8002004F and no destination.
TEST_F(FileTest, CopyOfASourceRacingAFifo) {
  constexpr int kCopies = 100;
  quvtest::HangGuard guard("copies racing a FIFO");
  root_.WriteFile("/user/pyrk/keep", "source bytes");
  quvtest::FifoSwapper swapper(root_.Path("/user/pyrk/src"), root_.Path("/user/pyrk/keep"));
  int fifoMet = 0, fileMet = 0;
  for (int copy = 0; copy < kCopies || fifoMet == 0 || fileMet == 0; ++copy) {
    const int rc = ObrFileUT::copy("/user/pyrk/src", "/user/pyrk/dst");
    if (rc == kNotAFile) {
      ASSERT_FALSE(Exists("/user/pyrk/dst"));
      ++fifoMet;
    } else {
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(quvtest::ReadHostFile(root_.Path("/user/pyrk/dst")), "source bytes");
      ASSERT_EQ(::unlink(root_.Path("/user/pyrk/dst").c_str()), 0);
      ++fileMet;
    }
  }
}

// A source exchanged for a file of another length again and again while it is copied (each
// exchange one rename, so the name never goes missing): every copy is one of the two files whole,
// never the first bytes of the longer one with a success, whichever length stood at the name.
TEST_F(FileTest, CopyOfASourceSwappedForAnotherLength) {
  constexpr int kCopies = 1000;
  quvtest::HangGuard guard("copies racing a swapped source");
  const std::string longer(20000, 'L'), shorter(100, 'S');
  root_.WriteFile("/user/pyrk/src", longer);
  root_.WriteFile("/user/pyrk/other", shorter);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::thread swapper([&] {
    const std::string a = root_.Path("/user/pyrk/src"), b = root_.Path("/user/pyrk/other");
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int longMet = 0, shortMet = 0;
  for (int copy = 0; copy < kCopies || longMet == 0 || shortMet == 0; ++copy) {
    const int rc = ObrFileUT::copy("/user/pyrk/src", "/user/pyrk/dst");
    const std::string copied = quvtest::ReadHostFile(root_.Path("/user/pyrk/dst"));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(copied == longer || copied == shorter) << copied.size() << " bytes";
    if (rc != 0 || (copied != longer && copied != shorter)) break;
    ++(copied == longer ? longMet : shortMet);
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0u);
}

TEST_F(FileTest, FoldersAreNeverMadeThroughALink) {
  struct Op {
    const char* what;
    int (*run)(const char* path);
  };
  const Op ops[] = {
      {"create directory", [](const char* p) { return ObrFileUT::CreateDirectory(p); }},
      {"create dir, recursive", [](const char* p) { return ObrFileUT::createDir(p, 0770, true); }},
      {"create dir", [](const char* p) { return ObrFileUT::createDir(p, 0770, false); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.what);
    quvtest::PlantedTargets outside;
    outside.File("x", "host bytes in a folder");
    std::filesystem::remove_all(root_.Path("/user/pyrk"));
    root_.MakeDir("/user/pyrk/made");
    quvtest::PlantLink(root_.Path("/user/pyrk/sub"), outside.dir());
    EXPECT_NE(op.run("/user/pyrk/sub/a"), 0);
    EXPECT_NE(op.run("/user/pyrk/sub/a/b"), 0);
    EXPECT_EQ(outside.Changes(), "");
    // Without a link on the way the folder is made.
    EXPECT_EQ(op.run("/user/pyrk/made/a"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(root_.Path("/user/pyrk/made/a")));
  }
}

TEST_F(FileTest, Truncate2WritesTheWholeSize) {
  platform::clock::SetScale(1e-9);  // the report's seconds stand still
  root_.WriteFile("/user/pyrk/pre", std::string(100, 'x'));
  ASSERT_EQ(ObrFileUT::truncate2("/user/pyrk/pre", 2500000), 0);
  std::string data = root_.ReadFile("/user/pyrk/pre");
  EXPECT_EQ(data, std::string(2500000, '\0'));
  EXPECT_TRUE(log_.Contains("@@@@@@@@@@@@@ size = 0, 0 sec\n"));
  struct stat st;
  ASSERT_EQ(::stat(root_.Path("/user/pyrk/pre").c_str(), &st), 0);
  EXPECT_GE(uint64_t(st.st_blocks) * 512, 2500000u) << "written, not sparse";
}

TEST_F(FileTest, CopyAndMoveFilesOfAFolder) {
  root_.WriteFile("/user/pyrk/s/a", "A");
  root_.WriteFile("/user/pyrk/s/b", "BB");
  root_.WriteFile("/user/pyrk/s/sub/c", "not copied");
  EXPECT_EQ(ObrFileUT::copyFiles("/user/pyrk/s", "/user/pyrk/d/e", false), 0);
  EXPECT_EQ(root_.ReadFile("/user/pyrk/d/e/a"), "A");
  EXPECT_EQ(root_.ReadFile("/user/pyrk/d/e/b"), "BB");
  EXPECT_FALSE(Exists("/user/pyrk/d/e/sub"));
  EXPECT_EQ(ObrFileUT::copyFiles("/user/pyrk/s", "/user/pyrk/d/e", false), -1);
  EXPECT_EQ(ObrFileUT::copyFiles("/user/pyrk/s", "/user/pyrk/d/e", true), 0);
  EXPECT_EQ(ObrFileUT::copyFiles("/user/pyrk/s/a", "/user/pyrk/d", true), int32_t(0x80020014u));

  EXPECT_EQ(ObrFileUT::moveFiles("/user/pyrk/d/e", "/user/pyrk/m", false), 0);
  EXPECT_EQ(root_.ReadFile("/user/pyrk/m/b"), "BB");
  EXPECT_FALSE(Exists("/user/pyrk/d/e"));
  // A folder that keeps a sub-folder cannot be removed after the move.
  EXPECT_EQ(ObrFileUT::moveFiles("/user/pyrk/s", "/user/pyrk/m", true), -1);
  EXPECT_TRUE(Exists("/user/pyrk/m/a"));
  EXPECT_FALSE(Exists("/user/pyrk/s/a"));
}

// The files of a folder are never moved or copied through a link: not into a link to a folder
// outside the root (allowed to exist), nor out of one. Nothing outside changes, and the link stays.
TEST_F(FileTest, FilesOfAFolderNeverGoThroughALink) {
  struct Case {
    const char* what;
    int (*run)();
  } cases[] = {
      {"moved into", [] { return ObrFileUT::moveFiles("/user/pyrk/s", "/user/pyrk/sub", true); }},
      {"moved out of", [] { return ObrFileUT::moveFiles("/user/pyrk/sub", "/user/pyrk/m", true); }},
      {"copied into", [] { return ObrFileUT::copyFiles("/user/pyrk/s", "/user/pyrk/sub", true); }},
      {"copied out of",
       [] { return ObrFileUT::copyFiles("/user/pyrk/sub", "/user/pyrk/m", true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quvtest::PlantedTargets outside;
    outside.File("x", "host bytes in a folder");
    root_.WriteFile("/user/pyrk/s/a", "A");
    quvtest::PlantLink(root_.Path("/user/pyrk/sub"), outside.dir());
    EXPECT_LT(c.run(), 0);
    EXPECT_EQ(outside.Changes(), "");
    EXPECT_EQ(root_.ReadFile("/user/pyrk/s/a"), "A");
    EXPECT_TRUE(std::filesystem::is_symlink(root_.Path("/user/pyrk/sub")));
    EXPECT_FALSE(Exists("/user/pyrk/m/x"));
  }
}

TEST_F(FileTest, FreeSpaceKeepsTheReserve) {
  struct Case {
    uint64_t block_size, blocks;
    int check;
    int available_rc;
    unsigned long long available;
  } cases[] = {
      {1, 1000000000, obr::kObrErrNoFreeSpace, 0, 0},
      {1, 1000000001, 0, 0, 1},
      {4096, 244140, obr::kObrErrNoFreeSpace, 0, 0},  // 999,997,440 bytes
      {4096, 244141, 0, 0, 1536},                     // 1,000,001,536 bytes
      {512, 0, obr::kObrErrNoFreeSpace, 0, 0},
      {65536, 1ULL << 32, 0, 0, (65536ULL << 32) - 1000000000ULL},
  };
  for (const Case& c : cases) {
    platform::SetStatFsOverride({c.block_size, c.blocks});
    unsigned long long out = 12345;
    EXPECT_EQ(ObrFileUT::CheckUserFreeSpace(), c.check) << c.block_size << " x " << c.blocks;
    EXPECT_EQ(ObrFileUT::getAvailableFreeSpace(out), c.available_rc);
    EXPECT_EQ(out, c.available) << c.block_size << " x " << c.blocks;
  }
  platform::SetStatFsOverride({}, 2);  // the file system cannot be examined
  unsigned long long out = 12345;
  EXPECT_EQ(ObrFileUT::getAvailableFreeSpace(out), kNoEntry);
  EXPECT_EQ(out, 12345u);
  EXPECT_EQ(ObrFileUT::CheckUserFreeSpace(), kNoEntry);

  // The real file system under the root: measured at "/user/pyrk", which must exist.
  platform::ClearStatFsOverride();
  EXPECT_EQ(ObrFileUT::getAvailableFreeSpace(out), 0);
  std::filesystem::remove_all(root_.Path("/user"));
  EXPECT_EQ(ObrFileUT::CheckUserFreeSpace(), kNoEntry);
  EXPECT_EQ(ObrFileUT::getAvailableFreeSpace(out), kNoEntry);
}

TEST_F(FileTest, OutputStreams) {
  obr::ObrOutputStream stream;
  EXPECT_FALSE(stream.CanSeek());
  EXPECT_EQ(stream.SeekSet(0), obr::kObrErrStreamCannotSeek);
  EXPECT_EQ(stream.SeekCur(0), obr::kObrErrStreamCannotSeek);
  EXPECT_EQ(stream.SeekEnd(0), obr::kObrErrStreamCannotSeek);
  EXPECT_EQ(stream.Write("x", 1), obr::kObrErrStreamShortWrite);

  EXPECT_EQ(stream.OpenLocalFile("/user/pyrk/missing"), kNoEntry);  // read-write, no create
  EXPECT_FALSE(Exists("/user/pyrk/missing"));
  EXPECT_FALSE(stream.CanSeek());
  EXPECT_EQ(stream.OpenLocalFile(""), obr::kObrErrInvalidArgument);
  EXPECT_EQ(stream.OpenLocalFile(nullptr), obr::kObrErrInvalidArgument);

  root_.WriteFile("/user/pyrk/out", "0123456789");
  ASSERT_EQ(stream.OpenLocalFile("/user/pyrk/out"), 0);
  EXPECT_TRUE(stream.CanSeek());
  EXPECT_EQ(stream.Write("ab", 2), 0);
  EXPECT_EQ(stream.SeekSet(5), 0);
  EXPECT_EQ(stream.Write("X", 1), 0);
  EXPECT_EQ(stream.SeekCur(1), 0);
  EXPECT_EQ(stream.Write("Y", 1), 0);
  EXPECT_EQ(stream.SeekEnd(2), 0);  // beyond the end
  EXPECT_EQ(stream.Write("Z", 1), 0);
  EXPECT_LT(stream.SeekSet(-1), 0);  // the file's own refusal
  EXPECT_EQ(stream.Close(), 0);
  EXPECT_EQ(root_.ReadFile("/user/pyrk/out"), std::string("ab234X6Y89\0\0Z", 13));
  EXPECT_EQ(stream.Write("x", 1), obr::kObrErrStreamShortWrite);

  // A failed open drops the file opened before.
  ASSERT_EQ(stream.OpenLocalFile("/user/pyrk/out"), 0);
  EXPECT_EQ(stream.OpenLocalFile("/user/pyrk/missing"), kNoEntry);
  EXPECT_EQ(stream.Write("x", 1), obr::kObrErrStreamShortWrite);
}

TEST_F(FileTest, RawFileHandle) {
  obr::ObrFileEx file;
  char buffer[16];
  unsigned long long done = 99;
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.Read(buffer, sizeof buffer, &done), kBadDescriptor);
  EXPECT_EQ(file.Write("x", 1, &done), kBadDescriptor);
  EXPECT_EQ(file.SeekSet(0), kBadDescriptor);
  EXPECT_EQ(done, 99u);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(file.UfsTruncate(10), obr::kObrErrNotSupported);
  EXPECT_EQ(file.UfsCancelTruncate(), obr::kObrErrNotSupported);

  root_.WriteFile("/user/pyrk/raw", "old content");
  ASSERT_EQ(file.Create("/user/pyrk/raw"), 0);
  EXPECT_EQ(Mode("/user/pyrk/raw"), 0770u) << "the file is made afresh, with the service's mode";
  ASSERT_EQ(file.Write("hello", 5, &done), 0);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(root_.ReadFile("/user/pyrk/raw"), "hello");

  ASSERT_EQ(file.Open("/user/pyrk/raw", 0x0), 0);
  EXPECT_EQ(file.SeekSet(1), 0);
  EXPECT_EQ(file.SeekCur(1), 0);
  ASSERT_EQ(file.Read(buffer, sizeof buffer, &done), 0);
  EXPECT_EQ(std::string(buffer, done), "llo");
  EXPECT_EQ(file.SeekEnd(-2), 0);
  ASSERT_EQ(file.Read(buffer, sizeof buffer, nullptr), 0);
  EXPECT_EQ(file.SeekSet(-1), int32_t(0x80020016u));
  EXPECT_EQ(file.Open("/user/pyrk/missing", 0x0), kNoEntry);
  EXPECT_FALSE(file.IsValid());
  ASSERT_EQ(file.Create("/user/pyrk/new"), 0);
  EXPECT_EQ(Mode("/user/pyrk/new"), 0770u);
}

TEST_F(FileTest, CloserClosesAtScopeEnd) {
  root_.WriteFile("/user/pyrk/c", "c");
  int status = 0;
  auto file = mox::LocalFile::Open("/user/pyrk/c", 0x0, 0, &status);
  ASSERT_TRUE(file);
  auto other = mox::LocalFile::Open("/user/pyrk/c", 0x0, 0, &status);
  ASSERT_TRUE(other);
  {
    obr::ObrFileCloser closer(file);
    closer.set(file);  // the same file: nothing changes
    EXPECT_EQ(file.UseCount(), 2);
  }
  EXPECT_FALSE(file->IsOpened());
  EXPECT_EQ(file.UseCount(), 1);
  {
    obr::ObrFileCloser closer(file);
    closer.set(other);  // the first is dropped, not closed... and was closed already
  }
  EXPECT_FALSE(other->IsOpened());

  // A C stream: closing the write end of a pipe shows as its end at the read end.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  { obr::ObrFileCloser closer(fdopen(fds[1], "w")); }
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), 0);
  close(fds[0]);
}

}  // namespace
