// Chunk tables ("qesk") for the tests and the benchmarks, built from the format's field table
// apart from the reader's code. Depends on nothing but the standard library, so that programs
// outside the tests (bench/) can compile it in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quvtest {

// Build lays out the header (256 bytes), then the areas in the order of their
// header pairs: chunk records, chunk micro-chunk lists, chunk labels (16 bytes a chunk),
// micro-chunk records, scenario records, scenario chunk lists, scenario labels (16 bytes a
// scenario), inner micro-chunk records. Every count, size and offset can be overridden to build
// a broken table.

struct QeskChunk {
  QeskChunk() = default;
  QeskChunk(bool valid_, uint8_t layer_, uint8_t image_, int8_t locus_, uint64_t language_,
            std::vector<uint16_t> mchunks_)
      : valid(valid_),
        layer(layer_),
        image(image_),
        locus(locus_),
        language(language_),
        mchunks(std::move(mchunks_)) {}

  bool valid = true;
  uint8_t layer = 0;  // 0 to 15
  uint8_t image = 1;  // 1 to 16
  int8_t locus = 0;
  uint64_t language = 0;
  std::vector<uint16_t> mchunks;
  std::optional<uint16_t> count;        // default: mchunks.size()
  std::optional<uint32_t> listOffset;   // default: where the list is laid out
  std::optional<uint32_t> labelOffset;  // default: 16 x index
};

struct QeskMchunk {
  uint8_t image = 1;  // 1 to 16
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct QeskScenario {
  QeskScenario() = default;
  QeskScenario(uint8_t type_, std::vector<uint16_t> chunks_, std::optional<uint16_t> initial_ = {})
      : type(type_), chunks(std::move(chunks_)), initial(initial_) {}

  uint8_t type = 0;
  std::vector<uint16_t> chunks;
  std::optional<uint16_t> initial;  // default: chunks.size()
  std::optional<uint16_t> count;    // default: chunks.size()
  std::optional<uint32_t> listOffset;
  std::optional<uint32_t> labelOffset;
};

struct QeskTable {
  // Area numbers, in the order of their {offset, size} pairs at 0xC0.
  enum Area {
    kChunkRecords,
    kChunkLists,
    kChunkLabels,
    kMchunkRecords,
    kScenarioRecords,
    kScenarioLists,
    kScenarioLabels,
    kInnerRecords,
  };

  std::string magic = "qesk";
  std::vector<QeskChunk> chunks;
  std::vector<QeskMchunk> mchunks;
  std::vector<QeskMchunk> inner;  // written, with the nested flag, when not empty
  std::vector<QeskScenario> scenarios;
  uint16_t defaultScenario = 0;
  std::optional<uint16_t> flags;  // default: 1 with inner micro-chunks, else 0
  std::optional<uint16_t> chunkCount, mchunkCount, scenarioCount;
  std::optional<uint32_t> tableSize;  // default: the bytes laid out
  std::array<std::optional<uint32_t>, 8> areaOffset, areaSize;
  size_t trailing = 0;  // zero bytes after the table

  std::vector<uint8_t> Build() const;
  // A well-formed table: `chunks` chunks of `per` micro-chunks each (64 KiB apart, 64 KiB
  // long), chunk i on layer i % 2, one scenario listing every chunk, inner micro-chunks when
  // nested.
  static QeskTable Uniform(unsigned chunks, unsigned per, bool nested);
};

}  // namespace quvtest
