// The per-task locks of the parameter database: writers of one task take turns, readers see
// whole copies only, other tasks never wait, and the registry lets every lock go. Built a second
// time for a ThreadSanitizer build (src/pyrk/base/CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pyrk/base/obr_param.h"
#include "pyrk/base/param_test_support.h"

namespace {

using namespace std::chrono_literals;
using obr::ObrParamExtraction;
using obr::ObrParamTransaction;

class ParamLockTest : public paramtest::ParamFixture {};

TEST_F(ParamLockTest, WritersOfOneTaskBothLand) {
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  auto writer = [&](obr::ObrParamKey key) {
    for (int i = 1; i <= kRounds; ++i) {
      if (ObrParamTransaction::set(1, key, i) != 0) ++failures;
    }
  };
  std::thread a(writer, 100);
  std::thread b(writer, 101);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  int v100 = 0, v101 = 0;
  ASSERT_EQ(ObrParamExtraction::get(1, 100, v100), 0);
  ASSERT_EQ(ObrParamExtraction::get(1, 101, v101), 0);
  EXPECT_EQ(v100, kRounds);
  EXPECT_EQ(v101, kRounds);

  // The second writer waits for the first transaction to end, then builds on its copy.
  std::atomic<bool> first_done{false};
  std::promise<void> first_open;
  std::thread first([&] {
    ObrParamTransaction t(1);
    t.open();
    t.set(100, 1000);
    first_open.set_value();
    std::this_thread::sleep_for(20ms);
    t.commit();
    first_done = true;
  });
  first_open.get_future().wait();
  bool waited = false;
  {
    ObrParamTransaction t(1);
    waited = first_done.load();
    ASSERT_EQ(t.open(), 0);
    ASSERT_EQ(t.set(101, 1001), 0);
    ASSERT_EQ(t.commit(), 0);
  }
  first.join();
  EXPECT_TRUE(waited);
  ASSERT_EQ(ObrParamExtraction::get(1, 100, v100), 0);
  ASSERT_EQ(ObrParamExtraction::get(1, 101, v101), 0);
  EXPECT_EQ(v100, 1000);
  EXPECT_EQ(v101, 1001);
}

TEST_F(ParamLockTest, ReadersSeeWholeCopies) {
  constexpr int kKeys = 8;
  constexpr int kGenerations = 25;
  auto commit = [](int g) {
    ObrParamTransaction t(2);
    if (t.open() != 0) return false;
    for (int k = 0; k < kKeys; ++k) {
      // Lengths change with the generation, so chunks move between copies.
      std::string v(size_t(1 + (g * 3 + k) % 11), char('a' + g % 26));
      if (t.set(200 + k, v.c_str()) != 0) return false;
    }
    return t.commit() == 0;
  };
  ASSERT_TRUE(commit(0));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  auto reader = [&] {
    while (!done) {
      {
        ObrParamExtraction r(2);
        if (r.open() != 0) ++torn;
        obr::obrstring first;
        for (int k = 0; k < kKeys; ++k) {
          obr::obrstring v;
          if (r.get(200 + k, v) != 0 || v.empty() || (k > 0 && v[0] != first[0])) ++torn;
          if (k == 0) first = v;
        }
        ++reads;
      }
      // Readers come and go; back to back they would keep the lock from the writer (readers
      // are preferred, so that a thread may hold two readers of one task).
      std::this_thread::sleep_for(200us);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  bool committed = true;
  for (int g = 1; g <= kGenerations; ++g) committed = commit(g) && committed;
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(committed);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST_F(ParamLockTest, OtherTasksNeverWait) {
  ASSERT_EQ(ObrParamTransaction::set(3, 100, 1), 0);
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  // One writer and one reader hold task 3 until the end.
  std::thread writer([&] {
    ObrParamTransaction t(3);
    t.open();
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  auto other = std::async(std::launch::async, [] {
    int v = 0;
    return ObrParamTransaction::set(4, 100, 2) == 0 && ObrParamExtraction::get(4, 100, v) == 0 &&
           v == 2;
  });
  // A deadlock would hang here; the bound is generous for a loaded machine.
  bool finished = other.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(finished);
  EXPECT_EQ(obr::ObrParamBase::getRWLockCount(), 1u);  // task 3's, held
  release.set_value();
  writer.join();
  if (finished) {
    EXPECT_TRUE(other.get());
  }
  EXPECT_EQ(obr::ObrParamBase::getRWLockCount(), 0u);
}

}  // namespace
