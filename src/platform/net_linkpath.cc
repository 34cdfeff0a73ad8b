/*
 * Adds per-descriptor paths on top of Linux UDP sockets: reporting the receiving interface,
 * limited broadcasts through a chosen interface, and a packet-socket receive for a UDP socket
 * bound to the DHCP client port on any address. It also dispatches receives of ARP sockets. State
 * lives in three lock-free arrays indexed by descriptor number: g_flags picks the path, g_send_if
 * holds the interface set through kIpMulticastIf, and g_udp holds the kernel UDP socket. After
 * AfterBind swaps a descriptor for a packet socket, KernelFd returns that UDP socket for options,
 * names and sends. Forget clears a slot and closes the duplicate; without it, a reused descriptor
 * number would inherit the old flags.
 */
#include "platform/net_linkpath.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/errno.h"
#include "platform/net.h"
#include "platform/net_arp.h"
#include "platform/net_cmsg.h"
#include "platform/net_frame.h"

namespace platform::net::linkpath {
namespace {

// Descriptors at or above this get no path: Flags gives 0 and KernelFd returns the descriptor
// itself.
constexpr int kMaxDescriptors = 65536;

enum : uint8_t {
  kRecvIf = 0x1,  // the caller asked for the receiving interface
  kSendIf = 0x2,  // limited broadcasts go through g_send_if
  kLink = 0x4,    // the DHCP client port: receives from the packet socket, kernel UDP in g_udp
  kArp = 0x8,     // an ARP socket
};

// Per descriptor number, lock-free: sockets without a path here cost one load per call.
std::atomic<uint8_t> g_flags[kMaxDescriptors];
std::atomic<int> g_send_if[kMaxDescriptors];
// Stored plus one so that 0 means none while descriptor 0 stays usable.
std::atomic<int> g_udp[kMaxDescriptors];  // the UDP socket behind a DHCP client port, plus one

// The largest packet read from the link; DHCP messages are far smaller.
constexpr size_t kLinkPacketRoom = 4096;

bool InRange(int s) { return s >= 0 && s < kMaxDescriptors; }
// The acquire load pairs with the release stores in AttachLinkReceive and MarkArp, so a reader
// that sees kLink also sees the g_udp value stored before it.
uint8_t Flags(int s) { return InRange(s) ? g_flags[s].load(std::memory_order_acquire) : 0; }

int Fail() { return -FromLinuxErrno(errno); }

// A null value gives -kEFAULT and one shorter than an int gives -kEINVAL; a longer value has only
// its first int read.
int ReadInt(const void* value, unsigned length, int* out) {
  if (!value) return -kEFAULT;
  if (length < sizeof(int)) return -kEINVAL;
  std::memcpy(out, value, sizeof(int));
  return 0;
}

// Whether the interface has an IPv4 address (asked through the kernel socket k).
bool HasAddress(int k, int ifindex) {
  ifreq ifr{};
  // An unknown index counts as having no address, so SendOnce takes the raw link path for it.
  if (!if_indextoname(unsigned(ifindex), ifr.ifr_name)) return false;
  ifr.ifr_addr.sa_family = AF_INET;
  // SIOCGIFADDR succeeds only when the interface has an IPv4 address assigned.
  return ioctl(k, SIOCGIFADDR, &ifr) == 0;
}

// Puts the DHCP client port's packet socket in place of the UDP socket's descriptor number.
void AttachLinkReceive(int s, uint16_t port) {
  // SOCK_DGRAM on ETH_P_IP makes the kernel strip the Ethernet header, so packets start at the
  // IPv4 header that frame:: expects.
  int p = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (p < 0) return;  // without the privilege, broadcasts still come through the UDP socket
  sock_filter code[frame::kUdpPortFilterLength];
  frame::UdpPortFilter(code, port);
  sock_fprog program{frame::kUdpPortFilterLength, code};
  int one = 1;
  // The aux data carries TP_STATUS_CSUMNOTREADY for LinkReceive. If either option fails, ok is
  // false and s stays a plain UDP socket.
  bool ok = setsockopt(p, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 &&
            setsockopt(p, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) == 0;
  // The result is not checked because LinkReceive also skips PACKET_OUTGOING frames.
  setsockopt(p, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  // What arrived before the filter was attached.
  char drain[64];
  // Packets that arrived before the filter was attached were not screened, so they are read and
  // dropped here.
  while (ok && recv(p, drain, sizeof drain, MSG_DONTWAIT) >= 0) {
  }
  // The duplicate keeps the UDP socket open after dup3 replaces s.
  int u = ok ? fcntl(s, F_DUPFD_CLOEXEC, 0) : -1;
  if (u < 0 || u >= kMaxDescriptors) {
    if (u >= 0) close(u);
    close(p);
    return;
  }
  // The UDP socket keeps the port bound (no port-unreachable answers) but queues nothing.
  sock_filter none = BPF_STMT(BPF_RET | BPF_K, 0);
  sock_fprog drop_all{1, &none};
  setsockopt(u, SOL_SOCKET, SO_ATTACH_FILTER, &drop_all, sizeof drop_all);
  // dup3 replaces s with the packet socket in one step. On failure s is still the UDP socket and
  // nothing is recorded.
  if (dup3(p, s, O_CLOEXEC) < 0) {
    close(u);
    close(p);
    return;
  }
  close(p);
  // g_udp is stored before kLink is published with release, so readers never see kLink without the
  // UDP descriptor.
  g_udp[s].store(u + 1);
  g_flags[s].fetch_or(kLink, std::memory_order_release);
}

// A limited broadcast from 0.0.0.0 on the link of ifindex, through the packet socket s.
ssize_t LinkBroadcast(int s, int k, int ifindex, const void* data, size_t size, uint16_t port,
                      int linux_flags) {
  sockaddr_in own{};
  socklen_t own_length = sizeof own;
  // The source port is the UDP socket's bound port, so replies reach the same port.
  if (getsockname(k, reinterpret_cast<sockaddr*>(&own), &own_length) < 0) return -1;
  uint8_t packet[kLinkPacketRoom];
  size_t length = frame::BuildUdp(packet, sizeof packet, 0, ntohs(own.sin_port), INADDR_BROADCAST,
                                  port, data, size);
  if (length == 0) {
    errno = EMSGSIZE;
    return -1;
  }
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = ifindex;
  to.sll_halen = ETH_ALEN;
  std::memset(to.sll_addr, 0xFF, ETH_ALEN);
  ssize_t n = sendto(s, packet, length, linux_flags, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // The payload size, not the frame length, is returned, as a UDP send would report.
  return n < 0 ? n : ssize_t(size);
}

// A limited broadcast through the interface that IP_PKTINFO names.
ssize_t InterfaceBroadcast(int k, int ifindex, const void* data, size_t size, int linux_flags,
                           const sockaddr* to, socklen_t tolength) {
  iovec iov{const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(to);
  m.msg_namelen = tolength;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  // Only ipi_ifindex is set: Linux sends through that interface and picks the source address
  // itself.
  in_pktinfo info{};
  info.ipi_ifindex = ifindex;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return sendmsg(k, &m, linux_flags);
}

// Copies a payload into the caller's iovecs; the bytes copied.
size_t Scatter(const msghdr* m, const uint8_t* data, size_t length) {
  size_t done = 0;
  // Copies at most the total iovec length; LinkReceive marks anything beyond it as MSG_TRUNC.
  for (size_t i = 0; i < m->msg_iovlen && done < length; ++i) {
    size_t n = m->msg_iov[i].iov_len < length - done ? m->msg_iov[i].iov_len : length - done;
    if (n) std::memcpy(m->msg_iov[i].iov_base, data + done, n);
    done += n;
  }
  return done;
}

ssize_t LinkReceive(int s, msghdr* m, bool want_interface, void* control, unsigned room,
                    unsigned* control_length) {
  uint16_t port = 0;
  {
    sockaddr_in own{};
    socklen_t own_length = sizeof own;
    int k = KernelFd(s);
    // If getsockname fails, port stays 0 and only datagrams to port 0 would match.
    if (getsockname(k, reinterpret_cast<sockaddr*>(&own), &own_length) == 0)
      port = ntohs(own.sin_port);
  }
  // Non-matching packets are consumed and the loop reads on. With MSG_DONTWAIT an empty queue ends
  // it with -1 and errno EAGAIN.
  for (;;) {
    uint8_t packet[kLinkPacketRoom];
    iovec iov{packet, sizeof packet};
    sockaddr_ll from{};
    alignas(cmsghdr) char aux[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr k{};
    k.msg_name = &from;
    k.msg_namelen = sizeof from;
    k.msg_iov = &iov;
    k.msg_iovlen = 1;
    k.msg_control = aux;
    k.msg_controllen = sizeof aux;
    ssize_t n = recvmsg(s, &k, MSG_DONTWAIT);
    if (n < 0) return n;
    // Only what the kernel would take in: not our own sends, not frames for other stations.
    if (from.sll_pkttype == PACKET_OUTGOING || from.sll_pkttype == PACKET_OTHERHOST) continue;
    // A frame larger than kLinkPacketRoom is dropped whole.
    if (k.msg_flags & MSG_TRUNC) continue;
    bool checksum_pending = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&k); c; c = CMSG_NXTHDR(&k, c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
      tpacket_auxdata a;
      std::memcpy(&a, CMSG_DATA(c), sizeof a);
      // CSUMNOTREADY means the UDP checksum was not yet filled in (offload), so ParseUdp must not
      // verify it.
      checksum_pending = a.tp_status & TP_STATUS_CSUMNOTREADY;
    }
    frame::UdpView udp;
    if (!frame::ParseUdp(packet, size_t(n), checksum_pending, &udp)) continue;
    if (udp.destination_port != port) continue;
    size_t copied = Scatter(m, udp.payload, udp.payload_length);
    // As with UDP, the rest of a datagram that does not fit the caller's buffers is lost.
    m->msg_flags = copied < udp.payload_length ? MSG_TRUNC : 0;
    if (m->msg_name && m->msg_namelen >= sizeof(sockaddr_in)) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_port = htons(udp.source_port);
      source.sin_addr.s_addr = udp.source;
      std::memcpy(m->msg_name, &source, sizeof source);
      m->msg_namelen = sizeof source;
    } else {
      m->msg_namelen = 0;
    }
    if (want_interface && control)
      *control_length = unsigned(WriteRecvIf(control, room, from.sll_ifindex));
    return ssize_t(copied);
  }
}

// Works on a copy of the caller's msghdr so that the kernel writes Linux control messages into a
// local buffer. Only IP_PKTINFO is translated, through WriteRecvIf. The iovecs are shared, so the
// data lands in the caller's buffers directly.
ssize_t KernelReceive(int s, msghdr* m, int linux_flags, bool want_interface, void* control,
                      unsigned room, unsigned* control_length) {
  alignas(cmsghdr) char linux_control[256];
  msghdr k = *m;
  k.msg_control = want_interface ? linux_control : nullptr;
  k.msg_controllen = want_interface ? sizeof linux_control : 0;
  ssize_t n = recvmsg(s, &k, linux_flags | MSG_DONTWAIT);
  if (n < 0) return n;
  m->msg_namelen = k.msg_namelen;
  m->msg_flags = k.msg_flags;
  if (!want_interface || !control) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&k); c; c = CMSG_NXTHDR(&k, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    *control_length = unsigned(WriteRecvIf(control, room, info.ipi_ifindex));
    break;
  }
  return n;
}

}  // namespace

// True when any path flag is set.
bool Handles(int s) { return Flags(s) != 0; }

int KernelFd(int s) {
  if (!InRange(s)) return s;
  int u = g_udp[s].load(std::memory_order_acquire);
  return u ? u - 1 : s;
}

void MarkArp(int s) {
  // Replaces any other flags, so ARP dispatch wins in ReceiveOnce.
  if (InRange(s)) g_flags[s].store(kArp, std::memory_order_release);
}

int Setsockopt(int s, int level, int option, const void* value, unsigned length) {
  // Anything other than the two IP options below returns kNotServed.
  if (level != kLevelIp || !InRange(s)) return kNotServed;
  if (option == kIpRecvIf) {
    int v;
    if (int rc = ReadInt(value, length, &v); rc < 0) return rc;
    // ARP sockets always report the interface; UDP sockets ask the kernel for IP_PKTINFO.
    if (!(Flags(s) & kArp)) {
      // The flag changes only after the kernel accepted IP_PKTINFO, so a failure leaves the flag
      // as it was.
      int on = v != 0;
      if (setsockopt(KernelFd(s), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0) return Fail();
    }
    if (v)
      g_flags[s].fetch_or(kRecvIf);
    else
      g_flags[s].fetch_and(uint8_t(~kRecvIf));
    return 0;
  }
  if (option == kIpMulticastIf) {
    if (!value) return -kEFAULT;
    if (length < sizeof(in_addr)) return -kEINVAL;
    in_addr a;
    std::memcpy(&a, value, sizeof a);
    uint32_t host = ntohl(a.s_addr);
    if (host == 0 || host > 0xFF) {
      // An address (or the default): the kernel's own meaning.
      g_flags[s].fetch_and(uint8_t(~kSendIf));
      return kNotServed;
    }
    ip_mreqn m{};
    m.imr_ifindex = int(host);
    // Multicast follows the same interface, and the index is kept for limited broadcasts in
    // SendOnce.
    if (setsockopt(KernelFd(s), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) < 0) return Fail();
    g_send_if[s].store(int(host));
    g_flags[s].fetch_or(kSendIf);
    return 0;
  }
  return kNotServed;
}

int Getsockopt(int s, int level, int option, void* value, unsigned* length) {
  if (level != kLevelIp || option != kIpRecvIf || !InRange(s)) return kNotServed;
  if (!value || !length) return -kEFAULT;
  if (*length < sizeof(int)) return -kEINVAL;
  int v = (Flags(s) & kRecvIf) ? 1 : 0;
  std::memcpy(value, &v, sizeof v);
  *length = sizeof v;
  return 0;
}

void AfterBind(int s, const sockaddr_in& bound) {
  // Skips link and ARP sockets, so a second bind does not attach again.
  if (!InRange(s) || (Flags(s) & (kLink | kArp))) return;
  if (bound.sin_family == AF_INET && bound.sin_addr.s_addr == INADDR_ANY &&
      ntohs(bound.sin_port) == kDhcpClientPort)
    AttachLinkReceive(s, kDhcpClientPort);
}

ssize_t SendOnce(int s, const void* data, size_t size, int linux_flags, const sockaddr* to,
                 socklen_t tolength) {
  uint8_t flags = Flags(s);
  int k = KernelFd(s);
  const auto* in = reinterpret_cast<const sockaddr_in*>(to);
  if ((flags & kSendIf) && to && tolength >= sizeof(sockaddr_in) && to->sa_family == AF_INET &&
      in->sin_addr.s_addr == INADDR_BROADCAST) {
    int ifindex = g_send_if[s].load();
    if ((flags & kLink) && !HasAddress(k, ifindex))
      return LinkBroadcast(s, k, ifindex, data, size, ntohs(in->sin_port), linux_flags);
    return InterfaceBroadcast(k, ifindex, data, size, linux_flags, to, tolength);
  }
  return sendto(k, data, size, linux_flags, to, tolength);
}

ssize_t ReceiveOnce(int s, msghdr* m, int linux_flags, void* control, unsigned room,
                    unsigned* control_length) {
  *control_length = 0;
  uint8_t flags = Flags(s);
  if (flags & kArp) return arp::ReceiveOnce(s, m, linux_flags, control, room, control_length);
  if (flags & kLink) return LinkReceive(s, m, flags & kRecvIf, control, room, control_length);
  return KernelReceive(s, m, linux_flags, flags & kRecvIf, control, room, control_length);
}

void Forget(int s) {
  if (!InRange(s)) return;
  g_flags[s].store(0, std::memory_order_release);
  g_send_if[s].store(0);
  // The exchange makes a second Forget find 0 and close nothing.
  int u = g_udp[s].exchange(0);
  if (u) close(u - 1);
}

}  // namespace platform::net::linkpath
