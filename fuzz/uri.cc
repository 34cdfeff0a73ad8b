// libFuzzer target: the URI routines on URLs and references from outside (Location fields,
// proxy settings, redirect targets). The input is split at its first NUL into a base URL and a
// reference. Every output buffer is allocated at exactly the size the routine asked for, so any
// write past it is caught; percent-encoding must come back unchanged; and what parse accepts,
// build writes with every option, and the whole URL that build writes parses back to the same
// components.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/quv_http.h"

namespace {

bool Same(const char* a, const char* b) {
  return std::strcmp(a ? a : "", b ? b : "") == 0;
}

// The whole URL built from the element parses back to the same components.
void ReadsBack(const QuvHttpUriElement& e) {
  unsigned size = 0;
  if (quvHttpUriBuild(nullptr, &size, 0, &e, 0xFF) != 0) abort();
  std::vector<char> text(size);
  if (quvHttpUriBuild(text.data(), nullptr, size, &e, 0xFF) != 0) abort();
  unsigned need = 0;
  if (quvHttpUriParse(nullptr, text.data(), nullptr, &need, 0) != 0) abort();
  std::vector<char> pool(need);
  QuvHttpUriElement again{};
  if (quvHttpUriParse(&again, text.data(), pool.data(), nullptr, need) != 0) abort();
  if (again.opaque != e.opaque || again.port != e.port || !Same(again.scheme, e.scheme) ||
      !Same(again.username, e.username) || !Same(again.password, e.password) ||
      !Same(again.hostname, e.hostname) || !Same(again.path, e.path) ||
      !Same(again.query, e.query) || !Same(again.fragment, e.fragment))
    abort();
}

void ParseAndBuild(const std::string& url) {
  unsigned need = 0;
  if (quvHttpUriParse(nullptr, url.c_str(), nullptr, &need, 0) != 0) return;
  std::vector<char> pool(need);
  QuvHttpUriElement e{};
  unsigned again = 0;
  if (quvHttpUriParse(&e, url.c_str(), pool.data(), &again, need) != 0 || again != need) abort();
  for (unsigned option : {0xFFu, 0x3Fu, 0x06u, 0xC8u, 0x08u, 0x01u}) {
    unsigned size = 0;
    if (quvHttpUriBuild(nullptr, &size, 0, &e, option) != 0) abort();  // parse took it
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
  ReadsBack(e);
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
