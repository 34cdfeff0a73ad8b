/*
 * Converts between a Linux interface index and the platform's receiving-interface control message.
 * WriteRecvIf builds the link-level address from the interface's name and, for Ethernet, its
 * hardware address. ReadRecvIf finds the first such message in a control area and returns its
 * index.
 */
#include "platform/net_cmsg.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/routesock.h"

namespace platform::net {

size_t WriteRecvIf(void* control, size_t room, int ifindex) {
  routesock::SockaddrDl sdl{};
  sdl.family = routesock::kAfLink;
  sdl.index = uint16_t(ifindex);
  sdl.type = routesock::kLinkTypeOther;
  char name[IF_NAMESIZE] = {};
  if (ifindex > 0 && if_indextoname(unsigned(ifindex), name)) {
    size_t nlen = strnlen(name, 16);
    std::memcpy(sdl.data, name, nlen);
    sdl.nlen = uint8_t(nlen);
    // The hardware address follows the name, as the kernel's link-level address carries it.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, nlen);
    if (s >= 0 && ioctl(s, SIOCGIFHWADDR, &ifr) == 0 &&
        ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
      sdl.type = routesock::kLinkTypeEthernet;
      sdl.alen = 6;
      std::memcpy(sdl.data + nlen, ifr.ifr_hwaddr.sa_data, 6);
    }
    if (s >= 0) close(s);
  }
  // For example, eth0 with an Ethernet address has length 8 + 4 + 6 = 18, and the message uses 12
  // + 18 = 30 bytes, rounded up to 32.
  sdl.length = uint8_t(kRecvIfAddressHead + sdl.nlen + sdl.alen);
  size_t used = CmsgAlign(sizeof(CmsgHeader) + sdl.length);
  if (!control || room < used) return 0;
  CmsgHeader h{uint32_t(sizeof(CmsgHeader) + sdl.length), 0, kIpRecvIf};
  auto* out = static_cast<uint8_t*>(control);
  std::memset(out, 0, used);
  std::memcpy(out, &h, sizeof h);
  std::memcpy(out + sizeof h, &sdl, sdl.length);
  return used;
}

int ReadRecvIf(const void* control, size_t length) {
  const auto* p = static_cast<const uint8_t*>(control);
  size_t at = 0;
  while (p && at + sizeof(CmsgHeader) <= length) {
    CmsgHeader h;
    std::memcpy(&h, p + at, sizeof h);
    // A header shorter than itself or reaching past the area ends the walk with -1, so a bad
    // length never moves the reader out of bounds.
    if (h.length < sizeof h || h.length > length - at) return -1;
    if (h.level == 0 && h.type == kIpRecvIf && h.length >= sizeof h + 4) {
      uint16_t index;
      std::memcpy(&index, p + at + sizeof h + 2, sizeof index);
      return index;
    }
    at += CmsgAlign(h.length);
  }
  return -1;
}

}  // namespace platform::net
