// The system-software image of the update benchmarks: a served file whose 64-bit words differ
// with their offset (so that misplaced bytes show), and a byte-for-byte comparison of two files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <vector>

namespace update_bench {

inline constexpr uint64_t kMiB = 1024 * 1024;

// Writes `size` bytes (a multiple of kMiB) to `path`; false when the write failed.
inline bool WriteServed(const std::filesystem::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 words(66);
  std::vector<uint64_t> block(kMiB / 8);
  for (uint64_t at = 0; at < size; at += kMiB) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = words() ^ (at + i * 8);
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(kMiB));
  }
  return bool(out);
}

// The arguments "[DIR] [MIB]" of the benchmark `name`: DIR (default "<name>.bench" under the
// current folder) made absolute, emptied and given the device root's "root/update" and the
// subfolders named; MIB (default 1024) as bytes. False, with a message, for a size out of 1 to
// 2048 MiB.
inline bool BenchFolder(int argc, char** argv, const char* name,
                        std::initializer_list<const char*> subfolders, std::filesystem::path* dir,
                        uint64_t* size) {
  *dir = std::filesystem::absolute(argc > 1 ? argv[1] : std::string(name) + ".bench");
  *size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) * kMiB;
  if (*size == 0 || *size > (1ULL << 31)) {
    std::fprintf(stderr, "%s: 1 to 2048 MiB\n", name);
    return false;
  }
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  std::filesystem::create_directories(*dir / "root/update", ec);
  for (const char* sub : subfolders) std::filesystem::create_directories(*dir / sub, ec);
  return true;
}

inline bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), std::streamsize(bx.size()));
    y.read(by.data(), std::streamsize(by.size()));
    if (x.gcount() != y.gcount() || std::memcmp(bx.data(), by.data(), size_t(x.gcount())) != 0) {
      return false;
    }
  }
  return x.eof() && y.eof();
}

}  // namespace update_bench
