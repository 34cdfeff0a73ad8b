#include "platform/capture.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/errno.h"

namespace platform::capture {
namespace {

constexpr unsigned kDefaultBufferLength = 4096;
// The socket's receive buffer counts each frame's kernel bookkeeping as well as its bytes: it is
// given a few times the device's buffer length, so that about as many frames wait as the device
// would hold.
constexpr unsigned kReceiveBufferFactor = 4;
// Without immediate mode a read that has a record gathers more, up to the buffer length, for at
// most this long.
constexpr int kBufferedGatherMs = 100;

struct Device {
  int fd = -1;
  int abort_fd = -1;
  std::mutex mutex;  // guards the fields up to `dropped`
  uint32_t state = 0;
  unsigned buffer_length = kDefaultBufferLength;
  bool nonblocking = false;
  bool immediate = false;
  bool attached = false;
  uint64_t received = 0;
  uint64_t dropped = 0;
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

int64_t MonotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Receives the next waiting frame into `out` as one device record of at most `room` bytes (a
// frame longer than that is cut). Returns the record's length, 0 when the frame does not fit and
// `cut` is false (it stays queued), -kEAGAIN when nothing waits.
int ReceiveRecord(Device& d, uint8_t* out, size_t room, bool cut) {
  ssize_t length = recv(d.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (length < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -kEAGAIN : Fail();
  size_t captured = size_t(length);
  if (kDeviceHeaderSize + captured > room) {
    if (!cut) return 0;
    captured = room > kDeviceHeaderSize ? room - kDeviceHeaderSize : 0;
  }
  // The frame goes to its place behind the header; MSG_TRUNC gives its length on the wire.
  iovec iov{out + kDeviceHeaderSize, captured};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t wire = recvmsg(d.fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
  if (wire < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -kEAGAIN : Fail();
  if (size_t(wire) < captured) captured = size_t(wire);
  timespec stamp{};
  bool stamped = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      stamped = true;
    }
  }
  if (!stamped) clock_gettime(CLOCK_REALTIME, &stamp);
  DeviceHeader h{};
  h.seconds = uint32_t(uint64_t(stamp.tv_sec));
  h.seconds_high = uint32_t(uint64_t(stamp.tv_sec) >> 32);
  h.microseconds = uint32_t(stamp.tv_nsec / 1000);
  h.captured = uint32_t(captured);
  h.wire = uint32_t(wire);
  h.header_length = kDeviceHeaderSize;
  std::memcpy(out, &h, kDeviceHeaderSize);
  return int(kDeviceHeaderSize + captured);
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
      if (d->attached) return -kEINVAL;  // as the device: only before it is attached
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
      if (d->attached) return -kEINVAL;
      char name[IF_NAMESIZE];
      std::memcpy(name, argument, IF_NAMESIZE);
      name[IF_NAMESIZE - 1] = '\0';
      unsigned index = if_nametoindex(name);
      if (!index) return -kENXIO;
      int one = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) < 0) return Fail();
      int receive = int(d->buffer_length * kReceiveBufferFactor);
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive, sizeof receive) < 0 &&
          setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive) < 0)
        return Fail();
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = int(index);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) return Fail();
      d->attached = true;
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
  bool nonblocking, immediate;
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    limit = size < d->buffer_length ? size : d->buffer_length;
    nonblocking = d->nonblocking;
    immediate = d->immediate;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  size_t used = 0;
  int64_t gather_until = 0;
  for (;;) {
    int record = ReceiveRecord(*d, out + used, limit - used, used == 0);
    if (record > 0) {
      size_t next = used + Aligned(size_t(record));
      if (next >= limit) return int(used + size_t(record));
      std::memset(out + used + size_t(record), 0, next - used - size_t(record));
      used = next;
      if (!immediate && !gather_until) gather_until = MonotonicMs() + kBufferedGatherMs;
      continue;
    }
    if (record == 0) return int(used);  // the next frame does not fit behind these
    if (record != -kEAGAIN) return used ? int(used) : record;
    int wait_ms = -1;
    if (used) {
      if (immediate) return int(used);
      wait_ms = int(gather_until - MonotonicMs());
      if (wait_ms <= 0) return int(used);
    } else if (nonblocking) {
      return -kEAGAIN;
    }
    // Not disturbed by a signal: the wait simply starts again.
    pollfd p[2] = {{d->fd, POLLIN, 0}, {d->abort_fd, POLLIN, 0}};
    if (poll(p, 2, wait_ms) < 0 && errno != EINTR) return used ? int(used) : Fail();
    if (used) {
      // Records already taken are handed over; the abort ends the next read.
      std::lock_guard<std::mutex> lock(d->mutex);
      if (d->state & kStateAborted) return int(used);
    } else if (take_abort()) {
      return -kEAborted;
    }
  }
}

}  // namespace platform::capture
