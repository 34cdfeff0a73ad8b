/*
 * Keeps one bit per package block in a bitmap file that is held whole in memory, and writes it
 * back so that a crash never loses both copies. ObrTesvinBitmapBlock reads and sets bits in a
 * buffer it does not own. ObrTesvinBitmapImage owns the file's bytes and attaches that block to
 * the bits right after the 0x100-byte header. ObrTesvinBitmap adds create, open and commit, each
 * under one process-wide mutex: open checks the file and then its backup by length and SHA-256
 * trailer, and commit reseals the trailer and rewrites the backup before the file.
 * ObrTesvinBitmapEnabler counts enabled bytes and commits once enough are pending, and again when
 * it is destroyed.
 */
#include "pyrk/acts/obr_tesvin_bitmap.h"

#include <cstring>
#include <limits>

#include "core/quv_kernel.h"
#include "mox/thread.h"
#include "platform/durable.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_sha256.h"
#include "pyrk/tasks/obr_task_path_util.h"

namespace obr {
namespace {

using Format = ObrTesvinBitmapFormat;

// Where the bitmap code reports from (the second number of its error lines).
constexpr int kLocRangeDetached = 101;
constexpr int kLocMergeDetached = 102;
constexpr int kLocCountDetached = 103;
constexpr int kLocCountBlockSize = 104;
constexpr int kLocMaskDetached = 105;
constexpr int kLocMaskBlockSize = 106;
constexpr int kLocMaskPackageSize = 107;

constexpr unsigned char kMagic[4] = {'p', 'd', 'b', 'm'};
constexpr uint32_t kOne = 1;

// Every installed-block bitmap of the process.
mox::thread::Mutex g_global_bitmap_mutex("QuvTesvinBitmap");

// Least significant byte first, like every multi-byte field of the format: the version 0x0990 is
// stored as 90 09.
void Put16(unsigned char* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Little-endian read: bytes 00 00 01 00 give 0x10000, the 65,536-byte block size.
uint32_t Get32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const unsigned char* p) {
  return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32;
}

// Block 0 is 0x80 of byte 0. Block 9 is in byte 1 with mask 0x80 >> (9 % 8) = 0x40.
uint8_t Mask(uint64_t block) {
  return uint8_t(0x80u >> (block % 8));
}

// The digest of everything but the last 32 bytes, into those bytes (compute) or against them.
void Seal(ObrBuffer& image) {
  // The image here is at least header plus digest long, because ReadFile refuses shorter files and
  // Create sizes it that way, so body does not wrap.
  unsigned body = image.size() - Format::kDigestSize;
  ObrSha256::Digest(image.begin(), body, image.begin() + body);
}
bool Sealed(const ObrBuffer& image) {
  unsigned body = image.size() - Format::kDigestSize;
  unsigned char digest[Format::kDigestSize];
  ObrSha256::Digest(image.begin(), body, digest);
  return std::memcmp(digest, image.begin() + body, sizeof digest) == 0;
}

// The bitmap file and its backup, each checked whole (trailer, digest).
int CheckFile(const char* path, ObrBuffer& image) {
  // The length and layout checks run first, with the 32-byte digest as the trailer; the digest is
  // compared only on an image of the right size.
  int rc = tesvin_bitmap::ReadFile(path, Format::kDigestSize, image);
  if (rc < 0) return rc;
  return Sealed(image) ? 0 : kObrErrBadBitmapFile;
}

// Backup, folder, bitmap, folder. Each write makes its file afresh (whatever stood at the name is
// removed first), and a file system may put a folder's unsynced changes on the disk in any order:
// the backup's new entry is synced before the bitmap's old one is touched, so at every moment one
// of the two names holds a whole image on the disk, the old one or the new.
int WriteWithBackup(const char* path, const ObrBuffer& image) {
  obrstring backup;
  int rc = ObrTaskPathUtil::GetBackupPath(path, backup);
  if (rc < 0) return rc;
  rc = tesvin_bitmap::WriteFileSynced(backup.c_str(), image);
  if (rc < 0) return rc;
  rc = tesvin_bitmap::SyncFolderOf(path);
  if (rc < 0) return rc;
  // Every failure before this line leaves the bitmap's old file untouched, and the backup is then
  // the only file that changed.
  rc = tesvin_bitmap::WriteFileSynced(path, image);
  if (rc < 0) return rc;
  return tesvin_bitmap::SyncFolderOf(path);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared file work.

namespace tesvin_bitmap {

// Little-endian like Put16 and Put64. It is declared in the header with the shared file work, so
// it sits outside the unnamed namespace.
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Only the listed fields are written. Every other header byte, including the 16 bytes at 0xB0,
// keeps what the buffer held, which is why Create zeroes its buffer first.
void WriteHeader(unsigned char* image, const HeaderFields& f) {
  std::memcpy(image + Format::kMagicAt, kMagic, sizeof kMagic);
  std::memcpy(image + Format::kTitleIdAt, f.title_id, Format::kTitleIdSize);
  std::memcpy(image + Format::kIdentityAt, f.identity, Format::kIdentitySize);
  Put16(image + Format::kVersionAt, Format::kVersion);
  Put32(image + Format::kBlockSizeAt, f.block_size);
  image[Format::kByte1EAt] = f.byte1e;
  Put64(image + Format::kPackageSizeAt, f.package_size);
  std::memcpy(image + Format::kPackageDigestAt, f.digest, Format::kPackageDigestSize);
  Put32(image + Format::kOneAt, kOne);
  Put32(image + Format::kBitsOffsetAt, Format::kHeaderSize);
  // bits_size fits in 32 bits at the largest package: 200 × 2^32 bytes in 64 KiB blocks is
  // 13,107,200 blocks, which is 1,638,400 bytes of bits.
  Put32(image + Format::kBitsSizeAt, uint32_t(f.bits_size));
}

int ReadFile(const char* path, unsigned trailer, ObrBuffer& image) {
  unsigned long long length = 0;
  int rc = ObrFileUT::GetFileLength(path, length);
  if (rc < 0) return rc;
  // This rejects files too short to hold a header and trailer before any open or read happens.
  if (length < Format::kHeaderSize + trailer) return kObrErrBadBitmapFile;

  ObrFileEx file;
  rc = file.Open(path, kObrOpenReadOnly);
  if (rc < 0) return rc;
  // The header first: a file whose length its sizes do not give is refused before its bytes are
  // taken, and no bit operation can reach past the bits that are loaded.
  unsigned char header[Format::kHeaderSize];
  unsigned long long done = 0;
  rc = file.Read(header, sizeof header, &done);
  if (rc < 0) return rc;
  if (done < sizeof header) return kObrErrShortRead;
  uint64_t bits = 0;
  // Any block size that divides the package size passes here, not only 64 KiB. Example: a 256 MiB
  // package with 64 KiB blocks has 4096 blocks and 512 bytes of bits, so with a 32-byte trailer
  // the file must be exactly 256 + 512 + 32 = 800 bytes. The bound on bits keeps unsigned(length)
  // below in range.
  if (std::memcmp(header + Format::kMagicAt, kMagic, sizeof kMagic) != 0 ||
      ObrTesvinBitmapBlock::CalcBitmapSize(Get64(header + Format::kPackageSizeAt),
                                           Get32(header + Format::kBlockSizeAt), bits) != 0 ||
      bits > std::numeric_limits<unsigned>::max() - Format::kHeaderSize - trailer ||
      length != Format::kHeaderSize + bits + trailer) {
    return kObrErrBadBitmapFile;
  }

  ObrBuffer whole;
  if (whole.resize(unsigned(length)) != 0) return kObrErrNoMemory;
  // The header already read is copied in, and the loop goes on after it, so the header is not read
  // twice.
  std::memcpy(whole.begin(), header, sizeof header);
  unsigned long long got = sizeof header;
  while (got < length) {
    rc = file.Read(whole.begin() + got, length - got, &done);
    if (rc < 0) return rc;
    // A read of zero bytes means the file ended before its measured length; that becomes
    // kObrErrShortRead below.
    if (done == 0) break;
    got += done;
  }
  if (got < length) return kObrErrShortRead;
  // The caller's buffer changes only on success; on any error above it keeps what it held.
  image.swap(whole);
  return 0;
}

int WriteFileSynced(const char* path, const ObrBuffer& image) {
  ObrFileEx file;
  int rc = file.Create(path);
  if (rc < 0) return rc;
  unsigned long long done = 0;
  rc = file.Write(image.begin(), image.size(), &done);
  // A write that reports success but takes fewer bytes than the image holds counts as a failure,
  // so Sync is skipped.
  if (rc == 0 && done < image.size()) rc = kObrErrStreamShortWrite;
  if (rc == 0) rc = file.Sync();
  // Close runs even after a failed write or sync. The first error wins, otherwise Close's result
  // is returned.
  int closed = file.Close();
  return rc < 0 ? rc : closed;
}

int SyncFolderOf(const char* path) {
  // "/data/p.pbm" gives the folder "/data". A path with no slash at all is refused rather than
  // taken as the current folder.
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return kObrErrInvalidArgument;
  // A file at the top lies in "/" itself.
  const obrstring folder(path, slash == path ? 1 : size_t(slash - path));
  int e = platform::durable::SyncDir(folder.c_str());
  return e == 0 ? 0 : quvKernelError(e);
}

}  // namespace tesvin_bitmap

// ---------------------------------------------------------------------------------------------
// ObrTesvinBitmapBlock

int ObrTesvinBitmapBlock::Attach(uint8_t* bits, uint64_t blockSize, uint64_t packageSize) {
  // Only the sizes are checked; the length of the buffer at bits is the caller's promise. The
  // block size is not required to be 64 KiB here.
  uint64_t bytes = 0;
  if (bits == nullptr || CalcBitmapSize(packageSize, blockSize, bytes) != 0) {
    return kObrErrInvalidArgument;
  }
  m_buff_addr = bits;
  m_block_size = blockSize;
  m_package_size = packageSize;
  // A fresh attach starts unmodified, so only changes made after it trigger a commit.
  m_modified = false;
  return 0;
}

int ObrTesvinBitmapBlock::Detach() {
  *this = ObrTesvinBitmapBlock();
  return 0;
}

int ObrTesvinBitmapBlock::CalcBitmapSize(uint64_t packageSize, uint64_t blockSize,
                                         uint64_t& bytes) {
  if (packageSize == 0 || blockSize == 0 || packageSize % blockSize != 0) {
    return kObrErrInvalidArgument;
  }
  // Rounds up to whole bytes: 3 blocks need (3 + 7) / 8 = 1 byte, and 9 blocks need 2.
  bytes = (packageSize / blockSize + 7) / 8;
  return 0;
}

int ObrTesvinBitmapBlock::CheckRange(uint64_t offset, uint64_t length) const {
  if (m_buff_addr == nullptr) {
    ObrLogError(kObrUnitTesvinBitmap, kLocRangeDetached, "\n");
    return kObrErrFailed;
  }
  // Keeps a zero divisor away from the modulo below.
  if (m_block_size == 0) return kObrErrFailed;
  // The offset is compared first so that m_package_size - offset cannot wrap. With a 4-block
  // package, offset 3 blocks and length 2 blocks is refused because only 1 block remains.
  if (offset % m_block_size != 0 || length % m_block_size != 0 || offset > m_package_size ||
      length > m_package_size - offset) {
    return kObrErrInvalidArgument;
  }
  return 0;
}

bool ObrTesvinBitmapBlock::IsSet(uint64_t block) const {
  // No bounds check: callers pass only blocks below package size / block size, after CheckRange or
  // from those counts.
  return (m_buff_addr[block / 8] & Mask(block)) != 0;
}

int ObrTesvinBitmapBlock::SetBits(uint64_t offset, uint64_t length) {
  if (int rc = CheckRange(offset, length); rc < 0) return rc;
  // end is exclusive: offset 0x20000 and length 0x20000 with 64 KiB blocks cover blocks 2 and 3.
  // m_modified flips only when a bit really changes, so re-enabling set blocks leaves commit with
  // nothing to write.
  for (uint64_t b = offset / m_block_size, end = (offset + length) / m_block_size; b < end; ++b) {
    if (!IsSet(b)) {
      m_buff_addr[b / 8] |= Mask(b);
      m_modified = true;
    }
  }
  return 0;
}

int ObrTesvinBitmapBlock::CheckBits(uint64_t offset, uint64_t length) const {
  if (int rc = CheckRange(offset, length); rc < 0) return rc;
  for (uint64_t b = offset / m_block_size, end = (offset + length) / m_block_size; b < end; ++b) {
    // Stops at the first clear block.
    if (!IsSet(b)) return kObrErrBlockNotSet;
  }
  return 0;
}

bool ObrTesvinBitmapBlock::AreAllBitsOnes() const {
  // Covers the whole package. A detached block logs and yields false.
  return CheckBits(0, m_package_size) == 0;
}

int ObrTesvinBitmapBlock::MergeBits(const ObrTesvinBitmapBlock& mask) {
  if (m_buff_addr == nullptr) {
    ObrLogError(kObrUnitTesvinBitmap, kLocMergeDetached, "\n");
    return kObrErrFailed;
  }
  if (mask.m_buff_addr == nullptr) return kObrErrInvalidArgument;
  // Merging a buffer into itself changes nothing, so it returns before the size checks.
  if (mask.m_buff_addr == m_buff_addr) return 0;
  if (mask.m_block_size != m_block_size || mask.m_package_size > m_package_size ||
      mask.m_package_size == 0 || m_block_size == 0 || mask.m_package_size % m_block_size != 0) {
    return kObrErrInvalidArgument;
  }
  // The mask may cover fewer blocks than this bitmap; only its own bytes are visited. Example: 10
  // blocks span 2 bytes, and the last byte keeps its top 10 % 8 = 2 bits, because 0xFF00 >> 2
  // truncated to 8 bits is 0xC0.
  const uint64_t blocks = mask.m_package_size / m_block_size;
  const uint64_t bytes = (blocks + 7) / 8;
  for (uint64_t i = 0; i < bytes; ++i) {
    uint8_t bits = mask.m_buff_addr[i];
    // Only the mask's own blocks count: stray bits past its last block stay out.
    if (i == bytes - 1 && blocks % 8 != 0) bits &= uint8_t(0xFF00u >> (blocks % 8));
    if (bits != 0 && bits != m_buff_addr[i]) {
      m_buff_addr[i] |= bits;
      m_modified = true;
    }
  }
  return 0;
}

// Counting is refused unless the block size is exactly 64 KiB, the installed-block bitmap's one
// size.
int ObrTesvinBitmapBlock::CheckCountable() const {
  if (m_buff_addr == nullptr) {
    ObrLogError(kObrUnitTesvinBitmap, kLocCountDetached, "Buffer must not be null.\n");
    return kObrErrNoAct;
  }
  if (m_block_size != Format::kBlockSize) {
    ObrLogError(kObrUnitTesvinBitmap, kLocCountBlockSize, "Blocksize must be %lu bytes.\n",
                (unsigned long)Format::kBlockSize);
    return kObrErrNoAct;
  }
  return 0;
}

int ObrTesvinBitmapBlock::GetBits(uint64_t& count) const {
  if (int rc = CheckCountable(); rc < 0) return rc;
  const uint64_t blocks = m_package_size / m_block_size;
  uint64_t n = 0;
  // Whole bytes are counted with popcount, and the tail blocks one by one, so stray bits past the
  // last block never count. With 10 blocks, byte 0 is popcounted and blocks 8 and 9 are tested
  // singly.
  for (uint64_t i = 0; i < blocks / 8; ++i) n += unsigned(__builtin_popcount(m_buff_addr[i]));
  for (uint64_t b = blocks / 8 * 8; b < blocks; ++b) n += IsSet(b) ? 1 : 0;
  count = n;
  return 0;
}

int ObrTesvinBitmapBlock::GetIntersectedBits(const ObrTesvinBitmapBlock& mask,
                                             uint64_t& count) const {
  if (int rc = CheckCountable(); rc < 0) return rc;
  if (mask.m_buff_addr == nullptr) {
    ObrLogError(kObrUnitTesvinBitmap, kLocMaskDetached, "mask.m_buff_addr == nullptr\n");
    return kObrErrInvalidArgument;
  }
  if (mask.m_block_size != Format::kBlockSize) {
    ObrLogError(kObrUnitTesvinBitmap, kLocMaskBlockSize, "mask.m_block_size != m_block_size\n");
    return kObrErrInvalidArgument;
  }
  if (mask.m_package_size != m_package_size) {
    ObrLogError(kObrUnitTesvinBitmap, kLocMaskPackageSize,
                "mask.m_package_size != m_package_size\n");
    return kObrErrInvalidArgument;
  }
  // With the mask being this same bitmap, the intersection is the bitmap itself.
  if (&mask == this) return GetBits(count);
  const uint64_t blocks = m_package_size / m_block_size;
  uint64_t n = 0;
  for (uint64_t i = 0; i < blocks / 8; ++i) {
    n += unsigned(__builtin_popcount(m_buff_addr[i] & mask.m_buff_addr[i]));
  }
  for (uint64_t b = blocks / 8 * 8; b < blocks; ++b) n += IsSet(b) && mask.IsSet(b) ? 1 : 0;
  count = n;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ObrTesvinBitmapImage

int ObrTesvinBitmapImage::Take(const char* path, ObrBuffer& image) {
  // After the swap the caller's buffer holds the previous bytes, and the header words below are
  // read from the new image.
  m_image.swap(image);
  // The block points into m_image's storage, so it stays valid only until m_image is resized;
  // Unload detaches first for that reason.
  int rc = m_block.Attach(m_image.begin() + Format::kHeaderSize, Word32(Format::kBlockSizeAt),
                          Word64(Format::kPackageSizeAt));
  if (rc < 0) return rc;
  m_path = path;
  return 0;
}

void ObrTesvinBitmapImage::Unload() {
  // Detached before the bytes go, so the block never points at freed memory.
  m_block.Detach();
  m_image.resize(0);
  m_path.clear();
}

// No bounds check; this is used only with header offsets while an image is loaded.
uint32_t ObrTesvinBitmapImage::Word32(unsigned at) const {
  return Get32(m_image.begin() + at);
}

uint64_t ObrTesvinBitmapImage::Word64(unsigned at) const {
  return Get64(m_image.begin() + at);
}

// ---------------------------------------------------------------------------------------------
// ObrTesvinBitmap

ObrTesvinBitmap::~ObrTesvinBitmap() {
  // Uncommitted bits are dropped here, so call commit first to keep them.
  close();
}

int ObrTesvinBitmap::Create(const CreateParam& param) {
  // Static, yet it takes the shared mutex, so its file writes never interleave with another
  // instance's commit.
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  if (param.path == nullptr || param.block_size != Format::kBlockSize ||
      param.package_size > Format::kMaxPackageSize) {
    return kObrErrInvalidArgument;
  }
  uint64_t bits = 0;
  int rc = ObrTesvinBitmapBlock::CalcBitmapSize(param.package_size, param.block_size, bits);
  if (rc < 0) return rc;
  ObrBuffer image;
  // Header, bits and digest: 800 bytes for a 256 MiB package.
  rc = image.resize(unsigned(Format::kHeaderSize + bits + Format::kDigestSize));
  if (rc < 0) return rc;
  // Every block starts clear, and the header bytes WriteHeader leaves alone are zero.
  std::memset(image.begin(), 0, image.size());
  tesvin_bitmap::WriteHeader(image.begin(), {param.title_id, param.identity, param.block_size,
                                             param.byte1e, param.package_size, param.digest, bits});
  Seal(image);
  // The file's old content stays readable until the new backup is whole on the disk.
  return WriteWithBackup(param.path, image);
}

int ObrTesvinBitmap::open(const char* path) {
  {
    mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
    Unload();
  }
  // The mutex is released between the unload and the load, so other instances may run in between
  // while this one holds nothing.
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  if (path == nullptr) return kObrErrInvalidArgument;
  ObrBuffer image;
  // Any failure of the file, including its absence, falls back to the backup.
  if (CheckFile(path, image) < 0) {
    obrstring backup;
    if (ObrTaskPathUtil::GetBackupPath(path, backup) < 0 || CheckFile(backup.c_str(), image) < 0) {
      return kObrErrBadBitmapFile;
    }
    // The backup is whole: the file becomes its copy again. The backup stays as it is, so a
    // repair cut short is done again at the next open.
    tesvin_bitmap::WriteFileSynced(path, image);
  }
  return Take(path, image);
}

int ObrTesvinBitmap::close() {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  Unload();
  return 0;
}

int ObrTesvinBitmap::enableBlock(uint64_t offset, uint64_t length) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  int rc = m_block.SetBits(offset, length);
  return rc < 0 ? rc : 0;
}

int ObrTesvinBitmap::MergeBitmapBlock(const ObrTesvinBitmapBlock& mask) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  return m_block.MergeBits(mask);
}

bool ObrTesvinBitmap::isBlockInstalled(uint64_t offset, uint64_t length, int32_t* result) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  int rc = m_block.CheckBits(offset, length);
  if (result != nullptr) *result = rc;
  return rc == 0;
}

int ObrTesvinBitmap::commit() {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  // Nothing changed means 0 with no disk work. This is checked before IsLoaded, so a closed bitmap
  // also returns 0 here.
  if (!m_block.isModified()) return 0;
  if (!IsLoaded()) return kObrErrNoAct;
  // The bits were changed in place inside m_image, so only the trailer needs recomputing.
  Seal(m_image);
  int rc = WriteWithBackup(m_path.c_str(), m_image);
  if (rc < 0) return rc;
  // Cleared only after both files and their folder are synced; a failure keeps the next commit
  // writing.
  m_block.clearModified();
  return 0;
}

int ObrTesvinBitmap::GetBlockSize(uint32_t& out) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  if (!IsLoaded()) return kObrErrNoAct;
  out = Word32(Format::kBlockSizeAt);
  return 0;
}

int ObrTesvinBitmap::GetPackageSize(uint64_t& out) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  if (!IsLoaded()) return kObrErrNoAct;
  out = Word64(Format::kPackageSizeAt);
  return 0;
}

int ObrTesvinBitmap::GetBits(uint64_t& count) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  if (!IsLoaded()) return kObrErrNoAct;
  int rc = m_block.GetBits(count);
  return rc < 0 ? rc : 0;
}

int ObrTesvinBitmap::GetIntersectedBits(const ObrTesvinBitmapBlock& mask, uint64_t& count) {
  mox::thread::ScopedLock<mox::thread::Mutex> lock(g_global_bitmap_mutex);
  if (!IsLoaded()) return kObrErrNoAct;
  int rc = m_block.GetIntersectedBits(mask, count);
  return rc < 0 ? rc : 0;
}

// ---------------------------------------------------------------------------------------------
// ObrTesvinBitmapEnabler

ObrTesvinBitmapEnabler::~ObrTesvinBitmapEnabler() {
  // The commit's error is dropped, since a destructor cannot return it.
  m_bitmap.commit();
}

int ObrTesvinBitmapEnabler::EnableBlock(uint64_t offset, uint64_t length) {
  int rc = m_bitmap.enableBlock(offset, length);
  if (rc < 0) return rc;
  // Counts the bytes asked for, including blocks that were already set. kCommitBytes is 32 MiB,
  // which is 512 blocks of 64 KiB, so enabling one block at a time commits on the 512th call.
  m_pending += length;
  if (m_pending < kCommitBytes) return 0;
  rc = m_bitmap.commit();
  if (rc < 0) return rc;
  // Reset only after a successful commit, so a failed one is retried on the next call.
  m_pending = 0;
  return 0;
}

int ObrTesvinBitmapEnabler::Flush() {
  int rc = m_bitmap.commit();
  // On failure the pending count stays, and the next EnableBlock commits again.
  if (rc == 0) m_pending = 0;
  return rc;
}

bool ObrTesvinBitmapEnabler::IsEnabledBlock(uint64_t offset, uint64_t length) {
  // Takes no lock of its own; isBlockInstalled locks the shared mutex.
  return m_bitmap.isBlockInstalled(offset, length, nullptr);
}

}  // namespace obr
