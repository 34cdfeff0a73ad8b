// Takes the input as the answer of a scan (the count at offset 8, the descriptions from offset
// 12) in a block of exactly its size, so that any read past it is caught, and runs over it every
// reading that connection control makes of scan results: the BSSID list, the look-up by BSSID
// with its elements, the first description, the AOSS choice. Each description the walk hands
// out must lie within the block, with its name within 32 bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "net/ctl/netctl_internal.h"

namespace {

constexpr size_t kResultsAt = sizeof(QuvWlanScanResult);

QuvNetCtlSettings Aoss() {
  QuvNetCtlSettings s;
  std::memset(&s, 0, sizeof s);
  const char* names[4] = {"aoss-1", "aoss-2", "aoss-3", "aoss-4"};
  for (int i = 0; i < 4; ++i) {
    std::strcpy(s.aoss[i].ssid, names[i]);
    std::memset(s.aoss[i].key, 'k', 64);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kResultsAt) return 0;
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
  std::memcpy(block.get(), data, size);
  const uint8_t* first = block.get() + kResultsAt;
  size_t room = size - kResultsAt;
  uint32_t count;
  std::memcpy(&count, block.get() + 8, sizeof count);

  QuvNetScanWalk walk(first, room, count);
  QuvWlanBssDescription d;
  const uint8_t* elements;
  uint32_t element_length;
  while (walk.Next(&d, &elements, &element_length)) {
    if (d.ssid_length > 32) abort();
    if (elements < first || elements + element_length > first + room) abort();
    if (d.length < sizeof d) abort();
  }

  uint8_t bssids[16][6];
  int n = _quv_net_scan_bssids(first, room, count, bssids, 16);
  if (n < 0 || n > 16) abort();
  QuvNetCtlScanInfo info;
  uint8_t copied[4096];
  uint32_t length = sizeof copied;
  if (n > 0) {
    if (_quv_net_scan_find(first, room, count, bssids[n - 1], 1, 2, &info, copied, &length) != 0)
      abort();
    if (length > sizeof copied || info.ssid_length > 32) abort();
  }
  length = 7;
  _quv_net_scan_first(first, room, count, 1, 2, &info, copied, &length);
  if (length > 7) abort();

  QuvNetCtlSettings s = Aoss();
  if (_quv_net_aoss_select(first, room, count, &s) == 0) {
    if (s.ssid[32] != '\0' || s.key[64] != '\0') abort();
    if (s.security != 1 && s.security != 3 && s.security != 4) abort();
  }
  return 0;
}
