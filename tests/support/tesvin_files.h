// Files of progressive installs for the tests, built from the formats' field tables apart from
// the readers' code: chunk tables ("qesk", qesk_table.h), block bitmap files ("pdbm", with the
// SHA-256 trailer computed by OpenSSL), and a game package on the simulated disc.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/pkg_header.h"
#include "tests/support/qesk_table.h"
#include "tests/support/temp_root.h"

namespace quvtest {

// ---------------------------------------------------------------------------------------------
// Bitmap files.

struct PdbmFile {
  std::string magic = "pdbm";
  std::string titleId = "ABCD12345";
  std::array<uint8_t, 6> identity{};
  uint32_t blockSize = 65536;
  uint8_t byte1e = 0;
  uint64_t packageSize = 65536;
  std::array<uint8_t, 32> digest{};
  std::array<uint32_t, 4> range{};  // the words at 0xB0 (disc-copy bitmap)
  std::vector<uint8_t> bits;        // default: n zero bytes
  bool trailer = true;              // the installed-block bitmap's SHA-256 trailer

  // n = ceil(package size / block size / 8).
  size_t BitsSize() const;
  std::vector<uint8_t> Build() const;
};

// SHA-256 by OpenSSL.
std::array<uint8_t, 32> Sha256(const uint8_t* data, size_t size);

// ---------------------------------------------------------------------------------------------
// The disc: "/mnt/disc/app/<title>/app.pkg", a package whose header is `header` (65,536 bytes
// of header, padded with zeros to `size` bytes when larger). Returns the device path.
std::string WriteDiscPackage(const TempRoot& root, const std::string& titleId,
                             const PkgHeader& header, size_t size = 0);

}  // namespace quvtest
