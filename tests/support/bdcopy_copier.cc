/*
 * Keeps the block bitmap in memory and rewrites the whole file after each change: the constructor
 * writes an all-clear map, and Copy sets bits and writes again. Write builds the bytes through
 * PdbmFile and renames a temporary file over the path.
 */
#include "tests/support/bdcopy_copier.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/support/tesvin_files.h"

namespace quvtest {

BdCopyCopier::BdCopyCopier(std::string hostPath, uint64_t blocks, std::string titleId)
    : path_(std::move(hostPath)),
      blocks_(blocks),
      titleId_(std::move(titleId)),
      bits_((blocks + 7) / 8, 0) {
  Write();
}

void BdCopyCopier::Copy(uint64_t first, uint64_t count) {
  // Blocks at or past blocks_ are ignored, so Copy(8, 5) on 10 blocks sets only blocks 8 and 9.
  for (uint64_t b = first; b < first + count && b < blocks_; ++b) {
    // Most significant bit first: block 9 is 0x40 of byte 1.
    bits_[b / 8] |= uint8_t(0x80u >> (b % 8));
  }
  Write();
}

void BdCopyCopier::Write() const {
  PdbmFile file;
  file.titleId = titleId_;
  file.packageSize = blocks_ * kBlock;
  file.trailer = false;
  file.range = {1, 0, 0x100, uint32_t(blocks_ * kBlock)};
  file.bits = bits_;
  const std::vector<uint8_t> bytes = file.Build();
  const std::string temp = path_ + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // An ASSERT returns from Write only, so a failed write skips the rename.
    ASSERT_TRUE(out.good()) << temp;
  }
  ASSERT_EQ(std::rename(temp.c_str(), path_.c_str()), 0) << path_;
}

}  // namespace quvtest
