/*
 * Checks the changed bit against the shared in-process record. A first write of new servers reads
 * as changed once. Rewriting the same servers reads as unchanged. Zeroing the secondary reads as
 * changed again, with a zero address.
 */
#include "platform/net_dnsrecord.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace platform::net {
namespace {

// Turns dotted text into a network-order address; text that does not parse leaves the address
// zero.
QuvNetInAddr Ip(const char* text) {
  QuvNetInAddr a{};
  inet_pton(AF_INET, text, &a.s_addr);
  return a;
}

TEST(DnsRecord, ChangedBitReadsOnceAfterEachChange) {
  QuvNetDnsRecord rec{};
  rec.primary = Ip("10.0.0.1");
  rec.secondary = Ip("10.0.0.2");
  ASSERT_EQ(DnsRecordWrite(&rec), 0);
  QuvNetDnsRecord got;
  ASSERT_EQ(DnsRecordRead(&got), 0);
  EXPECT_EQ(got.primary.s_addr, rec.primary.s_addr);
  EXPECT_EQ(got.secondary.s_addr, rec.secondary.s_addr);
  EXPECT_EQ(got.flags, kDnsRecordChanged);
  ASSERT_EQ(DnsRecordRead(&got), 0);
  EXPECT_EQ(got.flags, 0u);
  for (uint8_t b : got.reserved) EXPECT_EQ(b, 0);
  // Writing the same servers again is no change.
  ASSERT_EQ(DnsRecordWrite(&rec), 0);
  ASSERT_EQ(DnsRecordRead(&got), 0);
  EXPECT_EQ(got.flags, 0u);
  rec.secondary = QuvNetInAddr{};
  ASSERT_EQ(DnsRecordWrite(&rec), 0);
  ASSERT_EQ(DnsRecordRead(&got), 0);
  EXPECT_EQ(got.flags, kDnsRecordChanged);
  EXPECT_EQ(got.secondary.s_addr, 0u);
}

}  // namespace
}  // namespace platform::net
