/*
 * Tests cancel watches and the main-thread call list. Flag is a cancel object that a test sets by
 * hand, and Count and Record are callbacks that leave a trace. Each case drives
 * MainThreadCallList::Update itself, because nothing else runs it here. The list is process-wide,
 * so every case removes its own entries before it ends: watches are destroyed, and Record entries
 * unregister themselves or are unregistered explicitly.
 */
#include "mox/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace {

using mox::common::MainThreadCallList;
using mox::common::cancel_obj::CancelCall;
using mox::common::cancel_obj::CancelObj;

class Flag : public CancelObj {
 public:
  bool IsCanceled() const override { return m_set; }
  void Set() { m_set = true; }

 private:
  std::atomic<bool> m_set{false};
};

void Count(void* counter) {
  ++*static_cast<int*>(counter);
}

TEST(CancelObjTest, TheBaseNeverCancelsAndPausesTenMilliseconds) {
  CancelObj base;
  EXPECT_FALSE(base.IsCanceled());
  // Delay waits on the daemon's clock, which this test moves by hand. Reset and Advance(0) start
  // it from a known reading before start is taken.
  platform::clock::Reset();
  platform::clock::Advance(0);
  std::atomic<bool> done{false};
  int64_t start = platform::clock::MonotonicUs();
  int64_t end = 0;
  std::thread t([&] {
    base.Delay();
    end = platform::clock::MonotonicUs();
    done = true;
  });
  // Advances the clock 1000 µs per round until Delay returns on the other thread. The real 1 ms
  // sleep gives that thread time to see each step.
  while (!done) {
    platform::clock::Advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  // Reset again, so that the advanced clock does not carry over into later cases.
  platform::clock::Reset();
  EXPECT_GE(end - start, 10'000);
}

TEST(CancelCallTest, ACancelledWatchFiresOnceAndUnregisters) {
  Flag flag;
  int calls = 0;
  {
    CancelCall watch(flag, &Count, &calls);
    MainThreadCallList::Update();
    EXPECT_EQ(calls, 0) << "not cancelled yet";
    flag.Set();
    // Check now sees the flag, unregisters the watch's entry and fires it. The third Update
    // therefore finds no entry to call.
    MainThreadCallList::Update();
    EXPECT_EQ(calls, 1);
    MainThreadCallList::Update();
    EXPECT_EQ(calls, 1) << "fires once";
  }  // destroying a watch that fired unregisters nothing
  MainThreadCallList::Update();
  EXPECT_EQ(calls, 1);
}

TEST(CancelCallTest, NothingFiresWithoutUpdate) {
  Flag flag;
  int calls = 0;
  {
    CancelCall watch(flag, &Count, &calls);
    // Set, but no Update runs, so the destructor's Unregister removes the entry before anything
    // polls it.
    flag.Set();
  }  // destroyed unfired: its entry goes with it
  MainThreadCallList::Update();
  EXPECT_EQ(calls, 0);
}

TEST(CancelCallTest, DestroyingAnUnfiredWatchRemovesItsEntry) {
  Flag flag;
  int calls = 0;
  { CancelCall watch(flag, &Count, &calls); }
  flag.Set();
  MainThreadCallList::Update();
  EXPECT_EQ(calls, 0);
}

// Entries that unregister themselves or register others while Update runs.
struct Recorder {
  std::string calls;
};
struct Entry {
  Recorder* recorder;
  char name;
  bool unregister_self;
  Entry* to_register = nullptr;
};
void Record(void* p) {
  auto* e = static_cast<Entry*>(p);
  e->recorder->calls += e->name;
  if (e->to_register) {
    MainThreadCallList::Register(&Record, e->to_register);
    e->to_register = nullptr;
  }
  // Unregistering from inside the callback exercises Update's step past the erased entry that is
  // running.
  if (e->unregister_self) MainThreadCallList::Unregister(&Record, e);
}

TEST(MainThreadCallListTest, AnEntryRemovingItselfSkipsNoOther) {
  Recorder r;
  Entry a{&r, 'A', true}, b{&r, 'B', false}, c{&r, 'C', false};
  MainThreadCallList::Register(&Record, &a);
  MainThreadCallList::Register(&Record, &b);
  MainThreadCallList::Register(&Record, &c);
  MainThreadCallList::Update();
  EXPECT_EQ(r.calls, "ABC");
  MainThreadCallList::Update();
  // A removed itself during the first pass, so the second pass calls only B and C.
  EXPECT_EQ(r.calls, "ABCBC");
  MainThreadCallList::Unregister(&Record, &b);
  MainThreadCallList::Unregister(&Record, &c);
  MainThreadCallList::Update();
  EXPECT_EQ(r.calls, "ABCBC");
}

TEST(MainThreadCallListTest, AWatchFiringDuringUpdateDisturbsNoOther) {
  Flag cancelled, running;
  int fired = 0, other = 0, third = 0;
  CancelCall first(cancelled, &Count, &fired);
  CancelCall second(running, &Count, &other);
  Flag also;
  CancelCall last(also, &Count, &third);
  // first and last both fire in one pass. first unregisters itself mid-walk, and the check on
  // third shows that the walk still reaches last.
  cancelled.Set();
  also.Set();
  MainThreadCallList::Update();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(third, 1) << "the entry after a firing one still runs";
  running.Set();
  MainThreadCallList::Update();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(third, 1);
}

TEST(MainThreadCallListTest, RegisteredDuringUpdateRunsInTheSamePass) {
  Recorder r;
  Entry late{&r, 'L', true};
  // a appends late while it runs, then removes itself. late, placed behind it, is reached in the
  // same pass and also removes itself, leaving the list empty.
  Entry a{&r, 'A', true, &late};
  MainThreadCallList::Register(&Record, &a);
  MainThreadCallList::Update();
  EXPECT_EQ(r.calls, "AL");
  MainThreadCallList::Update();
  EXPECT_EQ(r.calls, "AL");
}

TEST(MainThreadCallListTest, ASamePairTwiceIsUnregisteredOnce) {
  int calls = 0;
  MainThreadCallList::Register(&Count, &calls);
  // Unregister drops only the first matching entry, so one copy remains to count.
  MainThreadCallList::Register(&Count, &calls);
  MainThreadCallList::Unregister(&Count, &calls);
  MainThreadCallList::Update();
  EXPECT_EQ(calls, 1);
  MainThreadCallList::Unregister(&Count, &calls);
  MainThreadCallList::Unregister(&Count, &calls);  // none left: nothing happens
  MainThreadCallList::Update();
  EXPECT_EQ(calls, 1);
}

}  // namespace
