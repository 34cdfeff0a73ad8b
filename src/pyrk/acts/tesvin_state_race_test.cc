// The progressive-install state under threads: four threads change the to-do list, prefetch,
// the language mask, the install speed and the listener set while a worker walks the to-do list
// and records loci, as a transfer loop does. Run under ThreadSanitizer in its build; here it
// checks that every answer stays inside the table and that the worker sees each chunk through.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/base/obr_heap.h"
#include "tests/support/tesvin_listener_double.h"

namespace {

using obr::ObrTesvinChunk;
using obr::ObrTesvinState;
using obr::obrvector;

constexpr unsigned kChunks = 64;
constexpr int kRounds = 300;

TEST(TesvinStateRaceTest, ChangesBesideAWorker) {
  ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  {
    ObrTesvinState state;
    obrvector<ObrTesvinChunk> chunks(kChunks);
    for (unsigned i = 0; i < kChunks; ++i) {
      chunks[i].id = uint16_t(i);
      chunks[i].language = (i % 2) ? 1 : 3;
      chunks[i].valid = true;
    }
    ASSERT_EQ(state.setChunkList(chunks), 0);
    ASSERT_EQ(state.setLanguageMask(1), 0);
    quvtest::TesvinListenerDouble kept(false);
    state.addListener(kept);

    std::atomic<bool> stop{false};
    std::atomic<bool> bad{false};
    std::thread worker([&] {
      while (!stop.load()) {
        QuvTesvinToDo entry{};
        if (!state.PeekToDo(entry)) {
          std::this_thread::yield();
          continue;
        }
        if (entry.chunkId >= kChunks) bad = true;
        if (state.setLocusValue(entry.chunkId, entry.locus) != 0) bad = true;
      }
    });
    std::vector<std::thread> changers;
    changers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        obrvector<QuvTesvinToDo> todo;
        for (unsigned i = 0; i < kChunks; i += 1 + r % 3) {
          todo.push_back({uint16_t(i), int8_t(r % 2 ? 2 : 3), 0});
        }
        if (state.setTodoList(todo) != 0) bad = true;
        obrvector<QuvTesvinToDo> out;
        if (state.getTodoList(out, 1000) != 0) bad = true;
        for (const QuvTesvinToDo& e : out) bad = bad || e.chunkId >= kChunks;
      }
    });
    changers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        obrvector<uint16_t> ids = {uint16_t(r % kChunks), uint16_t((r * 7 + 1) % kChunks)};
        if (ids[0] == ids[1]) ids.pop_back();
        if (state.prefetch(ids, 3) != 0) bad = true;
        obrvector<int8_t> loci;
        if (state.getLocus(ids, loci) != 0 || loci.size() != ids.size()) bad = true;
      }
    });
    changers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        if (state.setLanguageMask(r % 2 ? 1 : 2) != 0) bad = true;
        if (state.setInstallSpeed(r % 3) != 0) bad = true;
        int speed = -1;
        state.getInstallSpeed(speed);
        bad = bad || speed < 0 || speed > 2;
      }
    });
    changers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        quvtest::TesvinListenerDouble passing(false);
        state.addListener(passing);
        QuvTesvinToDo entry{};
        state.isSkipped(entry);
        state.removeListener(passing);
      }
    });
    for (std::thread& t : changers) t.join();
    // The last list: every chunk wanted at 3 under a mask that lets every chunk apply; the
    // worker must bring each one there.
    ASSERT_EQ(state.setLanguageMask(3), 0);
    obrvector<QuvTesvinToDo> all;
    for (unsigned i = 0; i < kChunks; ++i) all.push_back({uint16_t(i), 3, 0});
    ASSERT_EQ(state.setTodoList(all), 0);
    QuvTesvinToDo entry{};
    while (state.PeekToDo(entry)) std::this_thread::yield();
    stop = true;
    worker.join();
    EXPECT_FALSE(bad.load());
    for (unsigned i = 0; i < kChunks; ++i) EXPECT_EQ(state.getLocusValue(uint16_t(i)), 3) << i;
    EXPECT_FALSE(kept.Calls().empty());
    state.removeListener(kept);
  }
  obr::ObrHeap::term();
}

// A calculator that reads the to-do list, as the act's calculators do, and checks in every
// query that it has not been removed yet: removed before it was deleted, it must never be
// inside a query any more (a query in the deleted calculator is also a use after free).
class CheckedEta : public obr::IObrTesvinEtaCalculator {
 public:
  explicit CheckedEta(ObrTesvinState& state) : state_(state) {}
  ~CheckedEta() override { removed_ = true; }
  int GetTransferStatus(const obrvector<uint16_t>&, unsigned long long& done,
                        unsigned long long& total) override {
    Check();
    done = total = 0;
    return 0;
  }
  int GetTransferStatusInToDoList(const obrvector<uint16_t>& ids, unsigned long long& done,
                                  unsigned long long& total) override {
    return GetTransferStatus(ids, done, total);
  }
  int CalculateEta(const obrvector<uint16_t>&, long long& seconds) override {
    Check();
    seconds = 1;
    return 0;
  }

  std::atomic<bool> removed_{false};
  std::atomic<int> bad{0};

 private:
  void Check() {
    obrvector<QuvTesvinToDo> todo;
    state_.GetToDoList(todo);  // the state's mutex, taken inside the query
    std::this_thread::yield();
    if (removed_.load()) ++bad;
  }
  ObrTesvinState& state_;
};

TEST(TesvinStateRaceTest, RemovalWaitsForAQueryInFlight) {
  ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  {
    ObrTesvinState state;
    obrvector<ObrTesvinChunk> chunks(4);
    for (unsigned i = 0; i < chunks.size(); ++i) {
      chunks[i].id = uint16_t(i);
      chunks[i].language = 1;
      chunks[i].valid = true;
    }
    ASSERT_EQ(state.setChunkList(chunks), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 2; ++t) {
      askers.emplace_back([&] {
        while (!stop.load()) {
          long long eta = 0;
          unsigned long long done = 0, total = 0;
          if (state.getEta({1, 2}, eta) == 0 && eta == 1) ++answers;
          state.GetTransferStatus({0}, done, total);
        }
      });
    }
    std::atomic<int> bad{0};
    for (int r = 0; r < kRounds; ++r) {
      auto* calculator = new CheckedEta(state);
      state.setEtaCalculator(calculator);
      while (answers.load() < r + 1) std::this_thread::yield();
      state.setEtaCalculator(nullptr);
      calculator->removed_ = true;  // from here no query may be inside it
      std::this_thread::yield();
      bad += calculator->bad.load();
      delete calculator;
    }
    stop = true;
    for (std::thread& t : askers) t.join();
    EXPECT_EQ(bad.load(), 0);
  }
  obr::ObrHeap::term();
}

}  // namespace
