#include "platform/capture.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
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
constexpr unsigned kSnapLength = 65535;

struct Device {
  int fd = -1;
  int abort_fd = -1;
  std::mutex mutex;  // guards the fields below
  uint32_t state = 0;
  unsigned buffer_length = kDefaultBufferLength;
  bool nonblocking = false;
  bool immediate = false;
  uint64_t received = 0;
  uint64_t dropped = 0;
  std::vector<uint8_t> frame;  // one frame read ahead that did not fit the last read
  DeviceHeader frame_header{};
  bool frame_pending = false;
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

// Reads one frame into d.frame; 1 read, 0 nothing queued, or a negated error.
int ReadFrame(Device& d) {
  d.frame.resize(kSnapLength);
  char control[CMSG_SPACE(sizeof(timeval))];
  iovec iov{d.frame.data(), d.frame.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n = recvmsg(d.fd, &m, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return errno == EAGAIN ? 0 : Fail();
  timeval tv{};
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP)
      std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
  DeviceHeader& h = d.frame_header;
  h = DeviceHeader{};
  h.seconds = uint32_t(tv.tv_sec);
  h.seconds_high = uint32_t(uint64_t(tv.tv_sec) >> 32);
  h.microseconds = uint32_t(tv.tv_usec);
  h.wire = uint32_t(n);
  h.captured = uint32_t(size_t(n) < d.frame.size() ? size_t(n) : d.frame.size());
  h.header_length = kDeviceHeaderSize;
  d.frame_pending = true;
  return 1;
}

size_t Aligned(size_t n) { return (n + 3) & ~size_t(3); }

}  // namespace

int Open(const char* device) {
  if (!device || std::strncmp(device, "/dev/bpf", 8) != 0 || device[8] < '0' || device[8] > '9')
    return -kENOENT;
  // Protocol 0 receives nothing until BIOCSETIF binds the socket to an interface.
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail();
  int on = 1;
  int rcvbuf = int(kDefaultBufferLength);
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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
      if (v < kMinBufferLength) v = kMinBufferLength;
      if (v > kMaxBufferLength) v = kMaxBufferLength;
      d->buffer_length = v;
      // The kernel keeps about as many bytes queued as the device's buffer would.
      int rcvbuf = int(v);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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
      char name[IF_NAMESIZE];
      std::memcpy(name, argument, IF_NAMESIZE);
      name[IF_NAMESIZE - 1] = '\0';
      unsigned index = if_nametoindex(name);
      if (!index) return -kENXIO;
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
    if (!d->frame_pending) {
      int rc = ReadFrame(*d);
      if (rc < 0) return used ? int(used) : rc;
      if (rc == 0) {
        if (used || nonblocking) return used ? int(used) : -kEAGAIN;
        pollfd p[2] = {{d->fd, POLLIN, 0}, {d->abort_fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return Fail();
        if (take_abort()) return -kEAborted;
        continue;
      }
    }
    DeviceHeader& h = d->frame_header;
    size_t captured = h.captured;
    size_t record = kDeviceHeaderSize + captured;
    if (used + record > limit) {
      // Cut a frame that can never fit the buffer; otherwise keep it for the next read.
      if (used == 0) {
        captured = limit > kDeviceHeaderSize ? limit - kDeviceHeaderSize : 0;
        h.captured = uint32_t(captured);
        record = kDeviceHeaderSize + captured;
      } else {
        return int(used);
      }
    }
    std::memcpy(out + used, &h, kDeviceHeaderSize);
    std::memcpy(out + used + kDeviceHeaderSize, d->frame.data(), captured);
    d->frame_pending = false;
    size_t next = used + Aligned(record);
    if (next > limit) return int(used + record);
    std::memset(out + used + record, 0, next - used - record);
    used = next;
  }
}

}  // namespace platform::capture
