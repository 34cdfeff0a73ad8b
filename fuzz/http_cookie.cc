// libFuzzer target: the cookie jar on outside input. The first byte chooses the input's kind:
//   even: a cookie import block, its body the rest of the input (the length and digest in front
//         are made to match, so that the reader itself is reached);
//   odd:  Set-Cookie values, one a line, each stored as received from one of a few URLs (the
//         line's first byte chooses), then the Cookie values for those URLs are built.
// Either way the jar is then exported, emptied, imported from that export and exported again:
// the two exports must be equal. Emptied at the end, the jar must have given back every block
// it took from its context.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/hash/quv_hash.h"
#include "http/quv_http.h"

namespace {

int g_ctx = 0;
uint32_t g_baseline = 0;

const char* const kUrls[] = {
    "http://a.example.com/dir/page",
    "https://b.example.com/",
    "http://10.0.0.1/x/",
    "http://xy.zz/",
    "https://a.b.example.co.uk/p",
    "http://localhost/",
};
constexpr size_t kUrlCount = sizeof kUrls / sizeof kUrls[0];

uint32_t InUse() {
  QuvHttpMemoryPoolStats stats{};
  if (quvHttpGetMemoryPoolStats(g_ctx, &stats) != 0) abort();
  return stats.currentInuseSize;
}

std::string Export() {
  unsigned need = 0;
  if (quvHttpCookieExport(g_ctx, nullptr, 0, &need) != 0 || need < 20) abort();
  std::string block(need, '\0');
  unsigned got = 0;
  if (quvHttpCookieExport(g_ctx, block.data(), need, &got) != 0 || got != need) abort();
  return block;
}

void Import(const uint8_t* body, size_t size) {
  std::vector<uint8_t> block(20 + size);
  uint32_t length = uint32_t(size);
  for (int i = 0; i < 4; ++i) block[size_t(i)] = uint8_t(length >> (8 * i));
  if (size) std::memcpy(block.data() + 20, body, size);
  quvMd5Digest(block.data() + 20, unsigned(size), block.data() + 4);
  int32_t rc = quvHttpCookieImport(g_ctx, block.data(), unsigned(block.size()));
  if (rc != 0 && rc != kQuvHttpErrorNoMemory) abort();
}

void SetCookies(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (size_t at = 0; at < size;) {
    const char* end = static_cast<const char*>(std::memchr(text + at, '\n', size - at));
    size_t line = end ? size_t(end - (text + at)) : size - at;
    if (line > 0) {
      const char* url = kUrls[uint8_t(text[at]) % kUrlCount];
      std::string value(text + at + 1, line - 1);
      if (!value.empty()) quvHttpAddCookie(g_ctx, url, value.c_str(), unsigned(value.size()));
    }
    at += line + 1;
  }
  for (const char* url : kUrls) {
    char header[8192];
    unsigned need = 0;
    int32_t rc = quvHttpGetCookie(g_ctx, url, header, &need, sizeof header);
    if (rc == 0 && (need > sizeof header || std::strlen(header) + 3 > need)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ctx = quvHttpInit(0, 0, 4 * 1024 * 1024);
  if (g_ctx <= 0) abort();
  g_baseline = InUse();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    Import(data + 1, size - 1);
  } else {
    SetCookies(data + 1, size - 1);
  }
  std::string first = Export();
  if (quvHttpCookieFlush(g_ctx) != 0) abort();
  if (quvHttpCookieImport(g_ctx, first.data(), unsigned(first.size())) != 0) abort();
  if (Export() != first) abort();
  if (quvHttpCookieFlush(g_ctx) != 0) abort();
  if (InUse() != g_baseline) abort();
  return 0;
}
