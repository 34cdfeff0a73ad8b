// A progressively installable package and its patch as a content server holds them, built from
// the formats' field tables apart from the readers' code: each file is a package header (block
// 0), its chunk tables (the package's table in block 1; the patch file holds a copy of the
// package's table in block 1 and its own in block 2) and pattern bytes after them. The server
// side is the files cut into pieces of uneven sizes with a piece manifest each; the local side
// is what a registration leaves: the header and table blocks, zeros after them, and an
// installed-block bitmap with no block set.
//
// Chunks (every chunk applies to every language and is wanted at locus 3; one scenario lists
// them in order), one micro-chunk per run of up to two blocks: with scale 1 the package's four
// chunks cover blocks 2-3, 4-6, 7-10 and 11-15 of 16, the patch's 3-4, 5-6, 7-8 and 9-11 of 12;
// a larger scale multiplies each chunk's length.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace quvtest {

class Peer;

struct TesvinPackageFile {
  std::string bytes;                          // the whole file as served
  unsigned localBlocks = 0;                   // blocks a fresh local copy holds
  std::vector<std::vector<uint64_t>> chunks;  // per chunk id, its blocks
  uint64_t tableAt = 0, tableSize = 0;        // the file's own chunk table
  std::string manifest;                       // once served
  std::string url;                            // the first piece's URL, once served

  uint64_t blocks() const { return bytes.size() / 65536; }
  // The blocks of the chunks named, each once.
  std::vector<uint64_t> BlocksOf(const std::vector<uint16_t>& chunkIds) const;
};

struct TesvinSplitPackage {
  static constexpr uint64_t kBlock = 65536;
  static constexpr char kTitleId[] = "ABCD12345";

  TesvinPackageFile package;
  TesvinPackageFile patch;

  // Both files; patchEntries 1 leaves the patch header with the package table's entry only.
  static TesvinSplitPackage Build(uint64_t seed, int patchEntries = 2, unsigned scale = 1);

  // The files' pieces under the server's "www/<name>/" (name "pkg" and "patch"), `pieces` of
  // uneven sizes each, and their manifests.
  void Serve(const Peer& web, unsigned pieces);
  // A fresh local copy of a file at a host path, with its bitmap (the path with ".pbm" in place
  // of its extension).
  static void WriteLocal(const TesvinPackageFile& file, const std::string& hostPath);
  // The host path of a package file's bitmap.
  static std::string BitmapPath(const std::string& hostPath);
  // Block numbers set in a bitmap file (read from its bytes); empty when it cannot be read.
  static std::vector<uint64_t> BitmapBlocks(const std::string& hostPath);
};

}  // namespace quvtest
