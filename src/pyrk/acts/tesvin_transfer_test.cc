// The chunk transfer loops through a scripted context (tests/support/tesvin_context_double.h),
// which records every call: installed blocks skipped, runs of missing blocks read once by
// position and then in sequence, the checks between blocks, failures and what they leave, lists
// of a real chunk table beside a service heap held elsewhere, the to-do list worked off through
// one and two contexts; and the progress over chunk sets on a real chunk table and bitmap.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "mox/cancel.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_xml.h"
#include "pyrk/tasks/obr_task_result.h"
#include "tests/support/heap_held.h"
#include "tests/support/qesk_table.h"
#include "tests/support/temp_root.h"
#include "tests/support/tesvin_context_double.h"

namespace {

using obr::ObrTaskProgressEx;
using obr::ObrTesvinMchunk;
using obr::ObrTesvinUT;
using obr::obrvector;
using quvtest::ProgressRecorder;
using quvtest::TesvinContextDouble;
using Calls = std::vector<std::string>;

constexpr uint64_t kB = ObrTesvinUT::kBlockSize;

struct Flag : mox::common::cancel_obj::CancelObj {
  std::atomic<bool> set{false};
  bool IsCanceled() const override { return set.load(); }
};

std::string Package(uint64_t blocks) {
  std::string p(blocks * kB, '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = char(i * 31 + i / kB);
  return p;
}

ObrTesvinMchunk M(uint16_t id, uint64_t offset, uint64_t length) {
  ObrTesvinMchunk m;
  m.id = id;
  m.image_no = 1;
  m.offset = offset;
  m.length = length;
  return m;
}

class TesvinTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  }
  void TearDown() override { obr::ObrHeap::term(); }

  int Transfer(TesvinContextDouble& c, uint16_t chunk = 7, int8_t locus = 3) {
    QuvTesvinToDo entry{chunk, locus, 0};
    return ObrTesvinUT::TransferChunk(entry, cancel_, buffer_, c, progress_, listener_);
  }
  // The calls after the two list requests.
  static Calls Body(const TesvinContextDouble& c) {
    return c.calls.size() < 2 ? Calls() : Calls(c.calls.begin() + 2, c.calls.end());
  }

  Flag cancel_;
  obr::ObrBuffer buffer_;
  ObrTaskProgressEx progress_{};
  ProgressRecorder listener_;
};

TEST_F(TesvinTransferTest, InstalledBlocksAreSkippedAndRunsReadOnce) {
  // All installed: nothing read or written, still flushed and done.
  {
    TesvinContextDouble c(Package(4));
    c.mchunks[7] = {M(0, 0, 2 * kB), M(1, 2 * kB, 0), M(2, 2 * kB, 2 * kB)};
    c.inner[7] = {M(9, 0, kB)};
    c.installed = {0, kB, 2 * kB, 3 * kB};
    ASSERT_EQ(Transfer(c), 0);
    EXPECT_EQ(c.calls, (Calls{"mchunks 7", "inner 7", "init 0", "init 1", "init 2", "flush",
                              "done 7 3 3/1"}));
    EXPECT_TRUE(listener_.events.empty());
    EXPECT_EQ(c.polls, 1 + 2 + 1 + 1 + 2);  // a poll before each micro-chunk and each block
  }
  // Installed, missing, installed, missing: two positioned reads, each followed by a seek of
  // the package file, and no hash for either; then a run of three read once by position.
  {
    TesvinContextDouble c(Package(8));
    c.mchunks[7] = {M(4, 0, 4 * kB), M(5, 4 * kB, 4 * kB)};
    c.installed = {0, 2 * kB};
    ASSERT_EQ(Transfer(c), 0);
    const std::string b1 = std::to_string(kB), b3 = std::to_string(3 * kB),
                      b4 = std::to_string(4 * kB), b5 = std::to_string(5 * kB),
                      b6 = std::to_string(6 * kB), b7 = std::to_string(7 * kB);
    EXPECT_EQ(Body(c),
              (Calls{"init 4",       "read@" + b1,   "seek " + b1,   "write",        "enable " + b1,
                     "read@" + b3,   "seek " + b3,   "write",        "enable " + b3, "init 5",
                     "read@" + b4,   "seek " + b4,   "write",        "enable " + b4, "read",
                     "write",        "hash",         "enable " + b5, "read",         "write",
                     "hash",         "enable " + b6, "read",         "write",        "hash",
                     "enable " + b7, "flush",        "done 7 3 2/0"}));
    for (uint64_t b = 0; b < 8; ++b) {  // the installed blocks untouched
      const bool written = b != 0 && b != 2;
      EXPECT_TRUE(c.file_.substr(b * kB, kB) ==
                  (written ? c.source_.substr(b * kB, kB) : std::string(kB, '\0')))
          << b;
    }
    ASSERT_EQ(listener_.events.size(), 6u);
    EXPECT_EQ(listener_.events.back().progress.transferred, 6 * kB);
    EXPECT_EQ(listener_.events.back().progress.transferredTotal, 6 * kB);
  }
}

TEST_F(TesvinTransferTest, StopsAndFailures) {
  const std::string b1 = std::to_string(kB);
  struct Case {
    const char* what;
    std::function<void(TesvinContextDouble&, Flag&)> setup;
    int result;
    Calls calls;  // all calls
  };
  const Case cases[] = {
      {"cancelled first",
       [](TesvinContextDouble&, Flag& f) { f.set = true; },
       obr::kObrErrCanceled,
       {"flush"}},
      {"micro-chunk off the grid",
       [](TesvinContextDouble& c, Flag&) {
         c.mchunks[7] = {M(0, 0, kB), M(1, 0x18000, kB)};
       },
       obr::kObrErrNoAct,
       {"mchunks 7", "inner 7", "init 0", "read@0", "seek 0", "write", "enable 0"}},
      {"length off the grid",
       [](TesvinContextDouble& c, Flag&) { c.mchunks[7] = {M(0, 0, kB + 1)}; },
       obr::kObrErrNoAct,
       {"mchunks 7", "inner 7"}},
      {"short first block",
       [](TesvinContextDouble& c, Flag&) { c.shortBlockAt = 100; },
       obr::kObrErrBadBitmapFile,
       {"mchunks 7", "inner 7", "init 0", "read@0"}},
      {"short following block",
       [](TesvinContextDouble& c, Flag&) { c.shortBlockAt = kB + 5; },
       obr::kObrErrBadBitmapFile,
       {"mchunks 7", "inner 7", "init 0", "read@0", "seek 0", "write", "enable 0", "read"}},
      {"suspended at the second block",
       [](TesvinContextDouble& c, Flag&) {
         c.onPoll = [&c](int n) {
           if (n == 3) c.results["suspend"] = -9;
         };
       },
       -9,
       {"mchunks 7", "inner 7", "init 0", "read@0", "seek 0", "write", "enable 0", "flush"}},
      {"cancelled at the second block",
       [](TesvinContextDouble& c, Flag& f) {
         c.onPoll = [&f](int n) {
           if (n == 3) f.set = true;
         };
       },
       obr::kObrErrCanceled,
       {"mchunks 7", "inner 7", "init 0", "read@0", "seek 0", "write", "enable 0", "flush"}},
      {"reader fails",
       [](TesvinContextDouble& c, Flag&) { c.results["read"] = -5; },
       -5,
       {"mchunks 7", "inner 7", "init 0", "read@0"}},
      {"writer fails",
       [](TesvinContextDouble& c, Flag&) { c.results["write"] = -6; },
       -6,
       {"mchunks 7", "inner 7", "init 0", "read@0", "seek 0", "write"}},
      {"hash fails",
       [](TesvinContextDouble& c, Flag&) { c.results["hash"] = -4; },
       -4,
       {"mchunks 7", "inner 7", "init 0", "read@0", "seek 0", "write", "enable 0", "read", "write",
        "hash"}},
      {"list fails",
       [](TesvinContextDouble& c, Flag&) { c.results["mchunks"] = -3; },
       -3,
       {"mchunks 7"}},
      {"flush fails",
       [](TesvinContextDouble& c, Flag&) {
         c.results["flush"] = -2;
         c.installed = {0, kB};
       },
       -2,
       {"mchunks 7", "inner 7", "init 0", "flush"}},
      {"done fails",
       [](TesvinContextDouble& c, Flag&) {
         c.results["done"] = -1;
         c.installed = {0, kB};
       },
       -1,
       {"mchunks 7", "inner 7", "init 0", "flush", "done 7 3 1/0"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TesvinContextDouble c(Package(2));
    c.mchunks[7] = {M(0, 0, 2 * kB)};
    Flag cancel;
    k.setup(c, cancel);
    QuvTesvinToDo entry{7, 3, 0};
    progress_ = {};
    EXPECT_EQ(ObrTesvinUT::TransferChunk(entry, cancel, buffer_, c, progress_, listener_),
              k.result);
    EXPECT_EQ(c.calls, k.calls);
    // What was written before the failure stays marked.
    if (!c.installed.empty() && c.installed.count(0)) {
      EXPECT_EQ(c.file_.substr(0, kB) == c.source_.substr(0, kB),
                std::find(k.calls.begin(), k.calls.end(), "enable 0") != k.calls.end());
    }
  }
}

// A chunk's lists are as long as the package's chunk table says, and part of the service heap
// may be held elsewhere (other workers, their tables) before the table is read or after: the
// table is then refused before its transfer begins, or the chunk ends with the resolver's
// kTesvinErrNoMemory having written nothing, or it is moved. No list ends the service.
TEST_F(TesvinTransferTest, ListsSizedByTheChunkTableNeverEndTheService) {
  constexpr int kFailed = obr::kTesvinErrFailed, kNoMemory = obr::kTesvinErrNoMemory;
  struct Case {
    const char* what;
    unsigned ids;      // of the one nested chunk, each naming micro-chunk 0 (of 8,000)
    unsigned heldKiB;  // in one block before the table is read
    unsigned leftKiB;  // free once the rest is taken after the table is read (0: none taken)
    int parse;
    int transfer;
  };
  const Case cases[] = {
      // As a list area of 128 KiB allows: 1.5 MiB a list.
      {"65,535 ids, 1 MiB held", 65535, 1024, 0, kFailed, 0},
      {"65,535 ids, 1.5 MiB held", 65535, 1536, 0, kFailed, 0},
      // As many as the table has micro-chunks: 192,000 bytes a list, two at once.
      {"8,000 ids", 8000, 0, 0, 0, 0},
      {"8,000 ids, 1.5 MiB held", 8000, 1536, 0, 0, 0},
      {"8,000 ids, 640 KiB left after the parse", 8000, 0, 640, 0, 0},
      {"8,000 ids, 300 KiB left after the parse", 8000, 0, 300, 0, kNoMemory},
      {"8,000 ids, 100 KiB left after the parse", 8000, 0, 100, 0, kNoMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quvtest::QeskTable t = quvtest::QeskTable::Uniform(1, 8000, true);
    t.chunks[0].mchunks.assign(c.ids, 0);
    const std::vector<uint8_t> bytes = t.Build();
    ASSERT_EQ(buffer_.resize(unsigned(kB)), 0);
    quvtest::HeapHeld held;
    if (c.heldKiB) ASSERT_TRUE(held.Take(c.heldKiB * 1024));
    obr::ObrTesvinChunkResolver table;
    const int parsed = table.initialize(bytes.data(), bytes.size());
    EXPECT_EQ(parsed, c.parse);
    if (parsed != 0) continue;
    if (c.leftKiB) held.LeaveOnly(c.leftKiB * 1024);
    TesvinContextDouble context(Package(1));
    context.table = &table;
    progress_ = {};
    EXPECT_EQ(Transfer(context, 0), c.transfer);
    if (c.transfer == 0) {
      EXPECT_EQ(context.calls.back(), "done 0 3 8000/8000");
      EXPECT_TRUE(context.file_ == context.source_);
    } else {
      EXPECT_TRUE(context.installed.empty());
    }
  }
}

class TesvinDoTest : public TesvinTransferTest {
 protected:
  void SetUp() override {
    TesvinTransferTest::SetUp();
    obr::ObrXml::init();
    obrvector<obr::ObrTesvinChunk> chunks(4);
    for (unsigned i = 0; i < chunks.size(); ++i) {
      chunks[i].id = uint16_t(i);
      chunks[i].language = 1;
      chunks[i].valid = true;
    }
    ASSERT_EQ(state_.setLanguageMask(1), 0);
    ASSERT_EQ(state_.setChunkList(chunks), 0);
  }
  void TearDown() override {
    obr::ObrXml::term();
    TesvinTransferTest::TearDown();
  }
  obr::ObrTesvinState state_;
};

TEST_F(TesvinDoTest, WorksOffTheToDoList) {
  ASSERT_EQ(state_.setTodoList(obrvector<QuvTesvinToDo>{{2, 3, 0}, {0, 2, 0}}), 0);
  TesvinContextDouble c(Package(4));
  c.mchunks[0] = {M(0, 0, kB)};
  c.mchunks[2] = {M(1, 2 * kB, 2 * kB)};
  c.reflectDone = kB;
  c.reflectTotal = 4 * kB;
  ASSERT_EQ(ObrTesvinUT::DoTesvin(state_, cancel_, c, listener_), 0);
  obrvector<int8_t> loci;
  ASSERT_EQ(state_.getLocus(obrvector<uint16_t>{0, 1, 2}, loci), 0);
  EXPECT_EQ(loci, (obrvector<int8_t>{2, 0, 3}));
  EXPECT_EQ(c.calls.front(), "reflect");
  EXPECT_NE(std::find(c.calls.begin(), c.calls.end(), "done 2 3 1/0"), c.calls.end());
  EXPECT_NE(std::find(c.calls.begin(), c.calls.end(), "done 0 2 1/0"), c.calls.end());
  ASSERT_EQ(listener_.events.size(), 5u);
  EXPECT_EQ(listener_.events.front().kind, 's');
  EXPECT_EQ(listener_.events.front().progress.transferred, kB);
  EXPECT_EQ(listener_.events.front().progress.length, 4 * kB);
  EXPECT_EQ(listener_.events.back().kind, 'e');
  EXPECT_EQ(listener_.events.back().progress.transferredTotal, 4 * kB);
  EXPECT_TRUE(c.file_.substr(0, kB) == c.source_.substr(0, kB));
  EXPECT_TRUE(c.file_.substr(2 * kB) == c.source_.substr(2 * kB));

  // Nothing left: started and ended with the first record.
  listener_.events.clear();
  ASSERT_EQ(ObrTesvinUT::DoTesvin(state_, cancel_, c, listener_), 0);
  ASSERT_EQ(listener_.events.size(), 2u);
  EXPECT_EQ(listener_.events[1].kind, 'e');
  EXPECT_EQ(listener_.events[1].progress.transferred, kB);

  // A failure ends the run without TransferEnded and leaves the locus.
  ASSERT_EQ(state_.setTodoList(obrvector<QuvTesvinToDo>{{1, 3, 0}}), 0);
  c.mchunks[1] = {M(0, kB, kB)};
  c.results["write"] = -6;
  listener_.events.clear();
  EXPECT_EQ(ObrTesvinUT::DoTesvin(state_, cancel_, c, listener_), -6);
  EXPECT_EQ(listener_.events.back().kind, 's');
  c.results["reflect"] = -8;
  EXPECT_EQ(ObrTesvinUT::DoTesvin(state_, cancel_, c, listener_), -8);
}

TEST_F(TesvinDoTest, TwoContextsCarryOneRunningTotal) {
  ASSERT_EQ(state_.setTodoList(obrvector<QuvTesvinToDo>{{0, 3, 0}, {1, 3, 0}}), 0);
  TesvinContextDouble base(Package(2)), patch(Package(3));
  base.mchunks[0] = {M(0, 0, kB)};
  base.mchunks[1] = {M(1, kB, kB)};
  patch.mchunks[0] = {M(0, 0, 2 * kB)};
  patch.mchunks[1] = {M(1, 2 * kB, kB)};
  base.reflectTotal = 2 * kB;
  patch.reflectTotal = 3 * kB;
  ASSERT_EQ(ObrTesvinUT::DoTesvin(state_, cancel_, base, patch, listener_), 0);
  std::vector<std::pair<char, uint32_t>> order;
  uint64_t last = 0;
  for (const auto& e : listener_.events) {
    order.push_back({e.kind, e.progress.index});
    EXPECT_EQ(e.progress.lengthTotal, 5 * kB);
    EXPECT_EQ(e.progress.count, 2u);
    EXPECT_GE(e.progress.transferredTotal, last);  // one running total over both records
    last = e.progress.transferredTotal;
  }
  const std::vector<std::pair<char, uint32_t>> expected = {
      {'s', 0}, {'s', 1}, {'p', 0}, {'p', 1}, {'p', 1}, {'p', 0}, {'p', 1}, {'e', 0}, {'e', 1}};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(listener_.events[7].progress.transferredTotal, 5 * kB);
  EXPECT_EQ(listener_.events[7].progress.transferred, 2 * kB);
  EXPECT_EQ(listener_.events[8].progress.transferred, 3 * kB);
  EXPECT_TRUE(base.file_ == base.source_);
  EXPECT_TRUE(patch.file_ == patch.source_);
}

TEST_F(TesvinTransferTest, ProgressOverChunkSets) {
  quvtest::TempRoot root;
  // Chunk 0: blocks 0-1; chunk 1: blocks 1-2 (block 1 shared); chunk 2: block 5; a package of
  // eight blocks with blocks 1 and 5 installed.
  quvtest::QeskTable t;
  t.chunks = {{true, 0, 1, 2, 1, {0}}, {true, 0, 1, 2, 1, {1}}, {true, 0, 1, 2, 1, {2}}};
  t.mchunks = {{1, 0, 2 * kB}, {1, kB, 2 * kB}, {1, 5 * kB, kB}};
  t.scenarios = {{1, {0, 1, 2}, 3}};
  std::vector<uint8_t> bytes = t.Build();
  obr::ObrTesvinChunkResolver resolver;
  ASSERT_EQ(resolver.initialize(bytes.data(), bytes.size()), 0);
  root.MakeDir("/user/pyrk/task/00000001");
  obr::ObrTesvinBitmap::CreateParam p;
  p.path = "/user/pyrk/task/00000001/app.pbm";
  p.block_size = uint32_t(kB);
  p.package_size = 8 * kB;
  ASSERT_EQ(obr::ObrTesvinBitmap::Create(p), 0);
  obr::ObrTesvinBitmap bitmap;
  ASSERT_EQ(bitmap.open(p.path), 0);
  ASSERT_EQ(bitmap.enableBlock(kB, kB), 0);
  ASSERT_EQ(bitmap.enableBlock(5 * kB, kB), 0);

  uint64_t done = 1, total = 1;
  ASSERT_EQ(ObrTesvinUT::ReflectProgress(obrvector<uint16_t>{0, 1}, resolver, bitmap, done, total),
            0);
  EXPECT_EQ(total, 3 * kB);
  EXPECT_EQ(done, kB);
  ASSERT_EQ(ObrTesvinUT::ReflectProgress(obrvector<QuvTesvinToDo>{{2, 3, 0}, {0, 3, 0}}, resolver,
                                         obrvector<int8_t>{}, bitmap, done, total),
            0);
  EXPECT_EQ(total, 3 * kB);
  EXPECT_EQ(done, 2 * kB);
  // Only the chunk ids that the to-do list names.
  ASSERT_EQ(ObrTesvinUT::ReflectProgress(obrvector<uint16_t>{0, 2},
                                         obrvector<QuvTesvinToDo>{{2, 2, 0}, {1, 3, 0}}, resolver,
                                         bitmap, done, total),
            0);
  EXPECT_EQ(total, kB);
  EXPECT_EQ(done, kB);
  ASSERT_EQ(
      ObrTesvinUT::ReflectProgress(obrvector<uint16_t>{0}, obrvector<QuvTesvinToDo>{{1, 3, 0}},
                                   resolver, bitmap, done, total),
      0);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(done, 0u);
  // An unknown chunk: the resolver's error, the outputs untouched.
  done = total = 77;
  EXPECT_LT(ObrTesvinUT::ReflectProgress(obrvector<uint16_t>{0, 9}, resolver, bitmap, done, total),
            0);
  EXPECT_EQ(done, 77u);
  EXPECT_EQ(total, 77u);
}

}  // namespace
