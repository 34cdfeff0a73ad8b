// The dispatcher loop that the DHCP client and server threads run, their lock, sends and the
// interface look-up.
#include <cstring>

#include "net/config/dhcp_common.h"
#include "net/libnet/quv_net_if.h"
#include "platform/net_cmsg.h"

namespace pn = platform::net;

namespace {

constexpr int kMaxEvents = 2;
constexpr int kControlRoom = 512;
constexpr int kFailedWaitPauseUs = 1000000;

// Reads one datagram from s and hands it on when it came with its receiving interface.
void ReceiveOne(dhcp_dispatcher* d, int s) {
  dhcp_mb* b = d->buffer;
  QuvNetSockaddrIn from{};
  alignas(8) uint8_t control[kControlRoom];
  QuvNetIovec iov{b->tail, size_t(kDhcpReceiveBuffer - (b->tail - b->data))};
  QuvNetMsghdr msg{&from, sizeof from, &iov, 1, control, sizeof control, 0};
  // Never blocks: a socket reported ready may hold nothing that counts by the time it is read.
  int n = quvNetRecvmsg(s, &msg, pn::kMsgDontWait);
  if (n < 0 || msg.controllen < sizeof(pn::CmsgHeader)) return;
  int ifindex = pn::ReadRecvIf(control, msg.controllen);
  if (ifindex < 0) return;
  uint8_t* data = b->tail;
  b->tail += n;
  d->deliver(s, data, n, ifindex);
  b->tail = data;
}

}  // namespace

void dhcp_lock(QuvNetSync* lock) { quvNetSyncWait(lock, nullptr); }
void dhcp_unlock(QuvNetSync* lock) { quvNetSyncSignal(lock, 1); }

void dhcp_wake(const dhcp_dispatcher* d) {
  if (d->flags->load() & kDhcpWaiting) quvNetEpollAbort(d->epoll, 1);
}

void dhcp_dispatch(dhcp_dispatcher* d) {
  dhcp_lock(d->lock);
  bool failed = false;
  for (;;) {
    int ms = dhcp_timeprocess(d->timers);
    d->flags->fetch_or(kDhcpWaiting);
    dhcp_unlock(d->lock);
    // A wait that keeps failing must not spin.
    if (failed) quvNetUsleep(kFailedWaitPauseUs);
    QuvNetEpollEvent events[kMaxEvents];
    int n = quvNetEpollWait(d->epoll, events, kMaxEvents, ms < 0 ? -1 : ms * 1000);
    dhcp_lock(d->lock);
    if (d->flags->load() & kDhcpStopRequested) break;
    d->flags->fetch_and(~kDhcpWaiting);
    // An abort is a wake-up (a new first timer), not a failure.
    failed = n < 0 && n != kQuvNetErrorAborted;
    for (int i = 0; i < n; ++i)
      if (events[i].events & kQuvNetEpollIn) ReceiveOne(d, int(events[i].descriptor));
  }
  d->flags->fetch_and(~kDhcpWaiting);
  dhcp_unlock(d->lock);
}

int dhcp_send(int s, dhcp_mb* message, uint32_t address, uint16_t port, int ifindex) {
  int rc = 0;
  if (ifindex >= 0) {
    // "0.0.0.index": the interface by its index, in network order.
    uint32_t by_index = quvNetHtonl(uint32_t(ifindex));
    rc = quvNetSetsockopt(s, pn::kLevelIp, pn::kIpMulticastIf, &by_index, sizeof by_index);
  }
  if (rc >= 0) {
    QuvNetSockaddrIn to{};
    to.length = sizeof to;
    to.family = pn::kAfInet;
    to.port = quvNetHtons(port);
    to.addr.s_addr = address;
    rc = quvNetSendto(s, message->head, unsigned(message->tail - message->head), 0,
                      reinterpret_cast<const QuvNetSockaddr*>(&to), sizeof to);
  }
  dhcp_mb_free(message);
  return rc;
}

int dhcp_get_ifinfo(int interface, uint8_t* hwaddr, int* index) {
  QuvNetIfRecord record;
  int rc = quvNetGetIfList(interface, &record, 1);
  if (rc < 0) return rc;
  if (rc == 0) return kQuvNetDhcpErrorInvalid;
  if (hwaddr) std::memcpy(hwaddr, record.hwaddr, 6);
  if (index) *index = int(record.index);
  return 0;
}
