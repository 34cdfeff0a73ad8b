/*
 * Builds a package and its patch as byte images, publishes them as split pieces on a test web
 * server, and writes or reads their local copies. Build lays out each file's chunk blocks with
 * Layout, encodes the chunk table with Table, fills the data blocks with Pattern, and places the
 * header and tables with Place. Serve cuts the finished bytes and records a manifest and a URL in
 * each file. WriteLocal and BitmapBlocks work on a host path whose bitmap sits beside it under
 * BitmapPath. Serve and WriteLocal read only the bytes that Build produced, so Build comes first.
 */
#include "tests/support/tesvin_package.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "tests/support/peers.h"
#include "tests/support/pkg_header.h"
#include "tests/support/qesk_table.h"
#include "tests/support/tesvin_files.h"

namespace quvtest {
namespace {

constexpr uint64_t kBlock = TesvinSplitPackage::kBlock;
constexpr uint32_t kEntryTable = 0x1001;         // the file's own chunk table
constexpr uint32_t kEntryPackageTable = 0x1008;  // a patch's copy of its package's table
constexpr uint32_t kTypeGame = 26;
constexpr uint32_t kFlagPatch = 0x40000000u;

// Chunk c covers sizes[c] x scale blocks, the chunks one after the other from block `first`.
std::vector<std::vector<uint64_t>> Layout(std::initializer_list<uint64_t> sizes, uint64_t first,
                                          unsigned scale) {
  std::vector<std::vector<uint64_t>> chunks;
  // Blocks are numbered consecutively across chunks: sizes {2, 3} from block 2 at scale 2 give
  // chunk 0 blocks 2-5 and chunk 1 blocks 6-11.
  uint64_t next = first;
  for (uint64_t size : sizes) {
    chunks.emplace_back();
    for (uint64_t i = 0; i < size * scale; ++i) chunks.back().push_back(next++);
  }
  return chunks;
}

// One micro-chunk per run of up to two blocks.
std::vector<uint8_t> Table(const std::vector<std::vector<uint64_t>>& chunks) {
  QeskTable t;
  QeskScenario all;
  for (size_t c = 0; c < chunks.size(); ++c) {
    QeskChunk chunk(true, 0, 1, 3, ~uint64_t(0), {});
    const std::vector<uint64_t>& blocks = chunks[c];
    for (size_t i = 0; i < blocks.size(); i += 2) {
      // A chunk of 3 blocks yields micro-chunks of 2 blocks and 1 block. Each micro-chunk's offset
      // is its first block times kBlock, so this relies on the chunk's blocks being consecutive,
      // as Layout makes them.
      const uint64_t n = std::min<uint64_t>(2, blocks.size() - i);
      // The chunk refers to its micro-chunks by index into the table-wide list, which keeps
      // counting across chunks.
      chunk.mchunks.push_back(uint16_t(t.mchunks.size()));
      t.mchunks.push_back({1, blocks[i] * kBlock, n * kBlock});
    }
    t.chunks.push_back(chunk);
    all.chunks.push_back(uint16_t(c));
  }
  t.scenarios.push_back(all);
  return t.Build();
}

// Every 8 bytes from the seed and their own offset.
void Pattern(std::string& bytes, uint64_t from, uint64_t seed) {
  // Starting at `from` leaves the header and table blocks to Place. Each 8-byte word depends only
  // on the seed plus its own offset, so any byte can be recomputed on its own.
  for (uint64_t at = from; at < bytes.size(); at += 8) {
    uint64_t z = (seed + at) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The final word is cut short when the size is not a multiple of 8.
    std::memcpy(bytes.data() + at, &z, std::min<uint64_t>(8, bytes.size() - at));
  }
}

void Place(std::string& bytes, uint64_t at, const std::vector<uint8_t>& data) {
  std::memcpy(bytes.data() + at, data.data(), data.size());
}

// A file that the daemon goes on to write: not writable by others whatever the umask, as the
// daemon's own files are (it writes no file that others may write).
void WriteHost(const std::string& path, const std::string& bytes) {
  {
    // The stream closes at the end of this scope, which flushes the bytes before the permissions
    // change.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::error_code ec;
  // A failure to change the permissions lands in ec and is not reported.
  std::filesystem::permissions(path, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove, ec);
}

}  // namespace

std::vector<uint64_t> TesvinPackageFile::BlocksOf(const std::vector<uint16_t>& chunkIds) const {
  std::set<uint64_t> blocks;
  // at() throws std::out_of_range for an unknown chunk id. The set drops blocks named twice and
  // returns them sorted.
  for (uint16_t id : chunkIds) blocks.insert(chunks.at(id).begin(), chunks.at(id).end());
  return std::vector<uint64_t>(blocks.begin(), blocks.end());
}

TesvinSplitPackage TesvinSplitPackage::Build(uint64_t seed, int patchEntries, unsigned scale) {
  TesvinSplitPackage p;
  const std::vector<std::vector<uint64_t>> packageChunks = Layout({2, 3, 4, 5}, 2, scale);
  const std::vector<std::vector<uint64_t>> patchChunks = Layout({2, 2, 2, 3}, 3, scale);
  // The last chunk's last block sets the file length: with scale 1, block 15 gives the package 16
  // blocks and block 11 gives the patch 12.
  const uint64_t packageBlocks = packageChunks.back().back() + 1;
  const uint64_t patchBlocks = patchChunks.back().back() + 1;
  const std::vector<uint8_t> packageTable = Table(packageChunks);
  const std::vector<uint8_t> patchTable = Table(patchChunks);

  p.package.bytes.assign(packageBlocks * kBlock, '\0');
  // Pattern starts after the header block and the table block, which Place then fills.
  Pattern(p.package.bytes, 2 * kBlock, seed);
  PkgHeader h;
  h.contentType = kTypeGame;
  h.packageSize = packageBlocks * kBlock;
  h.entries = {{kEntryTable, 0, 0, uint32_t(kBlock), uint32_t(packageTable.size())}};
  Place(p.package.bytes, 0, h.Build());
  Place(p.package.bytes, kBlock, packageTable);
  p.package.localBlocks = 2;
  p.package.tableAt = kBlock;
  p.package.tableSize = packageTable.size();
  p.package.chunks = packageChunks;

  p.patch.bytes.assign(patchBlocks * kBlock, '\0');
  Pattern(p.patch.bytes, 3 * kBlock, seed + 1);
  PkgHeader ph;
  ph.contentType = kTypeGame;
  ph.contentFlags = kFlagPatch;
  ph.packageSize = patchBlocks * kBlock;
  // The patch's first entry points at its copy of the package table in block 1. With patchEntries
  // of 2 or more, a second entry points at its own table in block 2.
  ph.entries = {{kEntryPackageTable, 0, 0, uint32_t(kBlock), uint32_t(packageTable.size())}};
  if (patchEntries > 1) {
    ph.entries.push_back({kEntryTable, 0, 0, uint32_t(2 * kBlock), uint32_t(patchTable.size())});
  }
  Place(p.patch.bytes, 0, ph.Build());
  Place(p.patch.bytes, kBlock, packageTable);
  Place(p.patch.bytes, 2 * kBlock, patchTable);
  p.patch.localBlocks = 3;
  p.patch.tableAt = 2 * kBlock;
  p.patch.tableSize = patchTable.size();
  p.patch.chunks = patchChunks;
  return p;
}

void TesvinSplitPackage::Serve(const Peer& web, unsigned pieces) {
  const std::string base = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
  for (auto [file, name] : {std::pair{&package, "pkg"}, std::pair{&patch, "patch"}}) {
    std::ostringstream m;
    m << "{\"numberOfSplitFiles\": " << pieces << ", \"pieces\": [";
    uint64_t at = 0;
    // With the package's 1048576 bytes and 2 pieces, piece 0 ends at 524288 - 4099 = 520189, and
    // piece 1 takes the remaining 528387 bytes. The last piece always ends at the file's end.
    for (unsigned i = 0; i < pieces; ++i) {
      // Uneven cuts that fall inside blocks.
      uint64_t end = i + 1 == pieces ? file->bytes.size()
                                     : file->bytes.size() * (i + 1) / pieces - 4099 * (i + 1);
      const std::string piece = std::string(name) + "/p" + std::to_string(i);
      web.WriteFile("www/" + piece, file->bytes.substr(at, end - at));
      m << (i ? ", " : "") << "{\"url\": \"" << base << piece << "\", \"fileOffset\": " << at
        << ", \"fileSize\": " << (end - at) << "}";
      at = end;
    }
    m << "]}";
    // The url names only the first piece, while the manifest lists each piece's URL, offset and
    // size.
    file->manifest = m.str();
    file->url = base + name + "/p0";
  }
}

std::string TesvinSplitPackage::BitmapPath(const std::string& hostPath) {
  // With no dot, rfind gives npos and substr keeps the whole path, so ".pbm" is simply appended.
  return hostPath.substr(0, hostPath.rfind('.')) + ".pbm";
}

void TesvinSplitPackage::WriteLocal(const TesvinPackageFile& file, const std::string& hostPath) {
  std::string local(file.bytes.size(), '\0');
  // Only the first localBlocks blocks come from the served bytes; the rest stay zero.
  std::memcpy(local.data(), file.bytes.data(), file.localBlocks * kBlock);
  WriteHost(hostPath, local);
  PdbmFile bitmap;
  bitmap.titleId = kTitleId;
  // The default PdbmFile has no bits and has a trailer, so this bitmap marks no block.
  bitmap.packageSize = file.bytes.size();
  std::vector<uint8_t> b = bitmap.Build();
  WriteHost(BitmapPath(hostPath), std::string(b.begin(), b.end()));
}

std::vector<uint64_t> TesvinSplitPackage::BitmapBlocks(const std::string& hostPath) {
  std::ifstream in(BitmapPath(hostPath), std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint64_t> blocks;
  // A file too short for its 0x100-byte header, or for the n bitmap bytes named at 0xAC, yields no
  // blocks.
  if (b.size() < 0x100) return blocks;
  uint32_t n = 0;
  std::memcpy(&n, b.data() + 0xAC, 4);
  if (b.size() < 0x100 + uint64_t(n)) return blocks;
  for (uint64_t i = 0; i < uint64_t(n) * 8; ++i) {
    // Bits run from the most significant bit of each byte, so a first byte of 0x40 marks block 1.
    // The SHA-256 trailer after the bitmap is not read.
    if (uint8_t(b[0x100 + i / 8]) & (0x80 >> (i % 8))) blocks.push_back(i);
  }
  return blocks;
}

}  // namespace quvtest
