// A process killed in the middle of committing leaves every task database at one generation:
// the last one it acknowledged, or the one after it. Children commit generation after
// generation (value lengths change every time, so chunks move) and are SIGKILLed at random times
// and at each step of a commit. A power cut, which may also lose what the file system had not
// put on the disk yet, leaves the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/durable.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/param_test_support.h"
#include "tests/support/crash_child.h"
#include "tests/support/power_cut.h"

namespace {

using obr::ObrParamExtraction;
using obr::ObrParamTransaction;
using quvtest::CrashChild;
using quvtest::PowerCut;

constexpr int kKeys = 24;
constexpr obr::ObrParamKey kFirstKey = 1000;

// Key k's value in generation g: the generation, a colon and filling. Key 0 grows every
// generation; the others change length back and forth.
std::string Value(int k, uint64_t g) {
  size_t length = k == 0 ? 8 + size_t(g) : 8 + size_t((g * 5 + uint64_t(k)) % 29);
  std::string v = std::to_string(g) + ":";
  v.resize(std::max(length, v.size()), char('a' + k));
  return v;
}

// Commits generation g of the task: 0 or the failure.
int Commit(int task, uint64_t g) {
  ObrParamTransaction t(task);
  int rc = t.open();
  for (int k = 0; rc == 0 && k < kKeys; ++k) {
    obr::obrstring v(Value(k, g).c_str());
    rc = t.set(kFirstKey + k, v);
  }
  return rc == 0 ? t.commit() : rc;
}

// The child: commits generations 1, 2, ... of the task and acknowledges each once committed.
void CommitForever(int task) {
  for (uint64_t g = 1;; ++g) {
    if (int rc = Commit(task, g); rc != 0) {
      CrashChild::Fail("generation " + std::to_string(g) + ": " + std::to_string(rc));
    }
    CrashChild::Ack(g);
  }
}

// The steps of a commit as named points, from platform/durable's step hook.
bool g_flag_changed = false;

bool EndsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

void NameCommitSteps(platform::durable::Step step, const std::string& path, bool done, int) {
  using platform::durable::Step;
  if (step == Step::kSyncFile && (EndsWith(path, "/d0.pdb") || EndsWith(path, "/d1.pdb"))) {
    g_flag_changed = false;
    CrashChild::Point(done ? "scratch synced" : "scratch written");
  } else if ((step == Step::kCreate || step == Step::kUnlink) && done &&
             EndsWith(path, "/f0.pdb")) {
    g_flag_changed = true;
    CrashChild::Point("flag changed");
  } else if (step == Step::kSyncDir && !done && g_flag_changed) {
    g_flag_changed = false;
    CrashChild::Point("before folder sync");
  }
}

class ParamCrashTest : public paramtest::ParamFixture {
 protected:
  // The generation the task's database holds (0: no current copy), after checking that every
  // key holds it whole.
  uint64_t StoredGeneration(int task) {
    ObrParamExtraction r(task);
    if (r.open() != 0) return 0;
    uint64_t generation = 0;
    for (int k = 0; k < kKeys; ++k) {
      obr::obrstring v;
      EXPECT_EQ(r.get(kFirstKey + k, v), 0) << "key " << k;
      uint64_t g = std::strtoull(v.c_str(), nullptr, 10);
      if (k == 0) generation = g;
      EXPECT_EQ(g, generation) << "key " << k << " of task " << task;
      EXPECT_EQ(std::string(v.c_str(), v.size()), Value(k, g)) << "key " << k;
    }
    return generation;
  }

  // A database that has a current copy takes the next commit.
  void ExpectWritable(int task, uint64_t generation) {
    if (generation == 0) return;
    ASSERT_EQ(ObrParamTransaction::set(task, kFirstKey, Value(0, generation + 1).c_str()), 0);
    obr::obrstring v;
    ASSERT_EQ(ObrParamExtraction::get(task, kFirstKey, v), 0);
    EXPECT_EQ(std::string(v.c_str()), Value(0, generation + 1));
  }
};

TEST_F(ParamCrashTest, KilledAtRandomTimes) {
  const unsigned seed = CrashChild::Seed();
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> delay_us(0, 60000);
  for (int task = 1; task <= 50; ++task) {
    auto r = CrashChild::KillAfter([task] { CommitForever(task); }, delay_us(random));
    ASSERT_TRUE(r.Crashed()) << r.failure;
    uint64_t acked = r.LastAck(0);
    uint64_t stored = StoredGeneration(task);
    EXPECT_TRUE(stored == acked || stored == acked + 1)
        << "task " << task << ": acknowledged " << acked << ", stored " << stored;
    ExpectWritable(task, stored);
  }
}

TEST_F(ParamCrashTest, KilledAtEachStep) {
  struct Point {
    const char* name;
    bool flag_changed;  // whether the commit it stops in is already current
  } points[] = {{"scratch written", false},
                {"scratch synced", false},
                {"flag changed", true},
                {"before folder sync", true}};
  int task = 100;
  for (const Point& p : points) {
    // The first commit of a folder, the second (a new "d0.pdb"), and later ones.
    for (int nth : {1, 2, 3, 9}) {
      ++task;
      auto r = CrashChild::KillAt(
          [task] {
            platform::durable::SetStepHook(NameCommitSteps);
            CommitForever(task);
          },
          p.name, nth);
      ASSERT_TRUE(r.reached) << p.name << " " << nth << ": " << r.failure;
      ASSERT_TRUE(r.Crashed());
      EXPECT_EQ(r.LastAck(0), uint64_t(nth - 1)) << p.name << " " << nth;
      uint64_t expected = p.flag_changed ? uint64_t(nth) : uint64_t(nth - 1);
      EXPECT_EQ(StoredGeneration(task), expected) << p.name << " " << nth;
      ExpectWritable(task, expected);
    }
  }
}

// A power cut at any step of a commit, on a file system that puts the folder's unsynced changes
// on the disk in any order: after the start-up repair, a reader takes a whole copy of the
// generation acknowledged at the cut or the next one. The first two commits make their copies;
// the later ones write over the scratch copy in place, except one whose scratch copy was given to
// another user (as root), which is replaced.
TEST_F(ParamCrashTest, PowerCutAtAnyStepLeavesAWholeCopy) {
  constexpr int kTask = 0x300, kCheck = 0x301;
  const obr::ObrParamKey needed[] = {kFirstKey};
  root_.MakeDir(Folder(kTask));
  PowerCut cut(root_.Path(Folder(kTask)));
  for (uint64_t g = 1; g <= 6; ++g) {
    if (g == 5 && geteuid() == 0) {
      const char* scratch =
          std::filesystem::exists(root_.Path(Folder(kTask) + "/f0.pdb")) ? "/d0.pdb" : "/d1.pdb";
      ASSERT_EQ(::chown(root_.Path(Folder(kTask) + scratch).c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(Commit(kTask, g), 0) << g;
    cut.Ack();
  }
  cut.Stop();
  const std::vector<PowerCut::State> states = cut.States(PowerCut::kEveryOrder);
  ASSERT_GT(states.size(), 12u);
  const std::string check = root_.Path(Folder(kCheck));
  for (const PowerCut::State& state : states) {
    SCOPED_TRACE(state.what);
    std::filesystem::remove_all(check);
    std::filesystem::create_directories(check);
    std::string why;
    ASSERT_TRUE(state.Build(check, &why)) << why;
    const int repaired = ObrParamTransaction::repair(kCheck, needed);
    if (state.acked == 0 && repaired < 0) continue;  // nothing committed yet
    EXPECT_GE(repaired, 0);
    const uint64_t stored = StoredGeneration(kCheck);
    EXPECT_TRUE(stored >= state.acked && stored <= state.firstAcked + 1)
        << "acknowledged " << state.firstAcked << " to " << state.acked << ", stored " << stored;
  }
}

}  // namespace
