// Which 64 KiB blocks of a package the disc copy has brought over: the file "bdcopy.pbm" in the
// title's Tesvin folder. Created here with every bit clear when a disc copy is registered; the
// copy sets the bits, and this class only reads the file back while the copy runs.
//
// The format is the installed-block bitmap's ("pdbm", obr_tesvin_bitmap.h) with any non-zero
// block size, no digest trailer and no backup: exactly 0x100 + n bytes. The four words at 0xB0
// describe the range to copy: 1, 0, the file offset of the bits byte that holds the range's
// first block (0x100 + range offset / (8 x block size)), and the low 32 bits of its length.
//
// Every instance shares one mutex, "QuvTesvinBdCopyBitmap" (not the installed bitmap's).
#pragma once

#include <cstdint>

#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/service/quv_pyrk.h"

namespace obr {

class ObrTesvinBdCopyBitmap : public ObrTesvinBitmapImage {
 public:
  struct CreateParam {
    const char* path = nullptr;
    char title_id[ObrTesvinBitmapFormat::kTitleIdSize] = {};
    uint8_t identity[ObrTesvinBitmapFormat::kIdentitySize] = {};
    uint32_t block_size = 0;  // not 0
    uint8_t byte1e = 0;
    uint64_t package_size = 0;  // at most 200 x 2^32, a multiple of the block size, not 0
    uint64_t range_offset = 0;  // a multiple of 8 x block size: the range starts on a byte
    uint64_t range_length = 0;  // range offset + length at most the package size
    uint8_t digest[ObrTesvinBitmapFormat::kPackageDigestSize] = {};
  };

  ObrTesvinBdCopyBitmap() = default;
  ~ObrTesvinBdCopyBitmap();
  ObrTesvinBdCopyBitmap(const ObrTesvinBdCopyBitmap&) = delete;
  ObrTesvinBdCopyBitmap& operator=(const ObrTesvinBdCopyBitmap&) = delete;

  // kObrErrInvalidArgument for bad parameters (nothing written); kObrErrNoMemory;
  // kObrErrStreamShortWrite; the file system's errors. The file is synced before the answer.
  static int Create(const CreateParam& param);
  // Loads the file: its length error; kObrErrBadBitmapFile unless it has the magic "pdbm" and is
  // exactly 0x100 + n bytes for its header's sizes; kObrErrNoMemory; the read's errors;
  // kObrErrShortRead.
  int Open(const char* path);
  int Close();
  bool IsBlockEnabled(uint64_t offset, uint64_t length, int32_t* result);
  // False when nothing is loaded.
  bool AreAllBitsOnes();
  // Sets in the installed-block bitmap every block set here (its MergeBitmapBlock).
  int MergeInto(ObrTesvinBitmap& installed);
  // From the loaded header and path; with nothing loaded the record's first word and its bytes
  // 8 to 155 become 0. Bytes 4 to 7 are never written. Always 0.
  int GetVuxBitmapInfo(QuvPyrkTesvinVuxBitmapInfo& info);
};

}  // namespace obr
