/*
 * Keeps the two name-server addresses and the changed bit in process memory under one mutex. Both
 * addresses start at zero. A write that alters either address sets the bit, and each read returns
 * the bit and clears it.
 */
#include "platform/net_dnsrecord.h"

#include <cstring>
#include <mutex>

#include "platform/errno.h"

namespace platform::net {
namespace {

std::mutex g_mutex;
QuvNetInAddr g_servers[2] = {};
bool g_changed = false;

}  // namespace

int DnsRecordRead(QuvNetDnsRecord* out) {
  if (!out) return -kEFAULT;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::memset(out, 0, sizeof *out);
  out->primary = g_servers[0];
  out->secondary = g_servers[1];
  out->flags = g_changed ? uint32_t(kDnsRecordChanged) : 0u;
  g_changed = false;
  return 0;
}

int DnsRecordWrite(const QuvNetDnsRecord* in) {
  if (!in) return -kEFAULT;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_servers[0].s_addr != in->primary.s_addr || g_servers[1].s_addr != in->secondary.s_addr)
    g_changed = true;
  g_servers[0] = in->primary;
  g_servers[1] = in->secondary;
  return 0;
}

}  // namespace platform::net
