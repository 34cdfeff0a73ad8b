// A disc copy as the disc-copy act sees it: the file "bdcopy.pbm" (the installed-block bitmap's
// format with no digest trailer, the copy range in the words at 0xB0) with every bit clear at
// first, and blocks set in it as a copy brings them over. Each change replaces the file whole
// (a new file renamed over the old one), so a reader never sees a half-written one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quvtest {

class BdCopyCopier {
 public:
  static constexpr uint64_t kBlock = 65536;

  // Writes the bitmap of a package of `blocks` blocks at a host path.
  BdCopyCopier(std::string hostPath, uint64_t blocks, std::string titleId = "ABCD12345");

  // Sets blocks [first, first + count).
  void Copy(uint64_t first, uint64_t count);
  void CopyAll() { Copy(0, blocks_); }
  const std::string& path() const { return path_; }

 private:
  void Write() const;

  std::string path_;
  uint64_t blocks_;
  std::string titleId_;
  std::vector<uint8_t> bits_;
};

}  // namespace quvtest
