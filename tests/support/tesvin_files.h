// Files of progressive installs for the tests, built from the formats' field tables apart from
// the readers' code: chunk tables ("qesk"), block bitmap files ("pdbm", with the SHA-256 trailer
// computed by OpenSSL), and a game package on the simulated disc.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/pkg_header.h"
#include "tests/support/temp_root.h"

namespace quvtest {

// ---------------------------------------------------------------------------------------------
// Chunk tables. Build lays out the header (256 bytes), then the areas in the order of their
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

// ---------------------------------------------------------------------------------------------
// Bitmap files.

struct PdbmFile {
  std::string magic = "pdbm";
  std::string titleId = "ABCD12345";
  std::array<uint8_t, 6> identity{};
  uint32_t blockSize = 65536;
  uint8_t byte1e = 0;
  uint64_t packageSize = 65536;
  std::array<uint8_t, 32> digest{};
  std::array<uint32_t, 4> range{};  // the words at 0xB0 (disc-copy bitmap)
  std::vector<uint8_t> bits;        // default: n zero bytes
  bool trailer = true;              // the installed-block bitmap's SHA-256 trailer

  // n = ceil(package size / block size / 8).
  size_t BitsSize() const;
  std::vector<uint8_t> Build() const;
};

// SHA-256 by OpenSSL.
std::array<uint8_t, 32> Sha256(const uint8_t* data, size_t size);

// ---------------------------------------------------------------------------------------------
// The disc: "/mnt/disc/app/<title>/app.pkg", a package whose header is `header` (65,536 bytes
// of header, padded with zeros to `size` bytes when larger). Returns the device path.
std::string WriteDiscPackage(const TempRoot& root, const std::string& titleId,
                             const PkgHeader& header, size_t size = 0);

}  // namespace quvtest
