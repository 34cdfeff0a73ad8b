// The remaining-time calculators: the rate over whole seconds of the driven wall clock, the
// estimate from it, and the bytes of chunks counted through real contexts (chunk tables and
// bitmap files of a package and its patch): chunks outside the to-do list count in the status
// only, and with a patch only the part still missing counts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "pyrk/acts/obr_act_tesvin.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/tesvin_act_support.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_output_stream.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/tesvin_context_double.h"
#include "tests/support/tesvin_files.h"
#include "tests/support/tesvin_package.h"

namespace {

using obr::ObrActTesvin;
using obr::ObrTaskProgressEx;
using obr::obrvector;
using quvtest::TesvinSplitPackage;
using Ids = obrvector<uint16_t>;
using tesvinacttest::kPackagePath;
using tesvinacttest::kPatchPath;

constexpr uint64_t kB = TesvinSplitPackage::kBlock;
constexpr long long kUnknown = INT64_MAX;

// A calculator whose bytes the test sets.
class FixedCalculator : public ObrActTesvin::AbstractEtaCalculator {
 public:
  using AbstractEtaCalculator::AbstractEtaCalculator;
  int GetTransferStatus(const Ids&, unsigned long long& d, unsigned long long& t) override {
    return GetTransferStatusInToDoList({}, d, t);
  }
  int GetTransferStatusInToDoList(const Ids&, unsigned long long& d,
                                  unsigned long long& t) override {
    if (answer < 0) return answer;
    d = done;
    t = total;
    return 0;
  }
  unsigned long long done = 0, total = 0;
  int answer = 0;
};

ObrTaskProgressEx AtTotal(uint64_t transferredTotal) {
  return ObrTaskProgressEx{0, 0, 0, transferredTotal, 0, 2};
}

class TesvinEtaTest : public tesvinacttest::TesvinActFixture {};

TEST_F(TesvinEtaTest, RateAndEstimate) {
  quvtest::ProgressRecorder next;
  FixedCalculator c(next);
  c.total = 1048576;
  long long seconds = 0;
  // Before any record, and within the run's first second: unknown.
  EXPECT_EQ(c.CalculateEta({0}, seconds), 0);
  EXPECT_EQ(seconds, kUnknown);
  c.TransferStarted(AtTotal(4096));
  c.TransferProgressed(AtTotal(70000));
  EXPECT_EQ(c.CalculateEta({0}, seconds), 0);
  EXPECT_EQ(seconds, kUnknown);
  // 655,360 bytes more in 10 s: 65,536 B/s, and 1,048,576 bytes take 16 + 1 s.
  platform::clock::Advance(10000000);
  c.TransferProgressed(AtTotal(4096 + 655360));
  EXPECT_EQ(c.bytesPerSec(), 65536u);
  EXPECT_EQ(c.CalculateEta({0}, seconds), 0);
  EXPECT_EQ(seconds, 17);
  // The run's plain average: 6 s later with nothing more, 655,360 bytes over 16 s; a record
  // not above the start's bytes changes nothing.
  platform::clock::Advance(6000000);
  c.TransferProgressed(AtTotal(4096 + 655360));
  EXPECT_EQ(c.bytesPerSec(), 655360u / 16);
  c.TransferEnded(AtTotal(4096));
  EXPECT_EQ(c.bytesPerSec(), 655360u / 16);
  // Nothing outstanding: 0; a failing count: its error, the estimate unknown.
  c.done = c.total;
  EXPECT_EQ(c.CalculateEta({0}, seconds), 0);
  EXPECT_EQ(seconds, 0);
  c.answer = obr::kObrErrFailed;
  EXPECT_EQ(c.CalculateEta({0}, seconds), obr::kObrErrFailed);
  EXPECT_EQ(seconds, kUnknown);
  // Every record went on, in order.
  ASSERT_EQ(next.events.size(), 5u);
  EXPECT_EQ(next.events[0].kind, 's');
  EXPECT_EQ(next.events[4].kind, 'e');
  EXPECT_EQ(next.events[4].progress.transferredTotal, 4096u);
}

// Package chunk 1 installed (3 blocks), its patch part (2 blocks) missing.
TEST_F(TesvinEtaTest, StatusOverPackageAndPatch) {
  TesvinSplitPackage p = TesvinSplitPackage::Build(3);
  WriteLocal(p, true);
  auto task = Restored<obr::ObrTaskTesvin>(3, tasktest::Tesvin(2));
  ASSERT_TRUE(task);
  ObrActTesvin act(*task);
  obr::ObrTesvinState& state = act.state();

  obr::ObrTesvinChunkResolver packageTable, patchTable;
  {
    obr::ObrFileReader reader(kPatchPath, nullptr);
    ASSERT_EQ(packageTable.Load(reader, p.package.tableAt, p.package.tableSize), 0);
    ASSERT_EQ(patchTable.Load(reader, p.patch.tableAt, p.patch.tableSize), 0);
  }
  ASSERT_EQ(state.setLanguageMask(tesvinacttest::kAllLanguages), 0);
  obrvector<obr::ObrTesvinChunk> chunks;
  for (uint16_t id = 0; id < 4; ++id) {
    obr::ObrTesvinChunk chunk;
    ASSERT_EQ(packageTable.getChunkInfo(id, chunk), 0);
    chunks.push_back(chunk);
  }
  ASSERT_EQ(state.setChunkList(chunks), 0);
  obrvector<QuvTesvinToDo> todo;
  todo.push_back({0, 3, 0});
  ASSERT_EQ(state.setTodoList(todo), 0);

  obr::ObrTesvinBitmap packageBitmap, patchBitmap;
  ASSERT_EQ(packageBitmap.open("/user/tesvin/app.pbm"), 0);
  ASSERT_EQ(patchBitmap.open("/user/tesvin/patch.pbm"), 0);
  for (uint64_t b : p.package.BlocksOf({1})) ASSERT_EQ(packageBitmap.enableBlock(b * kB, kB), 0);

  obr::ObrFileReader source(nullptr);
  obr::ObrOutputStream stream;
  ObrActTesvin::ChunkStatus packageStatus(act, 405), patchStatus(act, 407);
  const obr::obrstring packagePath(kPackagePath), patchPath(kPatchPath);
  quvtest::ProgressRecorder next;
  {
    ObrActTesvin::TesvinContext package(act, state, source, stream, packageTable, packageBitmap,
                                        packagePath, packageStatus);
    ObrActTesvin::TesvinContext patch(act, state, source, stream, patchTable, patchBitmap,
                                      patchPath, patchStatus);
    ObrActTesvin::EtaWithPatchCalculator both(package, patch, next);
    ObrActTesvin::EtaCalculator alone(package, next);

    unsigned long long done = 0, total = 0;
    ASSERT_EQ(both.GetTransferStatus({1}, done, total), 0);
    EXPECT_EQ(done, 3 * kB);
    EXPECT_EQ(total, 5 * kB);
    ASSERT_EQ(alone.GetTransferStatus({1}, done, total), 0);
    EXPECT_EQ(done, 3 * kB);
    EXPECT_EQ(total, 3 * kB);
    // Chunk 1 is not in the to-do list: it counts in the status only.
    ASSERT_EQ(both.GetTransferStatusInToDoList({1}, done, total), 0);
    EXPECT_EQ(total, 0u);
    both.TransferStarted(AtTotal(0));
    platform::clock::Advance(2000000);
    both.TransferProgressed(AtTotal(2 * kB));  // 65,536 B/s
    long long seconds = 0;
    ASSERT_EQ(both.CalculateEta({1}, seconds), 0);
    EXPECT_EQ(seconds, 0);
    // In the list: only the patch part is outstanding.
    todo.push_back({1, 3, 0});
    ASSERT_EQ(state.setTodoList(todo), 0);
    ASSERT_EQ(both.GetTransferStatusInToDoList({1}, done, total), 0);
    EXPECT_EQ(done, 3 * kB);
    EXPECT_EQ(total, 5 * kB);
    ASSERT_EQ(both.CalculateEta({1}, seconds), 0);
    EXPECT_EQ(seconds, 2 + 1);
    ASSERT_EQ(both.CalculateEta({0, 1}, seconds), 0);
    EXPECT_EQ(seconds, (2 + 2 + 2) + 1);  // chunk 0: 2 package and 2 patch blocks
    // Through the state, once the calculator is set on it.
    state.setEtaCalculator(&both);
    ASSERT_EQ(state.getEta({1}, seconds), 0);
    EXPECT_EQ(seconds, 3);
    state.setEtaCalculator(nullptr);
    ASSERT_EQ(state.getEta({1}, seconds), 0);
    EXPECT_EQ(seconds, kUnknown);
  }
}

}  // namespace
