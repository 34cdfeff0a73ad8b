/*
 * Creates the disc-copy bitmap file and reads it back. Create checks its parameters, builds a
 * zeroed image of header plus bit bytes, writes the header and the range words, then syncs the
 * file and its folder. Open reads the file outside the one process-wide mutex and takes that mutex
 * only to hand the image to Take. The queries run under the same mutex and go either to the
 * attached bitmap block or to header words of the loaded image.
 */
#include "pyrk/acts/obr_tesvin_bdcopy_bitmap.h"

#include <cstring>

#include "mox/thread.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

using Format = ObrTesvinBitmapFormat;

// The range words at 0xB0.
constexpr unsigned kRangeOneAt = Format::kRangeAt;
constexpr unsigned kRangeZeroAt = Format::kRangeAt + 4;
constexpr unsigned kRangeBitsAt = Format::kRangeAt + 8;
constexpr unsigned kRangeLengthAt = Format::kRangeAt + 12;
constexpr uint32_t kRangeOne = 1;

// Every disc-copy bitmap of the process.
mox::thread::Mutex g_global_bitmap_mutex("QuvTesvinBdCopyBitmap");

}  // namespace

ObrTesvinBdCopyBitmap::~ObrTesvinBdCopyBitmap() {
  Close();
}

int ObrTesvinBdCopyBitmap::Create(const CreateParam& param) {
  // The lock is held across the whole write, so every other bitmap of the process waits for this
  // file I/O.
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  const uint64_t bs = param.block_size;
  // The offset must be a multiple of 8 x block size, so the range starts on a bits byte. Because
  // the offset is first checked against the package size, the length is compared with package size
  // minus offset, and that subtraction cannot wrap.
  if (param.path == nullptr || bs == 0 || param.package_size > Format::kMaxPackageSize ||
      param.range_offset % (8 * bs) != 0 || param.range_offset > param.package_size ||
      param.range_length > param.package_size - param.range_offset) {
    return kObrErrInvalidArgument;
  }
  uint64_t bits = 0;
  // Here bits is a byte count: it is added to kHeaderSize to give the image length.
  int rc = ObrTesvinBitmapBlock::CalcBitmapSize(param.package_size, bs, bits);
  if (rc < 0) return rc;
  ObrBuffer image;
  // The image length must fit the unsigned that resize takes; a sum that would overflow is
  // answered as kObrErrNoMemory.
  if (bits > 0xFFFFFFFFu - Format::kHeaderSize) return kObrErrNoMemory;
  rc = image.resize(unsigned(Format::kHeaderSize + bits));
  if (rc < 0) return rc;
  // Zeroing leaves every block bit clear and every unwritten header byte 0.
  std::memset(image.begin(), 0, image.size());
  tesvin_bitmap::WriteHeader(image.begin(), {param.title_id, param.identity, param.block_size,
                                             param.byte1e, param.package_size, param.digest, bits});
  tesvin_bitmap::Put32(image.begin() + kRangeOneAt, kRangeOne);
  tesvin_bitmap::Put32(image.begin() + kRangeZeroAt, 0);
  // With 64 KiB blocks, a range at 1,572,864 gives 1,572,864 / 524,288 = 3, so the word is
  // kHeaderSize + 3.
  tesvin_bitmap::Put32(image.begin() + kRangeBitsAt,
                       uint32_t(Format::kHeaderSize + param.range_offset / (8 * bs)));
  // Only the low 32 bits of the length are kept.
  tesvin_bitmap::Put32(image.begin() + kRangeLengthAt, uint32_t(param.range_length));
  rc = tesvin_bitmap::WriteFileSynced(param.path, image);
  if (rc < 0) return rc;
  // The folder is synced as well, so the new file's entry is on the disk before success is
  // answered.
  return tesvin_bitmap::SyncFolderOf(param.path);
}

int ObrTesvinBdCopyBitmap::Open(const char* path) {
  {
    mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
    // The old image is dropped first, so a failed read or a null path leaves nothing loaded.
    Unload();
  }
  if (path == nullptr) return kObrErrInvalidArgument;
  // Read without the lock: the copy may be writing the file meanwhile, and other bitmaps need
  // not wait for this read.
  ObrBuffer image;
  int rc = tesvin_bitmap::ReadFile(path, 0, image);
  if (rc < 0) return rc;
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  // Open answers whatever Take answers.
  return Take(path, image);
}

int ObrTesvinBdCopyBitmap::Close() {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  Unload();
  return 0;
}

bool ObrTesvinBdCopyBitmap::IsBlockEnabled(uint64_t offset, uint64_t length, int32_t* result) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  // The caller gets CheckBits' raw code; the block counts as enabled only when that code is 0.
  int rc = m_block.CheckBits(offset, length);
  if (result != nullptr) *result = rc;
  return rc == 0;
}

bool ObrTesvinBdCopyBitmap::AreAllBitsOnes() {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  // A bitmap with nothing attached answers false before the block is asked.
  return m_block.isAttached() && m_block.AreAllBitsOnes();
}

int ObrTesvinBdCopyBitmap::MergeInto(ObrTesvinBitmap& installed) {
  // This bitmap's mutex first, the installed bitmap's inside it: nothing takes them the other way.
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  return installed.MergeBitmapBlock(m_block);
}

int ObrTesvinBdCopyBitmap::GetVuxBitmapInfo(QuvPyrkTesvinVuxBitmapInfo& info) {
  // Under the lock as well: an Open on another thread swaps the image.
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  if (!IsLoaded()) {
    // With nothing loaded, every numeric field and the whole path are zeroed.
    info.range_word = 0;
    info.range_bits_offset = 0;
    info.range_length = 0;
    info.block_size = 0;
    std::memset(info.path, 0, sizeof info.path);
    return 0;
  }
  // These words are read from the loaded header at their fixed offsets.
  info.range_word = Word32(kRangeOneAt);
  info.range_bits_offset = Word32(kRangeBitsAt);
  info.range_length = Word32(kRangeLengthAt);
  info.block_size = Word32(Format::kBlockSizeAt);
  // At most 128 characters; a path that long fills the field without a terminator.
  const size_t n = m_path.size() < sizeof info.path ? m_path.size() : sizeof info.path;
  std::memcpy(info.path, m_path.data(), n);
  // The rest of the field is zeroed: a 20-character path leaves bytes 20 to 127 as 0, so it is
  // terminated and no stale bytes remain.
  std::memset(info.path + n, 0, sizeof info.path - n);
  return 0;
}

}  // namespace obr
