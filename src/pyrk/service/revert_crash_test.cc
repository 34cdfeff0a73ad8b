// Reverts killed at random moments and at every step on the disk: the task's Tesvin keys are
// always those of one whole revert (the old state's or the new one's, never a mix), and the
// installed-block bitmap always opens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/durable.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/service/tesvin_manager_test_support.h"
#include "tests/support/crash_child.h"
#include "tests/support/granting_doubles.h"

namespace {

using quvtest::CrashChild;
using tasktest::kTitleId;
using tesvinmanagertest::kSystemLanguage;
using tesvinmanagertest::TesvinEvents;

// A memory file system keeps the syncs from dominating, so that random kills land inside the
// reverts more often.
const bool kMemoryRoot = [] {
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

void EveryStep(platform::durable::Step, const std::string&, bool, int) {
  CrashChild::Point("step");
}

class RevertCrashTest : public tesvinmanagertest::TesvinManagerFixture {
 protected:
  void SetUp() override {
    TesvinManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    WritePackage();
    AddTesvin(1, events_);
    // The two states the child moves between, each taken from a whole revert.
    ASSERT_EQ(manager_->tesvinRevertToFullState(kTitleId, "", kSystemLanguage), 0);
    full_ = Keys();
    fullBlocks_ = BitmapBlocks();
    ASSERT_EQ(manager_->tesvinRevertToInitialState(kTitleId, "sp"), 0);
    initial_ = Keys();
    initialBlocks_ = BitmapBlocks();
    ASSERT_NE(full_, initial_);
  }

  std::vector<std::string> Keys() {
    return {Stored(1, 401), Stored(1, 403), Stored(1, 404), Stored(1, 405), Stored(1, 411)};
  }

  // Full, then initial, and again: each whole revert acknowledged. Rounds > 0 ends after that
  // many pairs.
  void RevertForever(int rounds) {
    for (int i = 0; rounds == 0 || i < rounds; ++i) {
      int rc = manager_->tesvinRevertToFullState(kTitleId, "", kSystemLanguage);
      if (rc != 0) CrashChild::Fail("full: " + std::to_string(rc));
      CrashChild::Ack(uint64_t(1));
      rc = manager_->tesvinRevertToInitialState(kTitleId, "sp");
      if (rc != 0) CrashChild::Fail("initial: " + std::to_string(rc));
      CrashChild::Ack(uint64_t(2));
    }
  }

  void ExpectWhole(const std::string& what) {
    SCOPED_TRACE(what);
    const std::vector<std::string> keys = Keys();
    EXPECT_TRUE(keys == full_ || keys == initial_) << "keys of neither state";
    obr::ObrTesvinBitmap bitmap;
    EXPECT_EQ(bitmap.open(tesvinmanagertest::kBitmapPath), 0);
    bitmap.close();
    // The file (or the backup open took) holds a fresh bitmap or either state's blocks.
    const std::vector<uint64_t> blocks = BitmapBlocks();
    EXPECT_TRUE(blocks.empty() || blocks == fullBlocks_ || blocks == initialBlocks_);
  }

  TesvinEvents events_;
  quvtest::LaunchHookDouble hook_;
  std::vector<std::string> full_, initial_;
  std::vector<uint64_t> fullBlocks_, initialBlocks_;
};

TEST_F(RevertCrashTest, KilledRevertsLeaveOneWholeState) {
  const unsigned seed = std::random_device()();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> delay(0, 20000);
  for (int round = 0; round < 20; ++round) {
    const std::string trace =
        "random round " + std::to_string(round) + ", seed " + std::to_string(seed);
    quvtest::CrashResult r = CrashChild::KillAfter([&] { RevertForever(0); }, delay(rng));
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    ExpectWhole(trace);
  }
  // Every durable step of a pair of reverts, once each.
  int steps = 0;
  for (int nth = 1;; ++nth) {
    quvtest::CrashResult r = CrashChild::KillAt(
        [&] {
          platform::durable::SetStepHook(&EveryStep);
          RevertForever(1);
        },
        "step", nth);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    if (!r.reached) {
      ASSERT_TRUE(r.finished);
      break;
    }
    ASSERT_TRUE(r.Crashed());
    ExpectWhole("step " + std::to_string(nth));
    steps = nth;
  }
  EXPECT_GT(steps, 10);
  std::printf("steps %d\n", steps);
}

}  // namespace
