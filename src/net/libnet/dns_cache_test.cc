#include "net/libnet/dns_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/libnet/libnet_internal.h"
#include "platform/clock.h"
#include "tests/support/dns_server.h"
#include "tests/support/temp_root.h"

namespace {

using quvtest::Bytes;

constexpr uint32_t kServerA = 0x0200007F;  // 127.0.0.2 in network order
constexpr uint32_t kServerB = 0x0300007F;

Bytes Query(const std::string& name, uint16_t id) { return quvtest::DnsQuery(name, id); }

// An answer to Query(name) with one A record of the given TTL, padded with a TXT record to
// `size` bytes when asked.
Bytes Answer(const std::string& name, uint16_t id, uint32_t ttl, size_t size = 0) {
  quvtest::DnsRequest q;
  EXPECT_TRUE(quvtest::DnsParseRequest(Query(name, id), false, &q));
  std::vector<quvtest::DnsRr> rrs = {{"", 1, ttl, quvtest::DnsA("10.0.0.1")}};
  Bytes m = quvtest::DnsReply(q, rrs);
  if (size > m.size() + 12) {
    rrs.push_back({"", 16, ttl, Bytes(size - m.size() - 12, 'p')});
    m = quvtest::DnsReply(q, rrs);
  }
  return m;
}

class DnsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quvNetInit(), 0);
    libnet_dns_cache_clear();
  }
  void TearDown() override { libnet_dns_cache_clear(); }

  // Asks the cache as the resolver does before a query; fills *out on a hit.
  bool Ask(uint32_t server, const std::string& name, uint16_t id, Bytes* out = nullptr) {
    Bytes q = Query(name, id);
    Bytes buf(4096);
    int size = int(buf.size());
    int hit = libnet_dns_cache_send_qhook(&key_, server, q.data(), int(q.size()), buf.data(),
                                          &size);
    if (hit && out) *out = Bytes(buf.begin(), buf.begin() + size);
    return hit == 1;
  }
  // The resolver's path for a miss: ask, then store what came back.
  void Store(uint32_t server, const std::string& name, Bytes answer) {
    ASSERT_FALSE(Ask(server, name, 1));
    libnet_dns_cache_send_rhook(&key_, server, answer.data(), int(answer.size()));
  }

  quvtest::TempRoot root_;
  LibnetDnsCacheKey key_{};
};

TEST_F(DnsCacheTest, HitCarriesTheNewQueryId) {
  Store(kServerA, "a.example.test", Answer("a.example.test", 1, 60));
  Bytes served;
  ASSERT_TRUE(Ask(kServerA, "a.example.test", 0x7777, &served));
  Bytes expected = Answer("a.example.test", 0x7777, 60);
  EXPECT_EQ(served, expected);
  EXPECT_EQ(libnet_dns_cache_entries(), 1);
  EXPECT_EQ(libnet_dns_cache_total(), int(expected.size()) + kLibnetDnsCacheEntryOverhead);
  // The key covers the question: another name or another server misses.
  EXPECT_FALSE(Ask(kServerA, "b.example.test", 2));
  EXPECT_FALSE(Ask(kServerB, "a.example.test", 2));
  // Storing the same answer again keeps one entry.
  Store(kServerB, "a.example.test", Answer("a.example.test", 1, 60));
  ASSERT_TRUE(Ask(kServerA, "a.example.test", 3));
  libnet_dns_cache_send_rhook(&key_, kServerA, expected.data(), int(expected.size()));
  EXPECT_EQ(libnet_dns_cache_entries(), 2);
}

TEST_F(DnsCacheTest, ServedWhileEveryTtlIsAboveTheRoundedUpAge) {
  // Hold the daemon's clock still except for what the test advances.
  platform::clock::SetScale(1e-9);
  Bytes answer = Answer("t.example.test", 1, 300);
  // A second record with the smaller TTL decides.
  answer[7] = 2;
  Bytes second = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, 0, 0, 2};
  answer.insert(answer.end(), second.begin(), second.end());
  Store(kServerA, "t.example.test", answer);
  platform::clock::Advance(29 * 1000000);
  EXPECT_TRUE(Ask(kServerA, "t.example.test", 2));
  platform::clock::Advance(1);
  EXPECT_FALSE(Ask(kServerA, "t.example.test", 3));
  EXPECT_EQ(libnet_dns_cache_entries(), 0);  // dropped, not kept for later
  EXPECT_EQ(libnet_dns_cache_total(), 0);
}

TEST_F(DnsCacheTest, LeastRecentlyUsedMakesRoom) {
  for (const char* n : {"one.test", "two.test", "three.test"})
    Store(kServerA, n, Answer(n, 1, 60, 1000));
  EXPECT_EQ(libnet_dns_cache_total(), 3 * 1080);
  ASSERT_TRUE(Ask(kServerA, "one.test", 2));  // "two" is now the least recently used
  Store(kServerA, "four.test", Answer("four.test", 1, 60, 1000));
  EXPECT_EQ(libnet_dns_cache_entries(), 3);
  EXPECT_FALSE(Ask(kServerA, "two.test", 3));
  for (const char* n : {"one.test", "three.test", "four.test"}) EXPECT_TRUE(Ask(kServerA, n, 4));
  // An answer that can never fit is not stored and evicts nothing it cannot use.
  Store(kServerA, "huge.test", Answer("huge.test", 1, 60, 4020));
  EXPECT_FALSE(Ask(kServerA, "huge.test", 5));
}

TEST_F(DnsCacheTest, StoredWithoutTheTruncationBit) {
  Bytes answer = Answer("tc.example.test", 1, 60);
  answer[2] |= 0x02;
  Store(kServerA, "tc.example.test", answer);
  Bytes served;
  ASSERT_TRUE(Ask(kServerA, "tc.example.test", 1, &served));
  EXPECT_EQ(served[2] & 0x02, 0);
}

TEST_F(DnsCacheTest, MalformedEntriesAreDropped) {
  Bytes answer = Answer("m.example.test", 1, 60);
  answer[7] = 3;  // claims records that are not there
  Store(kServerA, "m.example.test", answer);
  EXPECT_FALSE(Ask(kServerA, "m.example.test", 2));
  EXPECT_EQ(libnet_dns_cache_entries(), 0);
}

TEST_F(DnsCacheTest, ClearAndAChangedKernelRecordEmptyIt) {
  Store(kServerA, "c.example.test", Answer("c.example.test", 1, 60));
  EXPECT_EQ(quvNetClearDnsCache(reinterpret_cast<void*>(1)), kQuvNetErrorInvalid);
  ASSERT_EQ(quvNetClearDnsCache(nullptr), 0);
  EXPECT_EQ(libnet_dns_cache_entries(), 0);

  Store(kServerA, "c.example.test", Answer("c.example.test", 1, 60));
  QuvNetInAddr servers[2] = {{kServerA}, {kServerB}};
  QuvNetInAddr got[2];
  ASSERT_EQ(quvNetSetDnsInfoToKernel(servers, 0), 0);
  ASSERT_EQ(quvNetGetDnsInfo(got, 0), 2);  // reads the changed bit: cache cleared
  EXPECT_EQ(libnet_dns_cache_entries(), 0);
  Store(kServerA, "c.example.test", Answer("c.example.test", 1, 60));
  ASSERT_EQ(quvNetGetDnsInfo(got, 0), 2);  // unchanged since: the entry stays
  EXPECT_EQ(libnet_dns_cache_entries(), 1);
}

}  // namespace
