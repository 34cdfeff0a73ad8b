// The DHCP client's public calls and its life: the client (thread, sockets, buffer) is made by the
// first start and ended with the last unit; each started interface has a unit.
#include <cstring>

#include "net/config/dhcp_client_internal.h"
#include "net/config/quv_netconfig.h"
#include "net/libnet/quv_net_if.h"
#include "platform/net_cmsg.h"

namespace pn = platform::net;

// The one client that every unit shares. dhcp_initialize and CloseAll reset it to defaults with
// all three handles at -1, so CloseAll can tell which handles were opened.
dhcp_client g_dhcpc;
// Read without the lock by CheckInfoCall. kDhcpRunning is stored only once the thread exists, and
// CloseAll clears every bit.
std::atomic<uint32_t> g_dhcpc_flags{0};

namespace {
// One record per library interface and one for any other number; guarded by the client lock.
dhcp_hold g_holds[kQuvNetIfCount + 1];
}  // namespace

namespace {

// Compared with Length, which counts the NUL, so "host" measures 5.
constexpr int kHostNameLimit = 255;  // with its NUL
constexpr int kVendorClassLimit = 15;
// Used when the caller gives no vendor class and does not set kQuvNetDhcpFlagNoVendorClass. Its
// length, sizeof, includes the NUL: 5.
constexpr char kDefaultVendorClass[] = "Drom";
// Half a second after a release before the addresses are removed.
constexpr int kReleasePauseUs = 500000;
constexpr uint32_t kAnyInterface = 0xFFFFFFFFu;
constexpr uint8_t kMulticastTtl = 16;
// Socket-level options of the device, set as its DHCP socket has them.
constexpr int kSoDeviceOption1 = 0x8000000;
constexpr int kSoDeviceOption2 = 0x10000;
constexpr int kSoDeviceOption3 = 0x100000;

// The thread running a callback: only it may read the client without the lock.
thread_local bool t_in_callback = false;

// Sync object 0 guards the client, the unit list and g_holds.
QuvNetSync* Lock() { return quvNetSyncGet(0); }

// An empty field gives 0; otherwise the text length plus one. A field with no NUL within room
// gives room + 1.
int Length(const char* text, int room) {
  int n = int(strnlen(text, size_t(room)));
  return n ? n + 1 : 0;
}

// Returns the first match. quvNetDhcpStart refuses a second unit for the same interface, so there
// is at most one.
dhcp_unit* FindUnit(int interface) {
  for (dhcp_unit* u = g_dhcpc.first; u; u = u->next)
    if (u->interface == interface) return u;
  return nullptr;
}

// Called by the dispatcher for each read; a socket other than these two is dropped.
void Deliver(int s, uint8_t* data, int length, int ifindex) {
  if (s == g_dhcpc.dhcp_socket)
    dhcp_recv(data, length, ifindex);
  else if (s == g_dhcpc.arp_socket)
    arp_recv(data, length, ifindex);
}

void dhcpc_dispatch(void*) { dhcp_dispatch(&g_dhcpc.dispatcher); }

int SetInt(int s, int level, int option, int value) {
  return quvNetSetsockopt(s, level, option, &value, sizeof value);
}

// Socket options and the bind, in the order the device sets them.
int ConfigureSockets() {
  int s = g_dhcpc.dhcp_socket;
  int rc;
  // Each step stops at the first negative result and returns it. dhcp_initialize then tears
  // everything down with CloseAll.
  if ((rc = SetInt(s, pn::kLevelSocket, pn::kSoReusePort, 1)) < 0) return rc;
  if ((rc = SetInt(s, pn::kLevelSocket, kSoDeviceOption1, 1)) < 0) return rc;
  QuvNetSockaddrIn any{};
  any.length = sizeof any;
  any.family = pn::kAfInet;
  any.port = quvNetHtons(kDhcpClientPort);
  // Bound to any address on the client port, so broadcast replies on every interface reach this
  // one socket.
  if ((rc = quvNetBind(s, reinterpret_cast<QuvNetSockaddr*>(&any), sizeof any)) < 0) return rc;
  if ((rc = SetInt(s, pn::kLevelSocket, pn::kSoBroadcast, 1)) < 0) return rc;
  if ((rc = quvNetSetsockopt(s, pn::kLevelIp, pn::kIpMulticastTtl, &kMulticastTtl, 1)) < 0)
    return rc;
  if ((rc = SetInt(s, pn::kLevelSocket, kSoDeviceOption2, 1)) < 0) return rc;
  if ((rc = SetInt(s, pn::kLevelSocket, pn::kSoPolicy, -1)) < 0) return rc;
  if ((rc = SetInt(g_dhcpc.arp_socket, pn::kLevelSocket, pn::kSoPolicy, -1)) < 0) return rc;
  if ((rc = SetInt(s, pn::kLevelSocket, kSoDeviceOption3, 1)) < 0) return rc;
  // Requests the receiving interface with each datagram, which Deliver passes on as ifindex.
  return SetInt(s, pn::kLevelIp, pn::kIpRecvIf, 1);
}

// The socket number goes in data.fd so that a ready event identifies the socket.
int Watch(int s) {
  QuvNetEpollEvent ev{};
  ev.events = kQuvNetEpollIn;
  ev.data.fd = s;
  return quvNetEpollControl(g_dhcpc.epoll, kQuvNetEpollAdd, s, &ev);
}

// Safe on a partly built client, since only handles at 0 or above are closed. It then resets
// everything, so a later start begins from scratch.
void CloseAll() {
  dhcp_mb_free(g_dhcpc.buffer);
  if (g_dhcpc.epoll >= 0) quvNetEpollDestroy(g_dhcpc.epoll);
  if (g_dhcpc.arp_socket >= 0) quvNetSocketClose(g_dhcpc.arp_socket);
  if (g_dhcpc.dhcp_socket >= 0) quvNetSocketClose(g_dhcpc.dhcp_socket);
  g_dhcpc = dhcp_client{};
  g_dhcpc.dhcp_socket = g_dhcpc.arp_socket = g_dhcpc.epoll = -1;
  g_dhcpc_flags.store(0);
}

// Builds the client in order: sockets, epoll, buffer, options, watches, then thread. On any
// failure it returns the first negative handle or code and calls CloseAll. Example: if the ARP
// socket fails, rc is its value, and epoll, never created, stays -1.
int dhcp_initialize(int stackSize, int priority) {
  g_dhcpc = dhcp_client{};
  g_dhcpc.dhcp_socket = g_dhcpc.arp_socket = g_dhcpc.epoll = -1;
  int rc = 0;
  if ((g_dhcpc.dhcp_socket = quvNetSocket("QuvNetDhcp", pn::kAfInet, pn::kSockDgram, 0)) < 0 ||
      (g_dhcpc.arp_socket = quvNetSocket("QuvNetDhcp", pn::kAfInet, pn::kSockArp, 0)) < 0 ||
      (g_dhcpc.epoll = quvNetEpollCreate("QuvNetDhcp", 0)) < 0) {
    rc = g_dhcpc.dhcp_socket < 0 ? g_dhcpc.dhcp_socket
         : g_dhcpc.arp_socket < 0 ? g_dhcpc.arp_socket
                                  : g_dhcpc.epoll;
  } else if (!(g_dhcpc.buffer = dhcp_mb_alloc(nullptr, kDhcpReceiveBuffer))) {
    rc = kQuvNetDhcpErrorNoMemory;
  } else if ((rc = ConfigureSockets()) >= 0 && (rc = Watch(g_dhcpc.dhcp_socket)) >= 0 &&
             (rc = Watch(g_dhcpc.arp_socket)) >= 0) {
    // Everything the thread uses: the lock, the flags, the timers, epoll, the buffer and Deliver.
    g_dhcpc.dispatcher = {Lock(), &g_dhcpc_flags, &g_dhcpc.timers, g_dhcpc.epoll,
                          g_dhcpc.buffer, Deliver};
    g_dhcpc.thread = {dhcpc_dispatch, nullptr, stackSize, priority, 0};
    rc = quvNetThreadCreate(&g_dhcpc.thread_id, &g_dhcpc.thread, "QuvNetDhcp");
    if (rc >= 0) {
      g_dhcpc_flags.store(kDhcpRunning);
      return 0;
    }
  }
  CloseAll();
  return rc;
}

// Ends the thread and frees the client; called with the lock held, which it lets go meanwhile.
void dhcp_finalize() {
  // The stop bit plus the epoll abort make the dispatcher leave its wait.
  g_dhcpc_flags.fetch_or(kDhcpStopRequested);
  quvNetEpollAbort(g_dhcpc.epoll, 1);
  // The lock is released for the join, since a dispatcher waiting on the lock could never finish.
  dhcp_unlock(Lock());
  quvNetThreadJoin(g_dhcpc.thread_id);
  dhcp_lock(Lock());
  // Timers are freed only after the thread is gone, so none can fire on a freed client.
  dhcp_timefree(&g_dhcpc.timers);
  CloseAll();
}

int dhclient_start(int interface, QuvNetDhcpCallback callback, void* argument,
                   const QuvNetDhcpParam* param) {
  // A zeroed allocation, so every field not set below starts at zero.
  auto* unit = static_cast<dhcp_unit*>(quvNetMemoryAllocate(sizeof(dhcp_unit), kQuvNetMemZero));
  if (!unit) return kQuvNetDhcpErrorNoMemory;
  unit->discover_tries = kDiscoverTriesAtStart;
  unit->interface = interface;
  unit->callback = callback;
  unit->argument = argument;
  unit->param = *param;
  // The pointers refer to the unit's own copy of param, so they stay valid for the unit's life.
  unit->hostname = unit->param.hostname;
  unit->hostname_length = Length(unit->param.hostname, sizeof unit->param.hostname);
  unit->vendor_class = unit->param.vendor_class;
  unit->vendor_class_length = Length(unit->param.vendor_class, sizeof unit->param.vendor_class);
  if (unit->vendor_class_length == 0 && !(param->flags & kQuvNetDhcpFlagNoVendorClass)) {
    unit->vendor_class = kDefaultVendorClass;
    unit->vendor_class_length = sizeof kDefaultVendorClass;
  }
  // Fills hwaddr and ifindex. On failure the unit is freed before it is ever linked.
  int rc = dhcp_get_ifinfo(interface, unit->hwaddr, &unit->ifindex);
  if (rc < 0) {
    quvNetMemoryFree(unit);
    return rc;
  }
  dhcp_init(unit);
  dhcp_list_append(&g_dhcpc.first, &g_dhcpc.last, unit);
  return 0;
}

void ClearKernelRouteAndDns() {
  quvNetConfigDelDefaultRoute();
  const QuvNetInAddr none[2] = {};
  quvNetSetDnsInfoToKernel(none, 0);
}

// Order matters: release and pause, multicast route, addresses, route and DNS, the Stopped event,
// timer cancel, unlink, free. The callback still finds the unit until the unlink.
void dhclient_stop(dhcp_unit* unit) {
  // A release needs a server that leased something; without one it would go nowhere.
  if (!(unit->param.flags & kQuvNetDhcpFlagNoRelease) && unit->server_id != 0) {
    dhcp_release(unit);
    quvNetUsleep(kReleasePauseUs);
  }
  // Only the last unit still holding the multicast route removes it. With two marked units, marked
  // is 2 and the route stays.
  int marked = 0;
  for (dhcp_unit* u = g_dhcpc.first; u; u = u->next)
    if (u->flags & kUnitMulticastRoute) ++marked;
  if (marked == 1 && (unit->flags & kUnitMulticastRoute)) {
    uint32_t via = quvNetHtonl(unit->mroute_address);
    quvNetConfigDelMRoute(&via);
    unit->flags &= ~kUnitMulticastRoute;
  }
  quvNetConfigDelIfaddr(unit->interface);
  // A second removal when a link-local address was installed beside any leased one.
  if (unit->autoip_state == kQuvNetDhcpAutoipInstalled) quvNetConfigDelIfaddr(unit->interface);
  if (!(unit->param.flags & kQuvNetDhcpFlagKeepRoute)) ClearKernelRouteAndDns();
  dhcp_event(unit, kQuvNetDhcpEventStopped, 0);
  dhcp_cancel_all(unit);
  dhcp_list_unlink(&g_dhcpc.first, &g_dhcpc.last, unit);
  quvNetMemoryFree(unit);
}

// The checks shared by the two information calls; 0 when the unit may be read.
int CheckInfoCall(int interface, const void* out) {
  // Checked again under the lock by ReadUnit, since a stop may finalize the client in between.
  if (!(g_dhcpc_flags.load() & kDhcpRunning)) return kQuvNetDhcpErrorNotRunning;
  if (interface == -1 || !out) return kQuvNetDhcpErrorInvalid;
  return 0;
}

template <class Fill>
int ReadUnit(int interface, const void* out, Fill&& fill) {
  int rc = CheckInfoCall(interface, out);
  if (rc < 0) return rc;
  // Inside a callback the calling thread holds the lock already.
  bool locked = !t_in_callback;
  if (locked) dhcp_lock(Lock());
  rc = kQuvNetDhcpErrorNotRunning;
  if (g_dhcpc_flags.load() & kDhcpRunning) {
    dhcp_unit* unit = FindUnit(interface);
    // fill runs only under the lock, or inside the callback thread that already holds it.
    rc = unit ? (fill(*unit), 0) : kQuvNetDhcpErrorNoUnit;
  }
  if (locked) dhcp_unlock(Lock());
  return rc;
}

}  // namespace

// A unit without a callback gets no events. The flag and the thread-local mark cover exactly the
// span of the call.
void dhcp_event(dhcp_unit* unit, int event, int code) {
  if (!unit->callback) return;
  g_dhcpc_flags.fetch_or(kDhcpInCallback);
  t_in_callback = true;
  unit->callback(unit->argument, event, code);
  t_in_callback = false;
  g_dhcpc_flags.fetch_and(~kDhcpInCallback);
}

void dhcp_wake_client() { dhcp_wake(&g_dhcpc.dispatcher); }

dhcp_hold* dhcp_hold_of(int interface) {
  // Out-of-range numbers share the last record: -1 and kQuvNetIfCount both map to
  // g_holds[kQuvNetIfCount].
  return &g_holds[interface >= 0 && interface < kQuvNetIfCount ? interface : kQuvNetIfCount];
}

void dhcp_hold_clear() {
  for (dhcp_hold& h : g_holds) h = dhcp_hold{};
}

dhcp_timer* dhcp_arm(dhcp_timer_fn function, void* argument, int64_t milliseconds) {
  // Each armed timer also wakes the dispatcher through dhcp_wake_client.
  return dhcp_timeout(&g_dhcpc.timers, function, argument, milliseconds, dhcp_wake_client);
}

int quvNetDhcpStart(unsigned interface, QuvNetDhcpCallback callback, void* argument,
                    int stackSize, int priority, QuvNetDhcpParam* param) {
  // Everything that would refuse the start is checked before the kernel's state changes.
  if (!param || interface == kAnyInterface) return kQuvNetDhcpErrorInvalid;
  constexpr uint32_t kBothLinkLocal = kQuvNetDhcpFlagLinkLocalOnly | kQuvNetDhcpFlagLinkLocalAlso;
  // The two link-local modes exclude each other.
  if ((param->flags & kBothLinkLocal) == kBothLinkLocal) return kQuvNetDhcpErrorInvalid;
  if (Length(param->hostname, sizeof param->hostname) > kHostNameLimit)
    return kQuvNetDhcpErrorHostName;
  if (Length(param->vendor_class, sizeof param->vendor_class) > kVendorClassLimit)
    return kQuvNetDhcpErrorVendorClass;
  int number = int(interface);
  // Called with null outputs, only to learn whether the interface is usable.
  int rc = dhcp_get_ifinfo(number, nullptr, nullptr);
  if (rc < 0) return rc;

  dhcp_lock(Lock());
  bool running = g_dhcpc_flags.load() & kDhcpRunning;
  // One unit per interface.
  if (running && FindUnit(number)) {
    dhcp_unlock(Lock());
    return kQuvNetDhcpErrorBusy;
  }
  if (!(param->flags & kQuvNetDhcpFlagKeepRoute)) ClearKernelRouteAndDns();
  rc = quvNetConfigDelIfaddr(number);
  // Only the first start creates the client and its thread.
  if (rc >= 0 && !running) rc = dhcp_initialize(stackSize, priority);
  if (rc >= 0 && !(param->flags & kQuvNetDhcpFlagLinkLocalOnly)) {
    const uint32_t any = 0, all = 0xFFFFFFFFu;
    rc = quvNetConfigSetIfaddr(number, &any, &all, &any);
  }
  if (rc >= 0) rc = dhclient_start(number, callback, argument, param);
  // A client without units would keep its thread for nothing.
  if (rc < 0 && (g_dhcpc_flags.load() & kDhcpRunning) && !g_dhcpc.first) dhcp_finalize();
  dhcp_unlock(Lock());
  return rc < 0 ? rc : 0;
}

int quvNetDhcpStop(int interface) {
  dhcp_lock(Lock());
  int rc = 0;
  dhcp_unit* unit = nullptr;
  if (!(g_dhcpc_flags.load() & kDhcpRunning))
    rc = kQuvNetDhcpErrorNotRunning;
  else if (interface == -1)
    rc = kQuvNetDhcpErrorInvalid;
  else if (!(unit = FindUnit(interface)))
    rc = kQuvNetDhcpErrorNoUnit;
  if (unit) {
    dhclient_stop(unit);
    // Stopping the last unit also ends the thread and frees the client.
    if (!g_dhcpc.first) dhcp_finalize();
  }
  dhcp_unlock(Lock());
  return rc;
}

int quvNetDhcpGetInfo(int interface, QuvNetDhcpInfo* out) {
  // Copies the lease fields as one snapshot under the lock.
  return ReadUnit(interface, out, [&](const dhcp_unit& u) {
    *out = {u.state, u.lease_time, u.server_id, u.address, u.netmask};
  });
}

int quvNetDhcpGetAutoipInfo(int interface, QuvNetDhcpAutoipInfo* out) {
  return ReadUnit(interface, out, [&](const dhcp_unit& u) {
    *out = {u.autoip_state, u.autoip_address, u.autoip_netmask};
  });
}
