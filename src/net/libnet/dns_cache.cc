/*
 * Caches whole DNS answers in main-pool allocations. Each entry sits on one LRU list and on one of
 * 64 bucket chains. The query hook hashes the server and the query minus its id into a key, finds
 * the entry, and serves a copy only while every record's TTL exceeds the rounded-up age. The copy
 * carries the new query's id. The response hook reuses the key written by that query hook, so the
 * calls must come in that order. It evicts from the LRU tail until the new entry fits under the
 * budget. g_total tracks each entry's length plus a fixed overhead.
 */
#include "net/libnet/dns_cache.h"

#include <cstring>

#include "net/libnet/libnet_internal.h"
#include "platform/clock.h"

namespace {

// Must stay a power of two: the bucket is the digest's first byte masked with kBuckets - 1, e.g.
// 0xC5 & 63 = 5.
constexpr int kBuckets = 64;
constexpr int kHeaderSize = 12;
constexpr int64_t kMicrosPerSecond = 1000000;

// One allocation holds the entry and, right after it, its copy of the answer; Flush frees both
// together.
struct Entry {
  Entry* lru_next;
  Entry* lru_prev;
  Entry* bucket_next;
  Entry* bucket_prev;
  QuvNetSockaddrIn server;
  uint8_t* answer;
  int32_t length;
  uint8_t key[kQuvSha1DigestSize];
  int64_t stored_us;  // monotonic
  int32_t bucket;
};

struct Chain {
  Entry* head;
  Entry* tail;
};

Entry* g_lru_head = nullptr;  // most recently used
Entry* g_lru_tail = nullptr;
Chain g_buckets[kBuckets] = {};
// Sum of length + kLibnetDnsCacheEntryOverhead over the stored entries, not the real allocation
// size.
int g_total = 0;

// A full address record, so that Fetch can compare the server with memcmp alongside the digest.
QuvNetSockaddrIn ServerRecord(uint32_t server) {
  QuvNetSockaddrIn s{};
  s.length = sizeof s;
  s.family = platform::net::kAfInet;
  s.addr.s_addr = server;
  return s;
}

// The two id bytes are kept out of the digest so the same question with a new id still hits; they
// are saved to patch the served copy. Needs length >= 2; the hooks require 12.
void Hash(LibnetDnsCacheKey* k, const QuvNetSockaddrIn& server, const uint8_t* query, int length) {
  std::memcpy(k->query_id, query, 2);
  quvSha1BlockInit(&k->sha);
  quvSha1BlockUpdate(&k->sha, &server, 4);
  quvSha1BlockUpdate(&k->sha, query + 2, unsigned(length - 2));
  quvSha1BlockResult(&k->sha, k->key);
  k->bucket = k->key[0] & (kBuckets - 1);
}

// The conditional picks either the neighbour's link or the list end to rewrite; e's own links are
// left stale until the next push overwrites them.
void UnlinkLru(Entry* e) {
  (e->lru_prev ? e->lru_prev->lru_next : g_lru_head) = e->lru_next;
  (e->lru_next ? e->lru_next->lru_prev : g_lru_tail) = e->lru_prev;
}
void PushLru(Entry* e) {
  e->lru_prev = nullptr;
  e->lru_next = g_lru_head;
  (g_lru_head ? g_lru_head->lru_prev : g_lru_tail) = e;
  g_lru_head = e;
}
void UnlinkBucket(Entry* e) {
  Chain& c = g_buckets[e->bucket];
  (e->bucket_prev ? e->bucket_prev->bucket_next : c.head) = e->bucket_next;
  (e->bucket_next ? e->bucket_next->bucket_prev : c.tail) = e->bucket_prev;
}
void PushBucket(Entry* e) {
  Chain& c = g_buckets[e->bucket];
  e->bucket_prev = nullptr;
  e->bucket_next = c.head;
  (c.head ? c.head->bucket_prev : c.tail) = e;
  c.head = e;
}

void Flush(Entry* e) {
  UnlinkLru(e);
  UnlinkBucket(e);
  g_total -= e->length + kLibnetDnsCacheEntryOverhead;
  libnet_free_main(e);
}

// A hit moves to the front of the LRU list, which shields it from eviction, and to the front of
// its chain.
Entry* Fetch(const LibnetDnsCacheKey* k, const QuvNetSockaddrIn& server) {
  for (Entry* e = g_buckets[k->bucket].head; e; e = e->bucket_next) {
    if (std::memcmp(&e->server, &server, sizeof server) != 0 ||
        std::memcmp(e->key, k->key, sizeof e->key) != 0)
      continue;
    UnlinkLru(e);
    PushLru(e);
    UnlinkBucket(e);
    PushBucket(e);
    return e;
  }
  return nullptr;
}

// Skips a name: labels, ended by a root label or a 2-byte pointer. -1 past the end.
int SkipName(const uint8_t* m, int len, int pos) {
  for (;;) {
    if (pos >= len) return -1;
    uint8_t b = m[pos];
    if (b >= 192) return pos + 2 <= len ? pos + 2 : -1;
    if (b == 0) return pos + 1;
    pos += 1 + b;
  }
}

uint16_t Word(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// True while every record of the stored answer is within its TTL after `elapsed` seconds.
bool Fresh(const uint8_t* m, int len, int64_t elapsed) {
  if (len < kHeaderSize) return false;
  int questions = Word(m + 4);
  int records = Word(m + 6) + Word(m + 8) + Word(m + 10);
  int pos = kHeaderSize;
  for (int i = 0; i < questions; ++i) {
    pos = SkipName(m, len, pos);
    if (pos < 0 || pos + 4 > len) return false;
    pos += 4;
  }
  for (int i = 0; i < records; ++i) {
    pos = SkipName(m, len, pos);
    if (pos < 0 || pos + 10 > len) return false;
    uint32_t ttl = (uint32_t(m[pos + 4]) << 24) | (uint32_t(m[pos + 5]) << 16) |
                   (uint32_t(m[pos + 6]) << 8) | m[pos + 7];
    if (int64_t(ttl) <= elapsed) return false;
    pos += 10 + Word(m + pos + 8);
    if (pos > len) return false;
  }
  return true;
}

}  // namespace

int libnet_dns_cache_send_qhook(LibnetDnsCacheKey* key, uint32_t server, const uint8_t* query,
                                int query_length, uint8_t* out, int* out_size) {
  if (!key || !query || query_length < kHeaderSize || !out || !out_size) return 0;
  QuvNetSockaddrIn record = ServerRecord(server);
  Hash(key, record, query, query_length);
  Entry* e = Fetch(key, record);
  if (!e) return 0;
  // A buffer too small is a plain miss; the entry stays cached.
  if (*out_size < e->length) return 0;
  int64_t age = platform::clock::MonotonicUs() - e->stored_us;
  // Rounds up to whole seconds: 29 s plus 1 µs counts as 30; a zero or negative age counts as 0.
  int64_t elapsed = age > 0 ? (age + kMicrosPerSecond - 1) / kMicrosPerSecond : 0;
  if (!Fresh(e->answer, e->length, elapsed)) {
    Flush(e);
    return 0;
  }
  std::memmove(out, e->answer, size_t(e->length));
  // Replaces the stored id with the id of the query now being sent.
  std::memcpy(out, key->query_id, 2);
  *out_size = e->length;
  return 1;
}

int libnet_dns_cache_send_rhook(LibnetDnsCacheKey* key, uint32_t server, uint8_t* answer,
                                int length) {
  if (!key || !answer || length < kHeaderSize) return 0;
  QuvNetSockaddrIn record = ServerRecord(server);
  // Looks up with the key left by the last query hook; an existing entry is kept and the new
  // answer dropped.
  if (Fetch(key, record)) return 0;
  answer[2] &= uint8_t(~0x02);  // TC: an accepted truncated answer is served as it stands
  int size = length + kLibnetDnsCacheEntryOverhead;
  while (g_lru_tail && g_total + size >= kLibnetDnsCacheBudget) Flush(g_lru_tail);
  // Reached when the answer alone reaches the budget, e.g. 4020 + 80 = 4100.
  if (g_total + size >= kLibnetDnsCacheBudget) return 0;
  auto* e = static_cast<Entry*>(
      libnet_malloc_main(int(sizeof(Entry)) + length, kQuvNetMemZero));
  if (!e) return 0;
  e->server = record;
  e->answer = reinterpret_cast<uint8_t*>(e + 1);
  e->length = length;
  std::memcpy(e->key, key->key, sizeof e->key);
  e->stored_us = platform::clock::MonotonicUs();
  e->bucket = key->bucket;
  std::memcpy(e->answer, answer, size_t(length));
  PushLru(e);
  PushBucket(e);
  g_total += size;
  // Returns 0 whether or not the answer was stored.
  return 0;
}

void libnet_dns_cache_drop(const LibnetDnsCacheKey* key, uint32_t server) {
  if (!key) return;
  if (Entry* e = Fetch(key, ServerRecord(server))) Flush(e);
}

int libnet_dns_cache_clear() {
  for (Chain& c : g_buckets) {
    while (c.head) Flush(c.head);
  }
  // Flush already empties every chain and the LRU list along with it; this resets the chain heads
  // and tails as well.
  std::memset(g_buckets, 0, sizeof g_buckets);
  return 0;
}

int libnet_dns_cache_init() { return 0; }
void libnet_dns_cache_term() { libnet_dns_cache_clear(); }

int libnet_dns_cache_entries() {
  int n = 0;
  for (Entry* e = g_lru_head; e; e = e->lru_next) ++n;
  return n;
}
int libnet_dns_cache_total() { return g_total; }
