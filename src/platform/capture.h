// The original platform's packet-capture device ("/dev/bpf0") on Linux: a packet socket that is
// bound to the interface named by BIOCSETIF and reads records in the device's own layout (a
// 26-byte header, then the frame, each record aligned to 4 bytes), with the device's ioctls and
// the platform's capture controls (state word, abort, drop-count reset).
//
// Conventions as in net.h: results >= 0 on success, the negated platform error number on failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::capture {

// The device's record header.
struct DeviceHeader {
  uint32_t seconds;  // the low half of a 64-bit second count
  uint32_t seconds_high;
  uint32_t microseconds;
  uint32_t reserved;
  uint32_t captured;
  uint32_t wire;
  uint16_t header_length;
};
inline constexpr size_t kDeviceHeaderSize = 26;
static_assert(offsetof(DeviceHeader, microseconds) == 8);
static_assert(offsetof(DeviceHeader, captured) == 16);
static_assert(offsetof(DeviceHeader, wire) == 20);
static_assert(offsetof(DeviceHeader, header_length) == 24);

// The device's statistics (BIOCGSTATS).
struct Stats {
  uint32_t received;
  uint32_t dropped;
};
static_assert(sizeof(Stats) == 8);

// Requests (the platform's numbers).
enum : uint32_t {
  kIoctlSetBufferLength = 0xC0044266,  // BIOCSBLEN, unsigned in/out
  kIoctlImmediate = 0x80044270,        // BIOCIMMEDIATE, unsigned
  kIoctlSetInterface = 0x8020426C,     // BIOCSETIF, 32-byte request holding the name
  kIoctlGetStats = 0x4008426F,         // BIOCGSTATS, Stats
  kIoctlNonBlocking = 0x8004667E,      // FIONBIO, int
  // The platform's capture controls.
  kIoctlGetState = 0x40044290,    // uint32_t state word
  kIoctlSetState = 0x80044291,    // uint32_t state word
  kIoctlAbort = 0x80044292,       // int value: sets kStateAborted and wakes a blocked read
  kIoctlResetDrops = 0x20004293,  // no argument
};
// State word bits: bit 0 belongs to the reader (header written); bit 2 is set by an abort.
inline constexpr uint32_t kStateStarted = 0x1;
inline constexpr uint32_t kStateAborted = 0x4;

// The smallest and largest buffer lengths the device takes.
inline constexpr unsigned kMinBufferLength = 32;
inline constexpr unsigned kMaxBufferLength = 4u << 20;

// Opens the capture device "/dev/bpfN" (the only device names known). The device is unattached
// until BIOCSETIF and captures nothing. Returns its descriptor.
int Open(const char* device);
int Close(int fd);
int Ioctl(int fd, uint32_t request, void* argument);
// Reads what the device holds (at least one record unless non-blocking), at most `size` bytes and
// never more than the buffer length. 0 never means end of file; -kEAGAIN when non-blocking and
// empty; -kEAborted when an abort came (the abort bit is then cleared).
int Read(int fd, void* buffer, unsigned size);

}  // namespace platform::capture
