// The DHCP server's state, shared by its life (dhcpd.cc) and its request handling
// (dhcpd_request.cc). The dispatcher holds the server lock while it handles requests and timers;
// start builds everything before the thread exists and stop joins it before freeing anything.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/config/dhcp_common.h"

struct dhcpd_context;

// One remembered client: its state, address and the timer that forgets it.
struct dhcpd_client {
  dhcpd_client* next;
  dhcpd_client* prev;
  dhcpd_context* context;
  dhcp_timer* timer;
  uint32_t state;  // kDhcpdClient*
  uint32_t address;  // host order
  uint32_t xid;      // of the last request
  uint8_t hwaddr[6];
};

enum : uint32_t { kDhcpdClientNew = 1, kDhcpdClientOffered = 2, kDhcpdClientBound = 3 };

struct dhcpd_context {
  dhcpd_client* first;
  dhcpd_client* last;
  QuvNetDhcpdParam param;
  int interface;
  // Host order.
  uint32_t server_address;
  uint32_t netmask;
  uint32_t router;
  uint32_t dns1;
  uint32_t dns2;
  uint32_t pool_first;
  uint8_t hwaddr[6];
  int count;
  int limit;
  uint32_t lease_time;  // seconds
  unsigned thread_id;
  int ifindex;
  QuvNetDhcpCallback callback;
  void* argument;
};

// What a request asks, read from its header and options.
struct dhcpd_request {
  uint8_t type;  // 0 when it carries none
  uint32_t requested;  // option 50 (host order; 0 = absent)
  uint32_t server_id;  // option 54
  uint8_t hwaddr[6];   // chaddr, or the client identifier of type 1
  uint32_t parameters;  // kDhcpdParam* bits
  uint32_t flags;       // kDhcpdRequestBroadcast
  bool own_client_id;   // the client identifier is the server's own hardware address
};

enum : uint32_t {
  kDhcpdParamNetmask = 0x1,
  kDhcpdParamRouter = 0x2,
  kDhcpdParamDomainName = 0x4,
  kDhcpdParamDns = 0x8,
  kDhcpdParamAll = 0xF,
};
inline constexpr uint32_t kDhcpdRequestBroadcast = 0x1;

struct dhcpd_server {
  std::atomic<uint32_t> flags{0};
  int epoll = -1;
  dhcp_timer_list timers{};
  QuvNetThreadParam thread{};
  std::atomic<int> socket{-1};  // open: the server is started
  dhcp_mb* buffer = nullptr;
  dhcpd_context context{};
  dhcp_dispatcher dispatcher{};
};

extern dhcpd_server g_dhcpd;

// --- dhcpd_request.cc --------------------------------------------------------------------------

// A datagram of the server socket that came in on the server's interface.
void dhcpd_rcv(const uint8_t* data, int length);
// Reads a request's options (after its cookie) into req; req->hwaddr must hold chaddr.
void dhcpd_parse_request(const uint8_t* data, int length, const uint8_t* server_hw,
                         dhcpd_request* req);
// Forgets a client: its ARP entry, its place in the list, its timer (unless it expired).
void destroy_client(dhcpd_client* client, bool expired);
