// The DNS answer cache: raw answers keyed by the exact question sent to a server, bounded to
// 4 KiB of the main pool with least-recently-used eviction, served while every record is within
// its TTL. Every call runs under the library lock.
#pragma once

#include <cstdint>

#include "core/hash/quv_hash.h"

// What a resolver keeps of its current question for the cache.
struct LibnetDnsCacheKey {
  QuvSha1Context sha;
  uint8_t key[kQuvSha1DigestSize];
  uint8_t query_id[2];  // as sent, written into an answer served from the cache
  int32_t bucket;
};

// 1 when a valid cached answer for (server, query) was copied to out (*out_size: its capacity in,
// the answer's length out), else 0. The query excludes an appended OPT record. out may be the
// query's own buffer.
int libnet_dns_cache_send_qhook(LibnetDnsCacheKey* key, uint32_t server, const uint8_t* query,
                                int query_length, uint8_t* out, int* out_size);
// Stores an answer under the key of the last query hook, unless one is stored already. Clears
// the answer's TC bit.
int libnet_dns_cache_send_rhook(LibnetDnsCacheKey* key, uint32_t server, uint8_t* answer,
                                int length);
// Drops the entry stored under the key of the last query hook, if any (an answer that turned out
// not to serve the question).
void libnet_dns_cache_drop(const LibnetDnsCacheKey* key, uint32_t server);
int libnet_dns_cache_clear();
int libnet_dns_cache_init();
void libnet_dns_cache_term();

// For tests and diagnostics: entries and bytes counted against the budget.
int libnet_dns_cache_entries();
int libnet_dns_cache_total();

inline constexpr int kLibnetDnsCacheBudget = 4096;
inline constexpr int kLibnetDnsCacheEntryOverhead = 80;
