// Feeds datagrams to the DHCP client's readers (a unit in the state that the input's first bytes
// choose) and to the DHCP server's request reader (with the clients that earlier inputs left). No
// socket is open, so nothing is sent; the process runs in a network namespace of its own, so the
// server's ARP entries never reach the host.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "net/config/dhcp_client_internal.h"
#include "net/config/dhcpd_internal.h"

namespace {

constexpr uint32_t kXid = 0x51E6241D;
constexpr int kIfindex = 3;
constexpr uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};

dhcp_unit* g_unit = nullptr;

void Ignore(void*, int, int) {}

// A unit as a start leaves it, then in the state chosen.
void ResetUnit(uint8_t choice) {
  dhcp_timefree(&g_dhcpc.timers);
  dhcp_hold_clear();
  std::memset(g_unit, 0, sizeof *g_unit);
  g_dhcpc.first = g_dhcpc.last = g_unit;
  g_unit->interface = 1;
  g_unit->ifindex = kIfindex;
  std::memcpy(g_unit->hwaddr, kMac, 6);
  g_unit->callback = Ignore;
  g_unit->param.flags = kQuvNetDhcpFlagKeepRoute;
  g_unit->state = choice % 6;
  g_unit->autoip_state = (choice >> 3) % 4;
  g_unit->autoip_address = 0xA9FE45AD;
  g_unit->xid = kXid;
  g_unit->work.address = 0x0A4D0032;
  g_unit->work.server_id = 0x0A4D0002;
  g_unit->server_id = 0x0A4D0002;
  g_unit->address = 0x0A4D0032;
  g_unit->lease_time = 60;
  g_unit->t1 = 30;
  g_unit->t2 = 52;
  if (choice & 0x80) g_unit->timer_arp = dhcp_arm([](void*) {}, nullptr, 500);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvfuzz::OwnNetwork("fuzz_dhcp");
  quvfuzz::TempRoot("dhcp");
  if (quvNetInit() != 0) abort();
  g_dhcpc.dhcp_socket = g_dhcpc.arp_socket = g_dhcpc.epoll = -1;
  g_dhcpc.dispatcher.flags = &g_dhcpc_flags;
  g_unit = static_cast<dhcp_unit*>(calloc(1, sizeof(dhcp_unit)));

  dhcpd_context* ctx = &g_dhcpd.context;
  ctx->server_address = 0xC0A83401;  // 192.168.52.1
  ctx->netmask = 0xFFFFFF00;
  ctx->pool_first = ctx->server_address + 1;
  ctx->limit = 16;
  ctx->lease_time = 60;
  ctx->interface = 5;
  ctx->ifindex = kIfindex;
  const uint8_t own[6] = {0x02, 0x44, 0, 0, 0, 1};
  std::memcpy(ctx->hwaddr, own, 6);
  g_dhcpd.dispatcher.flags = &g_dhcpd.flags;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kDhcpReceiveBuffer) return 0;
  uint8_t target = data[0] % 3;
  std::vector<uint8_t> datagram(data + 2, data + size);  // a copy: the readers may write
  int length = int(datagram.size());
  switch (target) {
    case 0:
      ResetUnit(data[1]);
      dhcp_recv(datagram.data(), length, kIfindex);
      break;
    case 1:
      ResetUnit(data[1]);
      arp_recv(datagram.data(), length, kIfindex);
      break;
    default:
      dhcpd_rcv(datagram.data(), length);
      // Expired and forgotten clients, as the server's timers would do.
      if (data[1] & 1)
        while (g_dhcpd.context.first) destroy_client(g_dhcpd.context.first, false);
      break;
  }
  return 0;
}
