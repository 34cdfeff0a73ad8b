/*
 * Tests small building blocks of the service one at a time: saving and restoring SHA-256 state, a
 * whole-second timer on the wall clock, a transfer rest-time estimate, narrowing of JSON integers,
 * jobs and their cancel flag, a reader-writer lock and the RTC readings. Each test runs with a 64
 * KiB heap from ObrHeap. The timer and clock tests fix the platform wall clock, and TearDown
 * resets it so later tests see a normal clock again. Digests are compared as lowercase hex strings
 * made by Hex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "json/json.h"
#include "platform/clock.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_job.h"
#include "pyrk/base/obr_json_ut.h"
#include "pyrk/base/obr_rest_time.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_rtc.h"
#include "pyrk/base/obr_rwlock.h"
#include "pyrk/base/obr_sha256.h"
#include "pyrk/base/obr_timer.h"

namespace {

using namespace std::chrono_literals;

// Two digits per byte, high nibble first: the byte 0xBA becomes "ba".
std::string Hex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

class PrimitivesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(obr::ObrHeap::init(64 * 1024, "QuvPyrkTestHeap"), 0); }
  void TearDown() override {
    obr::ObrHeap::term();
    // The timer and clock tests set a fixed wall clock, which must not carry into later tests.
    platform::clock::Reset();
  }
};

// Digests computed apart from our code (python3 hashlib).
constexpr const char* kPrefixFirst =
    "769c41b7fb3eabeb9bb3023a9e21cde83dada4041ec515fe7d47593a84f87262";
constexpr const char* kPrefixSecond =
    "da07cf294f86884af37c2da8b76cff8165810b990264b1d2afddcb900688d07a";

// The state is saved after a 100-byte prefix: one full 64-byte block plus 36 buffered bytes. A
// restore must therefore bring back the partial block as well as the running hash, or the
// continued digests would differ.
TEST_F(PrimitivesTest, Sha256StateIsSavedAndRestored) {
  unsigned char prefix[100];
  for (int i = 0; i < 100; ++i) prefix[i] = static_cast<unsigned char>(i);
  const std::string second = "second continuation, longer than one block: " + std::string(40, 'x');
  unsigned char digest[32];

  obr::ObrSha256 sha;
  ASSERT_EQ(sha.Init(), 0);
  ASSERT_EQ(sha.Update(prefix, sizeof prefix), 0);
  obr::ObrBuffer saved;
  ASSERT_EQ(sha.Store(saved), 0);  // into an empty buffer
  // Storing into an empty buffer sizes it to 144 bytes, byte for byte the same as the fixed-array
  // form.
  EXPECT_EQ(saved.size(), 144u);
  unsigned char fixed[144];
  ASSERT_EQ(sha.Store(fixed), 0);
  EXPECT_EQ(std::memcmp(fixed, saved.begin(), 144), 0);

  ASSERT_EQ(sha.Update("first", 5), 0);
  ASSERT_EQ(sha.Result(digest), 0);
  EXPECT_EQ(Hex(digest, 32), kPrefixFirst);

  // Buffers one byte short or long are refused and change nothing.
  obr::ObrSha256 other;
  ASSERT_EQ(other.Init(), 0);
  ASSERT_EQ(other.Update(prefix, sizeof prefix), 0);
  // Sizes 143, 145 and 0 are each refused with invalid argument. Storing afterwards still gives
  // the prefix state, so a refused Restore left the state untouched, even with 0xAB garbage
  // offered.
  for (unsigned size : {143u, 145u, 0u}) {
    obr::ObrBuffer wrong;
    ASSERT_EQ(wrong.resize(size), 0);
    if (size) std::memset(wrong.begin(), 0xAB, size);
    EXPECT_EQ(other.Restore(wrong), obr::kObrErrInvalidArgument) << size;
  }
  unsigned char after[144];
  other.Store(after);
  EXPECT_EQ(std::memcmp(after, fixed, 144), 0);

  // Restored from either form, the hash goes on from the prefix.
  ASSERT_EQ(sha.Restore(saved), 0);
  ASSERT_EQ(sha.Update(second.data(), unsigned(second.size())), 0);
  ASSERT_EQ(sha.Result(digest), 0);
  EXPECT_EQ(Hex(digest, 32), kPrefixSecond);
  // Restoring again after Result and repeating "first" gives kPrefixFirst again. A saved state can
  // be used more than once.
  ASSERT_EQ(sha.Restore(fixed), 0);
  ASSERT_EQ(sha.Update("first", 5), 0);
  ASSERT_EQ(sha.Result(digest), 0);
  EXPECT_EQ(Hex(digest, 32), kPrefixFirst);

  ASSERT_EQ(obr::ObrSha256::Digest("abc", 3, digest), 0);
  EXPECT_EQ(Hex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The timer starts at 100.5 s. The elapsed time is the microsecond difference cut to whole
// seconds: 103.2 gives 2.7 s, reported as 2, and 101.499999 gives 0. A clock reading 100.4, before
// the start, gives 0.
TEST_F(PrimitivesTest, TimerCountsWholeSecondsOnTheWallClock) {
  platform::clock::SetScale(1e-9);  // the wall clock moves only when set
  auto set = [](int64_t sec, int64_t usec) {
    platform::clock::SetRealtimeUs(sec * 1000000 + usec);
  };
  struct Case {
    int64_t sec, usec;
    int64_t elapsed;
  } cases[] = {
      {103, 200000, 2}, {103, 600000, 3}, {103, 500000, 3}, {100, 600000, 0},
      {101, 499999, 0}, {101, 500000, 1}, {100, 400000, 0},  // before the start
  };
  for (const Case& c : cases) {
    obr::ObrTimer timer;
    EXPECT_FALSE(timer.isRunning());
    set(100, 500000);
    ASSERT_EQ(timer.start(), 0);
    EXPECT_TRUE(timer.isRunning());
    set(c.sec, c.usec);
    EXPECT_EQ(timer.getElapsedSec(), c.elapsed) << c.sec << "." << c.usec;
    ASSERT_EQ(timer.stop(), 0);
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(timer.getElapsedSec(), c.elapsed) << "the stop time is not used";
  }
}

// A counter that the test moves, at 1,000 ticks a second.
uint64_t g_counter = 0;
uint64_t ReadCounter() {
  return g_counter;
}
uint64_t Frequency() {
  return 1000;
}

// A length of 0 or all ones counts as unknown; any other length is available.
TEST_F(PrimitivesTest, RestTimeEstimate) {
  EXPECT_FALSE(obr::ObrRestTime::isAvailableContentLength(0));
  EXPECT_FALSE(obr::ObrRestTime::isAvailableContentLength(~0ULL));
  EXPECT_TRUE(obr::ObrRestTime::isAvailableContentLength(1));

  // This processor's counter stands still: nothing is ever reported.
  obr::ObrRestTime real;
  real.start(1000, 0, 0, 512000);
  EXPECT_FALSE(real.run(400));
  EXPECT_EQ(real.getByteSec(), 0u);
  EXPECT_EQ(real.getRestSec(), 0xFFFFFFFFu);

  obr::ObrRestTime rest({&ReadCounter, &Frequency});
  g_counter = 5000;
  // Total 1000 bytes from position 0, with a report interval of 1000 ticks (one second). A report
  // comes only once more than the interval has passed since the last one.
  rest.start(1000, 0, 0, 1000);
  g_counter = 6000;  // exactly the interval: no report yet
  EXPECT_FALSE(rest.run(400));
  EXPECT_EQ(rest.getByteSec(), 400u);
  // After one second, 400 bytes give 400 B/s. The rest is (1000 - 400) / 400 = 1.5 s, reported as
  // 1.
  EXPECT_EQ(rest.getRestSec(), 1u);  // 600 / 400, truncated
  g_counter = 6001;
  EXPECT_TRUE(rest.run(400));
  g_counter = 7001;
  EXPECT_FALSE(rest.run(500));  // the interval counts from the last report
  g_counter = 7002;
  EXPECT_TRUE(rest.run(500));

  // A resumed transfer counts only the bytes moved since its start.
  g_counter = 0;
  // Total 10000, resumed at 2000, with an interval of 1 tick. At 2 s with position 6000, 4000
  // bytes moved give 2000 B/s, and (10000 - 6000) / 2000 = 2 s remain.
  rest.start(10000, 2000, 0, 1);
  g_counter = 2000;
  rest.run(6000);
  EXPECT_EQ(rest.getByteSec(), 2000u);
  EXPECT_EQ(rest.getRestSec(), 2u);

  struct Unknown {
    uint64_t total, position;
  } unknown[] = {{0, 400}, {~0ULL, 400}, {1000, 0}};
  for (const Unknown& u : unknown) {
    g_counter = 0;
    rest.start(u.total, 0, 0, 1);
    g_counter = 1000;
    rest.run(u.position);
    EXPECT_EQ(rest.getRestSec(), 0xFFFFFFFFu) << u.total << " " << u.position;
    EXPECT_EQ(rest.getByteSec(), 0u);
  }
  rest.stop();
  EXPECT_EQ(rest.getRestSec(), 0xFFFFFFFFu);
}

// The JSON library over malloc for the string and parsed values.
class MallocJson : public quv::Json::MemAllocator {
 public:
  // A request for 0 bytes is made for 1, so a valid block comes back instead of a possible null
  // from malloc(0).
  void* allocate(unsigned size, void*) override { return std::malloc(size ? size : 1); }
  void deallocate(void* block, void*) override { std::free(block); }
};

// Counts its calls through ud. It answers 78 when an unsigned integer is asked for and 77
// otherwise, so the test sees which kind each conversion requested. The values are static, so the
// returned references outlive the call.
const quv::Json::Value& Supply(quv::Json::ValueType type, const quv::Json::Value*, void* ud) {
  auto* calls = static_cast<int*>(ud);
  ++*calls;
  static const quv::Json::Value signed_value(77LL);
  static const quv::Json::Value unsigned_value(78ULL);
  return type == quv::Json::kUInteger ? unsigned_value : signed_value;
}

TEST_F(PrimitivesTest, JsonIntegersAreCutToTheirWidth) {
  MallocJson allocator;
  quv::Json::InitParameter param;
  param.allocator = &allocator;
  quv::Json::Initializer init;
  ASSERT_EQ(init.initialize(&param), 0);
  {
    using obr::ObrJsonUT;
    // 300 is 0x12C, and its low 8 bits are 0x2C = 44. -1 cut to 16 bits unsigned is 65535.
    // 0xFFFFFFFFFFFFFF85 has the low byte 0x85, which is -123 as a signed 8-bit value. The same
    // value is -123 again in 32 and 64 bits. The string "300" and true are not converted and give
    // 0.
    quv::Json::Value i300(300), minus1(-1), big(0xFFFFFFFFFFFFFF85ULL), text("300"), flag(true);
    EXPECT_EQ(ObrJsonUT::ToInteger8(i300), 44);
    EXPECT_EQ(ObrJsonUT::ToUInteger8(i300), 44u);
    EXPECT_EQ(ObrJsonUT::ToInteger16(minus1), -1);
    EXPECT_EQ(ObrJsonUT::ToUInteger16(minus1), 65535u);
    EXPECT_EQ(ObrJsonUT::ToUInteger32(minus1), 0xFFFFFFFFu);
    EXPECT_EQ(ObrJsonUT::ToUInteger64(minus1), ~0ULL);
    EXPECT_EQ(ObrJsonUT::ToInteger64(minus1), -1);
    EXPECT_EQ(ObrJsonUT::ToInteger8(big), -123);
    EXPECT_EQ(ObrJsonUT::ToInteger32(big), -123);
    EXPECT_EQ(ObrJsonUT::ToInteger64(big), -123);
    EXPECT_EQ(ObrJsonUT::ToUInteger64(big), 0xFFFFFFFFFFFFFF85ULL);
    for (const quv::Json::Value* v : {&text, &flag}) {
      EXPECT_EQ(ObrJsonUT::ToInteger8(*v), 0);
      EXPECT_EQ(ObrJsonUT::ToUInteger16(*v), 0u);
      EXPECT_EQ(ObrJsonUT::ToInteger32(*v), 0);
      EXPECT_EQ(ObrJsonUT::ToUInteger64(*v), 0u);
    }

    // A null asks the document: as a signed integer, or unsigned for ToUInteger64.
    quv::Json::Value doc;
    const char kText[] = "{\"n\":null}";
    ASSERT_EQ(quv::Json::Parser::parse(doc, kText, sizeof kText - 1), 0);
    int calls = 0;
    ASSERT_EQ(doc.setNullAccessCallBack(&Supply, &calls), 0);
    // ToInteger32 asks the callback for a signed value (77) and ToUInteger64 asks for kUInteger
    // (78), one call each.
    EXPECT_EQ(ObrJsonUT::ToInteger32(doc["n"]), 77);
    EXPECT_EQ(ObrJsonUT::ToUInteger64(doc["n"]), 78u);
    EXPECT_EQ(calls, 2);
  }
  // Runs after the block has closed, so every Value made above is already destroyed before the
  // library is terminated.
  ASSERT_EQ(init.terminate(), 0);
}

class CountingJob : public obr::ObrJob {
 public:
  using ObrJob::ObrJob;
  // Returns -1 once canceled, so the result of Run shows whether Cancel was seen.
  int Run() override { return IsCanceled() ? -1 : 0; }
};

TEST_F(PrimitivesTest, Jobs) {
  CountingJob unnamed(nullptr);
  // A null name reads back as an empty string.
  EXPECT_EQ(unnamed.name(), "");
  CountingJob job("preallocate");
  EXPECT_EQ(job.name(), "preallocate");
  EXPECT_FALSE(job.IsCanceled());
  EXPECT_EQ(job.Run(), 0);
  // The check comes after the join, so the flag set by the other thread is read only once that
  // thread has finished.
  std::thread other([&] { job.Cancel(); });  // from another thread, as the service does
  other.join();
  EXPECT_TRUE(job.IsCanceled());
  // Finished is given -1 here, the result of a run after cancellation.
  job.Finished(job.Run());
}

TEST_F(PrimitivesTest, ReaderWriterLockAdmitsReadersOrOneWriter) {
  obr::ObrRWLock lock("a name longer than thirty-one characters is cut");
  // The main thread holds a read lock throughout. A second reader on another thread still gets in,
  // since its join returns.
  ASSERT_EQ(lock.readerLock(), 0);
  std::atomic<bool> second_reader{false}, writer{false};
  std::thread reader([&] {
    EXPECT_EQ(lock.readerLock(), 0);
    second_reader = true;
    EXPECT_EQ(lock.readerUnlock(), 0);
  });
  reader.join();
  EXPECT_TRUE(second_reader);
  std::thread writing([&] {
    EXPECT_EQ(lock.writerLock(), 0);
    writer = true;
    EXPECT_EQ(lock.writerUnlock(), 0);
  });
  // The writer should not get in within 50 ms while the main thread's read lock is held. Releasing
  // that lock lets the writer finish, so the join returns.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(writer) << "a writer waits for the reader";
  EXPECT_EQ(lock.readerUnlock(), 0);
  writing.join();
  EXPECT_TRUE(writer);
}

TEST_F(PrimitivesTest, ClockReadings) {
  platform::clock::SetScale(1e-9);
  platform::clock::SetRealtimeUs(1700000000LL * 1000000 + 250000);  // 2023-11-14 22:13:20.25 UTC
  QuvRtcTick tick = 0;
  ASSERT_EQ(obr::ObrRtc::getCurrentTick(&tick), 0);
  // The tick counts microseconds from the base QUV_RTC_TICK_1970: 1700000000 s × 1000000 plus the
  // 250000 µs set.
  EXPECT_EQ(tick, QUV_RTC_TICK_1970 + 1700000000250000ULL);
  QuvRtcDateTime dt{};
  ASSERT_EQ(obr::ObrRtc::getCurrentClock(&dt), 0);
  EXPECT_EQ(dt.year, 2023);
  EXPECT_EQ(dt.month, 11);
  EXPECT_EQ(dt.day, 14);
  EXPECT_EQ(dt.hour, 22);
  EXPECT_EQ(dt.minute, 13);
  EXPECT_EQ(dt.second, 20);
  EXPECT_EQ(dt.microsecond, 250000u);
}

}  // namespace
