// The game patch version check across threads: a stalled answer ends at the 60 s receive
// time-out, an abort from another thread ends a stalled run, and the end of a handle waits for a
// run in progress in steps of 100 ms of the daemon's clock.
// Also built for ThreadSanitizer.
#include "update/game_update_fixture.h"

namespace {

using namespace game_update_test;

TEST_F(GameUpdateTest, AStalledAnswerEndsAtTheReceiveTimeOut) {
  Registry("stall");
  // The clock stands still from before the request, so the wait for the answer ends 60 s after
  // that instant. Once the request has reached the server, that wait is the run's only one.
  quvtest::FreezeClock();
  const int others = platform::clock::TimedWaiters();
  QuvGameUpdateHandleInternal h{};
  ASSERT_EQ(Init(&h), 0);
  StalledRun runner(&h);
  EXPECT_TRUE(stall_.Accept());
  EXPECT_TRUE(quvtest::WaitForQuiet(others + 1));
  platform::clock::Advance(59'999'999);
  EXPECT_TRUE(quvtest::WaitForQuiet(others + 1));
  EXPECT_EQ(runner.result.load(), 1) << "still waiting one microsecond before the time-out";
  platform::clock::Advance(1);
  runner.thread.join();
  EXPECT_EQ(runner.result.load(), kQuvHttpErrorTimedOut);
  EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);
}

TEST_F(GameUpdateTest, AbortEndsAStalledRun) {
  Registry("stall");
  QuvGameUpdateHandleInternal h{};
  ASSERT_EQ(Init(&h), 0);
  StalledRun runner(&h);
  std::atomic<int32_t>& run = runner.result;
  EXPECT_TRUE(stall_.Accept()) << "the request reached the server";
  QuvGameUpdateResultInternal other{};
  EXPECT_EQ(quvGameUpdateRunInternal(&h, &other), kQuvGameUpdateErrBusy);
  EXPECT_EQ(quvGameUpdateAbortInternal(&h), 0);
  runner.thread.join();
  EXPECT_EQ(run.load(), kQuvGameUpdateErrAborted);
  EXPECT_EQ(ContextOf(&h)->state, 4);
  QuvGameUpdatePkgInfo info{};
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, 0, &info), kQuvGameUpdateErrNoPackage);
  EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);
}

TEST_F(GameUpdateTest, TermWaitsForTheRunInStepsOf100ms) {
  Registry("stall");
  QuvGameUpdateHandleInternal h{};
  ASSERT_EQ(Init(&h), 0);
  StalledRun runner(&h);
  std::atomic<int32_t>& run = runner.result;
  EXPECT_TRUE(stall_.Accept());
  quvtest::FreezeClock();
  const uint64_t sleeps = platform::clock::SleepCount();
  std::atomic<bool> ended{false};
  std::atomic<int32_t> term{1};
  std::thread ender([&] {
    term = quvGameUpdateTermInternal(&h);
    ended = true;
  });
  // The end aborts the run, which returns at once; the end itself sleeps its first step.
  runner.thread.join();
  EXPECT_EQ(run.load(), kQuvGameUpdateErrAborted);
  for (int i = 0; i < 20000 && platform::clock::SleepCount() == sleeps; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(platform::clock::SleepCount(), sleeps);
  EXPECT_TRUE(quvtest::WaitForQuiet(1));
  platform::clock::Advance(99'999);
  EXPECT_TRUE(quvtest::WaitForQuiet(1));
  EXPECT_FALSE(ended.load()) << "still in its first step";
  platform::clock::Advance(1);
  EXPECT_TRUE(quvtest::WaitForDone(ended));
  ender.join();
  EXPECT_EQ(term.load(), 0);
  EXPECT_EQ(h.context, nullptr);
}

}  // namespace
