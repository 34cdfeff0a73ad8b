#include "tests/support/process_memory.h"

#include <alloca.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes it has handed out (its header is not installed with
// every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quvtest {
namespace {

constexpr uint64_t kMask64 = 0x0101010101010101ull * kSecretMask;
// A mapping larger than this is a sanitizer's shadow (terabytes, reserved without data).
constexpr uint64_t kLargestMapping = uint64_t(1) << 30;
constexpr size_t kChunk = size_t(1) << 20;
// Each chunk read reaches this far into the next, so that a window that starts near the end of
// one is whole.
constexpr size_t kOverlap = 16;
constexpr uint32_t kBuckets = 1024;

uint64_t Load(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t Bucket(uint64_t v) {
  return uint32_t((v * 0x9E3779B97F4A7C15ull) >> 54) & (kBuckets - 1);
}

// Every 8-byte window of every secret, masked, by the bucket of its masked value.
struct Windows {
  struct Window {
    uint64_t masked;  // the window's 8 bytes, masked
    uint64_t next;    // the 8 bytes after it, masked
    size_t secret;
    int32_t link;
  };
  std::vector<Window> windows;
  int32_t head[kBuckets];

  explicit Windows(const std::vector<std::string>& secrets) {
    for (int32_t& h : head) h = -1;
    for (size_t s = 0; s < secrets.size(); ++s) {
      const std::string& m = secrets[s];
      for (size_t o = 0; o + 16 <= m.size(); ++o) {
        Window w{Load(m.data() + o), Load(m.data() + o + 8), s, -1};
        uint32_t b = Bucket(w.masked);
        w.link = head[b];
        head[b] = int32_t(windows.size());
        windows.push_back(w);
      }
    }
  }
  // The secret whose 16 bytes stand at `p` (8-byte aligned in memory), or -1.
  long Match(const char* p) const {
    uint64_t v = Load(p) ^ kMask64;
    for (int32_t k = head[Bucket(v)]; k >= 0; k = windows[size_t(k)].link) {
      const Window& w = windows[size_t(k)];
      if (w.masked == v && w.next == (Load(p + 8) ^ kMask64)) return long(w.secret);
    }
    return -1;
  }
};

// The text of a file of /proc ("" when it cannot be read).
std::string ReadWhole(const char* path) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(fd);
  return text;
}

struct Mapping {
  uint64_t start, end;
  std::string name;
};

std::vector<Mapping> ReadableMappings() {
  std::vector<Mapping> out;
  std::istringstream lines(ReadWhole("/proc/self/maps"));
  for (std::string line; std::getline(lines, line);) {
    unsigned long long start = 0, end = 0;
    char perms[8] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s%n", &start, &end, perms, &consumed) <
        3) {
      continue;
    }
    if (perms[0] != 'r' || end - start > kLargestMapping) continue;
    std::string name = line.substr(size_t(consumed));
    name.erase(0, name.find_first_not_of(' '));
    if (name == "[vvar]" || name == "[vsyscall]") continue;
    out.push_back({start, end, name.empty() ? std::string("[anonymous ") + perms + "]" : name});
  }
  return out;
}

// A "<key>: <n> kB" line of /proc/self/status, in bytes; 0 when it is not there.
uint64_t StatusBytes(const char* key) {
  const std::string prefix = std::string(key) + ":";
  std::istringstream lines(ReadWhole("/proc/self/status"));
  for (std::string line; std::getline(lines, line);) {
    unsigned long long kib = 0;
    if (line.rfind(prefix, 0) == 0 && std::sscanf(line.c_str() + prefix.size(), "%llu", &kib) == 1)
      return uint64_t(kib) * 1024;
  }
  return 0;
}

}  // namespace

size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

uint64_t ResidentBytes() {
  return StatusBytes("VmRSS");
}

uint64_t PeakResidentBytes() {
  return StatusBytes("VmHWM");
}

bool ResetPeakResident() {
  int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // "5" sets the peak resident count back to the resident count of now.
  bool done = write(fd, "5", 1) == 1;
  close(fd);
  return done;
}

std::string MaskedSecret(std::string_view prefix, size_t length, uint32_t seed) {
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (char c : prefix) out.push_back(char(c ^ kSecretMask));
  uint32_t x = seed * 2654435761u + 12345u;
  while (out.size() < length) {
    x = x * 1103515245u + 12345u;
    out.push_back(char(kDigits[(x >> 16) % 62] ^ kSecretMask));
  }
  return out;
}

std::string MaskedHex(const std::string& masked) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : masked) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

void Unmask(const std::string& masked, char* out) {
  for (size_t i = 0; i < masked.size(); ++i) out[i] = char(masked[i] ^ kSecretMask);
  out[masked.size()] = '\0';
}

__attribute__((noinline)) void LeaveCopyOnStack(const std::string& masked) {
  // The block's start is the frame's deepest byte.
  char* area = static_cast<char*>(alloca(8 * 1024));
  Unmask(masked, area);
  asm volatile("" : : "r"(area) : "memory");
}

std::vector<std::string> FindInProcessMemory(const std::vector<std::string>& masked) {
  std::vector<std::string> found;
  Windows windows(masked);
  // The chunk buffer lies outside every heap, and its own range is not searched.
  size_t bufferSize = kChunk + kOverlap;
  void* mapped =
      mmap(nullptr, bufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return {"the search buffer could not be made"};
  char* buffer = static_cast<char*>(mapped);
  const uint64_t bufferStart = reinterpret_cast<uintptr_t>(buffer);
  const uint64_t bufferEnd = bufferStart + bufferSize;
  int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    munmap(mapped, bufferSize);
    return {"/proc/self/mem cannot be read"};
  }
  std::vector<bool> seen;
  for (const Mapping& m : ReadableMappings()) {
    seen.assign(masked.size(), false);
    // The mapping but the buffer, which the kernel may have merged into it.
    std::vector<std::pair<uint64_t, uint64_t>> parts;
    if (m.end <= bufferStart || m.start >= bufferEnd) {
      parts.push_back({m.start, m.end});
    } else {
      if (m.start < bufferStart) parts.push_back({m.start, bufferStart});
      if (bufferEnd < m.end) parts.push_back({bufferEnd, m.end});
    }
    for (const auto& [start, end] : parts) {
      for (uint64_t at = start; at < end; at += kChunk) {
        size_t want = size_t(std::min<uint64_t>(kChunk + kOverlap, end - at));
        ssize_t got = pread(mem, buffer, want, off_t(at));
        if (got < 16) continue;
        // Windows at 8-byte aligned addresses: any 23 bytes in a row of a secret hold one.
        for (size_t p = size_t((8 - at % 8) % 8); p + 16 <= size_t(got) && p < kChunk; p += 8) {
          long s = windows.Match(buffer + p);
          if (s < 0 || seen[size_t(s)]) continue;
          seen[size_t(s)] = true;
          char where[64];
          std::snprintf(where, sizeof where, " +0x%llx", (unsigned long long)(at + p - m.start));
          found.push_back(std::to_string(s) + " " + m.name + where);
        }
      }
    }
  }
  close(mem);
  explicit_bzero(buffer, bufferSize);
  munmap(mapped, bufferSize);
  return found;
}

}  // namespace quvtest
