// The kernel's DNS-server record (read with control code 2, written with 0x20000002). The original
// kernel keeps two name-server addresses and a bit that says they changed since the last read;
// here the record is simulated in process. It starts empty: nothing reaches a name server that the
// daemon was not told about.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net.h"

struct QuvNetDnsRecord {
  QuvNetInAddr primary;
  QuvNetInAddr secondary;
  uint32_t flags;  // kDnsRecordChanged on read when the servers changed since the last read
  uint8_t reserved[28];
};
static_assert(sizeof(QuvNetDnsRecord) == 40);
static_assert(offsetof(QuvNetDnsRecord, flags) == 8);

namespace platform::net {

enum : uint32_t { kDnsRecordChanged = 0x1 };
enum : int {
  kControlDnsRead = 2,
  kControlDnsWrite = 0x20000002,
  kControlResolverTimeout = 0x20000024,
};

// Fills the record; the changed bit reads set once after each change and clear afterwards.
int DnsRecordRead(QuvNetDnsRecord* out);
// Stores both addresses (a change sets the changed bit). Only the addresses are taken.
int DnsRecordWrite(const QuvNetDnsRecord* in);

}  // namespace platform::net
