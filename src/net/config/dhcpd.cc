// The DHCP server's public calls and its life: set-up of the socket, queue, buffer and thread, and
// the stop that joins the thread and forgets every client.
#include "net/config/dhcpd_internal.h"
#include "net/libnet/quv_net_if.h"
#include "platform/net_cmsg.h"

namespace pn = platform::net;

// The only server instance. quvNetDhcpdStart refuses a second start while its socket is open.
dhcpd_server g_dhcpd;

namespace {

// Every client gets a 60 s lease.
constexpr uint32_t kLeaseSeconds = 60;
// A client_limit outside 1..16 falls back to this value, e.g. 0 or 20 gives 16.
constexpr int kDefaultLimit = 16;
constexpr uint8_t kMulticastTtl = 16;
constexpr int kSoDeviceOption2 = 0x10000;  // as the device's DHCP sockets have it

// The server lock, which the dispatcher holds while it handles requests and timers.
QuvNetSync* Lock() { return quvNetSyncGet(1); }

// Receive handler of the dispatcher. It handles only datagrams of the server socket that arrived
// on the server's own interface, using the interface index from the received-interface option.
void Deliver(int s, uint8_t* data, int length, int ifindex) {
  if (s == g_dhcpd.socket.load() && ifindex == g_dhcpd.context.ifindex) dhcpd_rcv(data, length);
}

// Thread entry; runs the dispatcher loop until stop is requested.
void dhcpd_dispatch(void*) { dhcp_dispatch(&g_dhcpd.dispatcher); }

int SetInt(int s, int level, int option, int value) {
  return quvNetSetsockopt(s, level, option, &value, sizeof value);
}

// The socket's options, the interface look-up and the bind, in the device's order.
int OpenSocket(dhcpd_context* ctx) {
  // The socket is stored at once so that CloseAll closes it when a later step fails. Meanwhile
  // start reports the server as busy.
  int s = quvNetSocket("QuvNetDhcpd", pn::kAfInet, pn::kSockDgram, 0);
  if (s < 0) return s;
  g_dhcpd.socket.store(s);
  int rc;
  if ((rc = SetInt(s, pn::kLevelSocket, pn::kSoBroadcast, 1)) < 0) return rc;
  if ((rc = SetInt(s, pn::kLevelSocket, kSoDeviceOption2, 1)) < 0) return rc;
  // The multicast TTL option takes a single byte.
  if ((rc = quvNetSetsockopt(s, pn::kLevelIp, pn::kIpMulticastTtl, &kMulticastTtl, 1)) < 0)
    return rc;
  if ((rc = SetInt(s, pn::kLevelIp, pn::kIpRecvIf, 1)) < 0) return rc;
  // Fills the interface's hardware address (later used to ignore the server's own requests) and
  // its index.
  if ((rc = dhcp_get_ifinfo(ctx->interface, ctx->hwaddr, &ctx->ifindex)) < 0) return rc;
  // E.g. index 3 gives 0.0.0.3.
  uint32_t by_index = quvNetHtonl(uint32_t(ctx->ifindex));  // "0.0.0.index"
  if ((rc = quvNetSetsockopt(s, pn::kLevelIp, pn::kIpMulticastIf, &by_index, sizeof by_index)) <
      0)
    return rc;
  // Bound to any address on the server port so that broadcasts from clients without an address
  // arrive; Deliver filters by interface.
  QuvNetSockaddrIn any{};
  any.length = sizeof any;
  any.family = pn::kAfInet;
  any.port = quvNetHtons(kDhcpServerPort);
  return quvNetBind(s, reinterpret_cast<QuvNetSockaddr*>(&any), sizeof any);
}

// Resets each resource to its empty value, so it serves both a start that failed part-way and a
// full stop.
void CloseAll() {
  dhcp_mb_free(g_dhcpd.buffer);
  g_dhcpd.buffer = nullptr;
  if (g_dhcpd.epoll >= 0) quvNetEpollDestroy(g_dhcpd.epoll);
  g_dhcpd.epoll = -1;
  int s = g_dhcpd.socket.exchange(-1);
  if (s >= 0) quvNetSocketClose(s);
}

// Resets all state, stores addresses in host order and starts the pool one past the server
// address. It then opens socket, epoll, buffer and thread in that order; any failure closes
// everything and returns kQuvNetDhcpdErrorStart.
int dhcpd_initialize(int interface, QuvNetDhcpCallback callback, void* argument, int stackSize,
                     int priority, const QuvNetDhcpdParam* param) {
  g_dhcpd.timers = dhcp_timer_list{};
  dhcpd_context* ctx = &g_dhcpd.context;
  *ctx = dhcpd_context{};
  ctx->interface = interface;
  ctx->param = *param;
  ctx->server_address = quvNetNtohl(param->server_address);
  ctx->netmask = quvNetNtohl(param->netmask);
  ctx->router = quvNetNtohl(param->router);
  ctx->dns1 = quvNetNtohl(param->dns1);
  ctx->dns2 = quvNetNtohl(param->dns2);
  ctx->pool_first = ctx->server_address + 1;
  ctx->limit = param->client_limit >= 1 && param->client_limit <= kDefaultLimit
                   ? param->client_limit
                   : kDefaultLimit;
  ctx->lease_time = kLeaseSeconds;
  ctx->callback = callback;
  ctx->argument = argument;

  bool ok = OpenSocket(ctx) >= 0;
  // Cleared before the thread exists, since the dispatcher reads these flags.
  g_dhcpd.flags.store(0);
  if (ok) ok = (g_dhcpd.epoll = quvNetEpollCreate("QuvNetDhcpd", 0)) >= 0;
  if (ok) ok = (g_dhcpd.buffer = dhcp_mb_alloc(nullptr, kDhcpReceiveBuffer)) != nullptr;
  if (ok) {
    QuvNetEpollEvent ev{};
    ev.events = kQuvNetEpollIn;
    ev.data.fd = g_dhcpd.socket.load();
    ok = quvNetEpollControl(g_dhcpd.epoll, kQuvNetEpollAdd, ev.data.fd, &ev) >= 0;
  }
  if (ok) {
    g_dhcpd.dispatcher = {Lock(), &g_dhcpd.flags, &g_dhcpd.timers, g_dhcpd.epoll,
                          g_dhcpd.buffer, Deliver};
    g_dhcpd.thread = {dhcpd_dispatch, ctx, stackSize, priority, 0};
    ok = quvNetThreadCreate(&ctx->thread_id, &g_dhcpd.thread, "QuvNetDhcpd") >= 0;
  }
  if (!ok) {
    CloseAll();
    return kQuvNetDhcpdErrorStart;
  }
  // Set only after the thread runs; stop refuses until then.
  g_dhcpd.flags.fetch_or(kDhcpRunning);
  return 0;
}

// Order matters: request stop, abort the epoll wait so the thread wakes, and join it. Only then
// are clients, timers and resources freed, since the dispatcher uses them under the lock until it
// exits.
void dhcpd_stop() {
  g_dhcpd.flags.fetch_or(kDhcpStopRequested);
  quvNetEpollAbort(g_dhcpd.epoll, 1);
  quvNetThreadJoin(g_dhcpd.context.thread_id);
  while (g_dhcpd.context.first) destroy_client(g_dhcpd.context.first, false);
  dhcp_timefree(&g_dhcpd.timers);
  CloseAll();
  // Zero flags mark the server as not running.
  g_dhcpd.flags.store(0);
}

}  // namespace

int quvNetDhcpdStart(unsigned interface, QuvNetDhcpCallback callback, void* argument,
                     int stackSize, int priority, QuvNetDhcpdParam* param) {
  // Only eth0, wlan0 and wlan1 are accepted.
  if ((interface != kQuvNetIfEth0 && interface != kQuvNetIfWlan0 && interface != kQuvNetIfWlan1) ||
      !param)
    return kQuvNetDhcpErrorInvalid;
  // An open socket means a server is started or starting.
  if (g_dhcpd.socket.load() >= 0) return kQuvNetDhcpErrorBusy;
  if (g_dhcpd.flags.load() & kDhcpRunning) return kQuvNetDhcpdErrorStart;
  return dhcpd_initialize(int(interface), callback, argument, stackSize, priority, param);
}

int quvNetDhcpdStop(int interface) {
  if (!(g_dhcpd.flags.load() & kDhcpRunning)) return kQuvNetDhcpErrorNotRunning;
  // Stop must name the interface the server was started on.
  if (interface != g_dhcpd.context.interface) return kQuvNetDhcpErrorNoUnit;
  dhcpd_stop();
  return 0;
}
