// The installed-block bitmap: its file byte for byte against files built apart from the code
// (tests/support/tesvin_files, SHA-256 by OpenSSL and by sha256sum), the bit operations and their
// limits, the backup and what open does with damaged files, the order of the durable steps, a
// full disk, and the commit batcher.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/durable.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/log_capture.h"
#include "tests/support/planted.h"
#include "tests/support/temp_root.h"
#include "tests/support/tesvin_files.h"

namespace {

using obr::ObrTesvinBitmap;
using obr::ObrTesvinBitmapBlock;
using obr::ObrTesvinBitmapEnabler;
using quvtest::PdbmFile;

constexpr uint64_t kBlock = 65536;
constexpr int32_t kInvalid = obr::kObrErrInvalidArgument;
constexpr int32_t kFailed = obr::kObrErrFailed;
constexpr int32_t kNotSet = obr::kObrErrBlockNotSet;
constexpr int32_t kBadFile = obr::kObrErrBadBitmapFile;
constexpr int32_t kNothingLoaded = obr::kObrErrNoAct;
constexpr const char* kPath = "/user/app/ABCD12345/app.pbm";
constexpr const char* kBackup = "/user/app/ABCD12345/app.pbm.backup";

uint32_t Word(const std::string& file, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(file[at + size_t(i)]);
  return v;
}

class BitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    root_.MakeDir("/user/app/ABCD12345");
  }
  void TearDown() override { obr::ObrHeap::term(); }

  static ObrTesvinBitmap::CreateParam Param(uint64_t packageSize) {
    ObrTesvinBitmap::CreateParam p;
    p.path = kPath;
    std::memcpy(p.title_id, "ABCD12345", 10);
    for (int i = 0; i < 6; ++i) p.identity[i] = uint8_t(0xB0 + i);
    p.block_size = kBlock;
    p.byte1e = 0x5A;
    p.package_size = packageSize;
    for (int i = 0; i < 32; ++i) p.digest[i] = uint8_t(i * 7);
    return p;
  }
  // The file that Param(packageSize) describes, built apart.
  static PdbmFile Expected(uint64_t packageSize) {
    PdbmFile f;
    f.titleId = "ABCD12345";
    for (int i = 0; i < 6; ++i) f.identity[size_t(i)] = uint8_t(0xB0 + i);
    f.byte1e = 0x5A;
    f.packageSize = packageSize;
    for (int i = 0; i < 32; ++i) f.digest[size_t(i)] = uint8_t(i * 7);
    return f;
  }
  std::string File(const char* path = kPath) const { return root_.ReadFile(path); }
  void Write(const char* path, const std::vector<uint8_t>& bytes) const {
    root_.WriteFile(path, std::string(bytes.begin(), bytes.end()));
  }
  bool Exists(const char* path) const { return std::filesystem::exists(root_.Path(path)); }

  quvtest::TempRoot root_;
};

TEST_F(BitmapTest, CreateWritesTheFileAndItsBackup) {
  ASSERT_EQ(ObrTesvinBitmap::Create(Param(9 * kBlock)), 0);
  std::string file = File();
  ASSERT_EQ(file.size(), 290u);  // 0x100 + 2 bytes of bits + 32
  std::vector<uint8_t> expected = Expected(9 * kBlock).Build();
  EXPECT_EQ(file, std::string(expected.begin(), expected.end()));
  EXPECT_EQ(File(kBackup), file);
  EXPECT_EQ(Word(file, 0x14) & 0xFFFF, 0x0990u);
  EXPECT_EQ(Word(file, 0xA0), 1u);
  EXPECT_EQ(Word(file, 0xA8), 0x100u);
  EXPECT_EQ(Word(file, 0xAC), 2u);
  // The trailer is the SHA-256 of everything before it, as sha256sum computes it.
  std::string sum = quvtest::Capture("head -c 258 '" + root_.Path(kPath) + "' | sha256sum");
  std::string trailer;
  for (size_t i = 258; i < 290; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", uint8_t(file[i]));
    trailer += hex;
  }
  EXPECT_EQ(sum.substr(0, 64), trailer);

  // Opened, the second byte of bits has its top bit in use only.
  ObrTesvinBitmap b;
  ASSERT_EQ(b.open(kPath), 0);
  uint32_t blockSize = 0;
  uint64_t packageSize = 0, count = 9;
  ASSERT_EQ(b.GetBlockSize(blockSize), 0);
  ASSERT_EQ(b.GetPackageSize(packageSize), 0);
  EXPECT_EQ(blockSize, kBlock);
  EXPECT_EQ(packageSize, 9 * kBlock);
  ASSERT_EQ(b.GetBits(count), 0);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(b.enableBlock(0, 9 * kBlock), 0);
  ASSERT_EQ(b.commit(), 0);
  file = File();
  EXPECT_EQ(uint8_t(file[0x100]), 0xFF);
  EXPECT_EQ(uint8_t(file[0x101]), 0x80);
  PdbmFile full = Expected(9 * kBlock);
  full.bits = {0xFF, 0x80};
  expected = full.Build();
  EXPECT_EQ(file, std::string(expected.begin(), expected.end()));
  EXPECT_EQ(File(kBackup), file);
}

// Links planted at the bitmap and at its backup are replaced by the files, when the bitmap is made
// and at every commit; through a link at their folder nothing is written. The files the links
// name keep every byte.
TEST_F(BitmapTest, LinksAtTheBitmapAndItsBackupAreNeverFollowed) {
  quvtest::PlantedTargets outside;
  const std::string bitmap = outside.File("bitmap", "host bytes one");
  const std::string backup = outside.File("backup", "host bytes two");
  outside.File("app.pbm", "host bytes in a folder");
  outside.File("app.pbm.backup", "more host bytes in a folder");
  auto plant = [&] {
    quvtest::PlantLink(root_.Path(kPath), bitmap);
    quvtest::PlantLink(root_.Path(kBackup), backup);
  };
  auto regular = [&](const char* path) {
    struct stat st {};
    return ::lstat(root_.Path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  };
  plant();
  ASSERT_EQ(ObrTesvinBitmap::Create(Param(9 * kBlock)), 0);
  EXPECT_TRUE(regular(kPath));
  EXPECT_TRUE(regular(kBackup));
  std::vector<uint8_t> expected = Expected(9 * kBlock).Build();
  EXPECT_EQ(File(), std::string(expected.begin(), expected.end()));

  ObrTesvinBitmap b;
  ASSERT_EQ(b.open(kPath), 0);
  plant();
  ASSERT_EQ(b.enableBlock(0, kBlock), 0);
  ASSERT_EQ(b.commit(), 0);
  EXPECT_TRUE(regular(kPath));
  EXPECT_TRUE(regular(kBackup));
  EXPECT_EQ(uint8_t(File()[0x100]), 0x80);
  EXPECT_EQ(outside.Changes(), "");

  std::filesystem::remove_all(root_.Path("/user/app/ABCD12345"));
  quvtest::PlantLink(root_.Path("/user/app/ABCD12345"), outside.dir());
  EXPECT_LT(ObrTesvinBitmap::Create(Param(9 * kBlock)), 0);
  ASSERT_EQ(b.enableBlock(kBlock, kBlock), 0);
  EXPECT_LT(b.commit(), 0);
  EXPECT_EQ(outside.Changes(), "");
}

TEST_F(BitmapTest, CreationLimits) {
  constexpr uint64_t kLargest = 200ULL << 32;
  struct Case {
    const char* name;
    uint64_t packageSize;
    uint32_t blockSize;
    int32_t result;
    size_t length;
  } cases[] = {
      {"largest", kLargest, kBlock, 0, 0x120 + 1638400},
      {"one block more", kLargest + kBlock, kBlock, kInvalid, 0},
      {"block size 32768", 9 * kBlock, 32768, kInvalid, 0},
      {"no package", 0, kBlock, kInvalid, 0},
      {"half a block", kBlock / 2 * 3, kBlock, kInvalid, 0},
      {"one block", kBlock, kBlock, 0, 0x121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_.Path(kPath));
    std::filesystem::remove(root_.Path(kBackup));
    ObrTesvinBitmap::CreateParam p = Param(c.packageSize);
    p.block_size = c.blockSize;
    EXPECT_EQ(ObrTesvinBitmap::Create(p), c.result);
    EXPECT_EQ(Exists(kPath), c.result == 0);
    EXPECT_EQ(Exists(kBackup), c.result == 0);
    if (c.result == 0) {
      EXPECT_EQ(File().size(), c.length);
    }
  }
  ObrTesvinBitmap::CreateParam p = Param(kBlock);
  p.path = "/user/app/missing/app.pbm";
  EXPECT_LT(ObrTesvinBitmap::Create(p), 0);
}

TEST_F(BitmapTest, BitsOfRanges) {
  ASSERT_EQ(ObrTesvinBitmap::Create(Param(20 * kBlock)), 0);
  ObrTesvinBitmap b;
  ASSERT_EQ(b.open(kPath), 0);
  ASSERT_EQ(b.enableBlock(kBlock, 2 * kBlock), 0);
  struct Range {
    uint64_t offset, length;
    int32_t result;
  } refused[] = {{1, kBlock, kInvalid},
                 {0, kBlock + 1, kInvalid},
                 {21 * kBlock, 0, kInvalid},
                 {19 * kBlock, 2 * kBlock, kInvalid},
                 {~0ULL - kBlock + 1, 2 * kBlock, kInvalid},
                 {20 * kBlock, 0, 0}};
  for (const Range& r : refused) {
    EXPECT_EQ(b.enableBlock(r.offset, r.length), r.result) << r.offset << "+" << r.length;
    int32_t rc = 1;
    b.isBlockInstalled(r.offset, r.length, &rc);
    EXPECT_EQ(rc, r.result) << r.offset << "+" << r.length;
  }
  int32_t rc = 1;
  EXPECT_TRUE(b.isBlockInstalled(kBlock, 2 * kBlock, &rc));
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(b.isBlockInstalled(0, 2 * kBlock, &rc));
  EXPECT_EQ(rc, kNotSet);
  EXPECT_FALSE(b.isBlockInstalled(kBlock, 3 * kBlock, nullptr));
  EXPECT_TRUE(b.isBlockInstalled(0, 0, &rc));
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(b.enableBlock(19 * kBlock, kBlock), 0);  // the last block: bit 3 of byte 2
  uint64_t count = 0;
  ASSERT_EQ(b.GetBits(count), 0);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(b.commit(), 0);
  std::string file = File();
  EXPECT_EQ(uint8_t(file[0x100]), 0x60);  // blocks 1 and 2: masks 0x40 and 0x20
  EXPECT_EQ(uint8_t(file[0x101]), 0x00);
  EXPECT_EQ(uint8_t(file[0x102]), 0x10);

  // Without a commit the file keeps the old bits.
  ASSERT_EQ(b.enableBlock(0, kBlock), 0);
  ObrTesvinBitmap reopened;
  ASSERT_EQ(reopened.open(kPath), 0);
  EXPECT_FALSE(reopened.isBlockInstalled(0, kBlock, nullptr));
  ASSERT_EQ(b.close(), 0);
  ASSERT_EQ(b.open(kPath), 0);
  ASSERT_EQ(b.GetBits(count), 0);
  EXPECT_EQ(count, 3u);

  // Closed: nothing loaded.
  ASSERT_EQ(b.close(), 0);
  uint32_t bs = 0;
  EXPECT_EQ(b.GetBlockSize(bs), kNothingLoaded);
  EXPECT_EQ(b.GetPackageSize(count), kNothingLoaded);
  EXPECT_EQ(b.GetBits(count), kNothingLoaded);
  EXPECT_EQ(b.commit(), 0);  // nothing modified
  EXPECT_TRUE(b.path().empty());
}

// Each file is made afresh, so the backup's new entry is synced before the bitmap is touched:
// a file system may put a folder's unsynced changes on the disk in any order.
TEST_F(BitmapTest, CommitWritesBackupThenBitmapThenFolderAndOnlyWhenModified) {
  ASSERT_EQ(ObrTesvinBitmap::Create(Param(8 * kBlock)), 0);
  ObrTesvinBitmap b;
  ASSERT_EQ(b.open(kPath), 0);
  using platform::durable::Call;
  using platform::durable::Step;
  const std::vector<Call> order = {{Step::kSyncFile, kBackup, 0},
                                   {Step::kSyncDir, "/user/app/ABCD12345", 0},
                                   {Step::kSyncFile, kPath, 0},
                                   {Step::kSyncDir, "/user/app/ABCD12345", 0}};

  platform::durable::StartLog();
  ASSERT_EQ(b.commit(), 0);
  EXPECT_TRUE(platform::durable::StopLog().empty());

  ASSERT_EQ(b.enableBlock(0, kBlock), 0);
  platform::durable::StartLog();
  ASSERT_EQ(b.commit(), 0);
  EXPECT_EQ(platform::durable::StopLog(), order);
  platform::durable::StartLog();
  ASSERT_EQ(b.commit(), 0);
  EXPECT_TRUE(platform::durable::StopLog().empty());

  platform::durable::StartLog();
  ASSERT_EQ(ObrTesvinBitmap::Create(Param(8 * kBlock)), 0);
  EXPECT_EQ(platform::durable::StopLog(), order);
}

TEST_F(BitmapTest, DamagedFilesOpenFromTheBackup) {
  ASSERT_EQ(ObrTesvinBitmap::Create(Param(9 * kBlock)), 0);
  ObrTesvinBitmap b;
  ASSERT_EQ(b.open(kPath), 0);
  ASSERT_EQ(b.enableBlock(0, kBlock), 0);
  ASSERT_EQ(b.commit(), 0);
  ASSERT_EQ(b.close(), 0);
  const std::string good = File();

  // The last byte damaged: opened from the backup, and rewritten from it.
  std::string damaged = good;
  damaged.back() ^= 1;
  root_.WriteFile(kPath, damaged);
  ASSERT_EQ(b.open(kPath), 0);
  EXPECT_TRUE(b.isBlockInstalled(0, kBlock, nullptr));
  EXPECT_EQ(b.path(), kPath);
  EXPECT_EQ(File(), good);

  // Cut to nothing, as an interrupted write leaves it.
  root_.WriteFile(kPath, "");
  ASSERT_EQ(b.open(kPath), 0);
  EXPECT_EQ(File(), good);

  // Both damaged, or the backup missing too.
  root_.WriteFile(kPath, damaged);
  root_.WriteFile(kBackup, damaged);
  EXPECT_EQ(b.open(kPath), kBadFile);
  EXPECT_TRUE(b.path().empty());
  uint64_t count = 0;
  EXPECT_EQ(b.GetBits(count), kNothingLoaded);
  std::filesystem::remove(root_.Path(kBackup));
  EXPECT_EQ(b.open(kPath), kBadFile);
  EXPECT_EQ(b.open("/user/app/ABCD12345/none.pbm"), kBadFile);

  // Files whose digest matches but whose header does not fit their length, or whose magic is
  // not "pdbm": refused, with or without a backup to fall back on.
  struct Case {
    const char* name;
    void (*change)(PdbmFile&);
  } cases[] = {
      {"magic", [](PdbmFile& f) { f.magic = "pdbn"; }},
      {"bits short of the package", [](PdbmFile& f) { f.bits = {0}; }},
      {"bits beyond the package",
       [](PdbmFile& f) {
         f.bits = {0, 0, 0};
       }},
      {"package larger than its bits", [](PdbmFile& f) { f.packageSize = 17 * kBlock; }},
      {"no block size", [](PdbmFile& f) { f.blockSize = 0; }},
      {"package not in blocks", [](PdbmFile& f) { f.packageSize = 9 * kBlock - 1; }},
      {"no trailer", [](PdbmFile& f) { f.trailer = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdbmFile f = Expected(9 * kBlock);
    f.bits = {0, 0};
    c.change(f);
    Write(kPath, f.Build());
    std::filesystem::remove(root_.Path(kBackup));
    EXPECT_EQ(b.open(kPath), kBadFile);
    root_.WriteFile(kBackup, good);
    ASSERT_EQ(b.open(kPath), 0);
    EXPECT_TRUE(b.isBlockInstalled(0, kBlock, nullptr));
  }
  // A block size other than 64 KiB opens (its length fits) but is not counted.
  PdbmFile odd = Expected(4 * 32768);
  odd.blockSize = 32768;
  Write(kPath, odd.Build());
  ASSERT_EQ(b.open(kPath), 0);
  quvtest::LogCapture log;
  EXPECT_EQ(b.GetBits(count), kNothingLoaded);
  EXPECT_NE(log.Text().find("[PYRK] ERROR [1011]"), std::string::npos);
  EXPECT_NE(log.Text().find("Blocksize must be 65536 bytes.\n"), std::string::npos);
}

TEST_F(BitmapTest, AFullDiskNeverLosesTheCommittedBits) {
  ASSERT_EQ(ObrTesvinBitmap::Create(Param(64 * kBlock)), 0);
  ObrTesvinBitmap b;
  ASSERT_EQ(b.open(kPath), 0);
  ASSERT_EQ(b.enableBlock(0, kBlock), 0);
  ASSERT_EQ(b.commit(), 0);
  ASSERT_EQ(b.enableBlock(kBlock, kBlock), 0);

  // The file system takes 100 bytes of the next write: the backup stops short.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  limit.rlim_cur = 100;
  setrlimit(RLIMIT_FSIZE, &limit);
  int rc = b.commit();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(rc, obr::kObrErrStreamShortWrite);

  // The bitmap still holds the committed bits; the next commit writes the new ones.
  ObrTesvinBitmap other;
  ASSERT_EQ(other.open(kPath), 0);
  EXPECT_TRUE(other.isBlockInstalled(0, kBlock, nullptr));
  EXPECT_FALSE(other.isBlockInstalled(kBlock, kBlock, nullptr));
  ASSERT_EQ(b.commit(), 0);
  ASSERT_EQ(other.open(kPath), 0);
  EXPECT_TRUE(other.isBlockInstalled(0, 2 * kBlock, nullptr));

  // A backup that cannot be written: the bitmap is not touched either, and the bits stay
  // modified.
  ASSERT_EQ(b.enableBlock(2 * kBlock, kBlock), 0);
  std::filesystem::remove(root_.Path(kBackup));
  std::filesystem::create_directory(root_.Path(kBackup));
  EXPECT_LT(b.commit(), 0);
  ASSERT_EQ(other.open(kPath), 0);
  EXPECT_FALSE(other.isBlockInstalled(2 * kBlock, kBlock, nullptr));
  std::filesystem::remove(root_.Path(kBackup));
  ASSERT_EQ(b.commit(), 0);
  ASSERT_EQ(other.open(kPath), 0);
  EXPECT_TRUE(other.isBlockInstalled(0, 3 * kBlock, nullptr));
}

TEST_F(BitmapTest, BlocksMergeAndCount) {
  uint8_t a[3] = {0xF0, 0x0F, 0x80};
  uint8_t m[3] = {0x81, 0x01, 0xC0};
  ObrTesvinBitmapBlock block, mask, detached;
  ASSERT_EQ(block.Attach(a, kBlock, 17 * kBlock), 0);
  ASSERT_EQ(mask.Attach(m, kBlock, 17 * kBlock), 0);
  EXPECT_FALSE(block.isModified());

  uint64_t count = 0;
  ASSERT_EQ(block.GetBits(count), 0);
  EXPECT_EQ(count, 9u);
  ASSERT_EQ(block.GetIntersectedBits(mask, count), 0);
  EXPECT_EQ(count, 3u);  // blocks 0, 15 and 16; block 17 (0x40 of byte 2) is past both
  ASSERT_EQ(block.GetIntersectedBits(block, count), 0);
  EXPECT_EQ(count, 9u);

  ASSERT_EQ(block.MergeBits(mask), 0);
  EXPECT_TRUE(block.isModified());
  EXPECT_EQ(a[0], 0xF1);
  EXPECT_EQ(a[1], 0x0F);
  EXPECT_EQ(a[2], 0x80);  // the mask's stray bit past its last block stays out
  EXPECT_EQ(block.MergeBits(block), 0);

  // A smaller mask merges over its own bytes only.
  uint8_t small[1] = {0x02};
  ObrTesvinBitmapBlock smallMask;
  ASSERT_EQ(smallMask.Attach(small, kBlock, 8 * kBlock), 0);
  ASSERT_EQ(block.MergeBits(smallMask), 0);
  EXPECT_EQ(a[0], 0xF3);

  struct Case {
    const char* name;
    uint64_t blockSize, packageSize;
    int32_t merge;
  } masks[] = {{"larger package", kBlock, 18 * kBlock, kInvalid},
               {"other block size", 2 * kBlock, 8 * kBlock, kInvalid}};
  for (const Case& c : masks) {
    ObrTesvinBitmapBlock other;
    ASSERT_EQ(other.Attach(m, c.blockSize, c.packageSize), 0);
    EXPECT_EQ(block.MergeBits(other), c.merge) << c.name;
    EXPECT_EQ(block.GetIntersectedBits(other, count), kInvalid) << c.name;
  }
  EXPECT_EQ(block.MergeBits(detached), kInvalid);

  quvtest::LogCapture log;
  EXPECT_EQ(block.GetIntersectedBits(detached, count), kInvalid);
  EXPECT_NE(log.Text().find("mask.m_buff_addr == nullptr\n"), std::string::npos);
  ObrTesvinBitmapBlock halfBlocks;
  ASSERT_EQ(halfBlocks.Attach(m, kBlock / 2, 17 * kBlock), 0);
  EXPECT_EQ(block.GetIntersectedBits(halfBlocks, count), kInvalid);
  EXPECT_NE(log.Text().find("mask.m_block_size != m_block_size\n"), std::string::npos);
  ObrTesvinBitmapBlock shorter;
  ASSERT_EQ(shorter.Attach(m, kBlock, 16 * kBlock), 0);
  EXPECT_EQ(block.GetIntersectedBits(shorter, count), kInvalid);
  EXPECT_NE(log.Text().find("mask.m_package_size != m_package_size\n"), std::string::npos);

  log.Clear();
  EXPECT_EQ(detached.SetBits(0, 0), kFailed);
  EXPECT_EQ(detached.CheckBits(0, 0), kFailed);
  EXPECT_EQ(detached.MergeBits(mask), kFailed);
  EXPECT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(log.Lines()[0].rfind("[PYRK] ERROR [1011][", 0), 0u);
  EXPECT_FALSE(detached.AreAllBitsOnes());
  log.Clear();
  EXPECT_EQ(detached.GetBits(count), kNothingLoaded);
  EXPECT_NE(log.Text().find("Buffer must not be null.\n"), std::string::npos);

  // Attach and the size calculation refuse the same sizes.
  struct Sizes {
    uint64_t blockSize, packageSize;
    int32_t result;
    uint64_t bytes;
  } sizes[] = {
      {kBlock, 9 * kBlock, 0, 2}, {kBlock, 8 * kBlock, 0, 1}, {1, 1, 0, 1},
      {0, kBlock, kInvalid, 0},   {kBlock, 0, kInvalid, 0},   {kBlock, kBlock + 1, kInvalid, 0}};
  for (const Sizes& s : sizes) {
    uint64_t bytes = 0;
    EXPECT_EQ(ObrTesvinBitmapBlock::CalcBitmapSize(s.packageSize, s.blockSize, bytes), s.result);
    if (s.result == 0) {
      EXPECT_EQ(bytes, s.bytes);
    }
    ObrTesvinBitmapBlock b;
    EXPECT_EQ(b.Attach(a, s.blockSize, s.packageSize), s.result);
  }
  ObrTesvinBitmapBlock b;
  EXPECT_EQ(b.Attach(nullptr, kBlock, kBlock), kInvalid);
  ASSERT_EQ(b.Attach(a, kBlock, 4 * kBlock), 0);
  EXPECT_TRUE(b.AreAllBitsOnes());  // 0xF3: the first four blocks
  ASSERT_EQ(b.Attach(a, kBlock, 5 * kBlock), 0);
  EXPECT_FALSE(b.AreAllBitsOnes());
  ASSERT_EQ(b.Detach(), 0);
  EXPECT_FALSE(b.isAttached());
}

TEST_F(BitmapTest, TheEnablerCommitsEvery32MiB) {
  ASSERT_EQ(ObrTesvinBitmap::Create(Param(1024 * kBlock)), 0);
  ObrTesvinBitmap b;
  ASSERT_EQ(b.open(kPath), 0);
  auto committed = [&] {
    ObrTesvinBitmap reader;
    uint64_t count = 0;
    EXPECT_EQ(reader.open(kPath), 0);
    EXPECT_EQ(reader.GetBits(count), 0);
    return count;
  };
  {
    ObrTesvinBitmapEnabler e(b);
    for (uint64_t i = 0; i < 511; ++i) ASSERT_EQ(e.EnableBlock(i * kBlock, kBlock), 0);
    EXPECT_EQ(committed(), 0u);  // 32 MiB - 64 KiB pending
    EXPECT_TRUE(e.IsEnabledBlock(0, 511 * kBlock));
    ASSERT_EQ(e.EnableBlock(511 * kBlock, kBlock), 0);
    EXPECT_EQ(committed(), 512u);
    // A refused range counts nothing.
    EXPECT_EQ(e.EnableBlock(1, kBlock), kInvalid);
    ASSERT_EQ(e.EnableBlock(512 * kBlock, 511 * kBlock), 0);
    EXPECT_EQ(committed(), 512u);
    ASSERT_EQ(e.Flush(), 0);
    EXPECT_EQ(committed(), 1023u);
    // The same blocks again count as bytes enabled but change nothing to write.
    for (uint64_t i = 0; i < 512; ++i) ASSERT_EQ(e.EnableBlock(0, kBlock), 0);
    ASSERT_EQ(e.EnableBlock(1023 * kBlock, kBlock), 0);
    EXPECT_EQ(committed(), 1023u);
  }
  EXPECT_EQ(committed(), 1024u);  // the enabler's end commits
}

}  // namespace
