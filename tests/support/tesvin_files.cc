/*
 * Builds the byte image of a block bitmap file from its fields, and hashes buffers with OpenSSL's
 * SHA-256. Build uses Put to fill a zero-filled 0x100-byte header, appends the bitmap bytes, and
 * then, when trailer is set, appends the SHA-256 of everything before it. BitsSize gives the
 * bitmap length that both the header word at 0xAC and the default zero bitmap use.
 */
#include "tests/support/tesvin_files.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace quvtest {
namespace {

// Little-endian, into a buffer that grows to hold it.
void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  if (b.size() < at + size_t(bytes)) b.resize(at + size_t(bytes), 0);
  // The lowest byte goes first: v 0x0990 over 2 bytes at 0x14 stores 0x90, then 0x09.
  for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

}  // namespace

size_t PdbmFile::BitsSize() const {
  // A zero block size yields an empty bitmap instead of a division by zero.
  if (blockSize == 0) return 0;
  // Whole blocks are divided down first, then rounded up to bytes: 16 blocks of 65536 give (16 +
  // 7) / 8 = 2 bytes.
  return size_t((packageSize / blockSize + 7) / 8);
}

std::vector<uint8_t> PdbmFile::Build() const {
  const size_t n = BitsSize();
  std::vector<uint8_t> b(0x100, 0);
  std::memcpy(b.data(), magic.data(), std::min<size_t>(magic.size(), 4));
  std::memcpy(b.data() + 0x04, titleId.data(), std::min<size_t>(titleId.size(), 10));
  std::memcpy(b.data() + 0x0E, identity.data(), identity.size());
  Put(b, 0x14, 0x0990, 2);
  Put(b, 0x18, blockSize, 4);
  b[0x1E] = byte1e;
  Put(b, 0x20, packageSize, 8);
  std::memcpy(b.data() + 0x60, digest.data(), digest.size());
  Put(b, 0xA0, 1, 4);
  Put(b, 0xA8, 0x100, 4);
  Put(b, 0xAC, n, 4);
  for (size_t i = 0; i < range.size(); ++i) Put(b, 0xB0 + 4 * i, range[i], 4);
  // With no explicit bits, the bitmap is n zero bytes, so no block is marked. Explicit bits are
  // appended as given, whatever their length against the n written at 0xAC.
  if (bits.empty()) {
    b.resize(0x100 + n, 0);
  } else {
    b.insert(b.end(), bits.begin(), bits.end());
  }
  if (trailer) {
    // The trailer hashes the header and the bitmap together, so with n of 2 the file is 0x100 + 2
    // + 32 = 290 bytes.
    std::array<uint8_t, 32> d = Sha256(b.data(), b.size());
    b.insert(b.end(), d.begin(), d.end());
  }
  return b;
}

std::array<uint8_t, 32> Sha256(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> d{};
  SHA256(data, size, d.data());
  return d;
}

std::string WriteDiscPackage(const TempRoot& root, const std::string& titleId,
                             const PkgHeader& header, size_t size) {
  std::vector<uint8_t> bytes = header.Build();
  if (bytes.size() < size) bytes.resize(size, 0);
  std::string path = "/mnt/disc/app/" + titleId + "/app.pkg";
  root.WriteFile(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

}  // namespace quvtest
