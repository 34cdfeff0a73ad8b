/*
 * Builds a test table as bytes. A 256-byte zeroed header is followed by eight areas appended in a
 * fixed order, and each area's offset and size are recorded as it is reserved. The records and
 * lists are then written into their areas, and the header is filled last. Every optional field
 * left empty defaults to the value the layout implies, so a test can set one field wrong and leave
 * the rest consistent. Uniform builds a regular table of chunks with one scenario listing all of
 * them.
 */
#include "tests/support/qesk_table.h"

#include <algorithm>
#include <cstring>

namespace quvtest {
namespace {

// Little-endian, into a buffer that grows to hold it.
void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  // Grows the buffer when a write would go past its end, so a field written at the end cannot
  // overflow.
  if (b.size() < at + size_t(bytes)) b.resize(at + size_t(bytes), 0);
  for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

constexpr size_t kLabelSize = 16;

}  // namespace

std::vector<uint8_t> QeskTable::Build() const {
  std::vector<uint8_t> b(256, 0);
  uint32_t off[8] = {}, size[8] = {};
  // The area index must be below 8, since off and size hold eight entries.
  auto area = [&](int a, size_t bytes) {
    off[a] = uint32_t(b.size());
    size[a] = uint32_t(bytes);
    b.resize(b.size() + bytes, 0);
  };

  area(kChunkRecords, 32 * chunks.size());
  size_t lists = 0;
  for (const QeskChunk& c : chunks) lists += 2 * c.mchunks.size();
  area(kChunkLists, lists);
  area(kChunkLabels, kLabelSize * chunks.size());
  area(kMchunkRecords, 16 * mchunks.size());
  area(kScenarioRecords, 32 * scenarios.size());
  size_t slists = 0;
  for (const QeskScenario& s : scenarios) slists += 2 * s.chunks.size();
  area(kScenarioLists, slists);
  area(kScenarioLabels, kLabelSize * scenarios.size());
  area(kInnerRecords, 16 * inner.size());

  uint32_t list = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const QeskChunk& c = chunks[i];
    size_t r = off[kChunkRecords] + 32 * i;
    // Byte 1 packs the layer into its low nibble and image minus 1 into its high nibble; layer 1
    // with image 2 gives 0x11.
    b[r] = c.valid ? 0x80 : 0x00;
    b[r + 1] = uint8_t((c.layer & 0x0F) | ((c.image - 1) << 4));
    b[r + 2] = uint8_t(c.locus);
    Put(b, r + 0x0E, c.count.value_or(uint16_t(c.mchunks.size())), 2);
    Put(b, r + 0x10, c.language, 8);
    // By default, each chunk's list offset is a running byte offset into the chunk list area,
    // which grows by 2 per mchunk id.
    Put(b, r + 0x18, c.listOffset.value_or(list), 4);
    Put(b, r + 0x1C, c.labelOffset.value_or(uint32_t(kLabelSize * i)), 4);
    for (uint16_t id : c.mchunks) {
      Put(b, off[kChunkLists] + list, id, 2);
      list += 2;
    }
    std::string label = "chunk" + std::to_string(i);
    std::memcpy(&b[off[kChunkLabels] + kLabelSize * i], label.data(),
                std::min(label.size(), kLabelSize));
  }
  auto mchunk = [&](size_t at, const QeskMchunk& m) {
    // The low 48 bits of the offset hold the offset, and image minus 1 goes into the top four
    // bits. Image 2 at offset 0x20000 is written as (1 << 60) | 0x20000.
    Put(b, at, (m.offset & 0xFFFFFFFFFFFFULL) | uint64_t(m.image - 1) << 60, 8);
    Put(b, at + 8, m.length & 0xFFFFFFFFFFFFULL, 8);
  };
  for (size_t i = 0; i < mchunks.size(); ++i) mchunk(off[kMchunkRecords] + 16 * i, mchunks[i]);
  for (size_t i = 0; i < inner.size(); ++i) mchunk(off[kInnerRecords] + 16 * i, inner[i]);
  uint32_t slist = 0;
  for (size_t i = 0; i < scenarios.size(); ++i) {
    const QeskScenario& s = scenarios[i];
    size_t r = off[kScenarioRecords] + 32 * i;
    b[r] = s.type;
    Put(b, r + 0x14, s.initial.value_or(uint16_t(s.chunks.size())), 2);
    Put(b, r + 0x16, s.count.value_or(uint16_t(s.chunks.size())), 2);
    Put(b, r + 0x18, s.listOffset.value_or(slist), 4);
    Put(b, r + 0x1C, s.labelOffset.value_or(uint32_t(kLabelSize * i)), 4);
    for (uint16_t id : s.chunks) {
      Put(b, off[kScenarioLists] + slist, id, 2);
      slist += 2;
    }
  }

  // The table size is taken before the trailing bytes are added, so by default those bytes lie
  // outside the size in the header.
  const uint32_t laidOut = uint32_t(b.size());
  std::memcpy(b.data(), magic.data(), std::min<size_t>(magic.size(), 4));
  Put(b, 0x0A, chunkCount.value_or(uint16_t(chunks.size())), 2);
  Put(b, 0x0C, mchunkCount.value_or(uint16_t(mchunks.size())), 2);
  Put(b, 0x0E, scenarioCount.value_or(uint16_t(scenarios.size())), 2);
  Put(b, 0x10, tableSize.value_or(laidOut), 4);
  Put(b, 0x14, defaultScenario, 2);
  // The flags default to 1 only when inner records exist.
  Put(b, 0x16, flags.value_or(inner.empty() ? 0 : 1), 2);
  // The eight area entries, each an offset and a size of four bytes, fill 0xC0 to 0xFF, the end of
  // the header.
  for (int a = 0; a < 8; ++a) {
    Put(b, 0xC0 + 8 * size_t(a), areaOffset[size_t(a)].value_or(off[a]), 4);
    Put(b, 0xC4 + 8 * size_t(a), areaSize[size_t(a)].value_or(size[a]), 4);
  }
  b.resize(b.size() + trailing, 0);
  return b;
}

QeskTable QeskTable::Uniform(unsigned count, unsigned per, bool nested) {
  QeskTable t;
  QeskScenario all;
  for (unsigned c = 0; c < count; ++c) {
    QeskChunk chunk;
    chunk.layer = uint8_t(c % 2);
    chunk.locus = int8_t(c % 4);
    // One bit per chunk, counting down from bit 63 and wrapping after 64 chunks. Chunks 0, 1 and 2
    // get bits 63, 62 and 61.
    chunk.language = uint64_t(1) << (63 - c % 64);
    for (unsigned k = 0; k < per; ++k) {
      // The mchunk ids run 0, 1, 2 and so on across all chunks, so with per 2, chunk 1 holds ids 2
      // and 3. Each mchunk is 64 KiB at id × 64 KiB. With nested set, each id also gets an inner
      // record whose first value alternates between 1 and 2 and whose offset is (id / 2) × 64 KiB.
      uint16_t id = uint16_t(t.mchunks.size());
      chunk.mchunks.push_back(id);
      t.mchunks.push_back({1, uint64_t(id) << 16, 65536});
      if (nested) t.inner.push_back({uint8_t(1 + id % 2), uint64_t(id / 2) << 16, 65536});
    }
    t.chunks.push_back(chunk);
    all.chunks.push_back(uint16_t(c));
  }
  // The initial count is the chunk count capped at 4.
  all.initial = uint16_t(count < 4 ? count : 4);
  t.scenarios.push_back(all);
  return t;
}

}  // namespace quvtest
