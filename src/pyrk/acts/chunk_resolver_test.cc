// The chunk table reader on tables built by tests/support/tesvin_files (written from the format,
// apart from the reader): loading through a reader, the limits and their order, hostile tables
// parsed from buffers of exactly their length (so that the address sanitizer sees any read past
// them), and every query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_result.h"
#include "tests/support/temp_root.h"
#include "tests/support/tesvin_files.h"

namespace {

using obr::ObrTesvinChunk;
using obr::ObrTesvinChunkResolver;
using obr::ObrTesvinMchunk;
using obr::obrvector;
using quvtest::QeskChunk;
using quvtest::QeskMchunk;
using quvtest::QeskScenario;
using quvtest::QeskTable;

constexpr int32_t kFailed = obr::kTesvinErrFailed;
constexpr int32_t kNotFound = obr::kTesvinErrNotFound;
constexpr int32_t kNoMemory = obr::kTesvinErrNoMemory;
constexpr int32_t kNotSupported = obr::kObrErrNotSupported;

// A source that serves bytes from memory, at most `piece` bytes a read, and records what it was
// asked for.
class MemoryReader : public obr::ObrAbstractReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> bytes) : ObrAbstractReader(nullptr), bytes_(bytes) {}

  using ObrAbstractReader::open;
  int open(const char*, int64_t) override { return 0; }
  int close() override { return 0; }
  int seek(int64_t, int, int64_t*) override { return obr::kObrErrNotSupported; }
  using ObrAbstractReader::read;
  int read(void*, uint64_t, uint64_t*) override { return obr::kObrErrNotSupported; }
  using ObrAbstractReader::readOffset;
  int readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) override {
    reads.push_back(offset);
    if (error != 0) return error;
    uint64_t at = uint64_t(offset);
    uint64_t n = at >= bytes_.size() ? 0 : std::min<uint64_t>(size, bytes_.size() - at);
    n = std::min<uint64_t>(n, piece);
    if (n > 0) std::memcpy(buffer, bytes_.data() + at, size_t(n));
    *count = n;
    return 0;
  }
  bool isEof() const override { return false; }
  int getLength(uint64_t* length) const override {
    *length = bytes_.size();
    return 0;
  }
  int SetFullSpeed() override { return 0; }
  int SetDefaultSpeed() override { return 0; }

  uint64_t piece = ~uint64_t(0);
  int error = 0;
  std::vector<int64_t> reads;

 private:
  std::vector<uint8_t> bytes_;
};

class ChunkResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  }
  void TearDown() override { obr::ObrHeap::term(); }

  // Parses the table from a block of exactly its length.
  static int Parse(const QeskTable& t, ObrTesvinChunkResolver& r) {
    std::vector<uint8_t> bytes = t.Build();
    std::vector<uint8_t> exact(bytes);
    return r.initialize(exact.data(), exact.size());
  }
  static int Parse(const QeskTable& t) {
    ObrTesvinChunkResolver r;
    return Parse(t, r);
  }

  // Three chunks (0 and 2 valid on layers 0 and 1, 1 invalid), five micro-chunks, three
  // scenarios.
  static QeskTable Small() {
    QeskTable t;
    t.chunks = {{true, 0, 1, 2, 0x8000000000000001ULL, {0, 1}},
                {false, 7, 3, -5, ~0ULL, {2}},
                {true, 1, 16, -1, 0x4000000000000000ULL, {3, 4, 2}}};
    t.mchunks = {{1, 0x10000, 0x10000},
                 {1, 0x30000, 0x20000},
                 {2, 0x50000, 0x10000},
                 {16, 0x100000, 0x8000},
                 {1, 0x90000, 0x10000}};
    t.scenarios = {{5, {2, 0}, 1}, {7, {0, 1, 2}, 3}, {5, {2}, 1}};
    t.defaultScenario = 1;
    return t;
  }
};

TEST_F(ChunkResolverTest, LoadReadsTheTableWhereTheHeaderSaysInPieces) {
  std::vector<uint8_t> table = Small().Build();
  std::vector<uint8_t> package(0x3000, 0xEE);
  package.insert(package.end(), table.begin(), table.end());
  package.resize(package.size() + 100, 0xEE);

  MemoryReader reader(package);
  reader.piece = 100;  // an HTTP source delivers what each body read brings
  ObrTesvinChunkResolver r;
  ASSERT_EQ(r.Load(reader, 0x3000, table.size()), 0);
  EXPECT_EQ(r.getChunkCount(), 3u);
  EXPECT_EQ(r.getMchunkCount(), 5u);
  EXPECT_EQ(r.getScenarioCount(), 3u);
  ASSERT_FALSE(reader.reads.empty());
  EXPECT_EQ(reader.reads.front(), 0x3000);
  EXPECT_EQ(reader.reads.back(), int64_t(0x3000 + (table.size() - 1) / 100 * 100));

  // 256 bytes pass the size test and are read; 255 are refused unread.
  MemoryReader small(table);
  ObrTesvinChunkResolver r256;
  EXPECT_EQ(r256.Load(small, 0, 256), kFailed);  // the header's areas lie beyond 256 bytes
  EXPECT_EQ(small.reads.size(), 1u);
  small.reads.clear();
  ObrTesvinChunkResolver r255;
  EXPECT_EQ(r255.Load(small, 0, 255), obr::kObrErrInvalidArgument);
  EXPECT_TRUE(small.reads.empty());
  // A table larger than any the limits of its areas allow is refused unread, before the service
  // heap is asked for it: held through a slow read, it would starve every other task's work.
  ObrTesvinChunkResolver rl;
  EXPECT_EQ(rl.Load(small, 0, ObrTesvinChunkResolver::kMaxTableSize + 1), kFailed);
  EXPECT_TRUE(small.reads.empty());
  EXPECT_EQ(rl.Load(small, 0, ObrTesvinChunkResolver::kMaxTableSize), kFailed);
  EXPECT_FALSE(small.reads.empty());  // read, and refused as a source that ends early
  small.reads.clear();

  // A source that ends before the table does, and one that fails.
  MemoryReader cut(std::vector<uint8_t>(table.begin(), table.end() - 1));
  ObrTesvinChunkResolver rc;
  EXPECT_EQ(rc.Load(cut, 0, table.size()), kFailed);
  MemoryReader failing(table);
  failing.error = int32_t(0x80020005u);
  ObrTesvinChunkResolver rf;
  EXPECT_EQ(rf.Load(failing, 0, table.size()), int32_t(0x80020005u));
}

TEST_F(ChunkResolverTest, LoadFromAPackageFile) {
  quvtest::TempRoot root;
  std::vector<uint8_t> table = Small().Build();
  std::string bytes(0x2000, 'x');
  bytes.append(table.begin(), table.end());
  root.WriteFile("/user/app/ABCD12345/app.pkg", bytes);
  obr::ObrFileReader reader("/user/app/ABCD12345/app.pkg", nullptr);
  ObrTesvinChunkResolver r;
  ASSERT_EQ(r.Load(reader, 0x2000, table.size()), 0);
  EXPECT_EQ(r.getChunkCount(), 3u);
}

TEST_F(ChunkResolverTest, CountLimits) {
  struct Case {
    unsigned chunks, mchunks, scenarios;
    std::optional<uint16_t> chunkCount, mchunkCount, scenarioCount;
    int32_t result;
  } cases[] = {
      {1000, 8000, 32, {}, {}, {}, 0},         {1000, 8000, 32, 1001, {}, {}, kFailed},
      {1000, 8000, 32, {}, 8001, {}, kFailed}, {1000, 8000, 32, {}, {}, 33, kFailed},
      {1, 1, 1, 0, {}, {}, kFailed},           {1, 1, 1, {}, 0, {}, kFailed},
      {1, 1, 1, {}, {}, 0, kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chunks << "/" << c.mchunks << "/" << c.scenarios);
    QeskTable t = QeskTable::Uniform(c.chunks, c.mchunks / c.chunks, false);
    while (t.scenarios.size() < c.scenarios) t.scenarios.push_back({1, {0}, 1});
    t.chunkCount = c.chunkCount;
    t.mchunkCount = c.mchunkCount;
    t.scenarioCount = c.scenarioCount;
    ObrTesvinChunkResolver r;
    EXPECT_EQ(Parse(t, r), c.result);
    if (c.result == 0) {
      EXPECT_EQ(r.getChunkCount(), c.chunks);
      EXPECT_EQ(r.getMchunkCount(), c.mchunks);
      EXPECT_EQ(r.getScenarioCount(), c.scenarios);
    }
  }
}

TEST_F(ChunkResolverTest, MagicIsCheckedAfterTheBounds) {
  QeskTable t = Small();
  t.magic = "qesj";
  EXPECT_EQ(Parse(t), kNotSupported);
  t.chunkCount = 0;
  EXPECT_EQ(Parse(t), kFailed);
  t = Small();
  t.magic = "QESK";
  t.areaSize[QeskTable::kChunkRecords] = 32001;
  EXPECT_EQ(Parse(t), kFailed);
}

TEST_F(ChunkResolverTest, AreaOffsetsUpToTheTableSize) {
  const uint32_t size = uint32_t(Small().Build().size());
  // One byte past the table: refused, whichever area it is.
  for (int a = 0; a < 8; ++a) {
    SCOPED_TRACE(a);
    QeskTable t = Small();
    t.areaOffset[size_t(a)] = size + 1;
    t.trailing = 16;
    EXPECT_EQ(Parse(t), kFailed);
  }
  // Exactly at the table's end: an empty area there is accepted.
  for (int a : {QeskTable::kChunkLabels, QeskTable::kScenarioLabels, QeskTable::kInnerRecords}) {
    SCOPED_TRACE(a);
    QeskTable t = Small();
    for (QeskChunk& c : t.chunks) c.labelOffset = 0;
    for (QeskScenario& s : t.scenarios) s.labelOffset = 0;
    t.areaOffset[size_t(a)] = size;
    t.areaSize[size_t(a)] = 0;
    EXPECT_EQ(Parse(t), 0);
  }
}

// Tables that would take a read outside the bytes given, or more memory than they are worth.
TEST_F(ChunkResolverTest, HostileTablesAreRefused) {
  const uint32_t size = uint32_t(Small().Build().size());
  struct Case {
    const char* name;
    void (*change)(QeskTable&, uint32_t size);
    int32_t result;
  } cases[] = {
      {"table size above the bytes", [](QeskTable& t, uint32_t s) { t.tableSize = s + 1; },
       kFailed},
      {"an area ending past the table",
       [](QeskTable& t, uint32_t s) {
         // The inner area of a table that is not nested: never read, still bounded.
         t.areaOffset[QeskTable::kInnerRecords] = s - 8;
         t.areaSize[QeskTable::kInnerRecords] = 9;
       },
       kFailed},
      {"chunk records past their area",
       [](QeskTable& t, uint32_t) { t.areaSize[QeskTable::kChunkRecords] = 95; }, kFailed},
      {"micro-chunk records past their area",
       [](QeskTable& t, uint32_t) { t.areaSize[QeskTable::kMchunkRecords] = 79; }, kFailed},
      {"scenario records past their area",
       [](QeskTable& t, uint32_t) { t.areaSize[QeskTable::kScenarioRecords] = 95; }, kFailed},
      {"inner records past their area",
       [](QeskTable& t, uint32_t) {
         t.inner = t.mchunks;
         t.inner.pop_back();
         t.mchunkCount = uint16_t(t.mchunks.size());
       },
       kFailed},
      {"a chunk list past its area", [](QeskTable& t, uint32_t) { t.chunks[2].listOffset = 8; },
       kFailed},
      {"a chunk list offset above its area",
       [](QeskTable& t, uint32_t) { t.chunks[0].listOffset = 13; }, kFailed},
      {"a chunk label offset above its area",
       [](QeskTable& t, uint32_t) { t.chunks[2].labelOffset = 49; }, kFailed},
      {"an invalid chunk's offsets are not read",
       [](QeskTable& t, uint32_t) {
         t.chunks[1].listOffset = 0xFFFFFFFF;
         t.chunks[1].labelOffset = 0xFFFFFFFF;
         t.chunks[1].count = 0xFFFF;
       },
       0},
      {"a scenario list past its area",
       [](QeskTable& t, uint32_t) { t.scenarios[0].listOffset = 10; }, kFailed},
      {"a scenario label offset above its area",
       [](QeskTable& t, uint32_t) { t.scenarios[1].labelOffset = 49; }, kFailed},
      {"no initial chunks", [](QeskTable& t, uint32_t) { t.scenarios[1].initial = 0; }, -1},
      {"more initial chunks than listed",
       [](QeskTable& t, uint32_t) { t.scenarios[1].initial = 4; }, -1},
      // A chunk names each of its micro-chunks once: never more ids than the table has.
      {"a chunk naming more micro-chunks than the table has",
       [](QeskTable& t, uint32_t) { t.chunks[2].mchunks = {3, 4, 2, 0, 1, 3}; }, kFailed},
      {"a chunk naming as many as the table has",
       [](QeskTable& t, uint32_t) {
         t.chunks[2].mchunks = {3, 4, 2, 0, 3};
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QeskTable t = Small();
    t.trailing = 0;
    c.change(t, size);
    EXPECT_EQ(Parse(t), c.result);
  }

  // Fewer bytes than a header.
  std::vector<uint8_t> header(Small().Build());
  header.resize(255);
  ObrTesvinChunkResolver r;
  EXPECT_EQ(r.initialize(header.data(), header.size()), kFailed);

  // A thousand chunks that all name one list of 65,535 ids of one micro-chunk, as a list area of
  // 128 KiB allows (a query's answer for one of them alone would be 1.5 MiB): refused before
  // anything is copied.
  QeskTable greedy = QeskTable::Uniform(1000, 1, false);
  greedy.chunks[0].mchunks.assign(65535, 0);
  for (QeskChunk& c : greedy.chunks) {
    c.listOffset = 0;
    c.count = 65535;
  }
  const unsigned free = obr::ObrHeap::getFreeSize();
  EXPECT_EQ(Parse(greedy), kFailed);
  EXPECT_EQ(obr::ObrHeap::getFreeSize(), free);
  // The same with as many ids as the table's 8,000 micro-chunks: copies of 16 MB for the 4 MiB
  // service heap.
  greedy = QeskTable::Uniform(1000, 8, false);
  for (unsigned id = 8; id < 8000; ++id) greedy.chunks[0].mchunks.push_back(uint16_t(id));
  for (QeskChunk& c : greedy.chunks) {
    c.listOffset = 0;
    c.count = 8000;
  }
  EXPECT_EQ(Parse(greedy), kNoMemory);
  EXPECT_EQ(obr::ObrHeap::getFreeSize(), free);
  // A few of them fit and share their list.
  greedy.chunks.resize(4);
  greedy.scenarios[0].chunks = {0, 1, 2, 3};
  ObrTesvinChunkResolver shared;
  ASSERT_EQ(Parse(greedy, shared), 0);
  obrvector<uint16_t> ids;
  ASSERT_EQ(shared.getMchunkIdList(3, ids), 0);
  EXPECT_EQ(ids.size(), 8000u);
}

// Whatever free heap a table is accepted on, what it was weighed for can be held at once beside
// it: a chunk's micro-chunks and, when nested, its inner ones (the transfer loop), and one more
// list (a progress query on another thread), with the 256 KiB kept for everybody else.
TEST_F(ChunkResolverTest, TheListsATableIsWeighedForCanBeHeldAtOnce) {
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "nested" : "not nested");
    // One chunk of 8,000 micro-chunks: 192,000 bytes an answer.
    const std::vector<uint8_t> bytes = QeskTable::Uniform(1, 8000, nested).Build();
    // The most held elsewhere (in steps of 4 KiB) beside which the table is accepted.
    std::optional<ObrTesvinChunkResolver> r;
    void* held = nullptr;
    for (unsigned size = obr::ObrHeap::getFreeSize(); size > 4096 && !r; size -= 4096) {
      if (!(held = obr::ObrHeap::malloc(size))) continue;
      r.emplace();
      const int rc = r->initialize(bytes.data(), bytes.size());
      if (rc == 0) break;
      ASSERT_EQ(rc, kNoMemory);
      r.reset();
      obr::ObrHeap::free(held);
      held = nullptr;
    }
    ASSERT_TRUE(r);
    obrvector<ObrTesvinMchunk> loop, inner, query;
    EXPECT_EQ(r->getMchunkList(0, loop), 0);
    if (nested) EXPECT_EQ(r->getInnerMchunkList(0, inner), 0);
    EXPECT_EQ(r->getMchunkList(0, query), 0);
    EXPECT_EQ(query.size(), 8000u);
    EXPECT_GE(obr::ObrHeap::getFreeSize(), 248u * 1024);
    loop = inner = query = {};
    r.reset();
    obr::ObrHeap::free(held);
  }
}

TEST_F(ChunkResolverTest, ChunksAndMicroChunks) {
  QeskTable t = Small();
  t.mchunks[3].offset |= 0xABC000000000000ULL;  // bits 48-59 are not the offset
  ObrTesvinChunkResolver r;
  ASSERT_EQ(Parse(t, r), 0);
  EXPECT_EQ(r.GetLayerCount(), 2);  // the invalid chunk's layer 7 does not count
  EXPECT_FALSE(r.IsNested());

  ObrTesvinChunk c;
  ASSERT_EQ(r.getChunkInfo(0, c), 0);
  EXPECT_EQ(c.id, 0);
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.layer, 0u);
  EXPECT_EQ(c.image_no, 1u);
  EXPECT_EQ(c.reqLocus, 2);
  EXPECT_EQ(c.mchunk_count, 2u);
  EXPECT_EQ(c.language, 0x8000000000000001ULL);
  ASSERT_EQ(r.getChunkInfo(2, c), 0);
  EXPECT_EQ(c.layer, 1u);
  EXPECT_EQ(c.image_no, 16u);
  EXPECT_EQ(c.reqLocus, -1);
  // The invalid chunk keeps its id and nothing else.
  ASSERT_EQ(r.getChunkInfo(1, c), 0);
  EXPECT_EQ(c.id, 1);
  EXPECT_FALSE(c.valid);
  EXPECT_EQ(c.language | c.layer | c.image_no | c.mchunk_count | uint64_t(c.reqLocus), 0u);
  EXPECT_EQ(r.getChunkInfo(3, c), kNotFound);

  obrvector<uint16_t> ids = {9, 9, 9, 9};
  ASSERT_EQ(r.getMchunkIdList(2, ids), 0);
  EXPECT_EQ(ids, (obrvector<uint16_t>{3, 4, 2}));
  EXPECT_EQ(r.getMchunkIdList(1, ids), kNotFound);
  EXPECT_EQ(r.getMchunkIdList(3, ids), kNotFound);

  // Appends, in list order.
  obrvector<ObrTesvinMchunk> list(1);
  ASSERT_EQ(r.getMchunkList(2, list), 0);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].id, 3);
  EXPECT_EQ(list[1].image_no, 16);
  EXPECT_EQ(list[1].offset, 0x100000u);
  EXPECT_EQ(list[1].length, 0x8000u);
  EXPECT_EQ(list[3].id, 2);
  EXPECT_EQ(list[3].image_no, 2);
  EXPECT_EQ(r.getMchunkList(1, list), kNotFound);
  EXPECT_EQ(list.size(), 4u);

  ObrTesvinMchunk m;
  ASSERT_EQ(r.getMchunk(4, m), 0);
  EXPECT_EQ(m.offset, 0x90000u);
  EXPECT_EQ(r.getMchunk(5, m), kNotFound);  // the count itself

  // A list naming a micro-chunk beyond the table keeps what came before it.
  t.chunks[0].mchunks = {1, 5, 0};
  ObrTesvinChunkResolver bad;
  ASSERT_EQ(Parse(t, bad), 0);
  list.clear();
  EXPECT_EQ(bad.getMchunkList(0, list), kNotFound);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, 1);

  // Every micro-chunk ends by 0x108000.
  EXPECT_TRUE(r.validityCheck(0x108000));
  EXPECT_FALSE(r.validityCheck(0x107FFF));

  // No valid chunk: no layer.
  QeskTable none = Small();
  for (QeskChunk& chunk : none.chunks) chunk.valid = false;
  ObrTesvinChunkResolver empty;
  ASSERT_EQ(Parse(none, empty), 0);
  EXPECT_EQ(empty.GetLayerCount(), 0);
}

TEST_F(ChunkResolverTest, Scenarios) {
  QeskTable t = Small();
  t.scenarios.push_back({9, {1, 7, 2}, 3});  // chunk 7 is beyond the table
  ObrTesvinChunkResolver r;
  ASSERT_EQ(Parse(t, r), 0);

  uint16_t id = 77;
  ASSERT_EQ(r.getDefaultScenarioId(id), 0);
  EXPECT_EQ(id, 1);
  ASSERT_EQ(r.getScenarioIdByType(5, id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(r.getScenarioIdByType(6, id), kNotFound);

  using List = obrvector<QuvTesvinToDo>;
  auto entries = [](const List& l) {
    std::vector<std::pair<int, int>> out;
    for (const QuvTesvinToDo& e : l) {
      EXPECT_EQ(e.pad, 0);
      out.emplace_back(e.chunkId, e.locus);
    }
    return out;
  };
  List l = {{9, 9, 9}};
  ASSERT_EQ(r.getScenario(l, 0), 0);
  EXPECT_EQ(entries(l), (std::vector<std::pair<int, int>>{{2, -1}, {0, 2}}));
  ASSERT_EQ(r.getScenarioForIniChunks(l, 0), 0);
  EXPECT_EQ(entries(l), (std::vector<std::pair<int, int>>{{2, -1}}));
  // Initial chunks as many as listed: the whole list.
  ASSERT_EQ(r.getScenarioForIniChunks(l, 1), 0);
  EXPECT_EQ(entries(l), (std::vector<std::pair<int, int>>{{0, 2}, {1, 0}, {2, -1}}));
  // An unknown scenario leaves the list; an unknown chunk ends it.
  EXPECT_EQ(r.getScenario(l, 4), kNotFound);
  EXPECT_EQ(l.size(), 3u);
  EXPECT_EQ(r.getScenario(l, 3), kNotFound);
  EXPECT_EQ(entries(l), (std::vector<std::pair<int, int>>{{1, 0}}));

  // A default beyond the scenarios leaves the id alone.
  t.defaultScenario = 4;
  ObrTesvinChunkResolver other;
  ASSERT_EQ(Parse(t, other), 0);
  id = 77;
  EXPECT_EQ(other.getDefaultScenarioId(id), kNotFound);
  EXPECT_EQ(id, 77);

  uint16_t found = 5;
  EXPECT_EQ(r.findScenarioIdByLabel("chunk0", found), kNotFound);
  EXPECT_EQ(r.findChunkIdByLabel("chunk0", found), kNotFound);
  EXPECT_EQ(found, 5);
}

TEST_F(ChunkResolverTest, RangesOfLayers) {
  QeskTable t = Small();
  t.chunks.push_back({true, 0, 1, 0, 0, {4}});
  t.chunks.push_back({true, 1, 1, 0, 0, {}});      // no micro-chunks: left out
  t.chunks.push_back({true, 1, 1, 0, 0, {3, 9}});  // 9 is beyond the table: left out
  ObrTesvinChunkResolver r;
  ASSERT_EQ(Parse(t, r), 0);
  uint64_t offset = 1, length = 1;
  ASSERT_EQ(r.GetRangeOfLayer(0, offset, length), 0);
  EXPECT_EQ(offset, 0x10000u);
  EXPECT_EQ(length, 0xA0000u - 0x10000u);
  ASSERT_EQ(r.GetRangeOfLayer(1, offset, length), 0);
  EXPECT_EQ(offset, 0x50000u);
  EXPECT_EQ(length, 0x108000u - 0x50000u);
  offset = length = 1;
  EXPECT_EQ(r.GetRangeOfLayer(2, offset, length), obr::kTesvinErrInvalidArgument);
  EXPECT_EQ(offset + length, 2u);

  // Nothing on layer 1.
  QeskTable flat = Small();
  flat.chunks[2].layer = 0;
  ObrTesvinChunkResolver f;
  ASSERT_EQ(Parse(flat, f), 0);
  EXPECT_EQ(f.GetLayerCount(), 1);
  ASSERT_EQ(f.GetRangeOfLayer(1, offset, length), 0);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(length, 0u);

  ObrTesvinChunkResolver unloaded;
  EXPECT_EQ(unloaded.GetRangeOfLayer(0, offset, length), kNotFound);
}

TEST_F(ChunkResolverTest, NestedImages) {
  QeskTable t = Small();
  t.inner = {{1, 0x0, 0x1000},
             {2, 0x2000, 0x3000},
             {2, 0x8000, 0x100},
             {1, 0x4000, 0x10},
             {3, 0x10, 0x10}};
  ObrTesvinChunkResolver r;
  ASSERT_EQ(Parse(t, r), 0);
  EXPECT_TRUE(r.IsNested());
  obrvector<ObrTesvinMchunk> list;
  ASSERT_EQ(r.getInnerMchunkList(0, list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].offset, 0x2000u);
  EXPECT_EQ(list[1].image_no, 2);
  ObrTesvinMchunk m;
  ASSERT_EQ(r.getInnerMchunk(4, m), 0);
  EXPECT_EQ(m.image_no, 3);
  EXPECT_EQ(r.getInnerMchunk(5, m), kNotFound);
  uint64_t size = 1;
  ASSERT_EQ(r.getInnerVuxImageSize(2, size), 0);
  EXPECT_EQ(size, 0x8100u);
  ASSERT_EQ(r.getInnerVuxImageSize(1, size), 0);
  EXPECT_EQ(size, 0x4010u);
  ASSERT_EQ(r.getInnerVuxImageSize(9, size), 0);
  EXPECT_EQ(size, 0u);
  // The inner micro-chunks count for the validity check too.
  t.inner[0].length = 0x200000;
  ObrTesvinChunkResolver big;
  ASSERT_EQ(Parse(t, big), 0);
  EXPECT_FALSE(big.validityCheck(0x108000));
  EXPECT_TRUE(big.validityCheck(0x200000));

  // Not nested: every inner query refuses.
  ObrTesvinChunkResolver flat;
  ASSERT_EQ(Parse(Small(), flat), 0);
  size = 7;
  EXPECT_EQ(flat.getInnerMchunkList(0, list), kNotSupported);
  EXPECT_EQ(flat.getInnerMchunk(0, m), kNotSupported);
  EXPECT_EQ(flat.getInnerVuxImageSize(1, size), kNotSupported);
  EXPECT_EQ(size, 7u);
}

}  // namespace
