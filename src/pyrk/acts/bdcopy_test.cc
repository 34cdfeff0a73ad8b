// The disc-copy bitmap (files against ones built apart, the range words, what a copier's bits
// look like once read back) and the disc-copy facade: its fixed answers with the refusing
// controller, and its ownership rules with a controller double that grants the drive.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "pyrk/acts/bdcopy_test_support.h"
#include "pyrk/acts/obr_bdcopy.h"
#include "pyrk/acts/obr_tesvin_bdcopy_bitmap.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/log_capture.h"
#include "tests/support/pkg_header.h"
#include "tests/support/temp_root.h"
#include "tests/support/tesvin_files.h"
#include "tools/regwriter.h"

namespace {

using obr::ObrBdCopy;
using obr::ObrBdCopyConfiguration;
using obr::ObrBdScheduler;
using obr::ObrTesvinBdCopyBitmap;
using quvtest::PdbmFile;
using tesvintest::GrantingController;

// Every bitmap here uses 64 KiB blocks, so a package of N blocks needs ceil(N / 8) bytes of bits
// after the 0x100-byte header.
constexpr uint64_t kBlock = 65536;
constexpr int32_t kInvalid = obr::kObrErrInvalidArgument;
constexpr int32_t kRefused = obr::kObrErrInvalidState;
constexpr int32_t kUnsupported = obr::kObrErrNotSupported;
constexpr int32_t kBadFile = obr::kObrErrBadBitmapFile;
constexpr uint32_t kRegKeyBdCopyMode = 0xD45D21EA;
constexpr const char* kTitle = "ABCD12345";
// The bitmap sits in the title folder that SetUp creates, and Open finds it there for kTitle.
constexpr const char* kBitmap = "/system_data/tesvin/ABCD12345/bdcopy.pbm";
// An application package names its chunk table in its entry table.
const quvtest::PkgEntry kChunkTableEntry{0x1001, 0, 0, 0x3000, 0x200};

class BdCopyTest : public ::testing::Test {
 protected:
  // The heap comes up first, then the registry. Every test starts with no disc copy mode key until
  // it calls SetMode itself.
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    root_.MakeDir("/system_data/tesvin/ABCD12345");
    SetMode(nullptr);
  }
  void TearDown() override {
    // Terminate runs while the controller is still set, because Terminate with the drive held
    // calls Stop and EjectedDisc on it. The heap goes down last.
    ObrBdCopy::Terminate();
    ObrBdScheduler::SetController(nullptr);
    obr::ObrHeap::term();
  }

  // The disc copy mode in the registry; null for none.
  void SetMode(const int32_t* mode) {
    quvtools::RegImage image;
    // With a null mode the registry image is written with no entries at all, so the key is missing
    // rather than zero.
    if (mode) image.entries = {quvtools::IntEntry(kRegKeyBdCopyMode, *mode)};
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    // The module starts only after the file is written, so it reads this image and not the one
    // from the previous call.
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }

  static ObrTesvinBdCopyBitmap::CreateParam Param(uint64_t packageSize, uint64_t rangeOffset,
                                                  uint64_t rangeLength) {
    ObrTesvinBdCopyBitmap::CreateParam p;
    p.path = kBitmap;
    // Ten bytes: the nine characters of kTitle and their terminator.
    std::memcpy(p.title_id, kTitle, 10);
    p.identity[5] = 0x66;
    p.block_size = kBlock;
    p.byte1e = 3;
    p.package_size = packageSize;
    p.range_offset = rangeOffset;
    p.range_length = rangeLength;
    // The digest bytes are 255 down to 224, and Expected builds the same run so the two files can
    // match byte for byte.
    for (int i = 0; i < 32; ++i) p.digest[i] = uint8_t(255 - i);
    return p;
  }
  // Builds by hand the file that Param describes, through a separate writer.
  static PdbmFile Expected(uint64_t packageSize, uint32_t bitsAt, uint32_t length) {
    PdbmFile f;
    f.titleId = kTitle;
    f.identity[5] = 0x66;
    f.byte1e = 3;
    f.packageSize = packageSize;
    for (int i = 0; i < 32; ++i) f.digest[size_t(i)] = uint8_t(255 - i);
    // The range word is 1 and the second field is 0. The file holds the bits' offset in the file
    // and the range length in 32 bits.
    f.range = {1, 0, bitsAt, length};
    // Disc-copy bitmap files carry no SHA-256 trailer, and Open refuses one that does.
    f.trailer = false;
    return f;
  }
  void Write(const char* path, const std::vector<uint8_t>& bytes) const {
    root_.WriteFile(path, std::string(bytes.begin(), bytes.end()));
  }

  quvtest::TempRoot root_;
};

TEST_F(BdCopyTest, BitmapFilesAndTheirRange) {
  const uint64_t kPackage = 6ULL << 30;
  // An offset of 524288 is 8 blocks, which is one byte of bits, so the range's bits start at 0x100
  // + 1 = 0x101. Its length of 5 GiB (0x140000000) keeps only its low 32 bits, 1 << 30.
  ASSERT_EQ(ObrTesvinBdCopyBitmap::Create(Param(kPackage, 524288, 5ULL << 30)), 0);
  std::vector<uint8_t> expected = Expected(kPackage, 0x101, 1u << 30).Build();
  std::string file = root_.ReadFile(kBitmap);
  // 6 GiB / 64 KiB = 98304 blocks, which needs 12288 bytes of bits and no trailer.
  ASSERT_EQ(file.size(), 0x100u + 12288);
  EXPECT_EQ(file, std::string(expected.begin(), expected.end()));

  struct Case {
    const char* name;
    uint64_t packageSize, rangeOffset, rangeLength;
    uint32_t blockSize;
    int32_t result;
  } cases[] = {
      {"range offset of one block", 100 * kBlock, kBlock, kBlock, kBlock, kInvalid},
      {"range to the package's end", 100 * kBlock, 96 * kBlock, 4 * kBlock, kBlock, 0},
      {"range past the package", 100 * kBlock, 96 * kBlock, 5 * kBlock, kBlock, kInvalid},
      {"range offset past the package", 100 * kBlock, 104 * kBlock, 0, kBlock, kInvalid},
      {"no block size", 100 * kBlock, 0, 0, 0, kInvalid},
      {"package too large", (200ULL << 32) + kBlock, 0, 0, kBlock, kInvalid},
      {"package not in blocks", 100 * kBlock + 1, 0, 0, kBlock, kInvalid},
      {"small blocks", 100, 16, 84, 2, 0},
  };
  // Each case removes the file first, so the exists check reflects only what this case's Create
  // did.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_.Path(kBitmap));
    ObrTesvinBdCopyBitmap::CreateParam p = Param(c.packageSize, c.rangeOffset, c.rangeLength);
    p.block_size = c.blockSize;
    EXPECT_EQ(ObrTesvinBdCopyBitmap::Create(p), c.result);
    // A refused Create leaves no file behind.
    EXPECT_EQ(std::filesystem::exists(root_.Path(kBitmap)), c.result == 0);
    ObrTesvinBdCopyBitmap b;
    if (c.result == 0) {
      // A file that Create accepted must also pass Open's own checks.
      EXPECT_EQ(b.Open(kBitmap), 0);
    }
  }
}

TEST_F(BdCopyTest, BitmapReadsWhatTheCopierWrote) {
  // 20 bits fill 3 bytes; the last byte uses only its top 4 bits (0xF0).
  const uint64_t kPackage = 20 * kBlock;  // 3 bytes of bits, 4 of them spare
  ASSERT_EQ(ObrTesvinBdCopyBitmap::Create(Param(kPackage, 0, kPackage)), 0);
  ObrTesvinBdCopyBitmap b;
  ASSERT_EQ(b.Open(kBitmap), 0);
  EXPECT_FALSE(b.AreAllBitsOnes());
  EXPECT_EQ(b.path(), kBitmap);

  // The copier sets bits in the file; the bitmap sees them when it reads the file again.
  PdbmFile f = Expected(kPackage, 0x100, uint32_t(kPackage));
  // 0xFF 0xFF 0xE0 sets blocks 0 to 18. Block 19, mask 0x10 of the third byte, stays clear.
  f.bits = {0xFF, 0xFF, 0xE0};
  Write(kBitmap, f.Build());
  // The bitmap keeps what it read at Open until it opens the file again.
  EXPECT_FALSE(b.AreAllBitsOnes());
  ASSERT_EQ(b.Open(kBitmap), 0);
  EXPECT_FALSE(b.AreAllBitsOnes());
  int32_t rc = 1;
  EXPECT_TRUE(b.IsBlockEnabled(0, 19 * kBlock, &rc));
  EXPECT_EQ(rc, 0);
  // Block 19's bit is clear, which gives kObrErrBlockNotSet rather than an argument error.
  EXPECT_FALSE(b.IsBlockEnabled(19 * kBlock, kBlock, &rc));
  EXPECT_EQ(rc, obr::kObrErrBlockNotSet);
  // An offset that is not a whole number of blocks is refused before any bit is looked at.
  EXPECT_FALSE(b.IsBlockEnabled(1, kBlock, &rc));
  EXPECT_EQ(rc, kInvalid);
  f.bits = {0xFF, 0xFF, 0xF0};
  Write(kBitmap, f.Build());
  ASSERT_EQ(b.Open(kBitmap), 0);
  // 0xF0 sets block 19. The four spare low bits stay zero yet the check passes, so only the
  // package's 20 bits count.
  EXPECT_TRUE(b.AreAllBitsOnes());
  ASSERT_EQ(b.Close(), 0);
  // Close drops the loaded bits, so the check then answers false.
  EXPECT_FALSE(b.AreAllBitsOnes());

  // Refused: short, the wrong magic, a length that is not the header's.
  struct Case {
    const char* name;
    void (*change)(PdbmFile&);
  } cases[] = {
      {"magic", [](PdbmFile& f) { f.magic = "qdbm"; }},
      {"a byte short",
       [](PdbmFile& f) {
         // Two bytes of bits where 20 blocks need three.
         f.bits = {0, 0};
       }},
      {"a byte more",
       [](PdbmFile& f) {
         f.bits = {0, 0, 0, 0};
       }},
      {"with a trailer", [](PdbmFile& f) { f.trailer = true; }},
      {"no block size", [](PdbmFile& f) { f.blockSize = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdbmFile bad = Expected(kPackage, 0x100, uint32_t(kPackage));
    bad.bits = {0xFF, 0xFF, 0xF0};
    c.change(bad);
    Write(kBitmap, bad.Build());
    // A refused Open leaves the object closed: no path and no bits.
    EXPECT_EQ(b.Open(kBitmap), kBadFile);
    EXPECT_FALSE(b.AreAllBitsOnes());
    EXPECT_TRUE(b.path().empty());
  }
  // 255 bytes is shorter than the 0x100-byte header.
  root_.WriteFile(kBitmap, std::string(0xFF, 'p'));
  EXPECT_EQ(b.Open(kBitmap), kBadFile);
  // A missing file gives kObrErrFailed, not kBadFile.
  EXPECT_EQ(b.Open("/system_data/tesvin/ABCD12345/none.pbm"), obr::kObrErrFailed);
}

TEST_F(BdCopyTest, BitmapInformation) {
  ASSERT_EQ(ObrTesvinBdCopyBitmap::Create(Param(6ULL << 30, 524288, 5ULL << 30)), 0);
  ObrTesvinBdCopyBitmap b;
  ASSERT_EQ(b.Open(kBitmap), 0);
  QuvPyrkTesvinVuxBitmapInfo info;
  // 0xAB marks every byte that GetVuxBitmapInfo leaves unwritten.
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(b.GetVuxBitmapInfo(info), 0);
  EXPECT_EQ(info.range_word, 1u);
  // The first reserved byte is not written and keeps its 0xAB.
  EXPECT_EQ(info.reserved[0], 0xAB);
  EXPECT_EQ(info.range_bits_offset, 0x101u);
  EXPECT_EQ(info.range_length, 1u << 30);
  EXPECT_EQ(info.block_size, kBlock);
  EXPECT_STREQ(info.path, kBitmap);

  // Closed: bytes 4 to 7 stay, everything else is zero.
  ASSERT_EQ(b.Close(), 0);
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(b.GetVuxBitmapInfo(info), 0);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&info);
  for (size_t i = 0; i < sizeof info; ++i) {
    EXPECT_EQ(bytes[i], i >= 4 && i < 8 ? 0xAB : 0) << i;
  }

  // A path of 128 characters or more fills the field without a terminator.
  const std::string folder = "/system_data/tesvin/" + std::string(120, 'd');
  const std::string path = folder + "/bdcopy.pbm";
  root_.MakeDir(folder);
  // A one-block package keeps this second file small.
  ObrTesvinBdCopyBitmap::CreateParam p = Param(kBlock, 0, kBlock);
  p.path = path.c_str();
  ASSERT_EQ(ObrTesvinBdCopyBitmap::Create(p), 0);
  ASSERT_EQ(b.Open(path.c_str()), 0);
  ASSERT_EQ(b.GetVuxBitmapInfo(info), 0);
  EXPECT_EQ(std::string(info.path, sizeof info.path), path.substr(0, 128));
}

TEST_F(BdCopyTest, TheFacadeGivesItsFixedAnswers) {
  ASSERT_EQ(ObrBdCopy::GetInstance(), nullptr);
  ASSERT_EQ(ObrBdCopy::Initialize(), 0);
  ObrBdCopy* copy = ObrBdCopy::GetInstance();
  ASSERT_NE(copy, nullptr);
  // A second Initialize is refused and keeps the first instance.
  EXPECT_EQ(ObrBdCopy::Initialize(), obr::kObrErrAlreadyStarted);
  EXPECT_EQ(ObrBdCopy::GetInstance(), copy);

  // No package on the disc: the reader's error (ENOENT).
  EXPECT_EQ(copy->Open(kTitle), int32_t(0x80020002u));
  // A package whose header is not one: the header reader's error.
  quvtest::PkgHeader header;
  header.magic = 0;
  quvtest::WriteDiscPackage(root_, kTitle, header);
  EXPECT_EQ(copy->Open(kTitle), int32_t(0x80F00100u));
  // A package, but no "bdcopy.pbm": the length query's error.
  header = quvtest::PkgHeader();
  header.packageSize = 100 * kBlock;
  header.entries = {kChunkTableEntry};
  quvtest::WriteDiscPackage(root_, kTitle, header);
  // The package header is valid here, so the failure comes from the missing bitmap.
  EXPECT_EQ(copy->Open(kTitle), obr::kObrErrFailed);
  // Both: the disc signal refuses, and nothing is held.
  ASSERT_EQ(ObrTesvinBdCopyBitmap::Create(Param(100 * kBlock, 0, 100 * kBlock)), 0);
  EXPECT_EQ(copy->Open(kTitle), kUnsupported);
  // A title containing ".." is refused as an argument, before anything on the disc is read.
  EXPECT_EQ(copy->Open("../ABCD12345"), kInvalid);

  obr::obrvector<obr::ObrBdCopyIoRequest> requests(2);
  // Both values start at 7 to show that refused calls write nothing back.
  int left = 7;
  uint32_t state = 7;
  // Open held nothing, so every call that needs the drive answers kObrErrInvalidState.
  EXPECT_EQ(copy->Close(), kRefused);
  EXPECT_EQ(copy->StartRipping(), kRefused);
  EXPECT_EQ(copy->StartGameCopy(), kRefused);
  EXPECT_EQ(copy->Stop(), kRefused);
  EXPECT_EQ(copy->Request(requests), kRefused);
  EXPECT_EQ(copy->GetRequestLeft(1, left), kRefused);
  EXPECT_EQ(copy->CancelRequest(), kRefused);
  EXPECT_EQ(copy->PrioritizedRequest(requests), kRefused);
  EXPECT_EQ(copy->GetPrioritizedRequestLeft(left), kRefused);
  EXPECT_EQ(copy->CancelPrioritizedRequest(), kRefused);
  EXPECT_EQ(copy->GetState(state), kRefused);
  EXPECT_EQ(left, 7);
  EXPECT_EQ(state, 7u);
  EXPECT_EQ(copy->Abort(kTitle), kRefused);
  // Abort with no title is refused as unsupported, whether or not the drive is held.
  EXPECT_EQ(copy->Abort(), kUnsupported);

  EXPECT_EQ(ObrBdCopy::Terminate(), 0);
  EXPECT_EQ(ObrBdCopy::GetInstance(), nullptr);
  // Terminate with no instance still answers 0.
  EXPECT_EQ(ObrBdCopy::Terminate(), 0);
}

TEST_F(BdCopyTest, TheSchedulerPrintsTheModeUpTo7) {
  struct Case {
    std::optional<int32_t> mode;
    const char* printed;
  } cases[] = {{3, "BD Copy : 0x3\n"}, {7, "BD Copy : 0x7\n"}, {8, ""}, {{}, "BD Copy : 0x0\n"}};
  for (const Case& c : cases) {
    // SetMode rewrites the registry and restarts its module before each scheduler is built.
    SetMode(c.mode ? &*c.mode : nullptr);
    quvtest::LogCapture log;
    // Building a scheduler prints the mode: 3 and 7 print, 8 prints nothing, and a missing key
    // prints 0x0.
    ObrBdScheduler scheduler;
    std::string printed;  // the registry prints lines of its own for a missing key
    for (const std::string& line : log.Lines()) {
      // rfind at position 0 tests whether the line starts with "BD Copy".
      if (line.rfind("BD Copy", 0) == 0) printed += line + "\n";
    }
    EXPECT_EQ(printed, c.printed);
  }
}

TEST_F(BdCopyTest, OwnershipWithAGrantingController) {
  GrantingController controller;
  ObrBdScheduler::SetController(&controller);
  quvtest::PkgHeader header;
  header.packageSize = 100 * kBlock;
  header.entries = {kChunkTableEntry};
  // An offset wider than 32 bits checks that the configuration carries it whole.
  header.outerOffset = 0x123456789A;
  quvtest::WriteDiscPackage(root_, kTitle, header);
  ASSERT_EQ(ObrTesvinBdCopyBitmap::Create(Param(100 * kBlock, 0, 100 * kBlock)), 0);
  ASSERT_EQ(ObrBdCopy::Initialize(), 0);
  ObrBdCopy* copy = ObrBdCopy::GetInstance();

  ASSERT_EQ(copy->Open(kTitle), 0);
  ASSERT_EQ(controller.inserted.size(), 1u);
  const ObrBdCopyConfiguration& c = controller.inserted[0];
  EXPECT_EQ(c.m_destinationPath, "/user/app/ABCD12345/app.pkg");
  EXPECT_EQ(c.m_packageSize, 100 * kBlock);
  EXPECT_EQ(c.m_outerOffset, 0x123456789Au);
  EXPECT_EQ(c.m_bitmapPath, kBitmap);
  EXPECT_EQ(c.m_bitmapHeaderSize, 256u);
  // 100 blocks need ceil(100 / 8) = 13 bytes of bits after the 256-byte header.
  EXPECT_EQ(c.m_bitmapLength, 0x100u + 13);
  EXPECT_EQ(c.m_sourcePath, "/mnt/disc/app/ABCD12345/app.pkg");

  // The drive is held: operations reach the controller; another title cannot take it.
  int left = 0;
  uint32_t state = 0;
  EXPECT_EQ(copy->StartRipping(), 0);
  EXPECT_EQ(copy->GetRequestLeft(0, left), 0);
  EXPECT_EQ(left, 3);
  EXPECT_EQ(copy->GetState(state), 0);
  EXPECT_EQ(state, 5u);
  quvtest::WriteDiscPackage(root_, "EFGH12345", header);
  root_.WriteFile("/system_data/tesvin/EFGH12345/bdcopy.pbm", root_.ReadFile(kBitmap));
  // The drive stays with kTitle; a second title with a valid package and bitmap is refused.
  EXPECT_EQ(copy->Open("EFGH12345"), kRefused);
  // Abort for a title that does not own the drive answers 0 and leaves the owner in place, as
  // StartGameCopy shows.
  EXPECT_EQ(copy->Abort("EFGH12345"), 0);
  EXPECT_EQ(copy->StartGameCopy(), 0);

  // A controller that will not stop keeps the owner.
  controller.stop = kUnsupported;
  // Close passes on Stop's error and keeps the drive held, so CancelRequest still reaches the
  // controller.
  EXPECT_EQ(copy->Close(), kUnsupported);
  EXPECT_EQ(copy->CancelRequest(), 0);
  controller.stop = 0;

  // Abort for the owner: stop, eject, eject again; a positive answer counts as 0.
  controller.calls.clear();
  // A positive eject answer makes Abort return 0, and Abort gives up the drive.
  controller.ejected = 1;
  EXPECT_EQ(copy->Abort(kTitle), 0);
  EXPECT_EQ(controller.calls, (std::vector<std::string>{"Stop", "EjectedDisc", "EjectedDisc"}));
  // Once aborted, kTitle no longer holds the drive, so both calls are refused.
  EXPECT_EQ(copy->StartRipping(), kRefused);
  EXPECT_EQ(copy->Abort(kTitle), kRefused);

  // Close gives the drive back with one eject; Terminate with the drive held does the same.
  ASSERT_EQ(copy->Open(kTitle), 0);
  controller.calls.clear();
  EXPECT_EQ(copy->Close(), 1);  // the signal's answer
  EXPECT_EQ(controller.calls, (std::vector<std::string>{"Stop", "EjectedDisc"}));
  ASSERT_EQ(copy->Open(kTitle), 0);
  controller.calls.clear();
  // Terminate with the drive held stops and ejects once, then answers 0.
  EXPECT_EQ(ObrBdCopy::Terminate(), 0);
  EXPECT_EQ(controller.calls, (std::vector<std::string>{"Stop", "EjectedDisc"}));

  // Back to the refusing controller.
  ObrBdScheduler::SetController(nullptr);
  // Initialize after Terminate makes a new instance. With no controller set, Open is refused
  // again.
  ASSERT_EQ(ObrBdCopy::Initialize(), 0);
  EXPECT_EQ(ObrBdCopy::GetInstance()->Open(kTitle), kUnsupported);
}

}  // namespace
