// The progressive-install state: to-do lists and their checks, prefetch, the language mask and
// the install speed with their listeners (and the mutex they are called under), the remaining
// time without a calculator, and snapshots and where they may go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/acts/obr_tesvin_status_xml_doc.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_xml.h"
#include "pyrk/tasks/obr_task_result.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tests/support/tesvin_listener_double.h"

namespace {

using obr::ObrTesvinChunk;
using obr::ObrTesvinState;
using obr::obrvector;
using quvtest::TesvinListenerDouble;
using Call = TesvinListenerDouble::Call;

// Each language is a single bit of its own, so kLanguageA | kLanguageB lets chunks of both apply,
// and a mask of one leaves the other's chunks out.
constexpr uint64_t kLanguageA = 0x8000000000000000ULL;
constexpr uint64_t kLanguageB = 0x4000000000000000ULL;

// Each pair becomes an entry of chunk id and locus, with the third field zero. Out-of-range loci
// such as -1 or 4 pass through unchanged so that the state itself must refuse them.
obrvector<QuvTesvinToDo> Todo(std::vector<std::pair<int, int>> entries) {
  obrvector<QuvTesvinToDo> out;
  for (auto [id, locus] : entries) out.push_back({uint16_t(id), int8_t(locus), 0});
  return out;
}

// Turns entries back into pairs, so the expectations compare them with gtest's vector equality.
std::vector<std::pair<int, int>> Pairs(const obrvector<QuvTesvinToDo>& todo) {
  std::vector<std::pair<int, int>> out;
  for (const QuvTesvinToDo& e : todo) out.push_back({e.chunkId, e.locus});
  return out;
}

// Ten chunks under mask A with one listener. The heap comes up before the state is made, so
// everything the state allocates comes from it. TearDown undoes each step in reverse order.
class TesvinStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    obr::ObrXml::init();
    state_ = new ObrTesvinState;
    // Ten chunks of language A; chunk 4 of language B only; chunk 8 invalid.
    obrvector<ObrTesvinChunk> chunks(10);
    for (unsigned i = 0; i < chunks.size(); ++i) {
      chunks[i].id = uint16_t(i);
      chunks[i].language = i == 4 ? kLanguageB : kLanguageA;
      chunks[i].valid = i != 8;
    }
    // The listener is added only after the mask and chunk list are set, so every test's record
    // starts empty.
    ASSERT_EQ(state_->setLanguageMask(kLanguageA), 0);
    ASSERT_EQ(state_->setChunkList(chunks), 0);
    state_->addListener(listener_);
  }
  void TearDown() override {
    // The listener is removed before the state goes, so the state never holds a reference to it
    // while being destroyed.
    state_->removeListener(listener_);
    delete state_;
    obr::ObrXml::term();
    obr::ObrHeap::term();
  }

  ObrTesvinState* state_ = nullptr;
  TesvinListenerDouble listener_;
};

TEST_F(TesvinStateTest, ToDoListsAndTheirChecks) {
  quvtest::LogCapture log;
  EXPECT_EQ(state_->setTodoList(Todo({{1, 3}, {2, 2}})), 0);
  // An identical second list changes nothing, so it must not notify again.
  EXPECT_EQ(state_->setTodoList(Todo({{1, 3}, {2, 2}})), 0);
  // Once, and after the exchange in a hold of the mutex.
  EXPECT_EQ(listener_.Calls(), (std::vector<Call>{{"todo", true}}));

  // Each refused list must leave the stored list as it was. Loci 1, -1 and 4 are refused, while 0,
  // 2 and 3 are accepted elsewhere. Id 10 is one past the ten chunks. Chunk 3 appears twice.
  // Eleven entries are more than there are chunks.
  struct Case {
    std::vector<std::pair<int, int>> todo;
    int rc;
  } refused[] = {
      {{{0, 1}}, obr::kTesvinErrBadLocus},
      {{{0, -1}}, obr::kTesvinErrBadLocus},
      {{{0, 4}}, obr::kTesvinErrBadLocus},
      {{{10, 2}}, obr::kTesvinErrBadChunkId},
      {{{3, 2}, {3, 3}}, obr::kTesvinErrBadChunkId},
      {{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {0, 0}},
       obr::kTesvinErrBadChunkList},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(state_->setTodoList(Todo(c.todo)), c.rc);
    EXPECT_EQ(Pairs(state_->getRealToDoList()), (std::vector<std::pair<int, int>>{{1, 3}, {2, 2}}));
  }
  EXPECT_EQ(listener_.Calls().size(), 1u);
  // An id out of range or repeated is printed with the list.
  EXPECT_TRUE(log.Contains("===== ObrTesvinToDoList (size=1) ===="));

  // As many entries as chunks.
  EXPECT_EQ(state_->setTodoList(Todo(
                {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}})),
            0);
  // Invalid chunk 8 and language-B chunk 4 are accepted here. Filtering by validity and mask
  // happens only when pending entries are read.
  EXPECT_EQ(state_->getRealToDoList().size(), 10u);
  // No chunks at all.
  ObrTesvinState empty;
  // A state without a chunk list refuses even an empty list.
  EXPECT_EQ(empty.setTodoList(Todo({})), obr::kTesvinErrBadChunkList);
}

TEST_F(TesvinStateTest, PendingEntriesAndTheLanguageMask) {
  // Chunk 2 already sits at locus 2, so the later entry {2,2} counts as reached.
  ASSERT_EQ(state_->setLocusValue(2, 2), 0);
  ASSERT_EQ(state_->setTodoList(Todo({{4, 3}, {8, 2}, {2, 2}, {1, 3}, {3, 2}, {5, 3}})), 0);
  obrvector<QuvTesvinToDo> out;
  // The second argument caps the count: 0 yields nothing but succeeds, 1001 is refused and 1000 is
  // accepted.
  EXPECT_EQ(state_->getTodoList(out, 0), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(state_->getTodoList(out, 1001), obr::kTesvinErrBadChunkList);
  EXPECT_TRUE(out.empty());
  // Chunk 4 (language B) and chunk 8 (invalid) apply not; {2,2} is reached.
  EXPECT_EQ(state_->getTodoList(out, 2), 0);
  EXPECT_EQ(Pairs(out), (std::vector<std::pair<int, int>>{{1, 3}, {3, 2}}));
  out.clear();
  EXPECT_EQ(state_->getTodoList(out, 1000), 0);
  EXPECT_EQ(Pairs(out), (std::vector<std::pair<int, int>>{{1, 3}, {3, 2}, {5, 3}}));
  // PeekToDo gives the first pending entry in list order: 4 and 8 are left out by mask and
  // validity, and 2 is already reached.
  QuvTesvinToDo first{};
  ASSERT_TRUE(state_->PeekToDo(first));
  EXPECT_EQ(first.chunkId, 1);
  EXPECT_TRUE(state_->isSkipped(QuvTesvinToDo{4, 3, 0}));
  EXPECT_TRUE(state_->isSkipped(QuvTesvinToDo{2, 2, 0}));
  // Locus 3 is above chunk 2's stored 2, so this entry is not skipped.
  EXPECT_FALSE(state_->isSkipped(QuvTesvinToDo{2, 3, 0}));
  EXPECT_FALSE(state_->shouldProcess(QuvTesvinToDo{4, 3, 0}));
  // Unlike getTodoList, this keeps the reached {2,2} and drops only entries that cannot apply (4
  // and 8).
  state_->GetToDoList(out);
  EXPECT_EQ(Pairs(out), (std::vector<std::pair<int, int>>{{2, 2}, {1, 3}, {3, 2}, {5, 3}}));

  // Language B: chunk 4 is the only pending entry.
  ASSERT_EQ(state_->setLanguageMask(kLanguageB), 0);
  ASSERT_TRUE(state_->PeekToDo(first));
  EXPECT_EQ(first.chunkId, 4);
  // Raising chunk 4 to its wanted locus leaves nothing pending, so PeekToDo answers false.
  ASSERT_EQ(state_->setLocusValue(4, 3), 0);
  EXPECT_FALSE(state_->PeekToDo(first));
  EXPECT_EQ(first.chunkId, 4);  // untouched
  EXPECT_EQ(state_->getChunkInfo(8).valid, false);
  // An id past the table still yields an entry carrying that id, marked invalid.
  EXPECT_EQ(state_->getChunkInfo(200).id, 200);
  EXPECT_FALSE(state_->getChunkInfo(200).valid);
}

TEST_F(TesvinStateTest, PrefetchPutsWhatIsMissingFirst) {
  ASSERT_EQ(state_->setLocusValue(7, 3), 0);
  ASSERT_EQ(state_->setTodoList(Todo({{7, 3}, {9, 2}, {5, 2}})), 0);
  listener_.Clear();
  // Chunk 5 is missing at 3, so it moves to the front with its locus raised from 2. Chunk 7 is
  // already at 3 and keeps its place. One notice covers both.
  EXPECT_EQ(state_->prefetch({5, 7}, 3), 0);
  EXPECT_EQ(Pairs(state_->getRealToDoList()),
            (std::vector<std::pair<int, int>>{{5, 3}, {7, 3}, {9, 2}}));
  EXPECT_EQ(listener_.Names(), std::vector<std::string>{"todo"});
  // Refused prefetches change nothing.
  EXPECT_EQ(state_->prefetch({1}, 1), obr::kTesvinErrBadLocus);
  EXPECT_EQ(state_->prefetch({1}, 0), obr::kTesvinErrBadLocus);
  EXPECT_EQ(state_->prefetch({1, 1}, 2), obr::kTesvinErrBadChunkId);
  EXPECT_EQ(state_->prefetch({10}, 2), obr::kTesvinErrBadChunkId);
  // The same list again: nobody hears of it.
  EXPECT_EQ(state_->prefetch({5}, 3), 0);
  EXPECT_EQ(Pairs(state_->getRealToDoList()),
            (std::vector<std::pair<int, int>>{{5, 3}, {7, 3}, {9, 2}}));
  EXPECT_EQ(listener_.Calls().size(), 1u);
}

// A game asks for a chunk on fast storage, then prefetches it to slow storage, where it already
// is: the fast request keeps its place and nobody hears of a change.
TEST_F(TesvinStateTest, APrefetchToWhereAChunkIsLeavesItsHigherRequest) {
  ASSERT_EQ(state_->setLocusValue(6, 2), 0);
  ASSERT_EQ(state_->setTodoList(Todo({{9, 2}, {6, 3}})), 0);
  listener_.Clear();
  // Chunk 6 is already at 2, so its entry keeps locus 3 and its place behind 9.
  EXPECT_EQ(state_->prefetch({6}, 2), 0);
  EXPECT_EQ(Pairs(state_->getRealToDoList()),
            (std::vector<std::pair<int, int>>{{9, 2}, {6, 3}}));
  EXPECT_TRUE(listener_.Calls().empty());
  // One step higher, the chunk is missing there: it goes first.
  EXPECT_EQ(state_->prefetch({6}, 3), 0);
  EXPECT_EQ(Pairs(state_->getRealToDoList()),
            (std::vector<std::pair<int, int>>{{6, 3}, {9, 2}}));
  EXPECT_EQ(listener_.Names(), std::vector<std::string>{"todo"});
}

TEST_F(TesvinStateTest, MaskSpeedAndLociTellTheirListenersUnderTheMutex) {
  listener_.Clear();
  // A mask of zero is refused, and setting the current mask again does not notify.
  EXPECT_EQ(state_->setLanguageMask(0), obr::kTesvinErrInvalidArgument);
  EXPECT_EQ(state_->setLanguageMask(kLanguageA), 0);  // the same: silent
  EXPECT_EQ(state_->setLanguageMask(kLanguageA | kLanguageB), 0);
  int speed = -1;
  EXPECT_EQ(state_->getInstallSpeed(speed), 0);
  // The speed starts at 1; 0 to 2 are accepted and -1 or 3 refused.
  EXPECT_EQ(speed, 1);
  EXPECT_EQ(state_->setInstallSpeed(1), 0);  // the current one, before any check
  EXPECT_EQ(state_->setInstallSpeed(3), obr::kTesvinErrInvalidArgument);
  EXPECT_EQ(state_->setInstallSpeed(-1), obr::kTesvinErrInvalidArgument);
  EXPECT_EQ(state_->setInstallSpeed(0), 0);
  EXPECT_EQ(state_->setLocusValue(3, 2), 0);
  EXPECT_EQ(state_->setLocusValue(3, 2), 0);  // the same: silent
  EXPECT_EQ(state_->setLocusValue(10, 2), obr::kTesvinErrInvalidArgument);
  // One call each for mask, speed and locus, each flagged true, matching the test's name that
  // listeners run under the mutex.
  EXPECT_EQ(listener_.Calls(),
            (std::vector<Call>{{"mask", true}, {"speed 0", true}, {"chunk", true}}));
  EXPECT_EQ(state_->getLocusValue(3), 2);
  // A removed listener hears nothing more.
  state_->removeListener(listener_);
  EXPECT_EQ(state_->setInstallSpeed(2), 0);
  EXPECT_EQ(listener_.Calls().size(), 3u);
  // Added back so that TearDown's removal finds it.
  state_->addListener(listener_);
}

TEST_F(TesvinStateTest, StoredLociShorterThanTheChunksArePadded) {
  obrvector<int8_t> stored = {3, 2};
  // Two stored loci for ten chunks are padded with zeros up to the chunk count.
  ASSERT_EQ(state_->assignChunkStatus(stored), 0);
  EXPECT_EQ(state_->getRealChunkStatus(), (obrvector<int8_t>{3, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  obrvector<int8_t> loci;
  EXPECT_EQ(state_->getLocus({9, 0}, loci), 0);
  // Loci come back in the order the ids were asked: 9, then 0.
  EXPECT_EQ(loci, (obrvector<int8_t>{0, 3}));
  EXPECT_EQ(state_->setLocusValue(9, 3), 0);
  // close empties the loci but keeps the chunk list, and with no loci left setLocusValue refuses
  // even chunk 0.
  EXPECT_EQ(state_->close(), 0);
  EXPECT_TRUE(state_->getRealChunkStatus().empty());
  EXPECT_EQ(state_->getChunkCount(), 10u);
  EXPECT_EQ(state_->setLocusValue(0, 3), obr::kTesvinErrInvalidArgument);
}

// A calculator that answers with fixed figures.
class FixedEta : public obr::IObrTesvinEtaCalculator {
 public:
  // The two calls return different codes, 7 and 3, so the test can tell which result the state
  // passes on.
  int GetTransferStatus(const obrvector<uint16_t>&, unsigned long long& transferred,
                        unsigned long long& total) override {
    transferred = 5;
    total = 9;
    return 7;
  }
  int GetTransferStatusInToDoList(const obrvector<uint16_t>&, unsigned long long&,
                                  unsigned long long&) override {
    return 0;
  }
  int CalculateEta(const obrvector<uint16_t>&, long long& seconds) override {
    seconds = 12;
    return 3;
  }
};

TEST_F(TesvinStateTest, RemainingTimeAndTransferStatus) {
  long long eta = 0;
  unsigned long long done = 1, total = 1;
  // Without a calculator the estimate is INT64_MAX (unknown) and the status zeroes both counts,
  // which start at 1.
  EXPECT_EQ(state_->getEta({1, 2}, eta), 0);
  EXPECT_EQ(eta, INT64_MAX);
  EXPECT_EQ(state_->GetTransferStatus({1}, done, total), 0);
  EXPECT_EQ(done + total, 0u);
  // Repeated ids are refused even without a calculator.
  EXPECT_EQ(state_->getEta({1, 1}, eta), obr::kTesvinErrBadChunkId);
  FixedEta calculator;
  state_->setEtaCalculator(&calculator);
  EXPECT_EQ(state_->getEta({1}, eta), 3);  // the calculator's answer unchanged
  EXPECT_EQ(eta, 12);
  // The calculator's figures arrive, while the state answers 0 rather than the calculator's 7.
  EXPECT_EQ(state_->GetTransferStatus({1}, done, total), 0);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(total, 9u);
  state_->setEtaCalculator(nullptr);
  unsigned requested = 77;
  // The count argument is left untouched at 77.
  EXPECT_EQ(state_->RequestNextChunks(3, requested), 0);
  EXPECT_EQ(requested, 77u);
  EXPECT_EQ(state_->requestNextChunk(), 0);
}

TEST_F(TesvinStateTest, SnapshotsGoOnlyWhereTheyMay) {
  quvtest::TempRoot root;
  root.MakeDir("/user/data/quv_coredumps");
  root.MakeDir("/mnt/usb");
  ASSERT_EQ(state_->setLocusValue(1, 3), 0);
  ASSERT_EQ(state_->setTodoList(Todo({{2, 2}, {1, 3}})), 0);
  // The path is taken after resolving "." and "a/..", so it lands at quv_coredumps/tesvin.xml,
  // which the parser reads back.
  EXPECT_EQ(state_->snapshot("/user/data/quv_coredumps/./a/../tesvin.xml"), 0);
  obrvector<ObrTesvinChunk> chunks = state_->getRealChunkList();
  obr::ObrTesvinStatusXmlDocHandler handler(chunks);
  ASSERT_EQ(obr::ObrTesvinXmlParser().parse("/user/data/quv_coredumps/tesvin.xml", handler), 0);
  obrvector<int8_t> loci;
  handler.getLoci(loci);
  // The written file round-trips the loci, the to-do list in its stored order, and the mask.
  EXPECT_EQ(loci, state_->getRealChunkStatus());
  obrvector<QuvTesvinToDo> todo;
  handler.getToDoList(todo);
  EXPECT_EQ(Pairs(todo), (std::vector<std::pair<int, int>>{{2, 2}, {1, 3}}));
  EXPECT_EQ(handler.getLanguageMask(), kLanguageA);

  // Refused: paths outside the folder, the folder itself, a name that merely begins with it, ".."
  // escapes, relative paths and the empty string.
  for (const char* path :
       {"/mnt/usb/tesvin.xml", "/mnt/usb", "/mnt/usbx/tesvin.xml", "/user/data/tesvin.xml",
        "/user/data/quv_coredumps/../tesvin.xml", "/user/data/quv_coredumps/",
        "/user/data/quv_coredumps", "/user/data/quv_coredumps_x/t.xml", "../../etc/passwd",
        "/../user/data/quv_coredumps/../../etc/t.xml", ""}) {
    EXPECT_EQ(state_->snapshot(path), obr::kObrErrInvalidState) << path;
  }
  EXPECT_EQ(state_->snapshot(nullptr), obr::kTesvinErrInvalidArgument);
  // Here a bare file name is refused as well.
  EXPECT_EQ(state_->snapshotByFilename("tesvin.xml"), obr::kObrErrInvalidState);
  // No refused call left a file behind.
  EXPECT_EQ(root.ReadFile("/user/data/tesvin.xml"), "");
  EXPECT_EQ(root.ReadFile("/user/data/quv_coredumps/tesvin.xml").substr(0, 5), "<?xml");

  // A folder on the way that is a link leads nowhere; a link in the target's place is replaced,
  // never followed.
  root.MakeDir("/elsewhere");
  // quvtest::Run returns the command's exit status, so 0 means the link was made.
  ASSERT_EQ(quvtest::Run("ln -s " + root.Path("/elsewhere") + " " +
                         root.Path("/user/data/quv_coredumps/linked")),
            0);
  // A link to a folder outside the allowed one, sitting on the path, is refused.
  EXPECT_EQ(state_->snapshot("/user/data/quv_coredumps/linked/t.xml"), obr::kObrErrInvalidState);
  ASSERT_EQ(quvtest::Run("ln -s " + root.Path("/elsewhere/victim") + " " +
                         root.Path("/user/data/quv_coredumps/target.xml")),
            0);
  EXPECT_EQ(state_->snapshot("/user/data/quv_coredumps/target.xml"), 0);
  // `test` exits 1 when false. The victim was never created and the target is no longer a link, so
  // the link was replaced rather than written through.
  EXPECT_EQ(quvtest::Run("test -e " + root.Path("/elsewhere/victim")), 1);
  EXPECT_EQ(quvtest::Run("test -L " + root.Path("/user/data/quv_coredumps/target.xml")), 1);
  // A folder in the target's place: the rename fails, nothing is left beside it.
  root.MakeDir("/user/data/quv_coredumps/dir.xml");
  EXPECT_LT(state_->snapshot("/user/data/quv_coredumps/dir.xml"), 0);
  // The write goes to a ".tmp" file beside the target, and that file is gone after the failed
  // rename.
  EXPECT_EQ(quvtest::Run("test -e " + root.Path("/user/data/quv_coredumps/dir.xml.tmp")), 1);
}

}  // namespace
