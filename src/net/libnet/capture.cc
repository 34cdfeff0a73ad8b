// Packet capture in the libpcap file format over the platform's capture device.
#include <cstring>

#include "net/libnet/libnet_internal.h"
#include "net/libnet/quv_net_if.h"
#include "platform/capture.h"

namespace {

namespace pc = platform::capture;

constexpr char kDevice[] = "/dev/bpf0";
// A buffer_length below this fails as invalid.
constexpr int kMinBufferLength = 2048;
constexpr size_t kMaxNameLength = 31;
// Returned as the error code when the name is longer than kMaxNameLength.
constexpr int kNameTooLong = 63;
constexpr size_t kIfRequestSize = 32;
// Device records start on 4-byte boundaries within a read.
constexpr int kDeviceAlign = 4;

// The libpcap global header: magic, version 2.4, zone 0, accuracy 0, snapshot 65535, Ethernet.
struct PcapHeader {
  uint32_t magic;
  uint16_t major;
  uint16_t minor;
  int32_t zone;
  uint32_t accuracy;
  uint32_t snaplen;
  uint32_t linktype;
};
// The header is 24 bytes (4+2+2+4+4+4+4). Callers size the first read by kQuvNetPcapHeaderSize, so
// the two must agree.
static_assert(sizeof(PcapHeader) == kQuvNetPcapHeaderSize);
constexpr PcapHeader kPcapHeader = {0xA1B2C3D4, 2, 4, 0, 0, 65535, 1};

struct PcapRecord {
  uint32_t seconds;
  uint32_t microseconds;
  uint32_t captured;
  uint32_t wire;
};
static_assert(sizeof(PcapRecord) == kQuvNetPcapRecordHeaderSize);

int Device(auto&& call) { return libnet_syscall(call); }

// Rewrites device records into libpcap records at the front of the buffer; returns the bytes of
// libpcap records.
int Convert(uint8_t* buffer, size_t got) {
  // Works in place: each record's data is moved down to just after its new 16-byte header. The
  // loop stops at the first partial record or bad header, and any bytes after that point are
  // dropped.
  size_t in = 0, out = 0;
  while (in + pc::kDeviceHeaderSize <= got) {
    pc::DeviceHeader h{};
    std::memcpy(&h, buffer + in, pc::kDeviceHeaderSize);
    size_t data = in + h.header_length;
    if (h.header_length < pc::kDeviceHeaderSize || data + h.captured > got) break;
    PcapRecord r{h.seconds, h.microseconds, h.captured, h.wire};
    std::memcpy(buffer + out, &r, sizeof r);
    // memmove is used because the source and destination lie in the same buffer.
    std::memmove(buffer + out + sizeof r, buffer + data, h.captured);
    // The next device record starts at the following 4-byte boundary. For example, data that ends
    // at byte 45 is followed by a record at 48.
    out += sizeof r + h.captured;
    in = (data + h.captured + kDeviceAlign - 1) & ~size_t(kDeviceAlign - 1);
  }
  return int(out);
}

}  // namespace

int quvNetDumpCreate(const char* name, int buffer_length, int flags) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  if (!name || buffer_length < kMinBufferLength) return libnet_make_errno(kQuvNetErrorInvalid);
  if (std::strlen(name) > kMaxNameLength) return libnet_make_errno(QuvNetErrnoCode(kNameTooLong));
  // A flags value of 0 means eth0. Only one of the three exact values is accepted, so any
  // combination fails as invalid.
  if (flags == 0) flags = kQuvNetDumpEth0;
  int number;
  switch (flags) {
    case kQuvNetDumpEth0: number = kQuvNetIfEth0; break;
    case kQuvNetDumpWlan0: number = kQuvNetIfWlan0; break;
    case kQuvNetDumpWlan1: number = kQuvNetIfWlan1; break;
    default: return libnet_make_errno(kQuvNetErrorInvalid);
  }
  int fd = Device([&] { return pc::Open(kDevice); });
  if (fd < 0) return libnet_make_errno(fd);
  unsigned length = unsigned(buffer_length);
  unsigned one = 1;
  char request[kIfRequestSize] = {};
  // The name fits with a terminator, since it was checked against kMaxNameLength.
  std::strncpy(request, quvNetGetIfName(number), sizeof request - 1);
  // Each ioctl runs only if every earlier one succeeded.
  int rc = Device([&] { return pc::Ioctl(fd, pc::kIoctlSetBufferLength, &length); });
  if (rc >= 0) rc = Device([&] { return pc::Ioctl(fd, pc::kIoctlImmediate, &one); });
  if (rc >= 0) {
    rc = Device([&] { return pc::Ioctl(fd, pc::kIoctlSetInterface, request); });
    // An absent interface leaves the capture unattached.
    if (rc == QuvNetErrnoCode(6)) rc = 0;
  }
  // The device is closed on any failure, so no descriptor is left open.
  if (rc < 0) {
    pc::Close(fd);
    return libnet_make_errno(rc);
  }
  // The device descriptor itself serves as the id for read, destroy and abort.
  return fd;
}

int quvNetDumpRead(int id, void* buffer, int size, int* flags) {
  // The only bit flags may carry in is the non-blocking one.
  if (size < 0 || !buffer || (flags && (*flags & ~kQuvNetDumpNonBlocking)))
    return libnet_make_errno(kQuvNetErrorInvalid);
  uint32_t state = 0;
  int rc = Device([&] { return pc::Ioctl(id, pc::kIoctlGetState, &state); });
  if (rc < 0) return libnet_make_errno(rc);
  int result;
  // An abort is reported once: the flag is cleared, so the next read goes on normally.
  if (state & pc::kStateAborted) {
    state &= ~pc::kStateAborted;
    Device([&] { return pc::Ioctl(id, pc::kIoctlSetState, &state); });
    return libnet_make_errno(kQuvNetErrorAborted);
  }
  // The first read after create returns only the 24-byte global header and marks the capture
  // started. Every later read returns records.
  if (!(state & pc::kStateStarted)) {
    // The caller's buffer must hold the whole header.
    if (size < kQuvNetPcapHeaderSize) return libnet_make_errno(kQuvNetErrorInvalid);
    std::memcpy(buffer, &kPcapHeader, sizeof kPcapHeader);
    state |= pc::kStateStarted;
    rc = Device([&] { return pc::Ioctl(id, pc::kIoctlSetState, &state); });
    if (rc < 0) return libnet_make_errno(rc);
    result = kQuvNetPcapHeaderSize;
  } else {
    // Blocking is chosen afresh on each read, from that call's flags.
    int nonblocking = (flags && (*flags & kQuvNetDumpNonBlocking)) ? 1 : 0;
    rc = Device([&] { return pc::Ioctl(id, pc::kIoctlNonBlocking, &nonblocking); });
    if (rc < 0) return libnet_make_errno(rc);
    int got = Device([&] { return pc::Read(id, buffer, unsigned(size)); });
    if (got < 0) return libnet_make_errno(got);
    // Returns the converted byte count, which is what the caller gets.
    result = Convert(static_cast<uint8_t*>(buffer), size_t(got));
  }
  pc::Stats stats{};
  // Drops are reported only when flags is given, by overwriting it with kQuvNetDumpDropped. The
  // drop count is then reset, so each loss is reported once.
  if (Device([&] { return pc::Ioctl(id, pc::kIoctlGetStats, &stats); }) >= 0 && stats.dropped &&
      flags) {
    *flags = kQuvNetDumpDropped;
    Device([&] { return pc::Ioctl(id, pc::kIoctlResetDrops, nullptr); });
  }
  return result;
}

int quvNetDumpDestroy(int id) {
  int rc = Device([&] { return pc::Close(id); });
  return rc < 0 ? libnet_make_errno(rc) : 0;
}

int quvNetDumpAbort(int id, int value) {
  int rc = Device([&] { return pc::Ioctl(id, pc::kIoctlAbort, &value); });
  return rc < 0 ? libnet_make_errno(rc) : 0;
}
