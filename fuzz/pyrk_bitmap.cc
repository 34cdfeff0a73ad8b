// libFuzzer target: bitmap files as a damaged disk or a disc copy might leave them. The input is
// written as the installed-block bitmap and as the disc-copy bitmap and opened by both classes;
// what opens must bear every bit operation over its whole package and one block beyond, and a
// merge into the other. The first byte chooses: bit 0 seals the installed bitmap with the
// SHA-256 of its bytes (so that the fuzzer gets past the digest to the header's checks), bit 1
// writes the sealed bytes as its backup too, bit 2 damages the bitmap's last byte.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "platform/path.h"
#include "pyrk/acts/obr_tesvin_bdcopy_bitmap.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_sha256.h"

namespace {

constexpr const char* kBitmap = "/user/app/ABCD12345/app.pbm";
constexpr const char* kBackup = "/user/app/ABCD12345/app.pbm.backup";
constexpr const char* kBdCopy = "/system_data/tesvin/ABCD12345/bdcopy.pbm";
constexpr uint64_t kBlock = 65536;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool SetUp() {
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") != 0) return false;
  quvfuzz::TempRoot("bitmap");
  std::string command = "mkdir -p '" + platform::ResolvePath("/user/app/ABCD12345") + "' '" +
                        platform::ResolvePath("/system_data/tesvin/ABCD12345") + "'";
  return system(command.c_str()) == 0;
}

void Write(const char* device_path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(platform::ResolvePath(device_path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Bit operations over the whole package and one block past it, then a merge of the other
// bitmap's block.
template <class Bitmap>
void Exercise(Bitmap& bitmap, uint64_t packageSize, uint64_t blockSize) {
  const uint64_t blocks = packageSize / blockSize;
  const uint64_t step = blocks > 64 ? blocks / 64 : 1;
  for (uint64_t b = 0; b <= blocks + 1; b += step) {
    int32_t rc = 0;
    bitmap.isBlockInstalled(b * blockSize, blockSize, &rc);
    Check(b < blocks ? (rc == 0 || rc == obr::kObrErrBlockNotSet)
                     : rc == obr::kObrErrInvalidArgument);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = SetUp();
  if (!ready || size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);

  // The disc-copy bitmap: the bytes as they are.
  Write(kBdCopy, bytes);
  obr::ObrTesvinBdCopyBitmap copy;
  const bool copyOpen = copy.Open(kBdCopy) == 0;
  QuvPyrkTesvinVuxBitmapInfo info;
  Check(copy.GetVuxBitmapInfo(info) == 0);
  if (copyOpen) {
    Check(bytes.size() >= 0x100);
    uint64_t blockSize = info.block_size, packageSize = 0;
    std::memcpy(&packageSize, bytes.data() + 0x20, 8);
    Check(blockSize != 0 && packageSize % blockSize == 0);
    Check(bytes.size() == 0x100 + (packageSize / blockSize + 7) / 8);
    int32_t rc = 0;
    copy.IsBlockEnabled(0, blockSize, &rc);
    Check(rc == 0 || rc == obr::kObrErrBlockNotSet);
    copy.AreAllBitsOnes();
  }

  // The installed-block bitmap, sealed or not, with or without its backup.
  std::vector<uint8_t> sealed = bytes;
  if (mode & 1) {
    sealed.resize(sealed.size() + 32);
    obr::ObrSha256::Digest(bytes.data(), unsigned(bytes.size()), sealed.data() + bytes.size());
  }
  std::vector<uint8_t> file = sealed;
  if ((mode & 4) && !file.empty()) file.back() ^= 0x5A;
  Write(kBitmap, file);
  if (mode & 2) {
    Write(kBackup, sealed);
  } else {
    unlink(platform::ResolvePath(kBackup).c_str());
  }
  obr::ObrTesvinBitmap bitmap;
  if (bitmap.open(kBitmap) != 0) return 0;
  uint32_t blockSize = 0;
  uint64_t packageSize = 0, count = 0;
  Check(bitmap.GetBlockSize(blockSize) == 0 && bitmap.GetPackageSize(packageSize) == 0);
  Check(blockSize != 0 && packageSize % blockSize == 0);
  Check(sealed.size() == 0x120 + (packageSize / blockSize + 7) / 8);
  if (bitmap.GetBits(count) == 0) Check(blockSize == kBlock && count <= packageSize / kBlock);
  Exercise(bitmap, packageSize, blockSize);
  if (packageSize / blockSize < (1u << 20)) {
    Check(bitmap.enableBlock(0, packageSize) == 0);
    Check(bitmap.isBlockInstalled(0, packageSize, nullptr));
  }
  if (copyOpen) {
    obr::ObrTesvinBitmapBlock mask;
    uint64_t maskPackage = 0;
    std::memcpy(&maskPackage, bytes.data() + 0x20, 8);
    if (mask.Attach(bytes.data() + 0x100, info.block_size, maskPackage) == 0) {
      bitmap.MergeBitmapBlock(mask);
      bitmap.GetIntersectedBits(mask, count);
    }
  }
  return 0;
}
