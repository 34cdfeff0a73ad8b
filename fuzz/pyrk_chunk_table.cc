// libFuzzer target: chunk tables as a downloaded or damaged package might hold them. The table
// is parsed from a block of exactly the input's length, so a read outside it is caught, and then
// every query runs over every id the table has and one beyond, whatever the parse answered (a
// failed parse leaves what came before the failure). The answers must agree with each other:
// ids as asked, lists as long as their chunks say, entries inside the tables, ranges inside the
// micro-chunks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_heap.h"

namespace {

using obr::ObrTesvinChunk;
using obr::ObrTesvinChunkResolver;
using obr::ObrTesvinMchunk;
using obr::obrvector;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void Query(const ObrTesvinChunkResolver& r) {
  const unsigned chunks = r.getChunkCount();
  const unsigned mchunks = r.getMchunkCount();
  const unsigned scenarios = r.getScenarioCount();
  uint64_t end = 0;  // of the furthest micro-chunk
  for (unsigned id = 0; id <= mchunks; ++id) {
    ObrTesvinMchunk m;
    int rc = r.getMchunk(uint16_t(id), m);
    Check((rc == 0) == (id < mchunks));
    if (rc == 0) {
      Check(m.id == id && m.image_no >= 1 && m.image_no <= 16);
      if (m.offset + m.length > end) end = m.offset + m.length;
    }
    r.getInnerMchunk(uint16_t(id), m);
  }
  obrvector<uint16_t> ids;
  obrvector<ObrTesvinMchunk> list;
  for (unsigned id = 0; id <= chunks; ++id) {
    ObrTesvinChunk c;
    int rc = r.getChunkInfo(uint16_t(id), c);
    Check((rc == 0) == (id < chunks));
    if (rc != 0) continue;
    Check(c.id == id);
    Check(c.valid || (c.language == 0 && c.mchunk_count == 0 && c.layer == 0));
    Check(!c.valid || c.layer < r.GetLayerCount());
    rc = r.getMchunkIdList(uint16_t(id), ids);
    Check((rc == 0) == c.valid);
    if (rc == 0) Check(ids.size() == c.mchunk_count);
    list.clear();
    rc = r.getMchunkList(uint16_t(id), list);
    if (rc == 0) Check(list.size() == c.mchunk_count);
    for (const ObrTesvinMchunk& m : list) Check(m.id < mchunks);
    list.clear();
    r.getInnerMchunkList(uint16_t(id), list);
  }
  obrvector<QuvTesvinToDo> todo;
  for (unsigned id = 0; id <= scenarios; ++id) {
    for (int initial = 0; initial < 2; ++initial) {
      int rc = initial ? r.getScenarioForIniChunks(todo, uint16_t(id))
                       : r.getScenario(todo, uint16_t(id));
      Check(rc != 0 || id < scenarios);
      for (const QuvTesvinToDo& e : todo) Check(e.chunkId < chunks && e.pad == 0);
    }
  }
  uint16_t scenario = 0;
  if (r.getDefaultScenarioId(scenario) == 0) Check(scenario < scenarios);
  for (unsigned type = 0; type < 256; type += 51) {
    if (r.getScenarioIdByType(uint8_t(type), scenario) == 0) Check(scenario < scenarios);
  }
  obr::ObrTesvinUT::GetScenarioId("", r, scenario);
  for (uint8_t layer = 0; layer < 3; ++layer) {
    uint64_t offset = 0, length = 0;
    if (r.GetRangeOfLayer(layer, offset, length) == 0) Check(offset + length <= end);
  }
  for (uint32_t image = 0; image <= 17; ++image) {
    uint64_t size = 0;
    r.getInnerVuxImageSize(image, size);
  }
  Check(r.validityCheck(~uint64_t(0)) || end == ~uint64_t(0));
  r.validityCheck(end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool heap = obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") == 0;
  if (!heap) return 0;
  std::vector<uint8_t> table(data, data + size);
  ObrTesvinChunkResolver r;
  int rc = r.initialize(table.data(), table.size());
  if (rc == 0) {
    Check(r.getChunkCount() >= 1 && r.getChunkCount() <= 1000);
    Check(r.getMchunkCount() >= 1 && r.getMchunkCount() <= 8000);
    Check(r.getScenarioCount() >= 1 && r.getScenarioCount() <= 32);
  }
  Query(r);
  return 0;
}
