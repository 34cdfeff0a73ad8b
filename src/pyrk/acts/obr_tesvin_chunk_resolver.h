// A package's chunk table and the questions that the progressive-install engine asks of it.
//
// A package that can be played while it installs carries a chunk table ("qesk"): it divides the
// package into chunks (the units that become usable one by one), describes each chunk by the
// micro-chunks (byte ranges of a package image) that make it up, groups chunks into scenarios
// (ordered chunk lists) and says per chunk which languages it serves, on which disc layer it lies
// and which locus it needs. Each user builds a resolver, loads it once, asks, and drops it; one
// thread uses a resolver at a time, and it takes no lock.
//
// Table layout (little-endian; offsets from the table's first byte):
//   0x00 "qesk"; 0x0A chunks (1..1000); 0x0C micro-chunks (1..8000); 0x0E scenarios (1..32);
//   0x10 table size; 0x14 default scenario; 0x16 flags (bit 0: nested inner images);
//   0xC0.. eight areas of {offset, size}: chunk records, chunk micro-chunk lists, chunk labels,
//   micro-chunk records, scenario records, scenario chunk lists, scenario labels, inner
//   micro-chunk records.
//   Chunk record (32): 0x00 bit 7 valid; 0x01 layer (bits 0-3), image - 1 (bits 4-7); 0x02 locus;
//     0x0E micro-chunk count; 0x10 language mask; 0x18 list offset; 0x1C label offset.
//   Micro-chunk record (16): 0x00 offset (bits 0-47), image - 1 (bits 60-63); 0x08 length (0-47).
//   Scenario record (32): 0x00 type; 0x14 initial chunks; 0x16 chunk count; 0x18 list offset;
//     0x1C label offset.
//
// The parser reads nothing outside the bytes it is given: every area must lie inside the table,
// the table inside those bytes, and every record and list inside its area (else
// kTesvinErrFailed). A chunk names each of its micro-chunks once: a chunk whose count is above the
// table's micro-chunk count is refused too (kTesvinErrFailed), which bounds every answer below.
// Ids inside the lists are checked by the queries that use them.
//
// The answers (micro-chunk, id and scenario lists) are sized by the table: each is asked of the
// service heap before it is made, and a query whose list the heap cannot serve answers
// kTesvinErrNoMemory (its output as it was, or with what was appended before).
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_tesvin_todo.h"

namespace obr {

class ObrBuffer;
class ObrReader;

struct ObrTesvinChunk {
  uint16_t id = 0;        // the record's index
  uint64_t language = 0;  // bit (63 - n) for system language n
  uint32_t image_no = 0;  // 1 to 16
  uint32_t layer = 0;     // 0 to 15
  uint32_t mchunk_count = 0;
  int8_t reqLocus = 0;
  // An invalid chunk keeps its id; every other field is zero.
  bool valid = false;
};

struct ObrTesvinMchunk {
  uint16_t id = 0;
  uint8_t image_no = 0;  // 1 to 16
  uint64_t offset = 0;   // 48 bits
  uint64_t length = 0;   // 48 bits
};

struct ObrTesvinScenario {
  uint16_t id = 0;
  uint8_t type = 0;
  obrvector<uint16_t> chunks;  // chunk ids in the scenario's order
  uint32_t ini_chunk_count = 0;
};

class ObrTesvinChunkResolver {
 public:
  static constexpr uint64_t kHeaderSize = 256;
  static constexpr unsigned kMaxChunks = 1000;
  static constexpr unsigned kMaxMchunks = 8000;
  static constexpr unsigned kMaxScenarios = 32;
  // The largest table loaded (about two and a half times what the areas' limits allow a table
  // whose lists name each micro-chunk once): a larger one is a bad table, refused unread.
  static constexpr uint64_t kMaxTableSize = 1 << 20;
  // A scenario whose initial chunk count is 0 or above its list length ends the parse with this
  // bare result, not with a service code.
  static constexpr int kBadInitialChunks = -1;

  ObrTesvinChunkResolver() = default;
  ObrTesvinChunkResolver(const ObrTesvinChunkResolver&) = delete;
  ObrTesvinChunkResolver& operator=(const ObrTesvinChunkResolver&) = delete;

  // Reads size bytes at offset through the reader and parses them. kObrErrInvalidArgument for a
  // size below 256 and kTesvinErrFailed for one above kMaxTableSize (nothing read);
  // kTesvinErrNoMemory; the reader's error; kTesvinErrFailed when the source ends before size
  // bytes; else initialize's result. Load once: a second load would
  // add to the tables of the first. A failed load may leave part of the table behind; callers
  // drop the resolver then.
  int Load(ObrReader& reader, uint64_t offset, uint64_t size);
  // Parses a table already in memory: 0; kTesvinErrFailed for counts, sizes, offsets or records
  // out of bounds, or a chunk whose micro-chunk count is above the table's; kObrErrNotSupported
  // for a wrong magic (after the bounds); kBadInitialChunks; kTesvinErrNoMemory when the table's
  // lists, as copied and as the largest answers held at once (a chunk's micro-chunks, its inner
  // ones when nested, and one more list for a progress query beside them), would take more of
  // the service heap than it can spare (all but 256 KiB of what is free).
  int initialize(const ObrBuffer& table);
  int initialize(const unsigned char* table, uint64_t size);

  bool IsNested() const { return (m_flags & kFlagNested) != 0; }
  uint8_t GetLayerCount() const { return m_layerCount; }
  unsigned getChunkCount() const { return unsigned(m_chunks.size()); }
  unsigned getMchunkCount() const { return unsigned(m_mchunks.size()); }
  unsigned getScenarioCount() const { return unsigned(m_scenarios.size()); }

  // kTesvinErrNotFound (id untouched) when the default is not a scenario of the table.
  int getDefaultScenarioId(uint16_t& id) const;
  // The first scenario of that type, in id order; kTesvinErrNotFound when none.
  int getScenarioIdByType(uint8_t type, uint16_t& id) const;
  // The scenario's chunk list, or its initial part, as to-do entries {chunk, its locus, 0}. An
  // unknown scenario: kTesvinErrNotFound with the list untouched. A chunk id beyond the table
  // ends the list there with kTesvinErrNotFound (the entries so far stay).
  int getScenario(obrvector<QuvTesvinToDo>& list, uint16_t scenarioId) const;
  int getScenarioForIniChunks(obrvector<QuvTesvinToDo>& list, uint16_t scenarioId) const;
  int getChunkInfo(uint16_t chunkId, ObrTesvinChunk& out) const;
  // Every chunk, in chunk-id order.
  const obrvector<ObrTesvinChunk>& getChunkList() const { return m_chunks; }
  // Replaces out with the chunk's micro-chunk ids; kTesvinErrNotFound for an unknown or invalid
  // chunk.
  int getMchunkIdList(uint16_t chunkId, obrvector<uint16_t>& out) const;
  // Appends the chunk's micro-chunks in list order (out is not cleared). kTesvinErrNotFound for
  // a chunk without list, or at the first id beyond the table (what was appended stays).
  int getMchunkList(uint16_t chunkId, obrvector<ObrTesvinMchunk>& out) const;
  int getMchunk(uint16_t mchunkId, ObrTesvinMchunk& out) const;
  // The same over the inner micro-chunks; kObrErrNotSupported for a package that is not nested.
  int getInnerMchunkList(uint16_t chunkId, obrvector<ObrTesvinMchunk>& out) const;
  int getInnerMchunk(uint16_t mchunkId, ObrTesvinMchunk& out) const;
  // The end of the furthest inner micro-chunk of that image (0 when none is of that image).
  // kObrErrNotSupported when not nested; kTesvinErrNotFound (size 0) without inner micro-chunks.
  int getInnerVuxImageSize(uint32_t imageNo, uint64_t& size) const;
  // Whether every micro-chunk and inner micro-chunk ends at or before size.
  bool validityCheck(uint64_t size) const;
  // The bytes that the valid chunks of a disc layer span: from their lowest micro-chunk offset
  // to their highest micro-chunk end (offset and length 0 when no chunk lies there). A chunk
  // whose list names a micro-chunk beyond the table is left out. kTesvinErrInvalidArgument for
  // a layer of 2 or more; kTesvinErrNotFound for a table without chunks.
  int GetRangeOfLayer(uint8_t layer, uint64_t& offset, uint64_t& length) const;
  // Labels are not kept: always kTesvinErrNotFound.
  int findChunkIdByLabel(const obrstring& label, uint16_t& id) const;
  int findScenarioIdByLabel(const obrstring& label, uint16_t& id) const;

 private:
  static constexpr uint16_t kFlagNested = 0x0001;

  int AppendMchunks(uint16_t chunkId, const obrvector<ObrTesvinMchunk>& table,
                    obrvector<ObrTesvinMchunk>& out) const;
  int ScenarioEntries(obrvector<QuvTesvinToDo>& list, uint16_t scenarioId, bool initial) const;

  uint8_t m_layerCount = 0;
  obrvector<ObrTesvinChunk> m_chunks;
  obrmap<uint16_t, obrvector<uint16_t>> m_mchunkIdLists;
  obrvector<ObrTesvinMchunk> m_mchunks;
  obrvector<ObrTesvinScenario> m_scenarios;
  uint16_t m_defaultScenarioId = 0;
  uint16_t m_flags = 0;
  obrvector<ObrTesvinMchunk> m_innerMchunks;
};

}  // namespace obr
