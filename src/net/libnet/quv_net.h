// The socket library: the daemon's only way to the network. Socket calls, conversions, the
// library's sync objects and threads, and its memory pools.
//
// Result codes: >= 0 is success (a count, a descriptor, a length). Errors are 0x80410100 | e for
// a system error number e (the original platform's numbering, platform/errno.h), the library's own
// codes 0x804101C8 to 0x804101E9, or a complete code from a platform call passed through. A failing
// call also leaves the error number in the calling thread's word at quvNetErrnoLoc().
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "platform/net.h"  // QuvNetSockaddr, QuvNetSockaddrIn, QuvNetInAddr, QuvNetMsghdr,
                           // QuvNetSockInfo and the platform's option, flag and type numbers

// --- Result codes ------------------------------------------------------------------------------

// 0x80410100 | e for the platform error number e.
constexpr int32_t QuvNetErrnoCode(int e) { return int32_t(0x80410100u | unsigned(e)); }

inline constexpr int32_t kQuvNetErrorInterrupted = QuvNetErrnoCode(4);  // also "aborted"
inline constexpr int32_t kQuvNetErrorBadDescriptor = QuvNetErrnoCode(9);
inline constexpr int32_t kQuvNetErrorInvalid = QuvNetErrnoCode(22);
inline constexpr int32_t kQuvNetErrorNoPoolSlot = QuvNetErrnoCode(23);
inline constexpr int32_t kQuvNetErrorNoSpace = QuvNetErrnoCode(28);
inline constexpr int32_t kQuvNetErrorWouldBlock = QuvNetErrnoCode(35);
inline constexpr int32_t kQuvNetErrorInProgress = QuvNetErrnoCode(36);
inline constexpr int32_t kQuvNetErrorFamily = QuvNetErrnoCode(47);
inline constexpr int32_t kQuvNetErrorIsConnected = QuvNetErrnoCode(56);
inline constexpr int32_t kQuvNetErrorTimedOut = QuvNetErrnoCode(60);
inline constexpr int32_t kQuvNetErrorRefused = QuvNetErrnoCode(61);
inline constexpr int32_t kQuvNetErrorNameTooLong = QuvNetErrnoCode(63);
inline constexpr int32_t kQuvNetErrorPoolBusy = QuvNetErrnoCode(66);
inline constexpr int32_t kQuvNetErrorNoInterface = int32_t(0x804101A4);
// The library's own codes; their low byte is also their errno value.
inline constexpr int32_t kQuvNetErrorNotInitialized = int32_t(0x804101C8);
inline constexpr int32_t kQuvNetErrorNoMemory = int32_t(0x804101C9);
inline constexpr int32_t kQuvNetErrorHeap = int32_t(0x804101CE);

// errno values that are not system numbers.
inline constexpr int kQuvNetErrnoNotInitialized = 200;
inline constexpr int kQuvNetErrnoPassedThrough = 205;  // a complete platform code was returned

// --- Library -----------------------------------------------------------------------------------

// Starts the library once per process; later calls return 0 at once. 0 or the failing step's code.
int quvNetInit();
// Returns 0 and does nothing: the library stays up for the life of the process.
int quvNetTerm();
// The calling thread's library error number (0 in a new thread; not cleared on success).
int* quvNetErrnoLoc();

// --- Sockets (no library lock; init checked; errno set on failure) -----------------------------

int quvNetSocket(const char* name, int family, int type, int protocol);
int quvNetBind(int s, const QuvNetSockaddr* addr, unsigned length);
int quvNetListen(int s, int backlog);
int quvNetAccept(int s, QuvNetSockaddr* addr, unsigned* length);
int quvNetConnect(int s, const QuvNetSockaddr* addr, unsigned length);
int quvNetSend(int s, const void* data, unsigned size, int flags);
int quvNetSendto(int s, const void* data, unsigned size, int flags, const QuvNetSockaddr* to,
                 unsigned tolength);
int quvNetSendmsg(int s, const QuvNetMsghdr* msg, int flags);
int quvNetRecv(int s, void* buffer, unsigned size, int flags);
int quvNetRecvfrom(int s, void* buffer, unsigned size, int flags, QuvNetSockaddr* from,
                   unsigned* fromlength);
int quvNetRecvmsg(int s, QuvNetMsghdr* msg, int flags);
int quvNetShutdown(int s, int how);
int quvNetSetsockopt(int s, int level, int option, const void* value, unsigned length);
int quvNetGetsockopt(int s, int level, int option, void* value, unsigned* length);
int quvNetGetsockname(int s, QuvNetSockaddr* addr, unsigned* length);
int quvNetGetpeername(int s, QuvNetSockaddr* addr, unsigned* length);
int quvNetIoctl(int s, unsigned request, void* argument);
int quvNetSocketClose(int s);
// Wakes calls blocked on s (flags 1 reads, 2 writes; callers pass 3); they return
// kQuvNetErrorInterrupted.
int quvNetSocketAbort(int s, int flags);
// Flag 0x10000 is refused with kQuvNetErrorInvalid before any other check.
int quvNetGetSockInfo(int s, void* records, int count, int flags);
int quvNetSysctl(const int* name, unsigned namelength, void* old_value, unsigned* oldlength,
                 const void* new_value, unsigned newlength);

// --- Kernel control ------------------------------------------------------------------------------

// ifNumber -1: kernel interface index ifIndex (>= 0); otherwise the library interface number
// (ifIndex must be 0).
int quvNetControl(int ifNumber, int ifIndex, int code, void* record, unsigned size);
// Kernel index of library interface 0..9 ("lo0", "eth0", "eth1", "dbg0", "wlan0", "wlan1",
// "gbe0", "bt0", "phone0", "pppoe0").
int quvNetGetNameToIndex(int ifNumber);

// --- Conversions (no init check except the Ethernet forms) -------------------------------------

uint16_t quvNetHtons(uint16_t v);
uint16_t quvNetNtohs(uint16_t v);
uint32_t quvNetHtonl(uint32_t v);
uint32_t quvNetNtohl(uint32_t v);
uint64_t quvNetHtonll(uint64_t v);
uint64_t quvNetNtohll(uint64_t v);
// Strict: four decimal parts. 1 parsed (address written when out is not null), 0 not an address.
int quvNetInetPton(int family, const char* text, void* address);
// Lenient: the classic one to four parts, decimal, octal or hexadecimal.
int quvNetInetPtonEx(int family, const char* text, void* address);
char* quvNetInetNtop(int family, const void* address, char* buffer, unsigned size);
// "xx:xx:xx:xx:xx:xx" and its reverse. The text form needs 17 characters; the buffer 18 bytes.
int quvNetEtherStrton(const char* text, uint8_t* hardware_address);
int quvNetEtherNtostr(const uint8_t* hardware_address, char* buffer, unsigned size);

// --- Sync objects, threads, time, random numbers ---------------------------------------------

// A two-state event: a signal ORs a value into the word; a wait consumes the whole word.
struct QuvNetSync {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  uint32_t signal;
};

// The record a thread is started on; the caller keeps it alive while the thread runs.
struct QuvNetThreadParam {
  void (*entry)(void*);
  void* argument;
  int32_t stack_size;  // callers' own settings; threads get the default attributes
  int32_t priority;
  uint32_t flags;  // bit 0: the thread ends through the thread-exit call
};
inline constexpr uint32_t kQuvNetThreadExitExplicit = 0x1;

int quvNetThreadCreate(unsigned* thread_id, QuvNetThreadParam* param, const char* name);
int quvNetThreadJoin(unsigned thread_id);
[[noreturn]] void quvNetThreadExit();
int quvNetUsleep(int microseconds);
int quvNetSyncCreate(QuvNetSync* sync, int value, const char* name);
int quvNetSyncDestroy(QuvNetSync* sync);
// 0 the DHCP client's sync, 1 the DHCP server's; otherwise null.
QuvNetSync* quvNetSyncGet(int which);
// The consumed signal value, or 0 on time-out (*timeout_us becomes -1) or error.
uint32_t quvNetSyncWait(QuvNetSync* sync, int* timeout_us);
int quvNetSyncSignal(QuvNetSync* sync, int value);
int quvNetGetRandom(unsigned* out);
void quvNetGetSystemTime(uint64_t* out);

// --- Memory pools ------------------------------------------------------------------------------

inline constexpr int kQuvNetPoolIdBase = 3000;
inline constexpr int kQuvNetPoolCount = 32;
inline constexpr int kQuvNetPoolMinSize = 4096;
inline constexpr int kQuvNetMemZero = 0x2;          // zero the requested bytes
inline constexpr int kQuvNetMemIgnoreReserve = 0x4;  // allocate below the reserve

int quvNetPoolCreate(const char* name, int size, int flags);
int quvNetPoolDestroy(int pool_id);
// From the library's main pool.
void* quvNetMemoryAllocate(int size, int flags);
void quvNetMemoryFree(void* pointer);

// --- Event polling and the DNS resolver --------------------------------------------------------

inline constexpr int32_t kQuvNetErrorNotBusy = QuvNetErrnoCode(15);  // abort of an idle resolver
inline constexpr int32_t kQuvNetErrorExists = QuvNetErrnoCode(17);   // already registered
inline constexpr int32_t kQuvNetErrorResolverOperation = int32_t(0x804101DC);
inline constexpr int32_t kQuvNetErrorResolverBusy = int32_t(0x804101DD);
inline constexpr int32_t kQuvNetErrorResolverNoSpace = int32_t(0x804101DE);
inline constexpr int32_t kQuvNetErrorResolverMalformed = int32_t(0x804101DF);
inline constexpr int32_t kQuvNetErrorResolverNoServer = int32_t(0x804101E1);
inline constexpr int32_t kQuvNetErrorResolverNoAnswer = int32_t(0x804101E2);
inline constexpr int32_t kQuvNetErrorResolverFormat = int32_t(0x804101E4);      // RCODE 1
inline constexpr int32_t kQuvNetErrorResolverServerFail = int32_t(0x804101E5);  // RCODE 2
inline constexpr int32_t kQuvNetErrorResolverNoName = int32_t(0x804101E6);      // RCODE 3
inline constexpr int32_t kQuvNetErrorResolverNotImpl = int32_t(0x804101E7);     // RCODE 4
inline constexpr int32_t kQuvNetErrorResolverRefused = int32_t(0x804101E8);     // RCODE 5
inline constexpr int32_t kQuvNetErrorResolverNoRecord = int32_t(0x804101E9);

// The caller's event record of the polling calls.
union QuvNetEpollData {
  void* ptr;
  int32_t fd;
  uint32_t u32;
  uint64_t u64;
};
struct QuvNetEpollEvent {
  uint32_t events;      // kQuvNetEpoll* bits
  uint32_t reserved;    // 0
  uint64_t descriptor;  // written by the wait
  QuvNetEpollData data;  // the first 4 bytes are registered; the wait returns them, rest 0
};
static_assert(sizeof(QuvNetEpollEvent) == 24);
static_assert(offsetof(QuvNetEpollEvent, descriptor) == 8);
static_assert(offsetof(QuvNetEpollEvent, data) == 16);

inline constexpr uint32_t kQuvNetEpollIn = 0x1;
inline constexpr uint32_t kQuvNetEpollOut = 0x2;
inline constexpr uint32_t kQuvNetEpollError = 0x8;
inline constexpr uint32_t kQuvNetEpollAborted = 0x10;
inline constexpr uint32_t kQuvNetEpollResolverStep = 0x10000;
inline constexpr uint32_t kQuvNetEpollResolverTimeout = 0x20000;  // always with ResolverStep

inline constexpr int kQuvNetEpollAdd = 1;
inline constexpr int kQuvNetEpollModify = 2;
inline constexpr int kQuvNetEpollDelete = 3;

int quvNetEpollCreate(const char* name, int flags);
int quvNetEpollControl(int epoll, int operation, int descriptor, QuvNetEpollEvent* event);
// timeout in microseconds: negative waits without limit, 0 polls.
int quvNetEpollWait(int epoll, QuvNetEpollEvent* events, int max, int timeout);
int quvNetEpollDestroy(int epoll);
int quvNetEpollAbort(int epoll, int flags);

// Start flags of the resolver.
inline constexpr int kQuvNetResolverNonBlocking = 0x1;
inline constexpr int kQuvNetResolverAlwaysQuery = 0x10000;  // no local answer for numeric text
// Abort flags: arm the abort of the next start of either kind.
inline constexpr int kQuvNetResolverAbortNextNtoa = 0x1;
inline constexpr int kQuvNetResolverAbortNextAton = 0x2;

int quvNetResolverCreate(const char* name, int pool_id, int flags);
int quvNetResolverStartNtoa(int resolver, const char* hostname, QuvNetInAddr* address,
                            int timeout, int retries, int flags);
int quvNetResolverStartAton(int resolver, const QuvNetInAddr* address, char* hostname, int size,
                            int timeout, int retries, int flags);
int quvNetResolverStartNtoa6(int resolver, const char* hostname, void* address, int timeout,
                             int retries, int flags);
int quvNetResolverStartAton6(int resolver, const void* address, char* hostname, int size,
                             int timeout, int retries, int flags);
int quvNetResolverGetError(int resolver, int* error);
int quvNetResolverAbort(int resolver, int flags);
int quvNetResolverDestroy(int resolver);
// The name servers the resolver uses: the override when set, else the kernel's record.
int quvNetGetDnsInfo(QuvNetInAddr servers[2], int flags);
// Overrides the kernel's servers (null clears the override).
int quvNetSetDnsInfo(const QuvNetInAddr servers[2], int flags);
int quvNetSetDnsInfoToKernel(const QuvNetInAddr servers[2], int flags);
int quvNetClearDnsCache(void* reserved);
