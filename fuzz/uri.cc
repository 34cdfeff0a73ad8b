// libFuzzer target: the URI routines on URLs and references from outside (Location fields,
// proxy settings, redirect targets). The input is split at its first NUL into a base URL and a
// reference. Every output buffer is allocated at exactly the size the routine asked for, so any
// write past it is caught; and percent-encoding must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/quv_http.h"
#include "net/ctl/quv_netctl.h"

// Connection control is not linked here; the URI routines never ask it for a proxy, but the
// library's transaction, which the contexts reach, names it.
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  info->value = 0;
  return 0;
}

namespace {

void ParseAndBuild(const std::string& url) {
  unsigned need = 0;
  if (quvHttpUriParse(nullptr, url.c_str(), nullptr, &need, 0) != 0) return;
  std::vector<char> pool(need);
  QuvHttpUriElement e{};
  unsigned again = 0;
  if (quvHttpUriParse(&e, url.c_str(), pool.data(), &again, need) != 0 || again != need) abort();
  for (unsigned option : {0xFFu, 0x3Fu, 0x06u, 0xC8u, 0x08u, 0x01u}) {
    unsigned size = 0;
    if (quvHttpUriBuild(nullptr, &size, 0, &e, option) != 0) continue;
    std::vector<char> out(size);
    if (quvHttpUriBuild(out.data(), nullptr, size, &e, option) != 0) abort();
    if (std::strlen(out.data()) >= size) abort();
  }
  unsigned copy_need = 0;
  if (quvHttpUriCopy(nullptr, &e, nullptr, 0, &copy_need) != 0) abort();
  std::vector<char> copy_pool(copy_need);
  QuvHttpUriElement copy{};
  if (quvHttpUriCopy(&copy, &e, copy_pool.data(), copy_need, nullptr) != 0) abort();
  if (std::strcmp(copy.path, e.path) != 0 || copy.port != e.port) abort();
  // The parse swept the path: sweeping it again changes nothing.
  std::vector<char> swept(std::strlen(e.path) + 1);
  if (quvHttpUriSweepPath(swept.data(), e.path, unsigned(swept.size())) != 0) abort();
  if (std::strcmp(swept.data(), e.path) != 0) abort();
}

void EscapeRoundTrip(const std::string& text) {
  unsigned need = 0;
  if (quvHttpUriEscape(nullptr, &need, 0, text.c_str()) != 0) abort();
  std::vector<char> escaped(need);
  if (quvHttpUriEscape(escaped.data(), nullptr, need, text.c_str()) != 0) abort();
  unsigned back_need = 0;
  if (quvHttpUriUnescape(nullptr, &back_need, 0, escaped.data()) != 0) abort();
  std::vector<char> back(back_need);
  if (quvHttpUriUnescape(back.data(), nullptr, back_need, escaped.data()) != 0) abort();
  if (text != back.data()) abort();
  // The text itself as escaped input: refused or decoded within its size.
  if (quvHttpUriUnescape(nullptr, &back_need, 0, text.c_str()) == 0) {
    std::vector<char> raw(back_need);
    if (quvHttpUriUnescape(raw.data(), nullptr, back_need, text.c_str()) != 0) abort();
  }
}

void Merge(const std::string& base, const std::string& reference) {
  unsigned need = 0;
  if (quvHttpUriMerge(nullptr, base.c_str(), reference.c_str(), &need, 0, 0) != 0) return;
  std::vector<char> out(need);
  unsigned got = 0;
  if (quvHttpUriMerge(out.data(), base.c_str(), reference.c_str(), &got, need, 0) != 0) abort();
  if (std::strlen(out.data()) + 1 > need) abort();
}

void Sweep(const std::string& path) {
  std::vector<char> out(path.size() + 1);
  if (quvHttpUriSweepPath(out.data(), path.c_str(), unsigned(path.size() + 1)) != 0) abort();
  if (std::strlen(out.data()) > path.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string base = input.substr(0, nul);
  std::string reference = nul == std::string::npos ? "" : input.substr(nul + 1);
  reference = reference.substr(0, reference.find('\0'));
  ParseAndBuild(base);
  ParseAndBuild(reference);
  EscapeRoundTrip(base);
  Merge(base, reference);
  Sweep(base);
  return 0;
}
