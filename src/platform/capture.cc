#include "platform/capture.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errno.h"

namespace platform::capture {
namespace {

constexpr unsigned kDefaultBufferLength = 4096;
// The kernel's capture ring: blocks of 128 KiB (a whole frame of the largest snapshot fits one),
// as many as the device's buffer length asks for, at least two.
constexpr unsigned kBlockSize = 1u << 17;
constexpr unsigned kFrameSize = 2048;  // the kernel's bookkeeping unit inside a block
constexpr unsigned kMinBlocks = 2;
constexpr unsigned kRetireImmediateMs = 1;
constexpr unsigned kRetireBufferedMs = 100;

struct Device {
  int fd = -1;
  int abort_fd = -1;
  std::mutex mutex;  // guards the fields up to `dropped`
  uint32_t state = 0;
  unsigned buffer_length = kDefaultBufferLength;
  bool nonblocking = false;
  bool immediate = false;
  uint64_t received = 0;
  uint64_t dropped = 0;
  // The ring, made when the device is attached; read by the one reader.
  uint8_t* ring = nullptr;
  size_t ring_size = 0;
  unsigned blocks = 0;
  unsigned block = 0;                // the block being read
  const uint8_t* frame = nullptr;    // next frame of that block (null: block not started)
  unsigned frames_left = 0;
};

std::mutex g_mutex;
std::map<int, std::shared_ptr<Device>> g_devices;

std::shared_ptr<Device> Find(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_devices.find(fd);
  return it == g_devices.end() ? nullptr : it->second;
}

int Fail() { return -FromLinuxErrno(errno); }

// Adds the kernel's counts since the last look to the device's totals (the kernel's reading
// resets them).
void CollectStats(Device& d) {
  tpacket_stats st{};
  socklen_t len = sizeof st;
  if (getsockopt(d.fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) {
    d.received += st.tp_packets;
    d.dropped += st.tp_drops;
  }
}

size_t Aligned(size_t n) { return (n + 3) & ~size_t(3); }

int MakeRing(Device& d) {
  int version = TPACKET_V3;
  if (setsockopt(d.fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) < 0) return Fail();
  unsigned blocks = (d.buffer_length + kBlockSize - 1) / kBlockSize;
  if (blocks < kMinBlocks) blocks = kMinBlocks;
  tpacket_req3 req{};
  req.tp_block_size = kBlockSize;
  req.tp_block_nr = blocks;
  req.tp_frame_size = kFrameSize;
  req.tp_frame_nr = (kBlockSize / kFrameSize) * blocks;
  req.tp_retire_blk_tov = d.immediate ? kRetireImmediateMs : kRetireBufferedMs;
  if (setsockopt(d.fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) < 0) return Fail();
  size_t size = size_t(kBlockSize) * blocks;
  void* ring = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, 0);
  if (ring == MAP_FAILED) return Fail();
  d.ring = static_cast<uint8_t*>(ring);
  d.ring_size = size;
  d.blocks = blocks;
  d.block = 0;
  d.frame = nullptr;
  return 0;
}

tpacket_block_desc* BlockAt(Device& d, unsigned i) {
  return reinterpret_cast<tpacket_block_desc*>(d.ring + size_t(i) * kBlockSize);
}

// Takes the next filled block when none is being read; false when the kernel has none ready.
bool NextBlock(Device& d) {
  if (d.frame) return true;
  if (!d.ring) return false;
  tpacket_block_desc* b = BlockAt(d, d.block);
  if (!(__atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) return false;
  d.frame = reinterpret_cast<const uint8_t*>(b) + b->hdr.bh1.offset_to_first_pkt;
  d.frames_left = b->hdr.bh1.num_pkts;
  return true;
}

// Hands the current block back to the kernel.
void ReleaseBlock(Device& d) {
  tpacket_block_desc* b = BlockAt(d, d.block);
  __atomic_store_n(&b->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
  d.block = (d.block + 1) % d.blocks;
  d.frame = nullptr;
}

}  // namespace

int Open(const char* device) {
  if (!device || std::strncmp(device, "/dev/bpf", 8) != 0 || device[8] < '0' || device[8] > '9')
    return -kENOENT;
  // Protocol 0 receives nothing until BIOCSETIF binds the socket to an interface.
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail();
  auto d = std::make_shared<Device>();
  d->fd = fd;
  d->abort_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d->abort_fd < 0) {
    int e = Fail();
    close(fd);
    return e;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_devices[fd] = d;
  return fd;
}

int Close(int fd) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(fd);
    if (it == g_devices.end()) return -kEBADF;
    d = it->second;
    g_devices.erase(it);
  }
  if (d->ring) munmap(d->ring, d->ring_size);
  close(d->abort_fd);
  close(d->fd);
  return 0;
}

int Ioctl(int fd, uint32_t request, void* argument) {
  auto d = Find(fd);
  if (!d) return -kEBADF;
  if (!argument && request != kIoctlResetDrops) return -kEFAULT;
  std::lock_guard<std::mutex> lock(d->mutex);
  switch (request) {
    case kIoctlSetBufferLength: {
      unsigned v;
      std::memcpy(&v, argument, sizeof v);
      if (d->ring) return -kEINVAL;  // as the device: only before it is attached
      if (v < kMinBufferLength) v = kMinBufferLength;
      if (v > kMaxBufferLength) v = kMaxBufferLength;
      d->buffer_length = v;
      std::memcpy(argument, &v, sizeof v);
      return 0;
    }
    case kIoctlImmediate: {
      unsigned v;
      std::memcpy(&v, argument, sizeof v);
      d->immediate = v != 0;
      return 0;
    }
    case kIoctlSetInterface: {
      if (d->ring) return -kEINVAL;
      char name[IF_NAMESIZE];
      std::memcpy(name, argument, IF_NAMESIZE);
      name[IF_NAMESIZE - 1] = '\0';
      unsigned index = if_nametoindex(name);
      if (!index) return -kENXIO;
      int rc = MakeRing(*d);
      if (rc < 0) return rc;
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = int(index);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) return Fail();
      // Counting starts with the attachment.
      CollectStats(*d);
      d->received = d->dropped = 0;
      return 0;
    }
    case kIoctlGetStats: {
      CollectStats(*d);
      Stats s{uint32_t(d->received), uint32_t(d->dropped)};
      std::memcpy(argument, &s, sizeof s);
      return 0;
    }
    case kIoctlNonBlocking: {
      int v;
      std::memcpy(&v, argument, sizeof v);
      d->nonblocking = v != 0;
      return 0;
    }
    case kIoctlGetState: std::memcpy(argument, &d->state, sizeof d->state); return 0;
    case kIoctlSetState: std::memcpy(&d->state, argument, sizeof d->state); return 0;
    case kIoctlAbort: {
      d->state |= kStateAborted;
      uint64_t one = 1;
      if (write(d->abort_fd, &one, sizeof one) < 0) return Fail();
      return 0;
    }
    case kIoctlResetDrops:
      CollectStats(*d);
      d->dropped = 0;
      return 0;
    default: return -kENOTTY;
  }
}

int Read(int fd, void* buffer, unsigned size) {
  auto d = Find(fd);
  if (!d) return -kEBADF;
  if (!buffer) return -kEFAULT;
  auto take_abort = [&]() {
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!(d->state & kStateAborted)) return false;
    d->state &= ~kStateAborted;
    uint64_t v;
    while (read(d->abort_fd, &v, sizeof v) > 0) {
    }
    return true;
  };
  if (take_abort()) return -kEAborted;
  unsigned limit;
  bool nonblocking;
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    limit = size < d->buffer_length ? size : d->buffer_length;
    nonblocking = d->nonblocking;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  size_t used = 0;
  for (;;) {
    if (!NextBlock(*d)) {
      if (used) return int(used);
      if (nonblocking) return -kEAGAIN;
      pollfd p[2] = {{d->fd, POLLIN, 0}, {d->abort_fd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return Fail();
      if (take_abort()) return -kEAborted;
      continue;
    }
    while (d->frames_left) {
      const auto* f = reinterpret_cast<const tpacket3_hdr*>(d->frame);
      size_t captured = f->tp_snaplen;
      size_t record = kDeviceHeaderSize + captured;
      if (used + record > limit) {
        if (used) return int(used);
        // A frame larger than the whole buffer is cut to fit it.
        captured = limit > kDeviceHeaderSize ? limit - kDeviceHeaderSize : 0;
        record = kDeviceHeaderSize + captured;
      }
      DeviceHeader h{};
      h.seconds = f->tp_sec;
      h.microseconds = f->tp_nsec / 1000;
      h.captured = uint32_t(captured);
      h.wire = f->tp_len;
      h.header_length = kDeviceHeaderSize;
      std::memcpy(out + used, &h, kDeviceHeaderSize);
      std::memcpy(out + used + kDeviceHeaderSize, d->frame + f->tp_mac, captured);
      d->frame += f->tp_next_offset;
      --d->frames_left;
      size_t next = used + Aligned(record);
      if (next > limit) {
        if (!d->frames_left) ReleaseBlock(*d);
        return int(used + record);
      }
      std::memset(out + used + record, 0, next - used - record);
      used = next;
    }
    ReleaseBlock(*d);
  }
}

}  // namespace platform::capture
