// Which 64 KiB blocks of a package hold their final bytes: one bit per block, kept in a bitmap
// file beside the package (its path with ".pbm"), so that an interrupted progressive install
// resumes where it stopped.
//
// The bitmap file ("pdbm", little-endian), shared with the disc-copy bitmap:
//   0x00 "pdbm"; 0x04 title id (10 bytes, zero-padded); 0x0E six identity bytes;
//   0x14 version 0x0990 (16 bits); 0x18 block size (32); 0x1E one byte; 0x20 package size (64);
//   0x60 package digest (32 bytes); 0xA0 1; 0xA8 offset of the bits, 0x100; 0xAC size of the bits
//   n = ceil(package size / block size / 8); 0xB0 16 bytes of the disc-copy bitmap; 0x100 the
//   bits, block 0 as 0x80 of the first byte; then (installed-block bitmap only) the SHA-256 of
//   everything before it. Other bytes are zero.
//
// The installed-block bitmap is exactly 0x120 + n bytes and has a byte-identical backup at its
// path + ".backup". Every write of it goes backup first: the backup is written and synced and its
// entry synced (the folder), then the bitmap the same way. A crash or a power loss at any point,
// whatever order the file system puts the folder's unsynced changes on the disk in, leaves the
// file or its backup whole with the old or the new bits, and open takes whichever is whole (the
// file first).
#pragma once

#include <cstdint>

#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_buffer.h"

namespace obr {

// The bitmap file's layout.
struct ObrTesvinBitmapFormat {
  static constexpr unsigned kHeaderSize = 0x100;
  static constexpr unsigned kDigestSize = 32;
  static constexpr unsigned kMagicAt = 0x00;
  static constexpr unsigned kTitleIdAt = 0x04;
  static constexpr unsigned kTitleIdSize = 10;
  static constexpr unsigned kIdentityAt = 0x0E;
  static constexpr unsigned kIdentitySize = 6;
  static constexpr unsigned kVersionAt = 0x14;
  static constexpr uint16_t kVersion = 0x0990;
  static constexpr unsigned kBlockSizeAt = 0x18;
  static constexpr unsigned kByte1EAt = 0x1E;
  static constexpr unsigned kPackageSizeAt = 0x20;
  static constexpr unsigned kPackageDigestAt = 0x60;
  static constexpr unsigned kPackageDigestSize = 32;
  static constexpr unsigned kOneAt = 0xA0;
  static constexpr unsigned kBitsOffsetAt = 0xA8;
  static constexpr unsigned kBitsSizeAt = 0xAC;
  static constexpr unsigned kRangeAt = 0xB0;  // disc-copy bitmap: four 32-bit words
  // The installed-block bitmap's one block size, and the largest package either bitmap covers.
  static constexpr uint64_t kBlockSize = 65536;
  static constexpr uint64_t kMaxPackageSize = 200ULL << 32;
};

// A view of bits that somebody else owns: block i of the package is bit i. No lock of its own.
// Ranges are byte ranges of the package: an offset and a length, both multiples of the block
// size, inside the package.
class ObrTesvinBitmapBlock {
 public:
  ObrTesvinBitmapBlock() = default;

  // kObrErrInvalidArgument for null bits, a size of 0, or a package size that is not a multiple
  // of the block size. The caller guarantees CalcBitmapSize's bytes at bits.
  int Attach(uint8_t* bits, uint64_t blockSize, uint64_t packageSize);
  int Detach();
  // bytes = ceil(package size / block size / 8); kObrErrInvalidArgument as for Attach.
  static int CalcBitmapSize(uint64_t packageSize, uint64_t blockSize, uint64_t& bytes);

  // Detached (logged) or block size 0: kObrErrFailed; a misaligned or outside range:
  // kObrErrInvalidArgument. A length of 0 concerns no block.
  int SetBits(uint64_t offset, uint64_t length);
  // 0 when every block of the range is set, else kObrErrBlockNotSet; errors as SetBits.
  int CheckBits(uint64_t offset, uint64_t length) const;
  bool AreAllBitsOnes() const;
  // ORs in the bits of the mask's blocks (same block size, a package no larger than this one).
  int MergeBits(const ObrTesvinBitmapBlock& mask);
  // Set blocks; kObrErrNoAct (logged) when detached or the block size is not 64 KiB.
  int GetBits(uint64_t& count) const;
  // Blocks set in both; the mask must be attached, of 64 KiB blocks and of the same package
  // size (kObrErrInvalidArgument, logged).
  int GetIntersectedBits(const ObrTesvinBitmapBlock& mask, uint64_t& count) const;

  bool isAttached() const { return m_buff_addr != nullptr; }
  bool isModified() const { return m_modified; }
  void clearModified() { m_modified = false; }
  uint64_t blockSize() const { return m_block_size; }
  uint64_t packageSize() const { return m_package_size; }

 private:
  int CheckRange(uint64_t offset, uint64_t length) const;
  bool IsSet(uint64_t block) const;
  int CheckCountable() const;

  uint8_t* m_buff_addr = nullptr;
  uint64_t m_block_size = 0;
  uint64_t m_package_size = 0;
  bool m_modified = false;
};

// A bitmap file held whole in memory: its path (empty when closed), its bytes, and the block
// over its bits. The classes of the two bitmap files build on it and lock around it.
class ObrTesvinBitmapImage {
 public:
  const obrstring& path() const { return m_path; }

 protected:
  // Takes the checked bytes of the file at path and attaches the block to its bits with the
  // header's sizes. Attach's error leaves the bytes taken and the path empty.
  int Take(const char* path, ObrBuffer& image);
  void Unload();
  bool IsLoaded() const { return !m_image.empty(); }
  // Header words of the loaded file.
  uint32_t Word32(unsigned at) const;
  uint64_t Word64(unsigned at) const;

  obrstring m_path;
  ObrBuffer m_image;
  ObrTesvinBitmapBlock m_block;
};

// The installed-block bitmap file, held whole in memory while open. Every operation of every
// instance runs under one mutex, "QuvTesvinBitmap".
class ObrTesvinBitmap : public ObrTesvinBitmapImage {
 public:
  struct CreateParam {
    const char* path = nullptr;
    char title_id[ObrTesvinBitmapFormat::kTitleIdSize] = {};
    uint8_t identity[ObrTesvinBitmapFormat::kIdentitySize] = {};
    uint32_t block_size = 0;  // must be 65,536
    uint8_t byte1e = 0;
    uint64_t package_size = 0;  // at most 200 x 2^32, a multiple of the block size, not 0
    uint8_t digest[ObrTesvinBitmapFormat::kPackageDigestSize] = {};
  };

  ObrTesvinBitmap() = default;
  ~ObrTesvinBitmap();
  ObrTesvinBitmap(const ObrTesvinBitmap&) = delete;
  ObrTesvinBitmap& operator=(const ObrTesvinBitmap&) = delete;

  // Writes a bitmap with every bit clear, and its backup. kObrErrInvalidArgument for bad
  // parameters (nothing written); kObrErrNoMemory; kObrErrStreamShortWrite for a write that
  // stopped short; the file system's errors.
  static int Create(const CreateParam& param);
  // Loads the file, or its backup when the file is not whole (then the file is rewritten from
  // the backup). A file is whole when it is at least 0x120 bytes, has the magic "pdbm", is
  // exactly 0x120 + n bytes for its header's sizes and its digest matches. kObrErrBadBitmapFile
  // when neither is whole; else 0.
  int open(const char* path);
  // Forgets what is loaded, unwritten bits included. 0.
  int close();
  int enableBlock(uint64_t offset, uint64_t length);
  int MergeBitmapBlock(const ObrTesvinBitmapBlock& mask);
  // Whether every block of the range is set; CheckBits's code goes to result when given.
  bool isBlockInstalled(uint64_t offset, uint64_t length, int32_t* result);
  // Writes the bits back when they changed: new digest, backup, folder, bitmap, folder. A failure
  // keeps the bits modified, so the next commit writes again.
  int commit();
  // The header's values; kObrErrNoAct when nothing is loaded.
  int GetBlockSize(uint32_t& out);
  int GetPackageSize(uint64_t& out);
  int GetBits(uint64_t& count);
  int GetIntersectedBits(const ObrTesvinBitmapBlock& mask, uint64_t& count);
};

// Batches commits: the bitmap is written once 32 MiB of blocks have been enabled since the last
// commit, at Flush and when the enabler goes. Used by one thread.
class ObrTesvinBitmapEnabler {
 public:
  static constexpr uint64_t kCommitBytes = 0x2000000;

  explicit ObrTesvinBitmapEnabler(ObrTesvinBitmap& bitmap) : m_bitmap(bitmap) {}
  ~ObrTesvinBitmapEnabler();
  ObrTesvinBitmapEnabler(const ObrTesvinBitmapEnabler&) = delete;
  ObrTesvinBitmapEnabler& operator=(const ObrTesvinBitmapEnabler&) = delete;

  // enableBlock, then a commit when 32 MiB or more are pending: 0, enableBlock's error (nothing
  // counted), or the commit's error (still pending, so the next call commits again).
  int EnableBlock(uint64_t offset, uint64_t length);
  int Flush();
  // Whether EnableBlock of length bytes would commit: a caller makes what the marks stand for
  // durable first.
  bool WouldCommit(uint64_t length) const { return m_pending + length >= kCommitBytes; }
  bool IsEnabledBlock(uint64_t offset, uint64_t length);

 private:
  ObrTesvinBitmap& m_bitmap;
  uint64_t m_pending = 0;
};

// The file work both bitmaps share (obr_tesvin_bitmap.cc).
namespace tesvin_bitmap {
// A header of the format with the given fields, into the first 0x100 bytes of image.
struct HeaderFields {
  const char* title_id;
  const uint8_t* identity;
  uint32_t block_size;
  uint8_t byte1e;
  uint64_t package_size;
  const uint8_t* digest;
  uint64_t bits_size;
};
void WriteHeader(unsigned char* image, const HeaderFields& fields);
void Put32(unsigned char* p, uint32_t v);
// Reads a bitmap file whole: the file's length error; kObrErrBadBitmapFile when shorter than
// 0x100 + trailer bytes, without the magic, or not exactly 0x100 + n + trailer bytes for its
// header's sizes; kObrErrNoMemory; the read's error; kObrErrShortRead.
int ReadFile(const char* path, unsigned trailer, ObrBuffer& image);
// Creates or truncates path, writes the bytes, syncs and closes it: 0, kObrErrStreamShortWrite,
// or the file system's error.
int WriteFileSynced(const char* path, const ObrBuffer& image);
// Syncs the folder that holds path.
int SyncFolderOf(const char* path);
}  // namespace tesvin_bitmap

}  // namespace obr
