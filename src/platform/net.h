// The original platform's socket calls, implemented on Linux: `socketex` (a socket with a name,
// a type, a policy and a priority kept in a table), its close, `netabort`, `netgetsockinfo`,
// `netcontrol`, the platform's ioctl and sysctl, and the translation of its socket levels,
// options, send/receive flags and length-prefixed socket addresses.
//
// Every socket made here is non-blocking in the kernel. A call that the caller sees as blocking is
// a poll on the socket plus the socket's abort eventfd, bounded by the socket's time-outs through
// the daemon's clock; `netabort` wakes it with kEAborted.
//
// Conventions: every call returns a result >= 0 on success and the negated platform error number
// (errno.h) on failure, never -1 with errno.
#pragma once

#include <cstddef>
#include <cstdint>

// The platform's socket address: a length byte, a family byte and 14 bytes of data.
struct QuvNetSockaddr {
  uint8_t length;
  uint8_t family;
  uint8_t data[14];
};
static_assert(sizeof(QuvNetSockaddr) == 16);

// An IPv4 address in network order.
struct QuvNetInAddr {
  uint32_t s_addr;
};
static_assert(sizeof(QuvNetInAddr) == 4);

// The platform's IPv4 socket address (length 16, family 2).
struct QuvNetSockaddrIn {
  uint8_t length;
  uint8_t family;
  uint16_t port;  // network order
  QuvNetInAddr addr;
  uint8_t zero[8];
};
static_assert(sizeof(QuvNetSockaddrIn) == 16);
static_assert(offsetof(QuvNetSockaddrIn, port) == 2);
static_assert(offsetof(QuvNetSockaddrIn, addr) == 4);
static_assert(offsetof(QuvNetSockaddrIn, zero) == 8);

// Scatter/gather element and message header of the platform's sendmsg/recvmsg.
struct QuvNetIovec {
  void* base;
  size_t length;
};

struct QuvNetMsghdr {
  void* name;  // QuvNetSockaddr*
  uint32_t namelen;
  QuvNetIovec* iov;
  int32_t iovlen;
  void* control;  // ancillary data: not translated (see Sendmsg)
  uint32_t controllen;
  int32_t flags;  // platform message flags (out)
};

// One record of `netgetsockinfo`. The HTTP client reads word 17 (tcp_state); 6 is connected.
struct QuvNetSockInfo {
  int32_t id;        // descriptor
  int32_t type;      // platform socket type
  int32_t policy;    // option 0x1201, -1 when unset
  int32_t priority;  // option 0x1203, -1 when unset
  char name[32];
  uint32_t self;        // 1: made by this process
  uint32_t state_bits;  // kSockInfoState*
  uint32_t local_addr;  // network order
  uint32_t remote_addr;
  uint16_t local_port;  // network order
  uint16_t remote_port;
  int32_t tcp_state;  // kTcpState*
  uint16_t local_vport;
  uint16_t remote_vport;
  int32_t recv_queued;
  int32_t recv_size;
  int32_t send_queued;
  int32_t send_size;
  int32_t tx_rate;
  int32_t tx_rate_peak;
  int32_t tx_vrate;
  int32_t rx_rate;
  int32_t rx_rate_peak;
  int32_t rx_vrate;
  uint8_t reserved[44];
};
static_assert(sizeof(QuvNetSockInfo) == 160);
static_assert(offsetof(QuvNetSockInfo, tcp_state) == 17 * 4);
static_assert(offsetof(QuvNetSockInfo, local_port) == 64);

namespace platform::net {

// Address families and socket types (platform numbers).
enum : int {
  kAfUnspec = 0,
  kAfLocal = 1,  // datagram sockets only: the drivers' device control requests (netdrv.h)
  kAfInet = 2,
  kAfRoute = 17,
};
enum : int {
  kSockStream = 1,
  kSockDgram = 2,
  kSockRaw = 3,
  kSockUdp2p = 6,  // the platform's peer-to-peer UDP socket; a plain UDP socket here
  kSockArp = 7,
  kSockEth = 9,
  kSockTcp2p = 10,
  kSockEpoll = 11,
  kSockResolver = 12,
};

// Socket levels and options (platform numbers).
enum : int {
  kLevelIp = 0,
  kLevelTcp = 6,
  kLevelUdp = 17,
  kLevelSocket = 0xFFFF,
};
enum : int {
  kSoDebug = 0x1,
  kSoAcceptConn = 0x2,
  kSoReuseAddr = 0x4,
  kSoKeepAlive = 0x8,
  kSoDontRoute = 0x10,
  kSoBroadcast = 0x20,
  kSoLinger = 0x80,
  kSoOobInline = 0x100,
  kSoReusePort = 0x200,
  kSoSndBuf = 0x1001,
  kSoRcvBuf = 0x1002,
  kSoSndLowat = 0x1003,
  kSoRcvLowat = 0x1004,
  kSoSndTimeo = 0x1005,  // microseconds (int)
  kSoRcvTimeo = 0x1006,  // microseconds (int)
  kSoError = 0x1007,     // pending error, platform number; reading clears it
  kSoType = 0x1008,
  // Platform-only options.
  kSoSndTimeoUs = 0x1105,
  kSoRcvTimeoUs = 0x1106,
  kSoErrorCode = 0x1107,  // pending error as 0x80410100 | number (0 when none); clears it
  kSoNonBlock = 0x1200,
  kSoPolicy = 0x1201,
  kSoPriority = 0x1203,
};
enum : int {
  kIpOptions = 1,
  kIpHdrIncl = 2,
  kIpTos = 3,
  kIpTtl = 4,
  kIpMulticastIf = 9,
  kIpMulticastTtl = 10,
  kIpMulticastLoop = 11,
  kIpAddMembership = 12,
  kIpDropMembership = 13,
};
enum : int {
  kTcpNoDelay = 1,
  kTcpMaxSeg = 2,
  kTcpKeepIdle = 0x100,
  kTcpKeepIntvl = 0x200,
  kTcpKeepCnt = 0x400,
};

// Send and receive flags (platform bits).
enum : int {
  kMsgOob = 0x1,
  kMsgPeek = 0x2,
  kMsgDontRoute = 0x4,
  kMsgEor = 0x8,
  kMsgTrunc = 0x10,
  kMsgCtrunc = 0x20,
  kMsgWaitAll = 0x40,
  kMsgDontWait = 0x80,
  kMsgNoSignal = 0x20000,
  kMsgLibrary = 0x40000000,  // carried by every call of the socket library; no Linux meaning
};

// Abort flags of `netabort`.
enum : int {
  kAbortRead = 0x1,
  kAbortWrite = 0x2,
  kAbortEpoll = 0x01000000,  // set by the event-polling abort; the descriptor is a queue
};

// State bits of QuvNetSockInfo::state_bits.
enum : uint32_t {
  kSockInfoReadAborted = 0x1,
  kSockInfoWriteAborted = 0x2,
  kSockInfoReadShut = 0x4,
  kSockInfoWriteShut = 0x8,
  kSockInfoNonBlocking = 0x20,
};

// TCP states as the platform numbers them.
enum : int {
  kTcpStateUnknown = 0,
  kTcpStateClosed = 1,
  kTcpStateOpened = 2,
  kTcpStateListen = 3,
  kTcpStateSynSent = 4,
  kTcpStateSynReceived = 5,
  kTcpStateEstablished = 6,
  kTcpStateFinWait1 = 7,
  kTcpStateFinWait2 = 8,
  kTcpStateCloseWait = 9,
  kTcpStateClosing = 10,
  kTcpStateLastAck = 11,
  kTcpStateTimeWait = 12,
};

// Platform ioctl requests understood here.
enum : uint32_t {
  kIoctlFionbio = 0x8004667E,
  kIoctlFionread = 0x4004667F,
  kIoctlKernelKey = 0x802450C9,  // 36-byte record; bytes 16..31 are a fresh random key
};

// netcontrol codes understood here.
enum : int {
  kControlSecureSeed = 20,  // index -1: fills one 32-bit word with kernel randomness
};

// The longest socket name kept (31 characters and a NUL).
constexpr size_t kSocketNameSize = 32;

// --- Calls -------------------------------------------------------------------------------------

// `socketex`: a socket of the platform's family, type and protocol with a name (at most 31
// characters kept). Families: 2 with types 1, 2, 3, 6 and 7 (the ARP socket, net_arp.h); 17 (the
// routing socket, routesock.h) with type 3; 1 with type 2 (the drivers' device control,
// netdrv.h). Datagram sockets of family 2 have the interface-bound paths of net_linkpath.h.
int Socketex(const char* name, int family, int type, int protocol);
// The platform's close of a socket (or of any descriptor registered as abortable).
int Close(int s);

int Bind(int s, const QuvNetSockaddr* addr, unsigned length);
int Listen(int s, int backlog);
int Accept(int s, QuvNetSockaddr* addr, unsigned* length);
int Connect(int s, const QuvNetSockaddr* addr, unsigned length);
int Shutdown(int s, int how);
// to may be null (send on a connected socket).
int Sendto(int s, const void* data, unsigned size, int flags, const QuvNetSockaddr* to,
           unsigned tolength);
// Ancillary data is not translated: a message with control data is refused (kEOPNOTSUPP), and a
// received message reports controllen 0.
int Sendmsg(int s, const QuvNetMsghdr* msg, int flags);
int Recvfrom(int s, void* buffer, unsigned size, int flags, QuvNetSockaddr* from,
             unsigned* fromlength);
int Recvmsg(int s, QuvNetMsghdr* msg, int flags);
int Setsockopt(int s, int level, int option, const void* value, unsigned length);
int Getsockopt(int s, int level, int option, void* value, unsigned* length);
int Getsockname(int s, QuvNetSockaddr* addr, unsigned* length);
int Getpeername(int s, QuvNetSockaddr* addr, unsigned* length);
int Ioctl(int s, uint32_t request, void* argument);
// `netabort`: wakes every call blocked on s in the directions of flags (kAbortRead, kAbortWrite;
// a queue aborted with kAbortEpoll counts as read). The abort stays: later calls in an aborted
// direction fail with kEAborted at once, until the socket is closed. An event queue's own abort
// instead ends one wait (net_epoll.h takes it back with TakeAbort).
int NetAbort(int s, int flags);
// `netgetsockinfo`: with s >= 0 fills one record (count >= 1) and returns 0; with s == -1 fills up
// to count records of the library's sockets (records may be null to count them) and returns the
// number of sockets.
int NetGetSockInfo(int s, QuvNetSockInfo* records, int count, int flags);
// `netcontrol`: kernel control items of interface index (or -1 for the kernel itself).
int NetControl(int index, int code, void* record, unsigned size);
// The platform's sysctl by numeric name: the routing dump {4, 17, 0, 2, 5, 0} (routesock.h).
int Sysctl(const int* name, unsigned namelength, void* old_value, unsigned* oldlength,
           const void* new_value, unsigned newlength);
// The kernel's index of an interface name, or -kENXIO.
int NameToIndex(const char* name);

// --- For the event-polling and resolver layers built on this one ------------------------------

// Adopts a descriptor made elsewhere in platform/ (an event queue, a resolver descriptor) so that
// NetAbort, Close and NetGetSockInfo know it. The descriptor must be non-blocking.
int Adopt(int fd, int type, const char* name);
// Clears the abort of s in `direction` (an abort made after this call stays pending).
void TakeAbort(int s, int direction);
// Waits until fd has `poll_events` or the monotonic deadline (-1: none) passes, unless the
// descriptor is aborted in `abort_direction`. Returns 1 ready, 0 deadline, -kEAborted, -kEINTR.
int WaitReady(int fd, short poll_events, int64_t deadline_mono_us, int abort_direction);
// The eventfd that `netabort` of socket s in `direction` (kAbortRead or kAbortWrite) makes
// readable. It stays readable until the number carries a new socket (as the abort stays until
// close), so an event queue watches it beside the socket to report the abort, level-triggered.
// The eventfd belongs to the number and is never closed. -1 for a descriptor that is not a
// socket of the table (event queues and resolver descriptors report no abort of their own).
int AbortEventFd(int s, int direction);

// --- Translation (table-driven; exposed for tests and the layers above) -----------------------

int ToLinuxSendFlags(int platform_flags);
int ToLinuxRecvFlags(int platform_flags);
int FromLinuxMsgFlags(int linux_flags);
int ToLinuxFamily(int platform_family);   // -1 when none
int FromLinuxFamily(int linux_family);    // -1 when none
// The platform's TCP state for a Linux tcpi_state.
int FromLinuxTcpState(int linux_state);

// --- Records for tests ----------------------------------------------------------------------

// Kernel-key hand-overs since start: how many, and whether the last key had a non-zero byte. The
// key itself is never kept.
struct KeyHandOverRecord {
  int count = 0;
  bool last_nonzero = false;
};
KeyHandOverRecord KeyHandOvers();

}  // namespace platform::net
