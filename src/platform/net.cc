/*
 * Maps the platform's socket API onto Linux sockets: flags, families, options, addresses and
 * errors pass through translation tables. Inet sockets made by Socketex or Accept, and adopted
 * descriptors, get a SocketState record indexed by descriptor number. Those kernel sockets are
 * used non-blocking, and blocking, time-outs and wait-all are emulated by retry loops around
 * WaitReady. WaitReady polls the socket together with a per-direction eventfd, so NetAbort can
 * wake a waiting thread. Interface-bound, route and ARP sockets are handed to linkpath, routesock
 * and arp where those modules serve the descriptor, and numbers absent from the table fall back to
 * plain kernel calls where a call allows it.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/iflist.h"
#include "platform/net_arp.h"
#include "platform/net_linkpath.h"
#include "platform/netdrv.h"
#include "platform/routesock.h"

namespace platform::net {
namespace {

// --- Translation tables ------------------------------------------------------------------------

struct Pair {
  // The value as the platform numbers it; linux_value is the matching Linux constant.
  int platform_value;
  int linux_value;
};

// Bit-for-bit pairs read by TranslateBits in both directions; a bit with no entry here is dropped.
constexpr Pair kMsgFlags[] = {
    {kMsgOob, MSG_OOB},           {kMsgPeek, MSG_PEEK},         {kMsgDontRoute, MSG_DONTROUTE},
    {kMsgEor, MSG_EOR},           {kMsgTrunc, MSG_TRUNC},       {kMsgCtrunc, MSG_CTRUNC},
    {kMsgWaitAll, MSG_WAITALL},   {kMsgDontWait, MSG_DONTWAIT}, {kMsgNoSignal, MSG_NOSIGNAL},
};

// Only these two families translate; Lookup gives -1 for any other, which FromLinuxAddr reports as
// family 0.
constexpr Pair kFamilies[] = {{kAfUnspec, AF_UNSPEC}, {kAfInet, AF_INET}};

// Linux tcpi_state values (include/net/tcp_states.h) to the platform's numbering.
constexpr Pair kTcpStates[] = {
    {kTcpStateEstablished, 1}, {kTcpStateSynSent, 2},  {kTcpStateSynReceived, 3},
    {kTcpStateFinWait1, 4},    {kTcpStateFinWait2, 5}, {kTcpStateTimeWait, 6},
    {kTcpStateClosed, 7},      {kTcpStateCloseWait, 8}, {kTcpStateLastAck, 9},
    {kTcpStateListen, 10},     {kTcpStateClosing, 11},
};

// Options that map one to one onto a Linux option; values pass through unchanged (ints, struct
// linger and struct ip_mreq have the same layout on both).
struct OptionMap {
  // Platform level and option name; the linux pair is what the kernel's setsockopt and getsockopt
  // actually receive.
  int level;
  int option;
  int linux_level;
  int linux_option;
};
// Searched linearly by FindOption; an option that is neither here nor handled earlier in
// Setsockopt or Getsockopt gives ENOPROTOOPT.
constexpr OptionMap kOptions[] = {
    {kLevelSocket, kSoDebug, SOL_SOCKET, SO_DEBUG},
    {kLevelSocket, kSoAcceptConn, SOL_SOCKET, SO_ACCEPTCONN},
    {kLevelSocket, kSoReuseAddr, SOL_SOCKET, SO_REUSEADDR},
    {kLevelSocket, kSoKeepAlive, SOL_SOCKET, SO_KEEPALIVE},
    {kLevelSocket, kSoDontRoute, SOL_SOCKET, SO_DONTROUTE},
    {kLevelSocket, kSoBroadcast, SOL_SOCKET, SO_BROADCAST},
    {kLevelSocket, kSoLinger, SOL_SOCKET, SO_LINGER},
    {kLevelSocket, kSoOobInline, SOL_SOCKET, SO_OOBINLINE},
    {kLevelSocket, kSoReusePort, SOL_SOCKET, SO_REUSEPORT},
    {kLevelSocket, kSoSndBuf, SOL_SOCKET, SO_SNDBUF},
    {kLevelSocket, kSoRcvBuf, SOL_SOCKET, SO_RCVBUF},
    {kLevelSocket, kSoSndLowat, SOL_SOCKET, SO_SNDLOWAT},
    {kLevelSocket, kSoRcvLowat, SOL_SOCKET, SO_RCVLOWAT},
    {kLevelIp, kIpOptions, IPPROTO_IP, IP_OPTIONS},
    {kLevelIp, kIpHdrIncl, IPPROTO_IP, IP_HDRINCL},
    {kLevelIp, kIpTos, IPPROTO_IP, IP_TOS},
    {kLevelIp, kIpTtl, IPPROTO_IP, IP_TTL},
    {kLevelIp, kIpMulticastIf, IPPROTO_IP, IP_MULTICAST_IF},
    {kLevelIp, kIpMulticastTtl, IPPROTO_IP, IP_MULTICAST_TTL},
    {kLevelIp, kIpMulticastLoop, IPPROTO_IP, IP_MULTICAST_LOOP},
    {kLevelIp, kIpAddMembership, IPPROTO_IP, IP_ADD_MEMBERSHIP},
    {kLevelIp, kIpDropMembership, IPPROTO_IP, IP_DROP_MEMBERSHIP},
    {kLevelTcp, kTcpNoDelay, IPPROTO_TCP, TCP_NODELAY},
    {kLevelTcp, kTcpMaxSeg, IPPROTO_TCP, TCP_MAXSEG},
    {kLevelTcp, kTcpKeepIdle, IPPROTO_TCP, TCP_KEEPIDLE},
    {kLevelTcp, kTcpKeepIntvl, IPPROTO_TCP, TCP_KEEPINTVL},
    {kLevelTcp, kTcpKeepCnt, IPPROTO_TCP, TCP_KEEPCNT},
};

// Builds the result pair by pair: whenever a pair's source bit is set in value, its target bit is
// ORed in, so unknown bits vanish. Example: to_linux with kMsgPeek|kMsgDontWait yields
// MSG_PEEK|MSG_DONTWAIT.
int TranslateBits(int value, const Pair* table, size_t n, bool to_linux) {
  int out = 0;
  for (size_t i = 0; i < n; ++i) {
    int from = to_linux ? table[i].platform_value : table[i].linux_value;
    int to = to_linux ? table[i].linux_value : table[i].platform_value;
    if (value & from) out |= to;
  }
  return out;
}

// Matches exact values, not bits; the first matching entry wins, and -1 means no entry, which
// callers must check before using the result.
int Lookup(int value, const Pair* table, size_t n, bool to_linux) {
  for (size_t i = 0; i < n; ++i) {
    if ((to_linux ? table[i].platform_value : table[i].linux_value) == value)
      return to_linux ? table[i].linux_value : table[i].platform_value;
  }
  return -1;
}

// Converts the current errno to a negated platform error, so it must run before any other call
// that could overwrite errno.
int Fail() { return -FromLinuxErrno(errno); }

// --- The socket table --------------------------------------------------------------------------
//
// One state record per descriptor number, made the first time a number carries a library socket
// and kept for the life of the process (reused by later sockets of the same number), so that a
// thread still inside a call on a number that another thread closed never reads freed memory.
// Fields read by blocking calls without a lock are atomics.

constexpr int kMaxDescriptors = 65536;
// How many platform-only option values one socket can remember; Setsockopt returns ENOBUFS once
// every slot holds a different option.
constexpr int kRecordedOptions = 8;

// Per-descriptor state; Register resets every field except the eventfds, which are made once per
// number and reused.
struct SocketState {
  // Set last by Register and cleared by Close before the close call; Get hands out the record only
  // while this is 1, so a half-reset record is never seen as live.
  std::atomic<int> live{0};
  // Non-blocking eventfds that NetAbort writes to; WaitReady polls the one for its direction
  // beside the socket.
  int abort_fd[2] = {-1, -1};  // [0] read direction, [1] write direction
  // kAbortRead and kAbortWrite bits; checked before each call and after each wait, and cleared per
  // direction by TakeAbort.
  std::atomic<int> aborted{0};
  // Emulated non-blocking mode set through kSoNonBlock or FIONBIO; only the emulation loops read
  // it.
  std::atomic<int> nonblocking{0};
  // Microseconds; 0 means wait without limit, since Deadline then returns -1.
  std::atomic<int64_t> send_timeout_us{0};
  std::atomic<int64_t> recv_timeout_us{0};
  // The platform socket type: chooses stream behaviour in Sendto and Recvfrom and is what kSoType
  // reports.
  std::atomic<int> type{0};
  // -1 until set through Setsockopt; policy and priority are only stored and reported back.
  std::atomic<int> policy{-1};
  std::atomic<int> priority{-1};
  // Bit 1 is the read side and bit 2 the write side, ORed in by Shutdown; only FillInfo reads
  // them.
  std::atomic<int> shut{0};
  // Non-zero while blocking receives on this socket keep finding nothing: such a receive then
  // waits first instead of making a call that would fail. Every 16th one tries the call first,
  // and a success without waiting clears the hint.
  std::atomic<unsigned> recv_waits{0};
  // Guarded by g_table_mutex.
  char name[kSocketNameSize] = {};
  // Up to kRecordedOptions option and value pairs; an option of 0 marks a free slot.
  int recorded_option[kRecordedOptions] = {};
  int recorded_value[kRecordedOptions] = {};
};

// Records are never freed, so a pointer loaded here stays valid for the process; the release
// stores pair with the acquire loads in Get.
std::atomic<SocketState*> g_slots[kMaxDescriptors];
// Highest descriptor ever registered; it only grows and bounds the scan in NetGetSockInfo.
std::atomic<int> g_highest{-1};
// Serialises record creation in Register and guards each record's name and recorded options.
std::mutex g_table_mutex;

// Guards g_keys, which counts kIoctlKernelKey hand-overs and is read as a copy by KeyHandOvers.
std::mutex g_key_mutex;
KeyHandOverRecord g_keys;

// Returns null for numbers outside the table, numbers never registered and closed ones; callers
// treat null as not ours and fall back to plain kernel calls or NotOurs.
SocketState* Get(int fd) {
  if (fd < 0 || fd >= kMaxDescriptors) return nullptr;
  SocketState* st = g_slots[fd].load(std::memory_order_acquire);
  if (st && st->live.load(std::memory_order_acquire)) return st;
  return nullptr;
}

// Empties an eventfd: reads go on until the non-blocking read fails once the counter is zero.
void Drain(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

// Creates the record the first time a number is used and otherwise reuses it, draining its
// eventfds so an abort sent to an earlier socket of the same number cannot wake the new one. Fails
// with EMFILE beyond the table, or with the eventfd error if either eventfd cannot be made,
// closing any that were.
int Register(int fd, int type, const char* name) {
  if (fd < 0 || fd >= kMaxDescriptors) return -kEMFILE;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  SocketState* st = g_slots[fd].load(std::memory_order_acquire);
  if (!st) {
    st = new SocketState;
    for (int& a : st->abort_fd) {
      a = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (a < 0) {
        int e = Fail();
        for (int b : st->abort_fd)
          if (b >= 0) close(b);
        delete st;
        return e;
      }
    }
    g_slots[fd].store(st, std::memory_order_release);
  }
  for (int a : st->abort_fd) Drain(a);
  st->aborted = 0;
  st->nonblocking = 0;
  st->send_timeout_us = 0;
  st->recv_timeout_us = 0;
  st->type = type;
  st->policy = -1;
  st->priority = -1;
  st->shut = 0;
  st->recv_waits = 0;
  std::memset(st->name, 0, sizeof st->name);
  // Zeroing first and copying at most size-1 bytes keeps the name NUL-terminated; longer names are
  // cut.
  if (name) std::strncpy(st->name, name, sizeof st->name - 1);
  // Zeroing the option numbers frees every recorded slot; the old values stay but can no longer be
  // found.
  std::memset(st->recorded_option, 0, sizeof st->recorded_option);
  // Raises g_highest to fd without a lock: compare_exchange_weak reloads high on failure, and the
  // loop stops once high is at least fd.
  int high = g_highest.load();
  while (fd > high && !g_highest.compare_exchange_weak(high, fd)) {
  }
  st->live.store(1, std::memory_order_release);
  return 0;
}

// The error for a descriptor that is not in the table: bad descriptor or not a socket of ours.
int NotOurs(int fd) {
  // A failing F_GETFD means the number is not open (EBADF); an open number that is not in the
  // table is reported as ENOTSOCK.
  if (fcntl(fd, F_GETFD) < 0) return -kEBADF;
  return -kENOTSOCK;
}

// Turns a relative time-out into an absolute monotonic time, or -1 for no limit. Example: 250000
// us at monotonic time 1000000 gives 1250000.
int64_t Deadline(int64_t timeout_us) {
  return timeout_us > 0 ? clock::MonotonicUs() + timeout_us : -1;
}

// Index into abort_fd: 1 for kAbortWrite, 0 for anything else, kAbortRead included.
int DirectionIndex(int direction) { return direction == kAbortWrite ? 1 : 0; }

// --- Addresses ---------------------------------------------------------------------------------

// Platform address to Linux. Returns the Linux length or a negated platform error.
int ToLinuxAddr(const QuvNetSockaddr* addr, unsigned length, sockaddr_storage* out) {
  if (!addr) return -kEFAULT;
  std::memset(out, 0, sizeof *out);
  // Buffers shorter than two bytes are rejected before the family field is read.
  if (length < 2) return -kEINVAL;
  if (addr->family == kAfInet) {
    if (length < sizeof(QuvNetSockaddrIn)) return -kEINVAL;
    QuvNetSockaddrIn in;
    // Copied out rather than cast, so the caller's buffer need not be aligned for
    // QuvNetSockaddrIn.
    std::memcpy(&in, addr, sizeof in);
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    // Port and address bytes pass through unchanged, with no byte-order conversion.
    sin->sin_port = in.port;
    sin->sin_addr.s_addr = in.addr.s_addr;
    return sizeof(sockaddr_in);
  }
  if (addr->family == kAfUnspec) {
    // AF_UNSPEC with the length of a plain sockaddr, the form connect takes to dissolve a datagram
    // association.
    out->ss_family = AF_UNSPEC;
    return sizeof(sockaddr);
  }
  return -kEAFNOSUPPORT;
}

// Linux address to the platform's, copying at most *length bytes; *length becomes the full size.
void FromLinuxAddr(const sockaddr_storage& ss, socklen_t sl, QuvNetSockaddr* addr,
                   unsigned* length) {
  if (!addr || !length) return;
  // The kernel leaves the address untouched (length 0) where there is none, as for a stream
  // socket's receive: that reads as family 0.
  sa_family_t family = sl >= sizeof(sa_family_t) ? ss.ss_family : AF_UNSPEC;
  QuvNetSockaddrIn in{};
  // The platform form is always reported as one whole QuvNetSockaddrIn, whatever the family; a
  // short buffer gets a truncated copy, but *length still gives the full size so the caller can
  // see the cut.
  unsigned full = sizeof in;
  in.length = sizeof in;
  if (family == AF_INET && sl >= sizeof(sockaddr_in)) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    in.family = kAfInet;
    in.port = sin->sin_port;
    in.addr.s_addr = sin->sin_addr.s_addr;
  } else {
    // Families with no platform number are reported as 0.
    in.family = uint8_t(FromLinuxFamily(family) < 0 ? 0 : FromLinuxFamily(family));
  }
  std::memcpy(addr, &in, *length < full ? *length : full);
  *length = full;
}

// --- Blocking emulation ------------------------------------------------------------------------

bool Blocking(const SocketState* st, int platform_flags) {
  // A call blocks only if the socket is not set non-blocking and the caller did not pass
  // kMsgDontWait.
  return !st->nonblocking.load(std::memory_order_relaxed) && !(platform_flags & kMsgDontWait);
}

// Limit on message pieces; the message callers keep fixed stack arrays of this size for ToLinuxMsg
// to fill.
constexpr int kMaxIov = 64;

// Copies the pieces into the caller's iov array and points out at it, leaving name and control
// empty for the caller. A negative count or more than 64 pieces gives EMSGSIZE, and non-empty
// control data gives EOPNOTSUPP.
int ToLinuxMsg(const QuvNetMsghdr* msg, msghdr* out, iovec* iov) {
  if (!msg) return -kEFAULT;
  if (msg->iovlen < 0 || msg->iovlen > kMaxIov) return -kEMSGSIZE;
  if (msg->control && msg->controllen) return -kEOPNOTSUPP;
  std::memset(out, 0, sizeof *out);
  for (int i = 0; i < msg->iovlen; ++i) {
    iov[i].iov_base = msg->iov[i].base;
    iov[i].iov_len = msg->iov[i].length;
  }
  out->msg_iov = iov;
  out->msg_iovlen = size_t(msg->iovlen);
  return 0;
}

}  // namespace

// --- Translation -------------------------------------------------------------------------------

int ToLinuxSendFlags(int platform_flags) {
  // MSG_NOSIGNAL is always added, so a send on a broken connection returns EPIPE instead of
  // raising SIGPIPE.
  return TranslateBits(platform_flags, kMsgFlags, std::size(kMsgFlags), true) | MSG_NOSIGNAL;
}
int ToLinuxRecvFlags(int platform_flags) {
  // kMsgNoSignal is removed before translation, so a receive never passes MSG_NOSIGNAL to the
  // kernel.
  return TranslateBits(platform_flags & ~kMsgNoSignal, kMsgFlags, std::size(kMsgFlags), true);
}
int FromLinuxMsgFlags(int linux_flags) {
  return TranslateBits(linux_flags, kMsgFlags, std::size(kMsgFlags), false);
}
int ToLinuxFamily(int f) { return Lookup(f, kFamilies, std::size(kFamilies), true); }
int FromLinuxFamily(int f) { return Lookup(f, kFamilies, std::size(kFamilies), false); }
// Kernel states with no entry become kTcpStateUnknown rather than -1.
int FromLinuxTcpState(int s) {
  int v = Lookup(s, kTcpStates, std::size(kTcpStates), false);
  return v < 0 ? kTcpStateUnknown : v;
}

// --- Sockets -----------------------------------------------------------------------------------

int Socketex(const char* name, int family, int type, int protocol) {
  // Route and local families and the ARP type are served by their own modules; only the inet
  // stream, datagram and raw types get a kernel socket and a table record here.
  if (family == kAfRoute) return routesock::Open(name, type, protocol);
  if (family == kAfLocal) return netdrv::OpenControlSocket(name, type);
  if (family != kAfInet) return -kEAFNOSUPPORT;
  if (type == kSockArp) return arp::Open(name);
  int linux_type;
  switch (type) {
    case kSockStream: linux_type = SOCK_STREAM; break;
    case kSockDgram:
    // Both datagram types become SOCK_DGRAM; the record keeps kSockUdp2p, which makes Bind notify
    // linkpath.
    case kSockUdp2p: linux_type = SOCK_DGRAM; break;
    case kSockRaw: linux_type = SOCK_RAW; break;
    default: return -kEPROTONOSUPPORT;
  }
  // IP protocol numbers are the same on both systems.
  int fd = socket(AF_INET, linux_type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Fail();
  int rc = Register(fd, type, name);
  // If registration fails, the new descriptor is closed so it does not leak.
  if (rc < 0) {
    close(fd);
    return rc;
  }
  return fd;
}

// Registers a descriptor opened elsewhere under the given type and name, leaving its file flags as
// they are.
int Adopt(int fd, int type, const char* name) { return Register(fd, type, name); }

// live is cleared before close: once closed, the number can be handed out and registered again at
// once, and a later store would mark that new socket dead. The record itself stays for the next
// Register of the number.
int Close(int s) {
  routesock::Forget(s);
  linkpath::Forget(s);
  SocketState* st = Get(s);
  if (st) st->live.store(0, std::memory_order_release);
  if (close(s) < 0) return Fail();
  return 0;
}

int Bind(int s, const QuvNetSockaddr* addr, unsigned length) {
  sockaddr_storage ss;
  int sl = ToLinuxAddr(addr, length, &ss);
  if (sl < 0) return sl;
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), socklen_t(sl)) < 0) return Fail();
  // Only a datagram-type table socket bound to an inet address is reported to linkpath::AfterBind;
  // other sockets skip it.
  if (SocketState* st = Get(s); st && ss.ss_family == AF_INET &&
                                (st->type.load() == kSockDgram || st->type.load() == kSockUdp2p))
    linkpath::AfterBind(s, *reinterpret_cast<const sockaddr_in*>(&ss));
  return 0;
}

int Listen(int s, int backlog) {
  if (listen(s, backlog) < 0) return Fail();
  return 0;
}

// Emulates a blocking accept on the non-blocking listener: accept4 is tried, and on EAGAIN the
// loop waits for readability, bounded by the receive time-out, and tries again. EINTR is returned
// at once rather than retried. The new socket gets the listener's type and name in its own record.
int Accept(int s, QuvNetSockaddr* addr, unsigned* length) {
  SocketState* st = Get(s);
  if (!st) {
    int e = NotOurs(s);
    return e;
  }
  if (st->aborted.load() & kAbortRead) return -kEAborted;
  int64_t deadline = Deadline(st->recv_timeout_us.load());
  for (;;) {
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    int fd = accept4(s, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      char name[kSocketNameSize];
      {
        // Copied under the lock and released before Register, which takes the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> lock(g_table_mutex);
        std::memcpy(name, st->name, sizeof name);
      }
      int rc = Register(fd, st->type.load(), name);
      if (rc < 0) {
        close(fd);
        return rc;
      }
      // The caller's address is written only after registration succeeds.
      FromLinuxAddr(ss, sl, addr, length);
      return fd;
    }
    if (errno == EINTR) return -kEINTR;
    if (errno != EAGAIN) return Fail();
    if (!Blocking(st, 0)) return -kEAGAIN;
    int w = WaitReady(s, POLLIN, deadline, kAbortRead);
    // A wait that ran out of time reports EAGAIN.
    if (w == 0) return -kEAGAIN;
    if (w < 0) return w;
  }
}

int Connect(int s, const QuvNetSockaddr* addr, unsigned length) {
  sockaddr_storage ss;
  int sl = ToLinuxAddr(addr, length, &ss);
  if (sl < 0) return sl;
  SocketState* st = Get(s);
  // Only the write abort is checked, and only for table sockets.
  if (st && (st->aborted.load() & kAbortWrite)) return -kEAborted;
  if (connect(s, reinterpret_cast<sockaddr*>(&ss), socklen_t(sl)) == 0) return 0;
  // Without a record there is no blocking emulation, so an in-progress connect is returned as the
  // error EINPROGRESS.
  if (!st || (errno != EINPROGRESS && errno != EINTR)) return Fail();
  // A non-blocking platform socket gets EINPROGRESS back as the platform expects; this also covers
  // a kernel EINTR.
  if (st->nonblocking.load()) return -kEINPROGRESS;
  // A blocking connect waits for the handshake, bounded by the send time-out.
  int64_t deadline = Deadline(st->send_timeout_us.load());
  for (;;) {
    int w = WaitReady(s, POLLOUT, deadline, kAbortWrite);
    if (w == -kEINTR) continue;  // a second connect would only report "already in progress"
    if (w == 0) return -kETIMEDOUT;
    if (w < 0) return w;
    int err = 0;
    socklen_t len = sizeof err;
    // After writability, SO_ERROR holds the handshake's result: 0 for success, otherwise the
    // connect error, for example ECONNREFUSED, translated to the platform number.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return Fail();
    return err ? -FromLinuxErrno(err) : 0;
  }
}

int Shutdown(int s, int how) {
  // SHUT_RD 0, SHUT_WR 1, SHUT_RDWR 2 on both systems.
  if (shutdown(s, how) < 0) return Fail();
  // The kernel call has already checked how, so 0 sets bit 1 (read), 1 sets bit 2 (write) and 2
  // sets both.
  if (SocketState* st = Get(s)) st->shut.fetch_or(how == 0 ? 1 : how == 1 ? 2 : 3);
  return 0;
}

// Route sockets take the raw bytes through routesock. For table sockets each kernel send is
// non-blocking and blocking is emulated: a blocking stream send loops until every byte is out,
// waiting for writability between parts, while datagram and non-blocking sends return after the
// first attempt that moves data. Once some bytes have gone, a later error, time-out or abort
// returns the partial count instead.
int Sendto(int s, const void* data, unsigned size, int flags, const QuvNetSockaddr* to,
           unsigned tolength) {
  if (routesock::IsRouteSocket(s)) return routesock::Write(s, data, size);
  sockaddr_storage ss;
  socklen_t sl = 0;
  if (to) {
    int r = ToLinuxAddr(to, tolength, &ss);
    if (r < 0) return r;
    sl = socklen_t(r);
  }
  // A null destination means the connected peer, with sl left at 0.
  const sockaddr* dest = to ? reinterpret_cast<const sockaddr*>(&ss) : nullptr;
  int lflags = ToLinuxSendFlags(flags);
  SocketState* st = Get(s);
  // Sockets not in the table get one plain send with the translated flags.
  if (!st) {
    ssize_t n = sendto(s, data, size, lflags, dest, sl);
    return n < 0 ? Fail() : int(n);
  }
  if (st->aborted.load() & kAbortWrite) return -kEAborted;
  bool blocking = Blocking(st, flags);
  bool stream = st->type.load() == kSockStream;
  lflags |= MSG_DONTWAIT;
  // -2 marks a deadline not yet computed, distinct from Deadline's -1 for no limit, so the clock
  // is read only when a wait is needed.
  int64_t deadline = -2;  // computed when the first wait is needed
  size_t done = 0;
  const char* p = static_cast<const char*>(data);
  // linkpath::SendOnce replaces sendto for sockets linkpath handles; its failures are read from
  // errno in the same way.
  bool special = linkpath::Handles(s);
  for (;;) {
    ssize_t n = special ? linkpath::SendOnce(s, p + done, size - done, lflags, dest, sl)
                        : sendto(s, p + done, size - done, lflags, dest, sl);
    if (n >= 0) {
      // Example: a blocking stream send of 1000 bytes whose first call takes 600 has done 600,
      // waits for POLLOUT and sends the other 400, returning 1000; if that wait times out instead,
      // 600 is returned.
      done += size_t(n);
      // A blocking stream send hands over everything, as the platform's does.
      if (!stream || !blocking || done == size) return int(done);
      // A part went out, so the send buffer is full: wait rather than try again at once.
    } else {
      int e = errno;
      if (e != EAGAIN) {
        if (done) return int(done);
        return e == EINTR ? -kEINTR : -FromLinuxErrno(e);
      }
      if (!blocking) return done ? int(done) : -kEAGAIN;
    }
    if (deadline == -2) deadline = Deadline(st->send_timeout_us.load());
    int w = WaitReady(s, POLLOUT, deadline, kAbortWrite);
    // Only 1 means ready; 0, a time-out, becomes EAGAIN, and negative results such as an abort are
    // returned as they are.
    if (w == 1) continue;
    if (done) return int(done);
    return w == 0 ? -kEAGAIN : w;
  }
}

// Mirrors Sendto for receives. linkpath sockets go through Recvmsg as a one-piece message.
// Wait-all on a blocking stream keeps reading until the buffer is full, the peer closes or a wait
// fails, and bytes already read are returned instead of a later error. recv_waits lets sockets
// whose receives usually find nothing wait first instead of failing a kernel call each time.
int Recvfrom(int s, void* buffer, unsigned size, int flags, QuvNetSockaddr* from,
             unsigned* fromlength) {
  sockaddr_storage ss;
  socklen_t sl = sizeof ss;
  sockaddr* src = from ? reinterpret_cast<sockaddr*>(&ss) : nullptr;
  socklen_t* srclen = from ? &sl : nullptr;
  if (linkpath::Handles(s)) {
    QuvNetIovec iov{buffer, size};
    // The message carries the caller's address room in namelen, and the size Recvmsg leaves there
    // is handed back through fromlength.
    QuvNetMsghdr m{from, from && fromlength ? *fromlength : 0, &iov, 1, nullptr, 0, 0};
    int n = Recvmsg(s, &m, flags);
    if (n >= 0 && from && fromlength) *fromlength = m.namelen;
    return n;
  }
  int lflags = ToLinuxRecvFlags(flags);
  SocketState* st = Get(s);
  // Sockets not in the table get one plain receive with the translated flags and no emulation.
  if (!st) {
    ssize_t n = recvfrom(s, buffer, size, lflags, src, srclen);
    if (n < 0) return Fail();
    if (from) FromLinuxAddr(ss, sl, from, fromlength);
    return int(n);
  }
  if (st->aborted.load() & kAbortRead) return -kEAborted;
  bool blocking = Blocking(st, flags);
  bool stream = st->type.load() == kSockStream;
  // Wait-all is done here: the kernel call itself never waits.
  bool wait_all = stream && blocking && (flags & kMsgWaitAll) && !(flags & kMsgPeek);
  // MSG_WAITALL is removed and MSG_DONTWAIT forced, so the kernel never blocks.
  lflags = (lflags & ~(MSG_WAITALL | MSG_DONTWAIT)) | MSG_DONTWAIT;
  int64_t deadline = -2;
  size_t got = 0;
  char* p = static_cast<char*>(buffer);
  // Example: hint 1 makes this receive wait first and stores 2; hint 16 has (16 & 15) == 0, so
  // that receive tries the call first. Every blocking receive with a non-zero hint advances it,
  // skipping 0 when it wraps.
  unsigned hint = st->recv_waits.load(std::memory_order_relaxed);
  bool wait_first = blocking && hint && (hint & 15) != 0;
  if (blocking && hint) st->recv_waits.store(hint + 1 ? hint + 1 : 1, std::memory_order_relaxed);
  // waited says whether this receive needed a wait; a blocking receive with a hint that never
  // waited clears the hint at the end.
  bool waited = wait_first;
  for (;;) {
    if (wait_first) {
      wait_first = false;
      deadline = Deadline(st->recv_timeout_us.load());
      int w = WaitReady(s, POLLIN, deadline, kAbortRead);
      if (w == 0) return -kEAGAIN;
      if (w < 0) return w;
    }
    ssize_t n = recvfrom(s, p + got, size - got, lflags, src, srclen);
    if (n > 0) {
      got += size_t(n);
      if (!wait_all || got == size) break;
      // Wait-all and the queue is drained: wait rather than try again at once.
    } else if (n == 0) {
      break;
    } else {
      int e = errno;
      if (e != EAGAIN) {
        if (got) break;
        return e == EINTR ? -kEINTR : -FromLinuxErrno(e);
      }
      if (!blocking) {
        if (got) break;
        return -kEAGAIN;
      }
    }
    waited = true;
    // The first wait on a socket with no hint starts the count at 1, so the next blocking receive
    // waits first.
    if (!hint) st->recv_waits.store(1, std::memory_order_relaxed);
    if (deadline == -2) deadline = Deadline(st->recv_timeout_us.load());
    int w = WaitReady(s, POLLIN, deadline, kAbortRead);
    if (w == 1) continue;
    if (got) break;
    return w == 0 ? -kEAGAIN : w;
  }
  // Reached only with data or end of stream; a success without any wait, as after a probe at hint
  // 16, clears the hint.
  if (blocking && hint && !waited) st->recv_waits.store(0, std::memory_order_relaxed);
  // The source address is filled in only on success; where the kernel reports none, FromLinuxAddr
  // gives family 0.
  if (from) FromLinuxAddr(ss, sl, from, fromlength);
  return int(got);
}

// Retries the same non-blocking sendmsg after each wait for writability until it succeeds, fails,
// times out with EAGAIN or is aborted. The deadline is fixed before the first attempt.
int Sendmsg(int s, const QuvNetMsghdr* msg, int flags) {
  // The interface-bound paths send one datagram of one piece.
  if (linkpath::Handles(s) && msg && msg->iovlen == 1 && !(msg->control && msg->controllen))
    return Sendto(s, msg->iov[0].base, unsigned(msg->iov[0].length), flags,
                  static_cast<const QuvNetSockaddr*>(msg->name), msg->namelen);
  msghdr m;
  iovec iov[kMaxIov];
  sockaddr_storage ss;
  int rc = ToLinuxMsg(msg, &m, iov);
  if (rc < 0) return rc;
  // msg is non-null here, because ToLinuxMsg returned EFAULT for null.
  if (msg->name) {
    int sl = ToLinuxAddr(static_cast<const QuvNetSockaddr*>(msg->name), msg->namelen, &ss);
    if (sl < 0) return sl;
    m.msg_name = &ss;
    m.msg_namelen = socklen_t(sl);
  }
  int lflags = ToLinuxSendFlags(flags);
  SocketState* st = Get(s);
  // Sockets not in the table get one plain sendmsg, without MSG_DONTWAIT.
  if (!st) {
    ssize_t n = sendmsg(s, &m, lflags);
    return n < 0 ? Fail() : int(n);
  }
  if (st->aborted.load() & kAbortWrite) return -kEAborted;
  bool blocking = Blocking(st, flags);
  int64_t deadline = Deadline(st->send_timeout_us.load());
  for (;;) {
    ssize_t n = sendmsg(s, &m, lflags | MSG_DONTWAIT);
    if (n >= 0) return int(n);
    if (errno == EINTR) return -kEINTR;
    if (errno != EAGAIN) return Fail();
    if (!blocking) return -kEAGAIN;
    int w = WaitReady(s, POLLOUT, deadline, kAbortWrite);
    if (w == 0) return -kEAGAIN;
    if (w < 0) return w;
  }
}

// Receives one message, with blocking emulated as in Sendmsg. linkpath sockets use ReceiveOnce,
// which may write receiving-interface data into the caller's control buffer; for all others
// controllen comes back as 0. A number not in the table makes one plain recvmsg, and any failure,
// EAGAIN included, is returned as an error.
int Recvmsg(int s, QuvNetMsghdr* msg, int flags) {
  msghdr m;
  iovec iov[kMaxIov];
  sockaddr_storage ss;
  // Ancillary data is not translated, except the receiving interface of the interface-bound
  // paths (net_linkpath.h).
  unsigned control_room = msg && msg->control ? msg->controllen : 0;
  if (msg && msg->control) msg->controllen = 0;
  int rc = ToLinuxMsg(msg, &m, iov);
  if (rc < 0) return rc;
  if (msg->name) {
    m.msg_name = &ss;
    m.msg_namelen = sizeof ss;
  }
  // MSG_WAITALL is dropped: a message receive returns whatever one call yields.
  int lflags = ToLinuxRecvFlags(flags) & ~MSG_WAITALL;
  SocketState* st = Get(s);
  if (st && (st->aborted.load() & kAbortRead)) return -kEAborted;
  bool blocking = st && Blocking(st, flags);
  int64_t deadline = st ? Deadline(st->recv_timeout_us.load()) : -1;
  bool special = linkpath::Handles(s);
  for (;;) {
    ssize_t n = special ? linkpath::ReceiveOnce(s, &m, lflags, msg->control, control_room,
                                                &msg->controllen)
                        : recvmsg(s, &m, st ? (lflags | MSG_DONTWAIT) : lflags);
    if (n >= 0) {
      if (msg->name) FromLinuxAddr(ss, m.msg_namelen, static_cast<QuvNetSockaddr*>(msg->name),
                                   &msg->namelen);
      // Kernel result flags such as MSG_TRUNC become their platform bits; flags without a table
      // entry are dropped.
      msg->flags = FromLinuxMsgFlags(m.msg_flags);
      return int(n);
    }
    if (errno == EINTR) return -kEINTR;
    if (errno != EAGAIN || !st) return Fail();
    if (!blocking) return -kEAGAIN;
    int w = WaitReady(s, POLLIN, deadline, kAbortRead);
    if (w == 0) return -kEAGAIN;
    if (w < 0) return w;
  }
}

// --- Options -----------------------------------------------------------------------------------

namespace {

// Linear search of kOptions by platform level and option; null if absent.
const OptionMap* FindOption(int level, int option) {
  for (const auto& o : kOptions)
    if (o.level == level && o.option == option) return &o;
  return nullptr;
}

// Socket-level options of the device that have no Linux meaning: recorded and accepted.
constexpr int kRecordedOnly[] = {0x10000, 0x100000, 0x8000000};

// True for socket-level options the kernel never sees: the three listed numbers and the range
// 0x1100 through 0x12FF, except kSoErrorCode. Setsockopt and Getsockopt serve these from the
// record.
bool PlatformOnly(int level, int option) {
  if (level != kLevelSocket) return false;
  for (int o : kRecordedOnly)
    if (option == o) return true;
  return option >= 0x1100 && option <= 0x12FF && option != kSoErrorCode;
}

// Reads exactly one int: longer buffers are accepted with the rest ignored, shorter ones give
// EINVAL and a null one EFAULT.
int ReadInt(const void* value, unsigned length, int* out) {
  if (!value) return -kEFAULT;
  if (length < sizeof(int)) return -kEINVAL;
  std::memcpy(out, value, sizeof(int));
  return 0;
}

// Needs room for one int and sets *length to sizeof(int) on success; EFAULT for null pointers,
// EINVAL if too small.
int WriteInt(void* value, unsigned* length, int v) {
  if (!value || !length) return -kEFAULT;
  if (*length < sizeof(int)) return -kEINVAL;
  std::memcpy(value, &v, sizeof v);
  *length = sizeof v;
  return 0;
}

// Reads, and as SO_ERROR does clears, the pending error of the kernel descriptor linkpath gives
// for s; 0 means none.
int PendingError(int s, int* platform_errno) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(linkpath::KernelFd(s), SOL_SOCKET, SO_ERROR, &err, &len) < 0) return Fail();
  *platform_errno = FromLinuxErrno(err);
  return 0;
}

}  // namespace

// Tries linkpath first, then the options held only in the record (time-outs and platform-only
// ones), then the one-to-one kernel table; anything else gives ENOPROTOOPT. Options held in the
// record need a table socket.
int Setsockopt(int s, int level, int option, const void* value, unsigned length) {
  if (int rc = linkpath::Setsockopt(s, level, option, value, length); rc != linkpath::kNotServed)
    return rc;
  SocketState* st = Get(s);
  bool timeout_option = level == kLevelSocket &&
                        (option == kSoSndTimeo || option == kSoRcvTimeo ||
                         option == kSoSndTimeoUs || option == kSoRcvTimeoUs);
  if (timeout_option || PlatformOnly(level, option)) {
    if (!st) return NotOurs(s);
    int v;
    if (int rc = ReadInt(value, length, &v); rc < 0) return rc;
    if (timeout_option) {
      // Microseconds; zero or negative means no limit.
      auto& slot = (option == kSoSndTimeo || option == kSoSndTimeoUs) ? st->send_timeout_us
                                                                       : st->recv_timeout_us;
      slot.store(v > 0 ? v : 0);
    } else if (option == kSoNonBlock) {
      st->nonblocking.store(v != 0);
    } else if (option == kSoPolicy) {
      st->policy.store(v);
    } else if (option == kSoPriority) {
      st->priority.store(v);
    } else {
      // Other platform-only options have no Linux meaning: recorded and accepted.
      std::lock_guard<std::mutex> lock(g_table_mutex);
      // One pass picks the slot: a slot already holding this option beats the first empty one, so
      // setting an option twice updates it in place. Example: with slots {0x1200, 0, ...}, option
      // 0x1200 picks slot 0 and a new option 0x1201 picks slot 1.
      int free_slot = -1;
      for (int i = 0; i < kRecordedOptions; ++i) {
        if (st->recorded_option[i] == option) free_slot = i;
        if (free_slot < 0 && st->recorded_option[i] == 0) free_slot = i;
      }
      // Every slot holds some other option.
      if (free_slot < 0) return -kENOBUFS;
      st->recorded_option[free_slot] = option;
      st->recorded_value[free_slot] = v;
    }
    return 0;
  }
  const OptionMap* o = FindOption(level, option);
  if (!o) return -kENOPROTOOPT;
  // The value buffer goes to the kernel unchanged, relying on the identical layouts noted at
  // kOptions.
  if (setsockopt(linkpath::KernelFd(s), o->linux_level, o->linux_option, value, length) < 0)
    return Fail();
  return 0;
}

// Checked in order: linkpath, the pending-error options, kSoType, platform-only options, the two
// time-outs, then the kernel table. An unset recorded option gives ENOPROTOOPT, although setting
// one accepts any platform-only number.
int Getsockopt(int s, int level, int option, void* value, unsigned* length) {
  if (int rc = linkpath::Getsockopt(s, level, option, value, length); rc != linkpath::kNotServed)
    return rc;
  SocketState* st = Get(s);
  if (level == kLevelSocket && (option == kSoError || option == kSoErrorCode)) {
    int e = 0;
    if (int rc = PendingError(s, &e); rc < 0) return rc;
    // kSoError returns the platform errno; kSoErrorCode ORs a non-zero errno into a fixed code
    // pattern, and 0 stays 0.
    int v = option == kSoError ? e : (e ? int(0x80410100u | unsigned(e)) : 0);
    return WriteInt(value, length, v);
  }
  if (level == kLevelSocket && option == kSoType) {
    if (!st) return NotOurs(s);
    return WriteInt(value, length, st->type.load());
  }
  if (PlatformOnly(level, option)) {
    if (!st) return NotOurs(s);
    int v = 0;
    switch (option) {
      // The 64-bit time-outs are narrowed to int for the reply.
      case kSoSndTimeoUs: v = int(st->send_timeout_us.load()); break;
      case kSoRcvTimeoUs: v = int(st->recv_timeout_us.load()); break;
      case kSoNonBlock: v = st->nonblocking.load(); break;
      case kSoPolicy: v = st->policy.load(); break;
      case kSoPriority: v = st->priority.load(); break;
      default: {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        bool found = false;
        for (int i = 0; i < kRecordedOptions; ++i) {
          if (st->recorded_option[i] == option) {
            v = st->recorded_value[i];
            found = true;
          }
        }
        if (!found) return -kENOPROTOOPT;
      }
    }
    return WriteInt(value, length, v);
  }
  if (level == kLevelSocket && (option == kSoSndTimeo || option == kSoRcvTimeo)) {
    if (!st) return NotOurs(s);
    auto& slot = option == kSoSndTimeo ? st->send_timeout_us : st->recv_timeout_us;
    // Both time-outs read back the microsecond values stored by Setsockopt.
    return WriteInt(value, length, int(slot.load()));
  }
  const OptionMap* o = FindOption(level, option);
  if (!o) return -kENOPROTOOPT;
  if (!length) return -kEFAULT;
  // The caller's *length is the room given to the kernel and becomes the length it wrote.
  socklen_t len = *length;
  if (getsockopt(linkpath::KernelFd(s), o->linux_level, o->linux_option, value, &len) < 0)
    return Fail();
  *length = len;
  return 0;
}

namespace {
// Shared by Getsockname and Getpeername: queries the kernel descriptor linkpath maps s to, then
// converts through FromLinuxAddr, so *length ends as the full platform size.
int AddressOf(int (*query)(int, sockaddr*, socklen_t*), int s, QuvNetSockaddr* addr,
              unsigned* length) {
  if (!addr || !length) return -kEFAULT;
  sockaddr_storage ss;
  socklen_t sl = sizeof ss;
  if (query(linkpath::KernelFd(s), reinterpret_cast<sockaddr*>(&ss), &sl) < 0) return Fail();
  FromLinuxAddr(ss, sl, addr, length);
  return 0;
}
}  // namespace

int Getsockname(int s, QuvNetSockaddr* addr, unsigned* length) {
  return AddressOf(getsockname, s, addr, length);
}

int Getpeername(int s, QuvNetSockaddr* addr, unsigned* length) {
  return AddressOf(getpeername, s, addr, length);
}

// Works only on table sockets: the ARP send request goes to arp, three requests are served here,
// and any other goes to netdrv.
int Ioctl(int s, uint32_t request, void* argument) {
  SocketState* st = Get(s);
  if (!st) return NotOurs(s);
  if (st->type.load() == kSockArp && request == arp::kIoctlSendRequest)
    return arp::Ioctl(s, request, argument);
  switch (request) {
    // Changes only the emulated flag; the kernel descriptor's own mode is not touched.
    case kIoctlFionbio: {
      if (!argument) return -kEFAULT;
      int v;
      std::memcpy(&v, argument, sizeof v);
      st->nonblocking.store(v != 0);
      return 0;
    }
    case kIoctlFionread: {
      if (!argument) return -kEFAULT;
      int v = 0;
      if (ioctl(s, FIONREAD, &v) < 0) return Fail();
      std::memcpy(argument, &v, sizeof v);
      return 0;
    }
    case kIoctlKernelKey: {
      // The kernel would install the key for its own use. Nothing here needs it, so only the
      // fact of the hand-over is recorded; the key bytes are neither copied nor kept.
      if (!argument) return -kEFAULT;
      const auto* rec = static_cast<const uint8_t*>(argument);
      bool nonzero = false;
      // Only whether bytes 16 through 31 of the record hold anything non-zero is kept, along with
      // a running count.
      for (int i = 16; i < 32; ++i) nonzero |= rec[i] != 0;
      std::lock_guard<std::mutex> lock(g_key_mutex);
      g_keys.count++;
      g_keys.last_nonzero = nonzero;
      return 0;
    }
    default: return netdrv::Ioctl(s, request, argument);
  }
}

// Returns a copy taken under the lock, so count and last_nonzero are consistent with each other.
KeyHandOverRecord KeyHandOvers() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  return g_keys;
}

// --- Abort and waits ---------------------------------------------------------------------------

int NetAbort(int s, int flags) {
  // Sets the abort bits before signalling the eventfds, so a waiter woken by an eventfd finds the
  // bit in WaitReady's check after the poll.
  SocketState* st = Get(s);
  if (!st) return NotOurs(s);
  int dirs = 0;
  // kAbortEpoll counts as a read abort.
  if (flags & (kAbortRead | kAbortEpoll)) dirs |= kAbortRead;
  if (flags & kAbortWrite) dirs |= kAbortWrite;
  st->aborted.fetch_or(dirs);
  uint64_t one = 1;
  for (int d : {kAbortRead, kAbortWrite}) {
    if (!(dirs & d)) continue;
    // EAGAIN means the eventfd counter is at its limit, so a wake-up is already pending and this
    // is not an error.
    if (write(st->abort_fd[DirectionIndex(d)], &one, sizeof one) < 0 && errno != EAGAIN)
      return Fail();
  }
  return 0;
}

void TakeAbort(int s, int direction) {
  // Clears a delivered abort for one direction so the socket can be used again; a number not in
  // the table is ignored.
  SocketState* st = Get(s);
  if (!st) return;
  // The bit first: an abort that comes between the two stays pending (bit and eventfd set).
  st->aborted.fetch_and(~direction);
  Drain(st->abort_fd[DirectionIndex(direction)]);
}

// Returns 1 when the socket is ready, 0 when the deadline passes, EINTR if a signal interrupts the
// poll, and EAborted if the direction is aborted before or during the wait. deadline_mono_us is an
// absolute monotonic time or -1 from Deadline. Only table sockets have the abort eventfd polled
// beside them.
int WaitReady(int fd, short poll_events, int64_t deadline_mono_us, int abort_direction) {
  SocketState* st = Get(fd);
  pollfd p[2] = {{fd, poll_events, 0}, {-1, POLLIN, 0}};
  nfds_t n = 1;
  if (st) {
    if (st->aborted.load() & abort_direction) return -kEAborted;
    p[1].fd = st->abort_fd[DirectionIndex(abort_direction)];
    n = 2;
  }
  int rc = clock::PollUntil(p, n, deadline_mono_us);
  if (rc < 0) return errno == EINTR ? -kEINTR : Fail();
  if (rc == 0) return 0;
  // Checked again after the poll, since the eventfd, the socket or both may be ready; an abort
  // wins over readiness.
  if (st && (st->aborted.load() & abort_direction)) return -kEAborted;
  return 1;
}

// -1 for numbers not in the table and for epoll and resolver records; otherwise the eventfd of the
// given direction, which a caller can poll itself.
int AbortEventFd(int s, int direction) {
  SocketState* st = Get(s);
  if (!st) return -1;
  int type = st->type.load();
  if (type == kSockEpoll || type == kSockResolver) return -1;
  return st->abort_fd[DirectionIndex(direction)];
}

// --- Information and control -------------------------------------------------------------------

namespace {

// Fills one record from the table state and live kernel queries; a kernel query that fails leaves
// its field at zero from the memset. Non-stream sockets always report kTcpStateOpened.
void FillInfo(int fd, SocketState* st, QuvNetSockInfo* r) {
  std::memset(r, 0, sizeof *r);
  r->id = fd;
  r->type = st->type.load();
  r->policy = st->policy.load();
  r->priority = st->priority.load();
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    std::memcpy(r->name, st->name, sizeof r->name);
  }
  r->self = 1;
  uint32_t bits = 0;
  int aborted = st->aborted.load(), shut = st->shut.load();
  if (aborted & kAbortRead) bits |= kSockInfoReadAborted;
  if (aborted & kAbortWrite) bits |= kSockInfoWriteAborted;
  if (shut & 1) bits |= kSockInfoReadShut;
  if (shut & 2) bits |= kSockInfoWriteShut;
  if (st->nonblocking.load()) bits |= kSockInfoNonBlocking;
  r->state_bits = bits;
  sockaddr_in sin;
  socklen_t sl = sizeof sin;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &sl) == 0 && sin.sin_family == AF_INET) {
    r->local_addr = sin.sin_addr.s_addr;
    r->local_port = sin.sin_port;
  }
  sl = sizeof sin;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &sl) == 0 && sin.sin_family == AF_INET) {
    r->remote_addr = sin.sin_addr.s_addr;
    r->remote_port = sin.sin_port;
  }
  if (r->type == kSockStream) {
    tcp_info ti;
    socklen_t tl = sizeof ti;
    r->tcp_state = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0
                       ? FromLinuxTcpState(ti.tcpi_state)
                       : kTcpStateUnknown;
  } else {
    r->tcp_state = kTcpStateOpened;
  }
  int v = 0;
  // FIONREAD gives the bytes waiting to be read, TIOCOUTQ the bytes not yet sent.
  if (ioctl(fd, FIONREAD, &v) == 0) r->recv_queued = v;
  if (ioctl(fd, TIOCOUTQ, &v) == 0) r->send_queued = v;
  socklen_t il = sizeof v;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &il) == 0) r->recv_size = v;
  il = sizeof v;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &il) == 0) r->send_size = v;
}

uint32_t FallbackSeed() {
  // Used only when the kernel's random source fails: mixes clock, process and address.
  uint64_t x = uint64_t(clock::MonotonicUs()) ^ (uint64_t(getpid()) << 32) ^
               uint64_t(reinterpret_cast<uintptr_t>(&x)) ^ uint64_t(clock::RealtimeUs());
  // Two xor-shift-and-multiply rounds spread the mixed inputs over all 64 bits, then the two
  // halves are folded into 32.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  uint32_t v = uint32_t(x ^ (x >> 32));
  // A zero result is replaced by a fixed non-zero value.
  return v ? v : 0x6A09E667u;
}

// Tries getrandom, then one read of /dev/urandom, then the clock-based fallback; a source counts
// only if it gave all four bytes.
uint32_t SecureSeed() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) == sizeof v) return v;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, &v, sizeof v);
    close(fd);
    if (n == sizeof v) return v;
  }
  return FallbackSeed();
}

}  // namespace

// With s == -1, scans every number up to g_highest and returns the count of live table sockets,
// filling at most count records; records may be null to learn only the count. Example: 5 live
// sockets and count 3 fill three records and return 5. Otherwise fills one record for s and
// returns 0.
int NetGetSockInfo(int s, QuvNetSockInfo* records, int count, int /*flags*/) {
  if (s == -1) {
    int total = 0;
    int high = g_highest.load();
    for (int fd = 0; fd <= high; ++fd) {
      SocketState* st = Get(fd);
      if (!st) continue;
      if (records && total < count) FillInfo(fd, st, &records[total]);
      ++total;
    }
    return total;
  }
  SocketState* st = Get(s);
  // Negative numbers other than -1 give EBADF without asking the kernel.
  if (!st) return s < 0 ? -kEBADF : NotOurs(s);
  if (!records || count < 1) return -kEINVAL;
  FillInfo(s, st, records);
  return 0;
}

// Only the secure-seed request with index -1 is served here; every other request goes to netdrv.
int NetControl(int index, int code, void* record, unsigned size) {
  if (index == -1 && code == kControlSecureSeed) {
    if (!record || size < sizeof(uint32_t)) return -kEINVAL;
    uint32_t v = SecureSeed();
    std::memcpy(record, &v, sizeof v);
    return 0;
  }
  return netdrv::Control(index, code, record, size);
}

// Only route dumps are answered; the new-value arguments are ignored and any other name gives
// ENOENT.
int Sysctl(const int* name, unsigned namelength, void* old_value, unsigned* oldlength,
           const void*, unsigned) {
  if (!name || namelength == 0) return -kEINVAL;
  if (routesock::IsRouteDump(name, namelength)) return routesock::Dump(old_value, oldlength);
  return -kENOENT;
}

// if_nametoindex returns 0 for an unknown name, which is reported as ENXIO.
int NameToIndex(const char* name) {
  if (!name) return -kEINVAL;
  unsigned idx = if_nametoindex(name);
  return idx ? int(idx) : -kENXIO;
}

}  // namespace platform::net
