// The clock's readers against its writers: one thread resets, advances and rescales the clock
// while others read it, and every reading must come from one whole set of the clock's
// parameters. Built once more as platform_tsan_test for a ThreadSanitizer build, which also sees
// any reading that nothing orders against the writes.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

namespace clk = platform::clock;

constexpr int64_t kHour = 3'600'000'000;

int64_t HostMonoUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class ClockRaceTest : public ::testing::Test {
 protected:
  void TearDown() override { clk::Reset(); }
};

// Two threads read the daemon's monotonic time while the calling thread runs `step` over and
// over, until each reader has read kReadsEach times. After a reset the daemon's time is the
// host's; an advance of an hour from there puts it an hour ahead, and a scale of 1 keeps
// whichever it is. A reader that mixed the parameters of two writes (a new base with an old one,
// the real-time path with a driven base) reads a time off both; the count of such readings is
// returned.
template <typename Step>
long WrongReadings(Step step) {
  constexpr long kReadsEach = 200000;
  constexpr int kReaders = 2;
  std::atomic<long> reads{0};
  std::atomic<long> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (long i = 0; i < kReadsEach; ++i) {
        const int64_t before = HostMonoUs();
        const int64_t mono = clk::MonotonicUs();
        const int64_t after = HostMonoUs();
        const bool real = mono >= before && mono <= after;
        const bool ahead = mono - kHour >= before && mono - kHour <= after;
        if (!real && !ahead) ++wrong;
        ++reads;
      }
    });
  }
  for (long cycle = 0; reads.load() < kReaders * kReadsEach; ++cycle) step(cycle);
  for (std::thread& t : readers) t.join();
  return wrong.load();
}

// Readers that never take the clock's lock, against resets alone: the readers stay on the path
// of a clock that follows the host, whose bases each reset writes anew.
TEST_F(ClockRaceTest, ReadersSeeOneWholeSetWhileTheClockIsReset) {
  EXPECT_EQ(WrongReadings([](long) { clk::Reset(); }), 0);
}

TEST_F(ClockRaceTest, ReadersSeeOneWholeSetWhileTheClockIsAdvancedScaledAndReset) {
  EXPECT_EQ(WrongReadings([](long cycle) {
              clk::Advance(kHour);
              if (cycle % 3 == 0) clk::SetScale(1.0);
              clk::Reset();
              if (cycle % 5 == 0) clk::SetScale(1.0);
            }),
            0);
}

// The wall clock read against the same writes: never before the host's wall time (the offset is
// left alone), and never more than an hour and a second after it.
TEST_F(ClockRaceTest, WallClockReadersWhileTheClockIsAdvanced) {
  constexpr long kReads = 200000;
  std::atomic<long> wrong{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (long i = 0; i < kReads; ++i) {
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      const int64_t host = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
      const int64_t wall = clk::RealtimeUs();
      // One second of slack either way: the host's wall clock may be slewed against its
      // monotonic clock, which a driven wall clock follows.
      if (wall < host - 1000000 || wall > host + kHour + 1000000) ++wrong;
    }
    done = true;
  });
  while (!done.load()) {
    clk::Advance(kHour);
    clk::Reset();
  }
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
