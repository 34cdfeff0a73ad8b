// A Tesvin context's stores on a driven clock, over a real package file and bitmap file: written
// blocks reach the bitmap only through a store of the file's helper (a second after its last
// store, at once after 64 MiB, at once on Flush), each store syncs the file's data before it
// marks, a block written while that sync runs waits for the next store, and a failed sync fails
// the context for good.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/durable.h"
#include "pyrk/acts/obr_act_tesvin.h"
#include "pyrk/acts/obr_store_helper.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/tesvin_act_support.h"
#include "pyrk/base/obr_output_stream.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/clock_drive.h"
#include "tests/support/tesvin_files.h"
#include "tests/support/tesvin_package.h"

namespace {

using obr::ObrActTesvin;
using obr::ObrStoreHelper;
using platform::durable::Call;
using platform::durable::Step;
using quvtest::TesvinSplitPackage;
using Blocks = std::vector<uint64_t>;

constexpr uint64_t kB = TesvinSplitPackage::kBlock;
constexpr char kPackage[] = "/user/tesvin/big.pkg";

// The durable steps in a short form: "d" a data sync of the package, "b" the bitmap's commit
// (its backup synced), each only once it returned.
std::string Shape(const std::vector<Call>& calls) {
  std::string out;
  for (const Call& call : calls) {
    if (call.step == Step::kDataSync && call.path == kPackage) out += 'd';
    if (call.step == Step::kSyncFile && call.path == "/user/tesvin/big.pbm.backup") out += 'b';
  }
  return out;
}

// A block the worker writes while the helper's sync of the package runs (set by the test).
ObrActTesvin::TesvinContext* g_context = nullptr;
int64_t g_writeDuringSync = -1;
void WriteDuringSync(Step step, const std::string& path, bool done, int) {
  if (done || step != Step::kDataSync || path != kPackage || g_writeDuringSync < 0) return;
  const uint64_t block = uint64_t(g_writeDuringSync);
  g_writeDuringSync = -1;
  ASSERT_EQ(g_context->EnableBlock(block * kB, kB), 0);
}

class TesvinStoreTest : public tesvinacttest::TesvinActFixture {
 protected:
  void SetUp() override {
    TesvinActFixture::SetUp();
    quvtest::FreezeClock();
  }
  void TearDown() override {
    platform::durable::SetStepHook(nullptr);
    Close();
    platform::clock::Reset();
    TesvinActFixture::TearDown();
  }

  // A sparse package of `blocks` blocks with a bitmap that marks none, and a context over them.
  void Open(uint64_t blocks) {
    root_.WriteFile(kPackage, "");
    std::filesystem::resize_file(Host(kPackage), blocks * kB);
    quvtest::PdbmFile pdbm;
    pdbm.packageSize = blocks * kB;
    const std::vector<uint8_t> image = pdbm.Build();
    root_.WriteFile("/user/tesvin/big.pbm", std::string(image.begin(), image.end()));
    task_ = Restored<obr::ObrTaskTesvin>(3, tasktest::Tesvin(2));
    ASSERT_TRUE(task_);
    files_ = std::make_unique<Files>();
    act_ = std::make_unique<ObrActTesvin>(*task_);
    ASSERT_EQ(files_->bitmap.open("/user/tesvin/big.pbm"), 0);
    status_ = std::make_unique<ObrActTesvin::ChunkStatus>(*act_, 405);
    context_ = std::make_unique<ObrActTesvin::TesvinContext>(
        *act_, act_->state(), files_->source, files_->stream, files_->table, files_->bitmap,
        files_->path, *status_);
    g_context = context_.get();
  }
  // Everything made from the service's heap goes before the fixture takes it down.
  void Close() {
    g_context = nullptr;
    context_.reset();
    status_.reset();
    act_.reset();
    files_.reset();
    task_.reset();
  }

  Blocks OnDisk() { return TesvinSplitPackage::BitmapBlocks(Host(kPackage)); }
  // The clock moves once the helper waits, and the test goes on once it waits again.
  static void Advance(int64_t us) {
    ASSERT_TRUE(quvtest::WaitForQuiet(1));
    platform::clock::Advance(us);
    ASSERT_TRUE(quvtest::WaitForQuiet(1));
  }
  void Write(std::initializer_list<uint64_t> blocks) {
    for (uint64_t b : blocks) ASSERT_EQ(context_->EnableBlock(b * kB, kB), 0) << b;
  }

  struct Files {
    obr::ObrTesvinBitmap bitmap;
    obr::ObrTesvinChunkResolver table;
    obr::ObrFileReader source{nullptr};
    obr::ObrOutputStream stream;
    const obr::obrstring path{kPackage};
  };
  tasktest::TaskPtr<obr::ObrTaskTesvin> task_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<ObrActTesvin> act_;
  std::unique_ptr<ObrActTesvin::ChunkStatus> status_;
  std::unique_ptr<ObrActTesvin::TesvinContext> context_;
};

// Written blocks count as installed at once but reach the bitmap file only a second after the
// helper's last store, behind a data sync; a block written while that sync runs is left to the
// next store. Nothing new: no store. Flush stores at once, on the caller's thread.
TEST_F(TesvinStoreTest, MarksFollowASyncThatBeganAfterTheirWrites) {
  Open(16);
  ASSERT_EQ(context_->StartStores(), 0);
  platform::durable::StartLog();
  Write({0, 1, 3});
  EXPECT_TRUE(context_->IsBlockInstalled(3 * kB, kB));
  EXPECT_FALSE(context_->IsBlockInstalled(2 * kB, kB));
  g_writeDuringSync = 7;
  platform::durable::SetStepHook(&WriteDuringSync);
  Advance(ObrStoreHelper::kIntervalUs - 1);
  EXPECT_EQ(Shape(platform::durable::StopLog()), "");
  EXPECT_EQ(OnDisk(), Blocks{});

  platform::durable::StartLog();
  Advance(1);
  EXPECT_EQ(Shape(platform::durable::StopLog()), "db");
  EXPECT_EQ(g_writeDuringSync, -1);  // block 7 was written during that sync
  EXPECT_EQ(OnDisk(), (Blocks{0, 1, 3}));
  EXPECT_TRUE(context_->IsBlockInstalled(7 * kB, kB));

  platform::durable::StartLog();
  Advance(ObrStoreHelper::kIntervalUs);
  EXPECT_EQ(Shape(platform::durable::StopLog()), "db");
  EXPECT_EQ(OnDisk(), (Blocks{0, 1, 3, 7}));

  platform::durable::StartLog();
  Advance(3 * ObrStoreHelper::kIntervalUs);
  EXPECT_EQ(context_->Flush(), 0);
  EXPECT_EQ(Shape(platform::durable::StopLog()), "");

  // A chunk's end: the run of blocks 8 to 11 stored before Flush returns, without the clock.
  platform::durable::StartLog();
  Write({8, 9, 10, 11});
  EXPECT_EQ(context_->Flush(), 0);
  EXPECT_EQ(Shape(platform::durable::StopLog()), "db");
  EXPECT_EQ(OnDisk(), (Blocks{0, 1, 3, 7, 8, 9, 10, 11}));

  // The last store of a context going away.
  platform::durable::StartLog();
  Write({15});
  EXPECT_EQ(context_->FinishStores(), 0);
  Close();
  EXPECT_EQ(Shape(platform::durable::StopLog()), "db");
  EXPECT_EQ(OnDisk(), (Blocks{0, 1, 3, 7, 8, 9, 10, 11, 15}));
}

// 64 MiB written since the last store wake the helper without the clock moving; a block less
// does not. The marks follow the data sync.
TEST_F(TesvinStoreTest, SixtyFourMiBWrittenAreStoredWithoutWaitingForTheSecond) {
  const uint64_t blocks = ObrStoreHelper::kMaxBytes / kB;
  Open(blocks + 2);
  ASSERT_EQ(context_->StartStores(), 0);
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  platform::durable::StartLog();
  // Blocks in two rows, the first written from its end backwards: the order of the writes is
  // what a store covers, not the place in the file.
  for (uint64_t b = blocks; b-- > blocks / 2;) ASSERT_EQ(context_->EnableBlock(b * kB, kB), 0);
  for (uint64_t b = 1; b < blocks / 2; ++b) ASSERT_EQ(context_->EnableBlock(b * kB, kB), 0);
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  EXPECT_EQ(Shape(platform::durable::StopLog()), "");
  EXPECT_EQ(OnDisk(), Blocks{});

  platform::durable::StartLog();
  ASSERT_EQ(context_->EnableBlock(0, kB), 0);
  EXPECT_TRUE(tasktest::Eventually([&] { return OnDisk().size() == blocks; }));
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  EXPECT_EQ(Shape(platform::durable::StopLog()), "db");
  Blocks all;
  for (uint64_t b = 0; b < blocks; ++b) all.push_back(b);
  EXPECT_EQ(OnDisk(), all);
  EXPECT_EQ(context_->FinishStores(), 0);
}

// A store whose data sync fails (the package file gone) marks nothing and fails the context:
// every later write, Flush and the last store answer the failure, and nothing is synced again.
TEST_F(TesvinStoreTest, AFailedSyncFailsTheContextForGood) {
  Open(8);
  ASSERT_EQ(context_->StartStores(), 0);
  Write({0, 1});
  std::filesystem::remove(Host(kPackage));
  platform::durable::StartLog();
  const int failure = context_->Flush();
  EXPECT_LT(failure, 0);
  EXPECT_EQ(context_->StoreFailure(), failure);
  root_.WriteFile(kPackage, std::string(8 * kB, '\0'));
  EXPECT_EQ(context_->EnableBlock(2 * kB, kB), failure);
  EXPECT_EQ(context_->Flush(), failure);
  // The helper's second comes: it stores nothing either.
  platform::clock::Advance(ObrStoreHelper::kIntervalUs);
  EXPECT_EQ(context_->FinishStores(), failure);
  Close();
  EXPECT_EQ(Shape(platform::durable::StopLog()), "");
  EXPECT_EQ(OnDisk(), Blocks{});
}

// A block the bitmap refuses is refused when it is written, not at a later store.
TEST_F(TesvinStoreTest, ARangeTheBitmapRefusesIsRefusedAtOnce) {
  Open(4);
  EXPECT_EQ(context_->EnableBlock(4 * kB, kB), obr::kObrErrInvalidArgument);
  EXPECT_EQ(context_->EnableBlock(kB / 2, kB), obr::kObrErrInvalidArgument);
  Write({1});
  EXPECT_EQ(context_->Flush(), 0);
  EXPECT_EQ(OnDisk(), Blocks{1});
}

}  // namespace
