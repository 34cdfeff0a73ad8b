// The item store helper on a driven clock: when it stores (a second after its last store, sooner
// once 64 MiB more were published since its last store, never with nothing new), that every commit
// follows a sync that began after the committed offset was published, the writer's last store, and
// how a failed sync or commit fails the item.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "pyrk/acts/obr_store_helper.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/clock_drive.h"

namespace {

using obr::ObrStoreHelper;

constexpr int kEio = int(0x80010005);

// A sync notes what the writer had published when it began; a commit, its offset.
struct Event {
  bool sync;
  uint64_t offset;
  bool operator==(const Event& other) const = default;
};

void PrintTo(const Event& event, std::ostream* out) {
  *out << (event.sync ? "sync with " : "commit of ") << event.offset;
}

Event Sync(uint64_t published) {
  return {true, published};
}
Event Commit(uint64_t offset) {
  return {false, offset};
}

class RecordingStore : public ObrStoreHelper::Store {
 public:
  int Sync() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.push_back({true, published});
    }
    // A held sync lasts until the test lets it go.
    if (hold.exchange(false)) {
      held = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return syncResult;
  }
  int Commit(uint64_t offset) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({false, offset});
    return commitResult;
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Event> out;
    out.swap(m_events);
    return out;
  }

  // Set by the test before each Publish, and read by the helper's thread in Sync.
  std::atomic<uint64_t> published{0};
  int syncResult = 0;
  int commitResult = 0;
  // The next sync holds (held turns true) until release.
  std::atomic<bool> hold{false}, held{false}, release{false};

 private:
  std::mutex m_mutex;
  std::vector<Event> m_events;
};

class StoreHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { quvtest::FreezeClock(); }
  void TearDown() override { platform::clock::Reset(); }

  // The writer: every write below offset returned.
  int Publish(ObrStoreHelper& helper, uint64_t offset) {
    store_.published = offset;
    return helper.Publish(offset);
  }
  // The next n events, as the helper's thread records them (bounded, for a test that would hang
  // otherwise).
  std::vector<Event> TakeEvents(size_t n) {
    std::vector<Event> events;
    for (int i = 0; i < 30000 && events.size() < n; ++i) {
      std::vector<Event> more = store_.Take();
      events.insert(events.end(), more.begin(), more.end());
      if (events.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return events;
  }
  // Moves the clock once the helper waits, and comes back once it waits again.
  static void Advance(int64_t us) {
    ASSERT_TRUE(quvtest::WaitForQuiet(1));
    platform::clock::Advance(us);
    ASSERT_TRUE(quvtest::WaitForQuiet(1));
  }

  RecordingStore store_;
};

// Stores come a second after the last one (not a microsecond sooner), with the offset published
// when the sync began, and not at all while nothing new was published; the writer's Finish stores
// what came since, once.
TEST_F(StoreHelperTest, StoresOnceASecondWhatWasPublishedBeforeItsSync) {
  ObrStoreHelper helper(store_, 1000);
  ASSERT_EQ(helper.Start(), 0);
  EXPECT_EQ(Publish(helper, 5000), 0);
  EXPECT_EQ(Publish(helper, 9000), 0);
  Advance(ObrStoreHelper::kIntervalUs - 1);
  EXPECT_TRUE(store_.Take().empty());
  Advance(1);
  EXPECT_EQ(store_.Take(), (std::vector<Event>{Sync(9000), Commit(9000)}));
  EXPECT_EQ(helper.stored(), 9000u);

  // Half a second later, with more published: still the last store's second.
  EXPECT_EQ(Publish(helper, 20000), 0);
  Advance(ObrStoreHelper::kIntervalUs / 2);
  EXPECT_TRUE(store_.Take().empty());
  Advance(ObrStoreHelper::kIntervalUs / 2);
  EXPECT_EQ(store_.Take(), (std::vector<Event>{Sync(20000), Commit(20000)}));

  // Nothing new: seconds pass without a sync.
  Advance(3 * ObrStoreHelper::kIntervalUs);
  EXPECT_TRUE(store_.Take().empty());

  EXPECT_EQ(Publish(helper, 30000), 0);
  EXPECT_EQ(helper.Finish(), 0);
  EXPECT_EQ(store_.Take(), (std::vector<Event>{Sync(30000), Commit(30000)}));
  EXPECT_EQ(helper.Finish(), 0);
  EXPECT_TRUE(store_.Take().empty());
  EXPECT_EQ(helper.stored(), 30000u);
}

// StoreNow stores at once on the writer's thread, and nothing when nothing is new. A StoreNow
// that comes while the helper's store is under way waits for it: the two never overlap and come
// in order (what the helper synced committed before the writer's sync begins).
TEST_F(StoreHelperTest, StoreNowStoresAtOnceAfterAStoreOfTheHelper) {
  ObrStoreHelper helper(store_, 0);
  ASSERT_EQ(helper.Start(), 0);
  EXPECT_EQ(Publish(helper, 100), 0);
  EXPECT_EQ(helper.StoreNow(), 0);
  EXPECT_EQ(store_.Take(), (std::vector<Event>{Sync(100), Commit(100)}));
  EXPECT_EQ(helper.StoreNow(), 0);
  EXPECT_TRUE(store_.Take().empty());

  EXPECT_EQ(Publish(helper, 200), 0);
  store_.hold = true;
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  platform::clock::Advance(ObrStoreHelper::kIntervalUs);
  for (int i = 0; i < 30000 && !store_.held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(store_.held);
  EXPECT_EQ(Publish(helper, 300), 0);
  std::atomic<int> now{1};
  std::thread writer([&] { now = helper.StoreNow(); });
  // Time for a StoreNow that did not wait to begin its own sync beside the held one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  store_.release = true;
  writer.join();
  EXPECT_EQ(now, 0);
  EXPECT_EQ(store_.Take(), (std::vector<Event>{Sync(200), Commit(200), Sync(300), Commit(300)}));
  EXPECT_EQ(helper.stored(), 300u);
  EXPECT_EQ(helper.Finish(), 0);
  EXPECT_TRUE(store_.Take().empty());
}

// 64 MiB published since the last store wake the helper without the clock moving; a byte less
// does not, and the next 64 MiB count from that store.
TEST_F(StoreHelperTest, StoresEvery64MiBWithoutWaitingForTheSecond) {
  const uint64_t mib64 = ObrStoreHelper::kMaxBytes;
  ObrStoreHelper helper(store_, 4096);
  ASSERT_EQ(helper.Start(), 0);
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  EXPECT_EQ(Publish(helper, 4096 + mib64 - 1), 0);
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  EXPECT_TRUE(store_.Take().empty());
  EXPECT_EQ(Publish(helper, 4096 + mib64), 0);
  EXPECT_EQ(TakeEvents(2), (std::vector<Event>{Sync(4096 + mib64), Commit(4096 + mib64)}));
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  EXPECT_EQ(Publish(helper, 4096 + 2 * mib64 - 1), 0);
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  EXPECT_TRUE(store_.Take().empty());
  EXPECT_EQ(helper.Finish(), 0);
  EXPECT_EQ(store_.Take(),
            (std::vector<Event>{Sync(4096 + 2 * mib64 - 1), Commit(4096 + 2 * mib64 - 1)}));
}

// The mark is set again by every store it made: a writer faster than 64 MiB a second gets a store
// at each 64 MiB with the clock standing still, so a crash never fetches more than that again.
TEST_F(StoreHelperTest, EveryStoreSetsTheNextMark) {
  const uint64_t mib64 = ObrStoreHelper::kMaxBytes;
  ObrStoreHelper helper(store_, 0);
  ASSERT_EQ(helper.Start(), 0);
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(quvtest::WaitForQuiet(1));
    EXPECT_EQ(Publish(helper, n * mib64), 0);
    EXPECT_EQ(TakeEvents(2), (std::vector<Event>{Sync(n * mib64), Commit(n * mib64)}));
  }
  EXPECT_EQ(helper.Finish(), 0);
  EXPECT_TRUE(store_.Take().empty());
}

// A failed sync is never followed by a commit, nor by another sync (a second one may answer 0
// for pages that never reached the disk); a failed commit ends the stores too. The writer hears
// the failure at its next Publish and from Finish, whether the helper or Finish met it.
TEST_F(StoreHelperTest, AFailedSyncOrCommitFailsTheItem) {
  struct Case {
    const char* name;
    int syncResult, commitResult;
    bool byHelper;
    std::vector<Event> events;
  } cases[] = {
      {"sync by the helper", kEio, 0, true, {Sync(700)}},
      {"commit by the helper", 0, obr::kObrErrShortIo, true, {Sync(700), Commit(700)}},
      {"sync at the end", kEio, 0, false, {Sync(700)}},
      {"commit at the end", 0, obr::kObrErrShortIo, false, {Sync(700), Commit(700)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.syncResult = c.syncResult;
    store_.commitResult = c.commitResult;
    const int error = c.syncResult != 0 ? c.syncResult : c.commitResult;
    ObrStoreHelper helper(store_, 0);
    ASSERT_EQ(helper.Start(), 0);
    EXPECT_EQ(Publish(helper, 700), 0);
    if (c.byHelper) {
      // The helper's thread ends with its failure: the writer hears it at a later Publish.
      ASSERT_TRUE(quvtest::WaitForQuiet(1));
      platform::clock::Advance(ObrStoreHelper::kIntervalUs);
      int heard = 0;
      for (int i = 0; i < 30000 && heard == 0; ++i) {
        if ((heard = helper.Publish(700)) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      EXPECT_EQ(heard, error);
    }
    EXPECT_EQ(helper.Finish(), error);
    EXPECT_EQ(helper.Finish(), error);
    EXPECT_EQ(store_.Take(), c.events);
    EXPECT_EQ(helper.stored(), 0u);
  }
}

// A helper that the writer leaves without Finish (its item's frame unwound) ends its thread and
// stores nothing more.
TEST_F(StoreHelperTest, WithoutFinishTheThreadEndsAndNothingIsStored) {
  {
    ObrStoreHelper helper(store_, 0);
    ASSERT_EQ(helper.Start(), 0);
    EXPECT_EQ(Publish(helper, 100), 0);
    ASSERT_TRUE(quvtest::WaitForQuiet(1));
  }
  EXPECT_EQ(platform::clock::TimedWaiters(), 0);
  EXPECT_TRUE(store_.Take().empty());
}

}  // namespace
