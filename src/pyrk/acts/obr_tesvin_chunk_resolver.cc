#include "pyrk/acts/obr_tesvin_chunk_resolver.h"

#include <cstring>
#include <limits>

#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_result.h"

namespace obr {
namespace {

constexpr unsigned char kMagic[4] = {'q', 'e', 's', 'k'};

// Header fields.
constexpr unsigned kChunkCountAt = 0x0A;
constexpr unsigned kMchunkCountAt = 0x0C;
constexpr unsigned kScenarioCountAt = 0x0E;
constexpr unsigned kTableSizeAt = 0x10;
constexpr unsigned kDefaultScenarioAt = 0x14;
constexpr unsigned kFlagsAt = 0x16;
constexpr unsigned kAreasAt = 0xC0;

// The eight areas, in the order of their {offset, size} pairs from 0xC0.
enum Area : unsigned {
  kChunkRecords,
  kChunkLists,
  kChunkLabels,
  kMchunkRecords,
  kScenarioRecords,
  kScenarioLists,
  kScenarioLabels,
  kInnerMchunkRecords,
  kAreaCount,
};

// Largest sizes of the areas that have one.
constexpr uint32_t kMaxChunkRecordsSize = 32000;
constexpr uint32_t kMaxMchunkRecordsSize = 128000;
constexpr uint32_t kMaxScenarioRecordsSize = 1024;
constexpr uint32_t kMaxChunkLabelsSize = 16000;

constexpr uint64_t kChunkRecordSize = 32;
constexpr uint64_t kMchunkRecordSize = 16;
constexpr uint64_t kScenarioRecordSize = 32;

// Chunk record fields.
constexpr unsigned kChunkFlagsAt = 0x00;
constexpr uint8_t kChunkValid = 0x80;
constexpr unsigned kChunkPlaceAt = 0x01;  // layer in bits 0-3, image - 1 in bits 4-7
constexpr unsigned kChunkLocusAt = 0x02;
constexpr unsigned kChunkMchunkCountAt = 0x0E;
constexpr unsigned kChunkLanguageAt = 0x10;
constexpr unsigned kChunkListAt = 0x18;
constexpr unsigned kChunkLabelAt = 0x1C;

// Scenario record fields.
constexpr unsigned kScenarioTypeAt = 0x00;
constexpr unsigned kScenarioIniCountAt = 0x14;
constexpr unsigned kScenarioChunkCountAt = 0x16;
constexpr unsigned kScenarioListAt = 0x18;
constexpr unsigned kScenarioLabelAt = 0x1C;

constexpr uint64_t kLow48 = (uint64_t(1) << 48) - 1;

// What a parse may hold at most: the service heap keeps this much free for everybody else.
constexpr uint64_t kHeapSpare = 256 * 1024;
// A rough charge for one block of the service heap and for one node of the list map, beyond
// their contents.
constexpr uint64_t kBlockCharge = 32;
constexpr uint64_t kMapNodeCharge = 64;

// Room for `want` entries in out. A list whose length a table decides is asked of the service
// heap as one block first: where the heap cannot serve it the query fails (false), instead of the
// list ending the service. The block found is given back just before the list takes its own of
// the same size.
template <class T>
bool Reserve(obrvector<T>& out, size_t want) {
  if (want <= out.capacity()) return true;
  if (want > out.max_size()) return false;
  void* probe = ObrHeap::malloc(unsigned(want * sizeof(T)));
  if (!probe) return false;
  ObrHeap::free(probe);
  out.reserve(want);
  return true;
}

uint16_t U16(const unsigned char* p) {
  return uint16_t(p[0] | p[1] << 8);
}
uint32_t U32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t U64(const unsigned char* p) {
  return uint64_t(U32(p)) | uint64_t(U32(p + 4)) << 32;
}

struct AreaRange {
  uint32_t offset;
  uint32_t size;
};

ObrTesvinMchunk MchunkFrom(const unsigned char* record, uint16_t id) {
  ObrTesvinMchunk m;
  uint64_t place = U64(record);
  m.id = id;
  m.image_no = uint8_t((place >> 60) + 1);
  m.offset = place & kLow48;
  m.length = U64(record + 8) & kLow48;
  return m;
}

}  // namespace

int ObrTesvinChunkResolver::Load(ObrReader& reader, uint64_t offset, uint64_t size) {
  if (size < kHeaderSize) return kObrErrInvalidArgument;
  // A size from the package's header: a table of megabytes, held on the service heap through a
  // slow read, would leave every other task's allocations without room.
  if (size > kMaxTableSize) return kTesvinErrFailed;
  ObrBuffer table;
  if (table.resize(unsigned(size)) != 0) {
    return kTesvinErrNoMemory;
  }
  // One positioned read may bring fewer bytes than asked (an HTTP body piece); go on from
  // where it stopped until the table is complete or the source ends.
  uint64_t got = 0;
  while (got < size) {
    uint64_t count = 0;
    int rc = reader.readOffset(table.begin() + got, size - got, int64_t(offset + got), &count);
    if (rc < 0) return rc;
    if (count == 0 || count > size - got) break;
    got += count;
  }
  if (got < size) return kTesvinErrFailed;
  return initialize(table);
}

int ObrTesvinChunkResolver::initialize(const ObrBuffer& table) {
  return initialize(table.begin(), table.size());
}

int ObrTesvinChunkResolver::initialize(const unsigned char* t, uint64_t n) {
  if (t == nullptr || n < kHeaderSize) return kTesvinErrFailed;
  const unsigned chunkCount = U16(t + kChunkCountAt);
  const unsigned mchunkCount = U16(t + kMchunkCountAt);
  const unsigned scenarioCount = U16(t + kScenarioCountAt);
  if (chunkCount == 0 || chunkCount > kMaxChunks || mchunkCount == 0 || mchunkCount > kMaxMchunks ||
      scenarioCount == 0 || scenarioCount > kMaxScenarios) {
    return kTesvinErrFailed;
  }

  const uint64_t tableSize = U32(t + kTableSizeAt);
  if (tableSize > n) return kTesvinErrFailed;
  AreaRange areas[kAreaCount];
  for (unsigned a = 0; a < kAreaCount; ++a) {
    areas[a] = {U32(t + kAreasAt + 8 * a), U32(t + kAreasAt + 8 * a + 4)};
    if (areas[a].offset > tableSize) return kTesvinErrFailed;
  }
  if (areas[kChunkRecords].size > kMaxChunkRecordsSize ||
      areas[kMchunkRecords].size > kMaxMchunkRecordsSize ||
      areas[kScenarioRecords].size > kMaxScenarioRecordsSize ||
      areas[kInnerMchunkRecords].size > kMaxMchunkRecordsSize ||
      areas[kChunkLabels].size > kMaxChunkLabelsSize) {
    return kTesvinErrFailed;
  }
  for (const AreaRange& area : areas) {
    if (uint64_t(area.offset) + area.size > tableSize) return kTesvinErrFailed;
  }
  const uint16_t flags = U16(t + kFlagsAt);
  const bool nested = (flags & kFlagNested) != 0;
  if (chunkCount * kChunkRecordSize > areas[kChunkRecords].size ||
      mchunkCount * kMchunkRecordSize > areas[kMchunkRecords].size ||
      scenarioCount * kScenarioRecordSize > areas[kScenarioRecords].size ||
      (nested && mchunkCount * kMchunkRecordSize > areas[kInnerMchunkRecords].size)) {
    return kTesvinErrFailed;
  }
  if (std::memcmp(t, kMagic, sizeof kMagic) != 0) return kObrErrNotSupported;

  m_defaultScenarioId = U16(t + kDefaultScenarioAt);
  m_flags = flags;
  m_layerCount = 0;

  const unsigned char* chunkRecords = t + areas[kChunkRecords].offset;
  const unsigned char* scenarioRecords = t + areas[kScenarioRecords].offset;

  // Lists may overlap inside their areas, so what a table asks to be copied can be far more
  // than its own size, and a query hands a list out larger still (a micro-chunk record for each
  // id). A chunk names each of its micro-chunks once, so a list longer than the table's
  // micro-chunk count is a bad table; that bounds every answer to the count's records. Then
  // weigh the copies and what the users of a loaded table hold at once before copying anything:
  // the transfer loop holds a chunk's micro-chunks and, when nested, its inner ones, while a
  // progress query on another thread may hold a third list. A table the heap cannot hold so is
  // refused as the heap's refusal, instead of ending the service on a list that no longer fits.
  uint64_t need = chunkCount * (sizeof(ObrTesvinChunk) + kBlockCharge) +
                  mchunkCount * sizeof(ObrTesvinMchunk) * (nested ? 2 : 1) +
                  scenarioCount * (sizeof(ObrTesvinScenario) + kBlockCharge);
  uint64_t longestChunkList = 0;
  uint64_t longestScenario = 0;
  for (unsigned i = 0; i < chunkCount; ++i) {
    const unsigned char* r = chunkRecords + i * kChunkRecordSize;
    if (r[kChunkFlagsAt] & kChunkValid) {
      const uint64_t count = U16(r + kChunkMchunkCountAt);
      if (count > mchunkCount) return kTesvinErrFailed;
      need += kMapNodeCharge + kBlockCharge + 2 * count;
      if (count > longestChunkList) longestChunkList = count;
    }
  }
  for (unsigned i = 0; i < scenarioCount; ++i) {
    const uint64_t count = U16(scenarioRecords + i * kScenarioRecordSize + kScenarioChunkCountAt);
    need += 2 * count;
    if (count > longestScenario) longestScenario = count;
  }
  const uint64_t answersAtOnce = nested ? 3 : 2;
  need += longestChunkList * (answersAtOnce * sizeof(ObrTesvinMchunk) + sizeof(uint16_t)) +
          longestScenario * sizeof(QuvTesvinToDo);
  if (need + kHeapSpare > ObrHeap::getFreeSize()) return kTesvinErrNoMemory;

  m_chunks.reserve(m_chunks.size() + chunkCount);
  for (unsigned i = 0; i < chunkCount; ++i) {
    const unsigned char* r = chunkRecords + i * kChunkRecordSize;
    ObrTesvinChunk chunk;
    chunk.id = uint16_t(i);
    if (r[kChunkFlagsAt] & kChunkValid) {
      const uint32_t listAt = U32(r + kChunkListAt);
      const uint32_t count = U16(r + kChunkMchunkCountAt);
      if (listAt > areas[kChunkLists].size || U32(r + kChunkLabelAt) > areas[kChunkLabels].size ||
          uint64_t(listAt) + 2 * uint64_t(count) > areas[kChunkLists].size) {
        return kTesvinErrFailed;
      }
      chunk.valid = true;
      chunk.layer = r[kChunkPlaceAt] & 0x0F;
      chunk.image_no = uint32_t(r[kChunkPlaceAt] >> 4) + 1;
      chunk.reqLocus = int8_t(r[kChunkLocusAt]);
      chunk.mchunk_count = count;
      chunk.language = U64(r + kChunkLanguageAt);
      if (m_layerCount <= chunk.layer) m_layerCount = uint8_t(chunk.layer + 1);
      const unsigned char* ids = t + areas[kChunkLists].offset + listAt;
      obrvector<uint16_t> list;
      list.reserve(count);
      for (uint32_t k = 0; k < count; ++k) list.push_back(U16(ids + 2 * k));
      m_mchunkIdLists[chunk.id].swap(list);
    }
    m_chunks.push_back(chunk);
  }

  m_mchunks.reserve(m_mchunks.size() + mchunkCount);
  const unsigned char* mchunkRecords = t + areas[kMchunkRecords].offset;
  for (unsigned i = 0; i < mchunkCount; ++i) {
    m_mchunks.push_back(MchunkFrom(mchunkRecords + i * kMchunkRecordSize, uint16_t(i)));
  }
  if (nested) {
    m_innerMchunks.reserve(m_innerMchunks.size() + mchunkCount);
    const unsigned char* inner = t + areas[kInnerMchunkRecords].offset;
    for (unsigned i = 0; i < mchunkCount; ++i) {
      m_innerMchunks.push_back(MchunkFrom(inner + i * kMchunkRecordSize, uint16_t(i)));
    }
  }

  m_scenarios.reserve(m_scenarios.size() + scenarioCount);
  for (unsigned i = 0; i < scenarioCount; ++i) {
    const unsigned char* r = scenarioRecords + i * kScenarioRecordSize;
    const uint32_t ini = U16(r + kScenarioIniCountAt);
    const uint32_t count = U16(r + kScenarioChunkCountAt);
    if (ini == 0 || ini > count) return kBadInitialChunks;
    const uint32_t listAt = U32(r + kScenarioListAt);
    if (listAt > areas[kScenarioLists].size ||
        U32(r + kScenarioLabelAt) > areas[kScenarioLabels].size ||
        uint64_t(listAt) + 2 * uint64_t(count) > areas[kScenarioLists].size) {
      return kTesvinErrFailed;
    }
    ObrTesvinScenario scenario;
    scenario.id = uint16_t(i);
    scenario.type = r[kScenarioTypeAt];
    scenario.ini_chunk_count = ini;
    const unsigned char* ids = t + areas[kScenarioLists].offset + listAt;
    scenario.chunks.reserve(count);
    for (uint32_t k = 0; k < count; ++k) scenario.chunks.push_back(U16(ids + 2 * k));
    m_scenarios.push_back(std::move(scenario));
  }
  return 0;
}

int ObrTesvinChunkResolver::getDefaultScenarioId(uint16_t& id) const {
  if (m_defaultScenarioId >= m_scenarios.size()) return kTesvinErrNotFound;
  id = m_defaultScenarioId;
  return 0;
}

int ObrTesvinChunkResolver::getScenarioIdByType(uint8_t type, uint16_t& id) const {
  for (const ObrTesvinScenario& s : m_scenarios) {
    if (s.type == type) {
      id = s.id;
      return 0;
    }
  }
  return kTesvinErrNotFound;
}

int ObrTesvinChunkResolver::ScenarioEntries(obrvector<QuvTesvinToDo>& list, uint16_t scenarioId,
                                            bool initial) const {
  if (scenarioId >= m_scenarios.size()) return kTesvinErrNotFound;
  const ObrTesvinScenario& s = m_scenarios[scenarioId];
  size_t count = s.chunks.size();
  if (initial) {
    if (s.ini_chunk_count > count) return kTesvinErrNotFound;
    count = s.ini_chunk_count;
  }
  if (!Reserve(list, count)) return kTesvinErrNoMemory;
  list.clear();
  for (size_t i = 0; i < count; ++i) {
    uint16_t chunkId = s.chunks[i];
    if (chunkId >= m_chunks.size()) return kTesvinErrNotFound;
    list.push_back({chunkId, m_chunks[chunkId].reqLocus, 0});
  }
  return 0;
}

int ObrTesvinChunkResolver::getScenario(obrvector<QuvTesvinToDo>& list, uint16_t scenarioId) const {
  return ScenarioEntries(list, scenarioId, false);
}

int ObrTesvinChunkResolver::getScenarioForIniChunks(obrvector<QuvTesvinToDo>& list,
                                                    uint16_t scenarioId) const {
  return ScenarioEntries(list, scenarioId, true);
}

int ObrTesvinChunkResolver::getChunkInfo(uint16_t chunkId, ObrTesvinChunk& out) const {
  if (chunkId >= m_chunks.size()) return kTesvinErrNotFound;
  out = m_chunks[chunkId];
  return 0;
}

int ObrTesvinChunkResolver::getMchunkIdList(uint16_t chunkId, obrvector<uint16_t>& out) const {
  auto it = m_mchunkIdLists.find(chunkId);
  if (it == m_mchunkIdLists.end()) return kTesvinErrNotFound;
  if (!Reserve(out, it->second.size())) return kTesvinErrNoMemory;
  out.assign(it->second.begin(), it->second.end());
  return 0;
}

int ObrTesvinChunkResolver::AppendMchunks(uint16_t chunkId, const obrvector<ObrTesvinMchunk>& table,
                                          obrvector<ObrTesvinMchunk>& out) const {
  auto it = m_mchunkIdLists.find(chunkId);
  if (it == m_mchunkIdLists.end()) return kTesvinErrNotFound;
  if (!Reserve(out, out.size() + it->second.size())) return kTesvinErrNoMemory;
  for (uint16_t id : it->second) {
    if (id >= table.size()) return kTesvinErrNotFound;
    out.push_back(table[id]);
  }
  return 0;
}

int ObrTesvinChunkResolver::getMchunkList(uint16_t chunkId, obrvector<ObrTesvinMchunk>& out) const {
  return AppendMchunks(chunkId, m_mchunks, out);
}

int ObrTesvinChunkResolver::getMchunk(uint16_t mchunkId, ObrTesvinMchunk& out) const {
  if (mchunkId >= m_mchunks.size()) return kTesvinErrNotFound;
  out = m_mchunks[mchunkId];
  return 0;
}

int ObrTesvinChunkResolver::getInnerMchunkList(uint16_t chunkId,
                                               obrvector<ObrTesvinMchunk>& out) const {
  if (!IsNested()) return kObrErrNotSupported;
  return AppendMchunks(chunkId, m_innerMchunks, out);
}

int ObrTesvinChunkResolver::getInnerMchunk(uint16_t mchunkId, ObrTesvinMchunk& out) const {
  if (!IsNested()) return kObrErrNotSupported;
  if (mchunkId >= m_innerMchunks.size()) return kTesvinErrNotFound;
  out = m_innerMchunks[mchunkId];
  return 0;
}

int ObrTesvinChunkResolver::getInnerVuxImageSize(uint32_t imageNo, uint64_t& size) const {
  if (!IsNested()) return kObrErrNotSupported;
  size = 0;
  if (m_innerMchunks.empty()) return kTesvinErrNotFound;
  for (const ObrTesvinMchunk& m : m_innerMchunks) {
    if (m.image_no == imageNo && m.offset + m.length > size) size = m.offset + m.length;
  }
  return 0;
}

bool ObrTesvinChunkResolver::validityCheck(uint64_t size) const {
  for (const ObrTesvinMchunk& m : m_mchunks) {
    if (m.offset + m.length > size) return false;
  }
  for (const ObrTesvinMchunk& m : m_innerMchunks) {
    if (m.offset + m.length > size) return false;
  }
  return true;
}

int ObrTesvinChunkResolver::GetRangeOfLayer(uint8_t layer, uint64_t& offset,
                                            uint64_t& length) const {
  constexpr uint8_t kLayers = 2;
  if (layer >= kLayers) return kTesvinErrInvalidArgument;
  if (m_chunks.empty()) return kTesvinErrNotFound;
  uint64_t low = std::numeric_limits<uint64_t>::max();
  uint64_t high = 0;
  for (const ObrTesvinChunk& chunk : m_chunks) {
    if (!chunk.valid || chunk.mchunk_count == 0 || chunk.layer != layer) continue;
    auto it = m_mchunkIdLists.find(chunk.id);
    if (it == m_mchunkIdLists.end() || it->second.empty()) continue;
    // The chunk's micro-chunks are read in place; a chunk with an id beyond the table counts
    // as one whose list could not be had, and is left out whole.
    uint64_t chunkLow = std::numeric_limits<uint64_t>::max();
    uint64_t chunkHigh = 0;
    bool whole = true;
    for (uint16_t id : it->second) {
      if (id >= m_mchunks.size()) {
        whole = false;
        break;
      }
      const ObrTesvinMchunk& m = m_mchunks[id];
      if (m.offset < chunkLow) chunkLow = m.offset;
      if (m.offset + m.length > chunkHigh) chunkHigh = m.offset + m.length;
    }
    if (!whole) continue;
    if (chunkLow < low) low = chunkLow;
    if (chunkHigh > high) high = chunkHigh;
  }
  if (low <= high) {
    offset = low;
    length = high - low;
  } else {
    offset = 0;
    length = 0;
  }
  return 0;
}

int ObrTesvinChunkResolver::findChunkIdByLabel(const obrstring&, uint16_t&) const {
  return kTesvinErrNotFound;
}

int ObrTesvinChunkResolver::findScenarioIdByLabel(const obrstring&, uint16_t&) const {
  return kTesvinErrNotFound;
}

}  // namespace obr
