// A process killed while it writes snapshots of a changing progressive-install state leaves a
// document that reads back as one whole state: the one it had acknowledged, or the next. Children
// are SIGKILLed at random times and at each durable step of the write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/durable.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/acts/obr_tesvin_status_xml_doc.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_xml.h"
#include "tests/support/crash_child.h"
#include "tests/support/temp_root.h"

namespace {

// A memory file system keeps the syncs from dominating, so that random kills land in writes
// more often.
const bool kMemoryRoot = [] {
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

using obr::ObrTesvinChunk;
using obr::ObrTesvinState;
using obr::obrvector;
using quvtest::CrashChild;

constexpr unsigned kChunks = 200;
constexpr char kPath[] = "/user/data/quv_coredumps/tesvin-status.xml";

obrvector<ObrTesvinChunk> Chunks() {
  obrvector<ObrTesvinChunk> chunks(kChunks);
  for (unsigned i = 0; i < kChunks; ++i) {
    chunks[i].id = uint16_t(i);
    chunks[i].language = ~0ULL;
    chunks[i].valid = true;
  }
  return chunks;
}

// Generation g: the first g % kChunks chunks at locus 3, the rest wanted at 2 in falling order,
// the mask g. Its size changes with g, so that a cut file shows.
void Fill(ObrTesvinState& state, uint64_t g) {
  const unsigned done = unsigned(g % kChunks);
  obrvector<QuvTesvinToDo> todo;
  for (unsigned i = kChunks; i-- > done;) todo.push_back({uint16_t(i), 2, 0});
  state.setLanguageMask(g);
  state.setTodoList(todo);
  for (unsigned i = 0; i < kChunks; ++i) state.setLocusValue(uint16_t(i), i < done ? 3 : 0);
}

[[noreturn]] void SnapshotFrom(uint64_t from) {
  ObrTesvinState state;
  state.setChunkList(Chunks());
  for (uint64_t g = from + 1;; ++g) {
    Fill(state, g);
    if (int rc = state.snapshot(kPath); rc != 0) {
      CrashChild::Fail("generation " + std::to_string(g) + ": " + std::to_string(rc));
    }
    CrashChild::Ack(g);
  }
}

// The generation the document holds (0: none), after checking that it is that generation whole.
uint64_t Stored(const quvtest::TempRoot& root) {
  if (!std::filesystem::exists(root.Path(kPath))) return 0;
  obrvector<ObrTesvinChunk> chunks = Chunks();
  obr::ObrTesvinStatusXmlDocHandler handler(chunks);
  int rc = obr::ObrTesvinXmlParser().parse(kPath, handler);
  EXPECT_EQ(rc, 0);
  const uint64_t g = handler.getLanguageMask();
  ObrTesvinState expected;
  expected.setChunkList(chunks);
  Fill(expected, g);
  obrvector<int8_t> loci;
  handler.getLoci(loci);
  EXPECT_EQ(loci, expected.getRealChunkStatus()) << g;
  obrvector<QuvTesvinToDo> todo;
  handler.getToDoList(todo);
  obrvector<QuvTesvinToDo> want = expected.getRealToDoList();
  EXPECT_EQ(todo.size(), want.size()) << g;
  for (size_t i = 0; i < todo.size() && i < want.size(); ++i) {
    EXPECT_EQ(todo[i].chunkId, want[i].chunkId) << g;
    EXPECT_EQ(todo[i].locus, want[i].locus) << g;
  }
  return g;
}

void NameSteps(platform::durable::Step step, const std::string&, bool done, int) {
  CrashChild::Point(std::string(platform::durable::StepName(step)) + (done ? " done" : ""));
}

class SnapshotCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    obr::ObrXml::init();
    root_.MakeDir("/user/data/quv_coredumps");
  }
  void TearDown() override {
    obr::ObrXml::term();
    obr::ObrHeap::term();
  }

  quvtest::TempRoot root_;
};

TEST_F(SnapshotCrashTest, KilledAtRandomTimes) {
  const unsigned seed = CrashChild::Seed();
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> delay_us(0, 60000);
  uint64_t stored = 0;
  for (int round = 0; round < 20; ++round) {
    auto r = CrashChild::KillAfter([stored] { SnapshotFrom(stored); }, delay_us(random));
    ASSERT_TRUE(r.Crashed()) << r.failure;
    const uint64_t acked = r.LastAck(stored);
    const uint64_t now = Stored(root_);
    EXPECT_TRUE(now == acked || now == acked + 1)
        << "round " << round << ": acknowledged " << acked << ", stored " << now;
    if (now > stored) stored = now;
  }
}

TEST_F(SnapshotCrashTest, KilledAtEachDurableStep) {
  // Before the rename the document is the previous one; from the rename on, the new one.
  struct Point {
    const char* name;
    bool fresh;
  } points[] = {{"sync", false},       {"sync done", false}, {"rename", false},
                {"rename done", true}, {"syncdir", true},    {"syncdir done", true}};
  for (const Point& p : points) {
    for (int nth : {1, 3}) {
      SCOPED_TRACE(std::string(p.name) + " " + std::to_string(nth));
      std::filesystem::remove(root_.Path(kPath));
      auto r = CrashChild::KillAt(
          [] {
            platform::durable::SetStepHook(NameSteps);
            SnapshotFrom(0);
          },
          p.name, nth);
      ASSERT_TRUE(r.reached) << r.failure;
      ASSERT_TRUE(r.Crashed());
      EXPECT_EQ(r.LastAck(0), uint64_t(nth - 1));
      EXPECT_EQ(Stored(root_), uint64_t(nth - (p.fresh ? 0 : 1)));
    }
  }
}

}  // namespace
