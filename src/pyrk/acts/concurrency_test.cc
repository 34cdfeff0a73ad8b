// Threads that meet on the disc-copy facade and on a bitmap: the task manager taking the drive
// and giving it back while the disc-copy act sends its requests from its worker, and a transfer
// loop enabling and committing blocks while progress queries count them. Run once more in a
// ThreadSanitizer build (pyrk_tesvin_tsan_test).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "pyrk/acts/bdcopy_test_support.h"
#include "pyrk/acts/obr_bdcopy.h"
#include "pyrk/acts/obr_tesvin_bdcopy_bitmap.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/temp_root.h"
#include "tests/support/tesvin_files.h"

namespace {

using obr::ObrBdCopy;
using obr::ObrBdScheduler;
using obr::ObrTesvinBitmap;

constexpr uint64_t kBlock = 65536;
constexpr const char* kTitle = "ABCD12345";

class TesvinConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  }
  void TearDown() override {
    ObrBdCopy::Terminate();
    ObrBdScheduler::SetController(nullptr);
    obr::ObrHeap::term();
  }

  quvtest::TempRoot root_;
};

TEST_F(TesvinConcurrencyTest, TheDriveChangesHandsWhileTheActAsks) {
  tesvintest::GrantingController controller;
  ObrBdScheduler::SetController(&controller);
  quvtest::PkgHeader header;
  header.packageSize = 8 * kBlock;
  header.entries = {{0x1001, 0, 0, 0x3000, 0x200}};
  quvtest::WriteDiscPackage(root_, kTitle, header);
  root_.MakeDir("/system_data/tesvin/ABCD12345");
  obr::ObrTesvinBdCopyBitmap::CreateParam p;
  p.path = "/system_data/tesvin/ABCD12345/bdcopy.pbm";
  p.block_size = kBlock;
  p.package_size = 8 * kBlock;
  ASSERT_EQ(obr::ObrTesvinBdCopyBitmap::Create(p), 0);
  ASSERT_EQ(ObrBdCopy::Initialize(), 0);
  ObrBdCopy* copy = ObrBdCopy::GetInstance();

  std::atomic<bool> done{false};
  std::atomic<int> granted{0};
  std::thread act([&] {
    while (!done.load()) {
      uint32_t state = 0;
      int rc = copy->CancelRequest();
      EXPECT_TRUE(rc == 0 || rc == obr::kObrErrInvalidState) << rc;
      if (copy->GetState(state) == 0) {
        EXPECT_EQ(state, 5u);
        ++granted;
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(copy->Open(kTitle), 0);
    ASSERT_EQ(copy->Close(), 0);
  }
  // The act has seen the drive held at least once before the last release.
  ASSERT_EQ(copy->Open(kTitle), 0);
  while (granted.load() == 0) std::this_thread::yield();
  ASSERT_EQ(copy->Close(), 0);
  done = true;
  act.join();
  EXPECT_EQ(copy->CancelRequest(), obr::kObrErrInvalidState);
}

TEST_F(TesvinConcurrencyTest, ProgressCountsWhileBlocksAreCommitted) {
  root_.MakeDir("/user/app/ABCD12345");
  ObrTesvinBitmap::CreateParam p;
  p.path = "/user/app/ABCD12345/app.pbm";
  p.block_size = kBlock;
  p.package_size = 600 * kBlock;
  ASSERT_EQ(ObrTesvinBitmap::Create(p), 0);
  ObrTesvinBitmap bitmap;
  ASSERT_EQ(bitmap.open(p.path), 0);

  std::atomic<bool> done{false};
  std::thread progress([&] {
    uint64_t last = 0;
    while (!done.load()) {
      uint64_t count = 0;
      ASSERT_EQ(bitmap.GetBits(count), 0);
      EXPECT_GE(count, last);  // bits are only ever set
      EXPECT_TRUE(count == 0 || bitmap.isBlockInstalled(0, count * kBlock, nullptr));
      last = count;
    }
  });
  {
    obr::ObrTesvinBitmapEnabler enabler(bitmap);
    for (uint64_t b = 0; b < 600; ++b) ASSERT_EQ(enabler.EnableBlock(b * kBlock, kBlock), 0);
  }
  done = true;
  progress.join();

  ObrTesvinBitmap reopened;
  ASSERT_EQ(reopened.open(p.path), 0);
  uint64_t count = 0;
  ASSERT_EQ(reopened.GetBits(count), 0);
  EXPECT_EQ(count, 600u);
}

}  // namespace
