/*
 * Gives the ARP socket on a Linux packet socket. Open makes a non-blocking datagram packet socket
 * for the ARP protocol and registers it with Adopt. Ioctl turns the platform's 64-byte send
 * request into one broadcast ARP request on the named interface. ReceiveOnce reads one received
 * ARP payload and adds the receiving-interface control message. Errors come back as negated
 * platform numbers, except in ReceiveOnce, which keeps recvmsg's -1 with errno.
 */
#include "platform/net_arp.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errno.h"
#include "platform/net.h"
#include "platform/net_cmsg.h"
#include "platform/net_frame.h"
#include "platform/net_linkpath.h"

namespace platform::net::arp {
namespace {

constexpr size_t kNameBytes = 16;
// The request is {name of 16 bytes, sender address record, target address record}, so the sender's
// address starts at 16 + 4 = 20 and the target's at 32 + 4 = 36.
constexpr size_t kSenderAt = 16 + 4;  // the address inside the first socket address
constexpr size_t kTargetAt = 32 + 4;

int Fail() { return -FromLinuxErrno(errno); }

}  // namespace

int Open(const char* name) {
  int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (fd < 0) return Fail();
  // Only what the kernel receives: its own requests would read as another station's.
  int one = 1;
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  // When Adopt fails, the descriptor is closed here, because no table holds it yet.
  int rc = Adopt(fd, kSockArp, name);
  if (rc < 0) {
    close(fd);
    return rc;
  }
  linkpath::MarkArp(fd);
  return fd;
}

int Ioctl(int s, uint32_t request, void* argument) {
  if (request != kIoctlSendRequest) return -kENOTTY;
  if (!argument) return -kEFAULT;
  const auto* req = static_cast<const uint8_t*>(argument);
  ifreq ifr{};
  // Only 15 bytes are copied into the zeroed ifreq, so the name stays NUL-terminated even when the
  // record's 16 bytes hold none.
  std::memcpy(ifr.ifr_name, req, kNameBytes - 1);
  unsigned index = if_nametoindex(ifr.ifr_name);
  if (index == 0) return -kENXIO;
  if (ioctl(s, SIOCGIFHWADDR, &ifr) < 0) return Fail();
  if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) return -kEOPNOTSUPP;
  uint32_t sender, target;
  std::memcpy(&sender, req + kSenderAt, 4);
  std::memcpy(&target, req + kTargetAt, 4);
  uint8_t payload[frame::kArpPayloadSize];
  frame::BuildArpRequest(payload, reinterpret_cast<const uint8_t*>(ifr.ifr_hwaddr.sa_data),
                         sender, target);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = int(index);
  to.sll_halen = ETH_ALEN;
  std::memset(to.sll_addr, 0xFF, ETH_ALEN);
  if (sendto(s, payload, sizeof payload, MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return Fail();
  return 0;
}

ssize_t ReceiveOnce(int s, msghdr* m, int linux_flags, void* control, unsigned room,
                    unsigned* control_length) {
  *control_length = 0;
  for (;;) {
    sockaddr_ll from{};
    msghdr k = *m;
    k.msg_name = &from;
    k.msg_namelen = sizeof from;
    k.msg_control = nullptr;
    k.msg_controllen = 0;
    ssize_t n = recvmsg(s, &k, linux_flags | MSG_DONTWAIT);
    if (n < 0) return n;
    // Frames this host sent are skipped here as well, whatever the socket option did.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    m->msg_namelen = 0;
    m->msg_flags = k.msg_flags;
    if (control) *control_length = unsigned(WriteRecvIf(control, room, from.sll_ifindex));
    return n;
  }
}

}  // namespace platform::net::arp
