// The progressive-install helpers: language bits (also from the registry), scenario labels, the
// summed length and the four dumps, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/tasks/obr_task_result.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tests/support/tesvin_files.h"
#include "tools/regwriter.h"

namespace {

using obr::ObrTesvinChunk;
using obr::ObrTesvinMchunk;
using obr::ObrTesvinUT;
using obr::obrvector;

// Registry key for the system language: writing 5 under it makes getSystemLanguageBit return 1 <<
// 58, the same bit getLanguageBit gives for language 5.
constexpr uint32_t kRegKeySystemLanguage = 0x256E2DC4;

// Each test gets its own service heap, set up in SetUp and ended in TearDown, so no heap use
// carries from one test to the next.
class TesvinUtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  }
  void TearDown() override { obr::ObrHeap::term(); }
};

// Language n maps to bit 63 - n: 0 gives the top bit and 63 gives 1, so 62 gives 1 << 1 = 2.
// Languages 64 and up and any negative value give no bit.
TEST_F(TesvinUtTest, LanguageBits) {
  struct Case {
    int32_t language;
    uint64_t mask;
  } cases[] = {{0, 0x8000000000000000ULL},
               {1, 0x4000000000000000ULL},
               {62, 2},
               {63, 1},
               {64, 0},
               {-1, 0},
               {INT32_MIN, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(ObrTesvinUT::getLanguageBit(c.language), c.mask) << c.language;

  quvtest::TempRoot root;
  quvtools::RegImage image;
  image.entries = {quvtools::IntEntry(kRegKeySystemLanguage, 5)};
  std::string error;
  ASSERT_TRUE(quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error))
      << error;
  ASSERT_EQ(quvRegMgrModuleStart(), 0);
  EXPECT_EQ(ObrTesvinUT::getSystemLanguageBit(), uint64_t(1) << 58);
  // Unreadable: a negative code, no language.
  image.entries = {};
  ASSERT_TRUE(quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error));
  ASSERT_EQ(quvRegMgrModuleStart(), 0);
  EXPECT_EQ(ObrTesvinUT::getSystemLanguageBit(), 0u);
}

TEST_F(TesvinUtTest, ScenarioLabels) {
  quvtest::QeskTable t = quvtest::QeskTable::Uniform(2, 1, false);
  // Scenario 1 is added and made the default, so an empty label resolves to id 1.
  t.scenarios.push_back({1, {1}, 1});
  t.defaultScenario = 1;
  std::vector<uint8_t> bytes = t.Build();
  obr::ObrTesvinChunkResolver r;
  ASSERT_EQ(r.initialize(bytes.data(), bytes.size()), 0);

  struct Case {
    const char* label;
    uint16_t id;
  } cases[] = {{"", 1}, {"12", 12}, {"abc", 0}, {"7x", 7}, {"70000", 70000 & 0xFFFF}};
  for (const Case& c : cases) {
    uint16_t id = 999;
    EXPECT_EQ(ObrTesvinUT::GetScenarioId(c.label, r, id), 0) << c.label;
    EXPECT_EQ(id, c.id) << c.label;
  }

  // Default scenario 2 is not in the table, so the empty label fails with kTesvinErrNotFound and
  // id keeps its 999.
  t.defaultScenario = 2;
  bytes = t.Build();
  obr::ObrTesvinChunkResolver beyond;
  ASSERT_EQ(beyond.initialize(bytes.data(), bytes.size()), 0);
  uint16_t id = 999;
  EXPECT_EQ(ObrTesvinUT::GetScenarioId("", beyond, id), obr::kTesvinErrNotFound);
  EXPECT_EQ(id, 999);
}

TEST_F(TesvinUtTest, SumLength) {
  obrvector<ObrTesvinMchunk> list;
  EXPECT_EQ(ObrTesvinUT::SumLength(list), 0u);
  // Lengths add modulo 2^64: 1 + 2^63 + 2^63 wraps to 1, and without the last one the sum is 2^63
  // + 1.
  list = {{0, 1, 0, 1}, {1, 1, 0, uint64_t(1) << 63}, {2, 1, 0, uint64_t(1) << 63}};
  EXPECT_EQ(ObrTesvinUT::SumLength(list), 1u);  // wraps, as 64-bit arithmetic does
  list.pop_back();
  EXPECT_EQ(ObrTesvinUT::SumLength(list), (uint64_t(1) << 63) + 1);
}

TEST_F(TesvinUtTest, Dumps) {
  quvtest::LogCapture log;
  ObrTesvinUT::dump(obrvector<QuvTesvinToDo>{{3, 2, 0}, {1000, -1, 0}});
  ObrTesvinChunk valid{0, 0x8000000000000001ULL, 1, 0, 2, 2, true};
  // A default chunk dumps as valid=0 with language and reqLocus at 0.
  ObrTesvinChunk invalid;
  invalid.id = 1;
  ObrTesvinUT::dump(obrvector<ObrTesvinChunk>{valid, invalid});
  // A locus list is printed with each index as its id, and -1 is printed as it is.
  ObrTesvinUT::dump(obrvector<int8_t>{3, -1});
  // The id is padded to four characters, and an id wider than that fills more. Offset and length
  // are printed in hex, padded to 16 characters.
  ObrTesvinUT::dump(obrvector<ObrTesvinMchunk>{{7, 2, 0x10000, 0xABCDEF}, {12345, 16, 0, 0}});
  ObrTesvinUT::dump(obrvector<int8_t>{});
  // The captured text holds all five dumps in call order. The empty list still gets its size=0
  // header and end line.
  EXPECT_EQ(
      log.Text(),
      "===== ObrTesvinToDoList (size=2) ====\n"
      " +- todo[0] : id=3, locus=2\n"
      " +- todo[1] : id=1000, locus=-1\n"
      "===== ObrTesvinToDoList (end) ====\n"
      "===== ObrTesvinChunkList (size=2) ====\n"
      " +- chunk[0] : id=0, valid=1, language=0x8000000000000001, reqLocus=2\n"
      " +- chunk[1] : id=1, valid=0, language=0x0000000000000000, reqLocus=0\n"
      "===== ObrTesvinChunkList (end) ====\n"
      "===== ObrTesvinLocusList (size=2) ====\n"
      " +- status[0] : id=0, locus=3\n"
      " +- status[1] : id=1, locus=-1\n"
      "===== ObrTesvinLocusList (end) ====\n"
      "===== ObrTesvinMChunkList (size=2) ====\n"
      " +- mchunk[   7] : image_no=2, offset=0x           10000, length=0x          abcdef\n"
      " +- mchunk[12345] : image_no=16, offset=0x               0, length=0x               0\n"
      "===== ObrTesvinMChunkList (end) ====\n"
      "===== ObrTesvinLocusList (size=0) ====\n"
      "===== ObrTesvinLocusList (end) ====\n");
}

}  // namespace
