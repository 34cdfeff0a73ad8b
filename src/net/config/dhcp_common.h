// The layer that the DHCP client and server share: timer lists on the monotonic clock, message
// buffers, the BOOTP/DHCP message layout with its option writer and reader, the interface look-up,
// and the dispatcher loop that both threads run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/config/quv_netdhcp.h"
#include "net/libnet/quv_net.h"

// --- Lists ---------------------------------------------------------------------------------------

// The doubly linked lists of timers, units and clients (nodes with next and prev).
template <class T>
void dhcp_list_append(T** first, T** last, T* node) {
  node->next = nullptr;
  node->prev = *last;
  if (*last)
    (*last)->next = node;
  else
    *first = node;
  *last = node;
}

template <class T>
void dhcp_list_unlink(T** first, T** last, T* node) {
  if (node->prev)
    node->prev->next = node->next;
  else
    *first = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    *last = node->prev;
  node->next = node->prev = nullptr;
}

// --- Timers --------------------------------------------------------------------------------------

using dhcp_timer_fn = void (*)(void* argument);

struct dhcp_timer {
  dhcp_timer* next;
  dhcp_timer* prev;
  int64_t expiry;  // monotonic microseconds
  dhcp_timer_fn function;
  void* argument;
};

struct dhcp_timer_list {
  dhcp_timer* first;  // active timers in expiry order
  dhcp_timer* last;
  dhcp_timer* free_first;  // records kept for reuse
  dhcp_timer* free_last;
};

// Arms a timer `milliseconds` from now; `wake` runs when it becomes the first. Null when no record
// can be had. A timer's function must drop its own handle: the record is reused afterwards.
dhcp_timer* dhcp_timeout(dhcp_timer_list* list, dhcp_timer_fn function, void* argument,
                         int64_t milliseconds, void (*wake)());
// Cancels an active timer of the list (anything else changes nothing). Always null, for the
// caller's handle.
dhcp_timer* dhcp_timecan(dhcp_timer_list* list, dhcp_timer* handle);
// Runs every timer due within 1 ms; the milliseconds to the next (at most 2,147,483) or -1.
int dhcp_timeprocess(dhcp_timer_list* list);
void dhcp_timefree(dhcp_timer_list* list);

// --- Message buffers -----------------------------------------------------------------------------

struct dhcp_mb {
  uint8_t* head;
  uint8_t* tail;
  uint8_t data[];  // n bytes
};

// n + the two pointers from the main pool; with a source its n bytes are copied in.
dhcp_mb* dhcp_mb_alloc(const void* source, int n);
void dhcp_mb_free(dhcp_mb* buffer);

// --- Messages ------------------------------------------------------------------------------------

inline constexpr uint16_t kDhcpServerPort = 67;
inline constexpr uint16_t kDhcpClientPort = 68;
inline constexpr int kDhcpHeaderSize = 236;
inline constexpr int kDhcpMinMessage = 244;  // the shortest message the readers take
inline constexpr int kDhcpFixedMessage = 300;
inline constexpr int kDhcpReceiveBuffer = 2048;
inline constexpr uint8_t kDhcpCookie[4] = {99, 130, 83, 99};
inline constexpr uint16_t kDhcpBroadcastFlag = 0x8000;

enum : uint8_t { kBootRequest = 1, kBootReply = 2 };

enum : uint8_t {
  kDhcpDiscover = 1,
  kDhcpOffer = 2,
  kDhcpRequest = 3,
  kDhcpDecline = 4,
  kDhcpAck = 5,
  kDhcpNak = 6,
  kDhcpRelease = 7,
};

enum : uint8_t {
  kOptPad = 0,
  kOptNetmask = 1,
  kOptRouter = 3,
  kOptDns = 6,
  kOptHostName = 12,
  kOptDomainName = 15,
  kOptRequestedAddress = 50,
  kOptLeaseTime = 51,
  kOptMessageType = 53,
  kOptServerId = 54,
  kOptParameterList = 55,
  kOptT1 = 58,
  kOptT2 = 59,
  kOptVendorClass = 60,
  kOptClientId = 61,
  kOptEnd = 255,
};

// The fixed header (numbers in host order once read).
struct DhcpHeader {
  uint8_t op;
  uint8_t htype;
  uint8_t hlen;
  uint8_t hops;
  uint32_t xid;
  uint16_t secs;
  uint16_t flags;
  uint32_t ciaddr;
  uint32_t yiaddr;
  uint32_t siaddr;
  uint32_t giaddr;
  uint8_t chaddr[16];
  char sname[64];
  char file[128];
};
static_assert(sizeof(DhcpHeader) == kDhcpHeaderSize);
static_assert(offsetof(DhcpHeader, xid) == 4);
static_assert(offsetof(DhcpHeader, ciaddr) == 12);
static_assert(offsetof(DhcpHeader, giaddr) == 24);
static_assert(offsetof(DhcpHeader, chaddr) == 28);
static_assert(offsetof(DhcpHeader, sname) == 44);
static_assert(offsetof(DhcpHeader, file) == 108);

// The options of one message, written in order (the end option is added by dhcp_build).
struct DhcpOptions {
  uint8_t bytes[320];
  int length = 0;
  void Add(uint8_t code, const void* data, int n);
  void Add8(uint8_t code, uint8_t value) { Add(code, &value, 1); }
  void Add32(uint8_t code, uint32_t host_value);  // sent in network order
};

// Builds a message in a buffer of its final size: the header (host order in, network order out)
// with htype 1, hlen 6 and the 6-byte chaddr, the cookie, the options and the end option. 300
// bytes when the cookie and the options take fewer than 63, else rounded up to a multiple of 4.
dhcp_mb* dhcp_build(const DhcpHeader& header, const DhcpOptions& options);

// Reads the header of a message (at least kDhcpMinMessage bytes) into host order.
void dhcp_read_header(const uint8_t* message, DhcpHeader* out);
// True when the cookie follows the header.
bool dhcp_has_cookie(const uint8_t* message, int length);

// Calls visit(code, data, length) for each option after the cookie: pads are skipped, the end
// option stops, and so does an option whose length runs past the message.
template <class Visit>
void dhcp_walk_options(const uint8_t* message, int length, Visit&& visit) {
  int at = kDhcpHeaderSize + 4;
  while (at < length) {
    uint8_t code = message[at];
    if (code == kOptPad) {
      ++at;
      continue;
    }
    if (code == kOptEnd || at + 1 >= length) return;
    int n = message[at + 1];
    if (at + 2 + n > length) return;
    visit(code, message + at + 2, n);
    at += 2 + n;
  }
}

uint32_t dhcp_get32(const uint8_t* p);  // network order in, host order out

// --- Interfaces ----------------------------------------------------------------------------------

// The hardware address and kernel index of a library interface (either out may be null). The
// interface-list result when negative; an interface the kernel does not list gives
// kQuvNetDhcpErrorInvalid.
int dhcp_get_ifinfo(int interface, uint8_t* hwaddr, int* index);

// --- Dispatcher ----------------------------------------------------------------------------------

// Flag bits of the client's and the server's state word.
enum : uint32_t {
  kDhcpRunning = 0x1,
  kDhcpInCallback = 0x2,
  kDhcpStopRequested = 0x4,
  kDhcpWaiting = 0x10000,
};

// What one dispatcher thread serves; the owner keeps it alive while the thread runs.
struct dhcp_dispatcher {
  QuvNetSync* lock;
  std::atomic<uint32_t>* flags;
  dhcp_timer_list* timers;
  int epoll;
  dhcp_mb* buffer;  // kDhcpReceiveBuffer bytes
  // Runs under the lock for each datagram that came with its receiving interface.
  void (*deliver)(int socket, uint8_t* data, int length, int ifindex);
};

// The thread's loop: run due timers, wait on the sockets until the next timer (the lock released),
// read and deliver one datagram per ready socket, until the stop flag is seen. Returns with the
// lock released.
void dhcp_dispatch(dhcp_dispatcher* d);

// Aborts the dispatcher's wait when it waits: a timer that became the first needs a shorter one.
void dhcp_wake(const dhcp_dispatcher* d);

// The lock is the library's sync object used as a binary event.
void dhcp_lock(QuvNetSync* lock);
void dhcp_unlock(QuvNetSync* lock);

// Sends one message buffer to address:port (network order) from socket s, leaving first the
// sending interface (IP_MULTICAST_IF "0.0.0.index"; ifindex < 0: left as it is). The buffer is
// freed. The send's result.
int dhcp_send(int s, dhcp_mb* message, uint32_t address, uint16_t port, int ifindex);
