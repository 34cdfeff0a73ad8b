// libFuzzer target: package headers as a download or a damaged disk might hold them. The first
// byte picks the length: the input as it is, or padded with zeros to at least 8192 bytes so that
// the parse gets past the length check; the next four bytes are an entry id to look up. The
// buffer has exactly that length, so a read outside it is caught. A parse that succeeds must give
// a kind and Tesvin records that match its entries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/quv_qon_drm_content.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool heap = obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") == 0;
  if (!heap || size < 5) return 0;
  const bool pad = data[0] & 1;
  const uint32_t id = uint32_t(data[1]) << 24 | uint32_t(data[2]) << 16 |
                      uint32_t(data[3]) << 8 | data[4];
  data += 5;
  size -= 5;
  std::vector<uint8_t> bytes(data, data + size);
  if (pad && bytes.size() < kQuvQonDrmMinHeaderSize) bytes.resize(kQuvQonDrmMinHeaderSize, 0);

  obr::ObrPkgInformation info;
  int rc = obr::ObrQonResolver::getPkgInfo(bytes.data(), bytes.size(), info);
  if (rc == 0) {
    if (info.m_kind < 1 || info.m_kind > 4) __builtin_trap();
    if ((info.m_kind <= 2) != info.m_tesvinFirst.m_present) __builtin_trap();
    if ((info.m_kind == 2) != info.m_tesvinSecond.m_present) __builtin_trap();
  }
  QuvQonDrmContentEntryInfo e;
  rc = quvQonDrmContentGetEntryInfo(&e, id, bytes.data(), unsigned(bytes.size()));
  if ((rc == 0 || rc == kQuvQonDrmErrEntryRefused) && e.id != id) __builtin_trap();
  return 0;
}
