// libFuzzer target: the authentication cache's outside input. The first byte chooses:
// - even: the rest is a 401 or 407 response header (the second byte's bit 0; its bits 1 and 2
//   the schemes switched on) whose challenges _quvHttpParseAuth reads; every text it hands out
//   must lie within the header or the scratch block it unescaped into, and hold no CR or LF;
// - odd: the rest is an exported cache block for quvHttpAuthCacheImport. Whatever it takes must
//   export again, that export must import into a fresh context, and a flush and the context's end
//   must give back every block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "http/http_internal.h"
#include "http/quv_http.h"
#include "net/libnet/quv_net.h"

namespace {

uint32_t InUse(int ctx) {
  QuvHttpMemoryPoolStats stats{};
  if (quvHttpGetMemoryPoolStats(ctx, &stats) != 0) abort();
  return stats.currentInuseSize;
}

// A text of the challenge lies within the header or within the part of scratch written.
void Within(const char* text, uint32_t length, const char* begin, size_t size, const char* scratch,
            size_t scratchSize) {
  if (text == nullptr) {
    if (length != 0) abort();
    return;
  }
  bool inHeader = text >= begin && text + length <= begin + size;
  bool inScratch = text >= scratch && text + length <= scratch + scratchSize;
  if (!inHeader && !inScratch) abort();
}

void Challenge(const char* header, size_t size, int status, uint32_t schemes) {
  QuvHttpAuthElement e;
  // The scratch block is exactly as long as the header: unescaped values must fit in it.
  std::vector<char> scratch(size);
  if (_quvHttpParseAuth(&e, header, uint32_t(size), status, schemes, scratch.data()) != 0) return;
  if (e.type < kQuvHttpAuthBasic || e.type > kQuvHttpAuthProxyDigest) abort();
  if ((status == 407) != (e.type >= kQuvHttpAuthProxyBasic)) abort();
  const char* s = scratch.data();
  Within(e.realm, e.realmLen, header, size, s, size);
  Within(e.qop, e.qopLen, header, size, s, size);
  Within(e.nonce, e.nonceLen, header, size, s, size);
  Within(e.opaque, e.opaqueLen, header, size, s, size);
  Within(e.algorithm, e.algorithmLen, header, size, s, size);
  Within(e.domain, e.domainLen, header, size, s, size);
  if (e.stale != 0 && e.stale != 1) abort();
  // No text reaches beyond its field's line: a CR or LF only appears where a folded line
  // continues, never inside a value that goes out again in an answer.
  for (const auto& [text, length] : {std::pair{e.realm, e.realmLen},
                                     {e.nonce, e.nonceLen},
                                     {e.opaque, e.opaqueLen},
                                     {e.qop, e.qopLen},
                                     {e.algorithm, e.algorithmLen},
                                     {e.domain, e.domainLen}}) {
    for (uint32_t i = 0; i < length; ++i) {
      if (text[i] == '\r' || text[i] == '\n') abort();
    }
  }
}

void Import(const uint8_t* data, size_t size) {
  int ctx = quvHttpInit(0, 0, 1 << 20);
  if (ctx <= 0) abort();
  uint32_t before = InUse(ctx);
  quvHttpAuthCacheSetEntryMax(ctx, 64);
  quvHttpAuthCacheImport(ctx, data, unsigned(size));
  unsigned need = 0;
  if (quvHttpAuthCacheExport(ctx, nullptr, 0, &need) != 0 || need < 9) abort();
  std::vector<uint8_t> block(need);
  if (quvHttpAuthCacheExport(ctx, block.data(), need, nullptr) != 0) abort();
  if (need > 9) {
    int again = quvHttpInit(0, 0, 1 << 20);
    if (again <= 0) abort();
    quvHttpAuthCacheSetEntryMax(again, 64);
    // The header counts every entry of the first cache; the block holds those it imported.
    block[5] = block[6] = block[7] = block[8] = 0;
    if (quvHttpAuthCacheImport(again, block.data(), need) != 0) abort();
    if (quvHttpTerm(again) != 0) abort();
  }
  if (quvHttpAuthCacheFlush(ctx) != 0) abort();
  if (InUse(ctx) != before) abort();
  if (quvHttpTerm(ctx) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (quvNetInit() != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  if (data[0] & 1) {
    Import(data + 1, size - 1);
  } else {
    // A copy of exactly the header's bytes, so that a read past them is seen.
    std::vector<char> header(data + 2, data + size);
    Challenge(header.data(), header.size(), (data[1] & 1) ? 407 : 401, (data[1] >> 1) & 3);
  }
  return 0;
}
