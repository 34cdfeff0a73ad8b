// The Tesvin act installing a split package with its patch from nginx in a child that is
// SIGKILLed again and again: at random pauses (between blocks, with marks not yet committed), at
// random durable steps, and at each kind of durable step (the package file's data sync, the
// bitmap's commit, a commit of the task's database, a store between its data sync and its
// marks). Each life restores the task and runs a new act. After every kill: every block a bitmap
// marks holds the served bytes, and no stored locus (of the state, of the package file or of the
// patch file) claims a chunk whose blocks are not all marked. The last life, left alone, ends
// with both files as served (SHA-256 by sha256sum).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/durable.h"
#include "pyrk/acts/obr_act_tesvin.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/tesvin_act_support.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/crash_child.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"

namespace {

using quvtest::CrashChild;
using quvtest::TesvinPackageFile;
using quvtest::TesvinSplitPackage;
using tesvinacttest::kPackagePath;
using tesvinacttest::kPatchPath;
using tesvinacttest::Worker;

constexpr uint64_t kB = TesvinSplitPackage::kBlock;
constexpr int kTaskId = 3;
constexpr int kRandomPauses = 15;
constexpr int kRandomSteps = 15;

class TesvinActCrashTest : public tesvinacttest::TesvinActFixture {
 protected:
  void TearDown() override {
    platform::durable::SetStepHook(nullptr);
    TesvinActFixture::TearDown();
  }


  // The blocks a bitmap marks, as the act's next life reads it (backup included).
  std::vector<bool> Marked(const char* devicePath, const TesvinPackageFile& file) {
    obr::obrstring bitmapPath;
    std::string path(devicePath);
    path = path.substr(0, path.rfind('.')) + ".pbm";
    obr::ObrTesvinBitmap bitmap;
    std::vector<bool> marked(file.blocks(), false);
    EXPECT_EQ(bitmap.open(path.c_str()), 0) << path;
    for (uint64_t b = 0; b < file.blocks(); ++b) {
      marked[b] = bitmap.isBlockInstalled(b * kB, kB, nullptr);
    }
    return marked;
  }

  // What a kill left: marks only over served bytes, loci only over marked chunks.
  void CheckAfterKill(const TesvinSplitPackage& p) {
    const TesvinPackageFile* files[2] = {&p.package, &p.patch};
    const char* paths[2] = {kPackagePath, kPatchPath};
    std::vector<bool> marked[2];
    for (int f = 0; f < 2; ++f) {
      marked[f] = Marked(paths[f], *files[f]);
      const std::string local = quvtest::ReadHostFile(Host(paths[f]));
      ASSERT_EQ(local.size(), files[f]->bytes.size());
      for (uint64_t b = 0; b < files[f]->blocks(); ++b) {
        if (!marked[f][b]) continue;
        EXPECT_TRUE(local.compare(b * kB, kB, files[f]->bytes, b * kB, kB) == 0)
            << paths[f] << ": block " << b << " marked without its bytes";
      }
    }
    auto whole = [&](int f, uint16_t chunk) {
      for (uint64_t b : files[f]->chunks[chunk]) {
        if (!marked[f][b]) return false;
      }
      return true;
    };
    const std::vector<int8_t> status[2] = {StoredLoci(kTaskId, 405), StoredLoci(kTaskId, 407)};
    obr::ObrParamExtraction ex(kTaskId);
    ASSERT_EQ(ex.open(), 0);
    obr::obrvector<signed char> state;
    const bool hasState = ex.get(obr::kObrParamChunkLoci, state) == 0;
    for (uint16_t c = 0; c < 4; ++c) {
      for (int f = 0; f < 2; ++f) {
        if (c < status[f].size() && status[f][c] == 3) {
          EXPECT_TRUE(whole(f, c)) << paths[f] << ": chunk " << c << " stored as done";
        }
      }
      if (hasState && c < state.size() && state[c] == 3) {
        EXPECT_TRUE(whole(0, c) && whole(1, c)) << "chunk " << c << " at locus 3";
      }
    }
  }

  // One life: the task restored, a new act run to its end with the clock moved pause by pause.
  // With `pauses` at 0 or more the child stops at that pause (the point "pause").
  void Life(int pauses, int steps) {
    tesvinacttest::g_crashCountdown = steps;
    platform::durable::SetStepHook(&tesvinacttest::CrashStepHook);
    int rc = 0;
    auto task = Make<obr::ObrTaskTesvin>(kTaskId, &rc);
    if (!task) CrashChild::Fail("restore: " + std::to_string(rc));
    std::unique_ptr<obr::ObrAct> act = MakeAct(*task);
    Worker worker(*act, *task);
    if (pauses >= 0) {
      worker.Pauses(pauses);
      CrashChild::Point("pause");
    }
    worker.ToEnd();
    CrashChild::Ack("rc " + std::to_string(worker.rc()));
    Drop(act);
  }
};

TEST_F(TesvinActCrashTest, InstallSurvivesKills) {
  quvtest::Peer web;
  ASSERT_TRUE(web.StartNginx()) << web.why();
  TesvinSplitPackage p = TesvinSplitPackage::Build(23, 2, 4);
  p.Serve(web, 3);
  WriteLocal(p, true);
  WriteTask(kTaskId, tesvinacttest::TaskKeys(p, true));
  const std::string want[2] = {acttest::Sha256Sum(web.WriteFile("whole/app.pkg", p.package.bytes)),
                               acttest::Sha256Sum(web.WriteFile("whole/patch.pkg", p.patch.bytes))};
  ASSERT_EQ(want[0].size(), 64u);

  const unsigned seed = quvtest::CrashChild::Seed();
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  struct Kill {
    std::string point;
    int nth = 1;
    int pauses = -1;
    int steps = -1;
  };
  std::vector<Kill> kills;
  for (int i = 0; i < kRandomPauses; ++i) {
    kills.push_back({"pause", 1, std::uniform_int_distribution<int>(1, 24)(random), -1});
  }
  for (int i = 0; i < kRandomSteps; ++i) {
    kills.push_back({"random", 1, -1, std::uniform_int_distribution<int>(0, 30)(random)});
  }
  std::shuffle(kills.begin(), kills.end(), random);
  // Then each kind of durable step, first and second of a life, and a store between its data
  // sync and its marks (the store helper's and a chunk end's), the first three of a life.
  for (const char* point : {"datasync", "bitmap commit", "database commit"}) {
    for (int nth : {1, 2}) kills.push_back({point, nth, -1, -1});
  }
  for (int nth : {1, 2, 3}) kills.push_back({"synced", nth, -1, -1});

  int killed = 0;
  for (size_t k = 0; k < kills.size(); ++k) {
    const Kill& kill = kills[k];
    SCOPED_TRACE("kill " + std::to_string(k) + " at " + kill.point + " " +
                 std::to_string(kill.nth) + " " + std::to_string(kill.pauses) + " " +
                 std::to_string(kill.steps));
    quvtest::CrashResult r =
        CrashChild::KillAt([&] { Life(kill.pauses, kill.steps); }, kill.point, kill.nth, 120000000);
    if (r.finished) break;  // everything was installed before the point came
    ASSERT_TRUE(r.Crashed() && r.reached) << r.failure << " " << r.status;
    ++killed;
    CheckAfterKill(p);
    if (HasFatalFailure()) return;
  }

  // The random kills all came while there was work left.
  EXPECT_GE(killed, kRandomPauses + kRandomSteps);

  quvtest::CrashResult last = CrashChild::KillAt([&] { Life(-1, -1); }, "none");
  ASSERT_TRUE(last.finished) << last.failure << " status " << last.status;
  ASSERT_FALSE(last.acks.empty());
  EXPECT_EQ(last.acks.back(), "rc " + std::to_string(obr::kObrActStopQuietly));
  CheckAfterKill(p);
  EXPECT_EQ(acttest::Sha256Sum(Host(kPackagePath)), want[0]);
  EXPECT_EQ(acttest::Sha256Sum(Host(kPatchPath)), want[1]);
  EXPECT_EQ(StoredLoci(kTaskId, 404), std::vector<int8_t>({3, 3, 3, 3}));
}

}  // namespace
