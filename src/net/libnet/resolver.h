// The resolver's internal operations: the step that an event wait runs for a resolver descriptor,
// the DNS server information, and the answer parser (also the fuzz target's entry).
#pragma once

#include <cstdint>

#include "net/libnet/quv_net.h"

// Runs the pending step of the resolver behind an event record with the resolver-step bit.
// 1: the lookup goes on (the record is handled); 0: the record goes to the caller.
int libnet_resolver_descriptor_cb(QuvNetEpollEvent* event);
// The servers in use (override, else the kernel's); clears the cache when the kernel says they
// changed. The number of leading non-zero addresses, or an error. Library lock held.
int libnet_get_dns_info(QuvNetInAddr servers[2], int flags);
int libnet_resolver_clear_dns_cache();

// What a transaction does next after an answer or a failed exchange.
inline constexpr int kLibnetDnsStatusDone = 0;
inline constexpr int kLibnetDnsStatusNextServer = 1;
inline constexpr int kLibnetDnsStatusBadAnswer = 2;  // keep receiving on the same server
inline constexpr int kLibnetDnsStatusTruncated = 11;
inline constexpr int kLibnetDnsStatusTcpFailed = 12;

// One answer to parse against the question that was sent.
struct LibnetDnsAnswer {
  const uint8_t* message;
  int length;
  bool check_id;  // over UDP the id must be the query's
  uint16_t query_id;
  bool tcp_tried;     // a truncated answer is accepted as it stands
  const char* name;   // the name asked, dotted, without a trailing dot
  QuvNetInAddr* address;  // out for an A record (name to address); may be null
  char* hostname;         // out for a PTR record (address to name); null: none asked
  int hostname_size;
  char* scratch;  // room for alias names (after the message in the work buffer)
  int scratch_size;
  int status;  // out: kLibnetDnsStatus*
  bool final_error;  // internal: an error that another copy of the answer cannot mend
};
// 0 when the address or name was found; otherwise the resolver's error code.
int libnet_dns_get_answer(LibnetDnsAnswer* answer);
