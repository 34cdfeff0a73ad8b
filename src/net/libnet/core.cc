// Library start, the recursive library lock, the error convention and the socket calls.
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "net/libnet/libnet_internal.h"
#include "net/libnet/quv_net_if.h"
#include "platform/errno.h"
#include "platform/net.h"

namespace {

// Written once by a successful init before other threads use the library; an atomic so that a
// thread that races a first init reads a whole value.
std::atomic<int> g_initialized{0};

// The library lock's sync object, created with count 1 in Init. g_owner and g_depth layer
// same-thread re-entry on top of it.
QuvNetSync g_lock;
QuvNetSync g_dhcp_sync;
QuvNetSync g_dhcpd_sync;
// Read by other threads' owner tests without the lock.
std::atomic<int32_t> g_owner{-1};
// The owner's nesting count. The lock is released only when it falls back to 0.
std::atomic<int32_t> g_depth{0};

// The main pool's arena and record; everything the library keeps for itself comes from here.
constexpr int kMainArenaSize = 32768;
alignas(16) uint8_t g_main_arena[kMainArenaSize];
LibnetPool g_main_pool;

// Ten 136-byte interface snapshots, taken from the main pool at init.
constexpr int kIfSnapshotBytes = 1360;
void* g_if_snapshots = nullptr;

// Each thread has its own errno. libnet_errno_loc and quvNetErrnoLoc both return it, so the
// library and its callers see the same value.
thread_local int t_errno = 0;

constexpr uint32_t kKernelKeyRequest = platform::net::kIoctlKernelKey;
constexpr int kKernelKeyRecordSize = 36;
constexpr int kKernelKeyOffset = 16;
constexpr int kKernelKeySize = 16;

// These flags are ORed into the caller's flags in every send and receive wrapper, so a caller
// cannot clear them.
constexpr int kSendFlags = 0x40020000;  // platform bits every library send carries
constexpr int kRecvFlags = 0x40000000;

// Hands the kernel a fresh random key. Nothing of the key stays in the library.
int HandOverKernelKey() {
  // The socket exists only to carry the ioctl and is closed again whatever the ioctl returns.
  int s = libnet_syscall_socket("", platform::net::kAfInet, platform::net::kSockUdp2p, 0);
  if (s < 0) return s;
  // The record starts zeroed, and only bytes 16 to 31 receive random key bytes.
  uint8_t record[kKernelKeyRecordSize] = {};
  for (int i = 0; i < kKernelKeySize; ++i)
    record[kKernelKeyOffset + i] = uint8_t(libnet_get_random() & 0xFF);
  int rc = libnet_syscall_ioctl(s, kKernelKeyRequest, record);
  // Wipe the stack copy so that no key bytes linger in memory.
  volatile uint8_t* wipe = record;
  for (int i = 0; i < kKernelKeyRecordSize; ++i) wipe[i] = 0;
  libnet_syscall_close(s);
  return rc;
}

}  // namespace

// --- State and errors --------------------------------------------------------------------------

LibnetPool* libnet_pool_get_main() { return &g_main_pool; }
void* libnet_if_snapshots() { return g_if_snapshots; }

bool libnet_initialized() { return g_initialized.load(std::memory_order_acquire) != 0; }

int* libnet_errno_loc() { return &t_errno; }
int* quvNetErrnoLoc() { return &t_errno; }

// Only negative results set errno. A code whose bits 8 to 15 equal 0x01 carries its errno in the
// low byte, so a result ending in 0x0116 sets errno 22. Any other negative code sets
// kQuvNetErrnoPassedThrough. The result itself is returned unchanged.
int libnet_make_errno(int result) {
  if (result < 0) {
    uint32_t r = uint32_t(result);
    t_errno = ((r >> 8) & 0xFF) == 0x01 ? int(r & 0xFF) : kQuvNetErrnoPassedThrough;
  }
  return result;
}

// Negates r into e. If any of bits 16 to 27 is set, r is returned as is with the passed-through
// errno. Otherwise e is the errno: for example, r = -22 sets errno 22, and the returned code is
// built from it by QuvNetErrnoCode.
int libnet_map_result(int r) {
  uint32_t e = uint32_t(-int64_t(r));
  if (e & 0x0FFF0000u) {
    t_errno = kQuvNetErrnoPassedThrough;
    return r;
  }
  // Not-a-socket is reported as a bad descriptor, and an aborted call as an interrupted one.
  if (e == uint32_t(platform::kENOTSOCK)) e = platform::kEBADF;
  if (e == uint32_t(platform::kEAborted)) e = platform::kEINTR;
  t_errno = int(e);
  return QuvNetErrnoCode(int(e));
}

// --- The library lock --------------------------------------------------------------------------

int libnet_enter() {
  // The owning thread skips the wait, which makes the lock recursive. Other threads block in
  // libnet_sync_wait until the outermost libnet_leave signals.
  int32_t me = int32_t(libnet_thread_get_id());
  if (g_owner.load(std::memory_order_acquire) != me) libnet_sync_wait(&g_lock, nullptr);
  g_owner.store(me, std::memory_order_release);
  // Returns the depth after entering, for example 2 for the first nested entry.
  return g_depth.fetch_add(1) + 1;
}

int libnet_leave(int result) {
  // fetch_sub returns the old depth, so 1 means this was the outermost leave. The owner is cleared
  // before the signal, so a woken thread's own store of g_owner cannot then be overwritten by -1.
  if (g_depth.fetch_sub(1) == 1) {
    g_owner.store(-1, std::memory_order_release);
    libnet_sync_signal(&g_lock, 1);
  }
  return result;
}

// The same release for calls that return a pointer; the pointer passes through unchanged.
void* libnet_leave_with_ptr(void* result) {
  libnet_leave(0);
  return result;
}

void libnet_lock() { libnet_enter(); }
void libnet_unlock() { libnet_leave(0); }
int32_t libnet_lock_owner() { return g_owner.load(); }
int32_t libnet_lock_depth() { return g_depth.load(); }

// 0 selects the DHCP sync and 1 the DHCPD sync; any other value gets null.
QuvNetSync* quvNetSyncGet(int which) {
  if (which == 0) return &g_dhcp_sync;
  if (which == 1) return &g_dhcpd_sync;
  return nullptr;
}

// --- Start -------------------------------------------------------------------------------------

namespace {

// Every network client calls quvNetInit from its own thread; the first calls may meet. The
// initialised flag is set half-way through (the later steps already use the system-call layer),
// so a second caller waits on the mutex until the whole start is done.
pthread_mutex_t g_init_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_ready{0};

// Each step that fails jumps to the label that undoes, in reverse order, only the steps already
// done. The labels fall through into one another.
int Init() {
  int rc = libnet_sync_create(&g_lock, 1, "QuvNetLibnetSync");
  if (rc < 0) return rc;
  rc = libnet_sync_create(&g_dhcp_sync, 1, "QuvNetDhcpSync");
  if (rc < 0) goto undo_lock;
  rc = libnet_sync_create(&g_dhcpd_sync, 1, "QuvNetDhcpdSync");
  if (rc < 0) goto undo_dhcp;
  rc = libnet_mem_initialize(&g_main_pool, g_main_arena, kMainArenaSize, 0);
  if (rc < 0) goto undo_dhcpd;
  g_initialized.store(1, std::memory_order_release);
  libnet_random_initialize(libnet_get_secure_seed());
  rc = libnet_pool_init();
  if (rc < 0) goto undo_main_pool;
  // 1360 zeroed bytes taken from the main pool. kQuvNetMemIgnoreReserve is passed so the
  // allocation is made even where the pool keeps a reserve.
  g_if_snapshots = libnet_malloc_main(kIfSnapshotBytes, kQuvNetMemZero | kQuvNetMemIgnoreReserve);
  if (!g_if_snapshots) {
    rc = kQuvNetErrorNoMemory;
    goto undo_pool_table;
  }
  rc = HandOverKernelKey();
  if (rc < 0) goto undo_snapshots;
  // Starts the library with the lock free and a depth of zero.
  g_owner.store(-1);
  g_depth.store(0);
  // rc here is the non-negative result of HandOverKernelKey.
  ___quv_net_ctl_set_dns();
  return rc;

undo_snapshots:
  libnet_free_main(g_if_snapshots);
  g_if_snapshots = nullptr;
undo_pool_table:
  libnet_pool_finalize();
undo_main_pool:
  // Clears the flag again, so a later quvNetInit finds the library not started and runs Init from
  // the beginning.
  g_initialized.store(0, std::memory_order_release);
  libnet_mem_finalize(&g_main_pool);
undo_dhcpd:
  libnet_sync_destroy(&g_dhcpd_sync);
undo_dhcp:
  libnet_sync_destroy(&g_dhcp_sync);
undo_lock:
  libnet_sync_destroy(&g_lock);
  return rc;
}

}  // namespace

int quvNetInit() {
  // Fast path once a start has succeeded. A failed start leaves g_ready at 0, so the next call
  // tries again under the mutex.
  if (g_ready.load(std::memory_order_acquire)) return 0;
  pthread_mutex_lock(&g_init_mutex);
  // A caller that waited on the mutex while another thread started the library finds it
  // initialised and returns 0 without a second Init.
  int rc = libnet_initialized() ? 0 : Init();
  if (rc >= 0) g_ready.store(1, std::memory_order_release);
  pthread_mutex_unlock(&g_init_mutex);
  return rc;
}

// Does nothing: the locks, pools and flags set by quvNetInit stay in place.
int quvNetTerm() { return 0; }

// --- System-call wrappers ----------------------------------------------------------------------

namespace pn = platform::net;

// Every wrapper hands its platform call to libnet_syscall as a lambda that captures its arguments
// by reference.
int libnet_syscall_socket(const char* name, int family, int type, int protocol) {
  return libnet_syscall([&] { return pn::Socketex(name, family, type, protocol); });
}
int libnet_syscall_close(int s) {
  return libnet_syscall([&] { return pn::Close(s); });
}
int libnet_syscall_abort(int s, int flags) {
  return libnet_syscall([&] { return pn::NetAbort(s, flags); });
}
int libnet_syscall_ioctl(int s, unsigned request, void* argument) {
  return libnet_syscall([&] { return pn::Ioctl(s, request, argument); });
}
int libnet_syscall_control(int index, int code, void* record, unsigned size) {
  return libnet_syscall([&] { return pn::NetControl(index, code, record, size); });
}
int libnet_syscall_get_sock_info(int s, void* records, int count, int flags) {
  return libnet_syscall(
      [&] { return pn::NetGetSockInfo(s, static_cast<QuvNetSockInfo*>(records), count, flags); });
}
int libnet_syscall_setsockopt(int s, int level, int option, const void* value, unsigned length) {
  return libnet_syscall([&] { return pn::Setsockopt(s, level, option, value, length); });
}
int libnet_syscall_getsockopt(int s, int level, int option, void* value, unsigned* length) {
  return libnet_syscall([&] { return pn::Getsockopt(s, level, option, value, length); });
}
int libnet_syscall_sendto(int s, const void* data, unsigned size, int flags,
                          const QuvNetSockaddr* to, unsigned tolength) {
  // kSendFlags is ORed in here, so quvNetSend and quvNetSendto both carry it. quvNetSendmsg adds
  // it separately.
  return libnet_syscall(
      [&] { return pn::Sendto(s, data, size, flags | kSendFlags, to, tolength); });
}
int libnet_syscall_recvfrom(int s, void* buffer, unsigned size, int flags, QuvNetSockaddr* from,
                            unsigned* fromlength) {
  return libnet_syscall(
      [&] { return pn::Recvfrom(s, buffer, size, flags | kRecvFlags, from, fromlength); });
}

// --- Socket calls ------------------------------------------------------------------------------

int quvNetSocket(const char* name, int family, int type, int protocol) {
  return libnet_syscall_socket(name, family, type, protocol);
}
int quvNetBind(int s, const QuvNetSockaddr* addr, unsigned length) {
  return libnet_syscall([&] { return pn::Bind(s, addr, length); });
}
int quvNetListen(int s, int backlog) {
  return libnet_syscall([&] { return pn::Listen(s, backlog); });
}
int quvNetAccept(int s, QuvNetSockaddr* addr, unsigned* length) {
  return libnet_syscall([&] { return pn::Accept(s, addr, length); });
}
int quvNetConnect(int s, const QuvNetSockaddr* addr, unsigned length) {
  return libnet_syscall([&] { return pn::Connect(s, addr, length); });
}
int quvNetSend(int s, const void* data, unsigned size, int flags) {
  return libnet_syscall_sendto(s, data, size, flags, nullptr, 0);
}
int quvNetSendto(int s, const void* data, unsigned size, int flags, const QuvNetSockaddr* to,
                 unsigned tolength) {
  return libnet_syscall_sendto(s, data, size, flags, to, tolength);
}
int quvNetSendmsg(int s, const QuvNetMsghdr* msg, int flags) {
  return libnet_syscall([&] { return pn::Sendmsg(s, msg, flags | kSendFlags); });
}
int quvNetRecv(int s, void* buffer, unsigned size, int flags) {
  return libnet_syscall_recvfrom(s, buffer, size, flags, nullptr, nullptr);
}
int quvNetRecvfrom(int s, void* buffer, unsigned size, int flags, QuvNetSockaddr* from,
                   unsigned* fromlength) {
  return libnet_syscall_recvfrom(s, buffer, size, flags, from, fromlength);
}
int quvNetRecvmsg(int s, QuvNetMsghdr* msg, int flags) {
  return libnet_syscall([&] { return pn::Recvmsg(s, msg, flags | kRecvFlags); });
}
int quvNetShutdown(int s, int how) {
  return libnet_syscall([&] { return pn::Shutdown(s, how); });
}
int quvNetSetsockopt(int s, int level, int option, const void* value, unsigned length) {
  return libnet_syscall_setsockopt(s, level, option, value, length);
}
int quvNetGetsockopt(int s, int level, int option, void* value, unsigned* length) {
  return libnet_syscall_getsockopt(s, level, option, value, length);
}
int quvNetGetsockname(int s, QuvNetSockaddr* addr, unsigned* length) {
  return libnet_syscall([&] { return pn::Getsockname(s, addr, length); });
}
int quvNetGetpeername(int s, QuvNetSockaddr* addr, unsigned* length) {
  return libnet_syscall([&] { return pn::Getpeername(s, addr, length); });
}
int quvNetIoctl(int s, unsigned request, void* argument) {
  return libnet_syscall_ioctl(s, request, argument);
}
int quvNetSocketClose(int s) { return libnet_syscall_close(s); }
int quvNetSocketAbort(int s, int flags) { return libnet_syscall_abort(s, flags); }

// A request with bit 0x10000 is refused with kQuvNetErrorInvalid before any system call, and errno
// is not set.
int quvNetGetSockInfo(int s, void* records, int count, int flags) {
  constexpr int kRefusedFlag = 0x10000;
  if (flags & kRefusedFlag) return kQuvNetErrorInvalid;
  return libnet_syscall_get_sock_info(s, records, count, flags);
}

int quvNetSysctl(const int* name, unsigned namelength, void* old_value, unsigned* oldlength,
                 const void* new_value, unsigned newlength) {
  return libnet_syscall([&] {
    return pn::Sysctl(name, namelength, old_value, oldlength, new_value, newlength);
  });
}

// --- Kernel control ----------------------------------------------------------------------------

namespace {
// Each name's position is its ifNumber: 0 is lo0, 1 is eth0, and so on up to 9 for pppoe0.
constexpr const char* kInterfaceNames[] = {"lo0",  "eth0", "eth1", "dbg0",   "wlan0",
                                           "wlan1", "gbe0", "bt0",  "phone0", "pppoe0"};
}  // namespace

int quvNetGetNameToIndex(int ifNumber) {
  return libnet_locked_call([&] {
    // ifNumber is range-checked against the ten names before the lookup. A failed name lookup
    // becomes kQuvNetErrorNoInterface.
    if (ifNumber < 0 || ifNumber >= int(std::size(kInterfaceNames))) return kQuvNetErrorInvalid;
    int idx = pn::NameToIndex(kInterfaceNames[ifNumber]);
    return idx < 0 ? kQuvNetErrorNoInterface : idx;
  });
}

// With ifNumber -1, ifIndex is used directly as the kernel index and must not be negative.
// Otherwise ifIndex must be 0 and ifNumber is translated, so ifNumber 1 looks up eth0's index.
int quvNetControl(int ifNumber, int ifIndex, int code, void* record, unsigned size) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  int index;
  if (ifNumber == -1) {
    if (ifIndex < 0) return libnet_make_errno(kQuvNetErrorInvalid);
    index = ifIndex;
  } else {
    if (ifIndex != 0) return libnet_make_errno(kQuvNetErrorInvalid);
    index = quvNetGetNameToIndex(ifNumber);
    // A failed translation is returned exactly as quvNetGetNameToIndex gave it.
    if (index < 0) return index;
  }
  // The control result goes through libnet_make_errno, so a negative result also sets errno.
  return libnet_make_errno(libnet_syscall_control(index, code, record, size));
}
