// Wireless scans: the request, the scan on the IPv4 context's thread, the queries of its results
// and the AOSS network's selection.
#include <cstring>

#include "net/config/quv_netconfig_device.h"
#include "net/ctl/netctl_internal.h"
#include "net/libnet/quv_net_if.h"

namespace netctl {
namespace {

namespace nd = platform::netdrv;

// Sizes indexed by kAreaFull, kAreaOneName and kAreaNameList, read by InitScanAreas.
constexpr uint32_t kAreaSizes[kAreaCount] = {kFullAreaSize, kOneNameAreaSize, kNameListAreaSize};
// Results begin right after the QuvWlanScanResult header at the start of the area.
constexpr uint32_t kResultsAt = sizeof(QuvWlanScanResult);
constexpr uint32_t kDwellMs = 100;
// At most 32 bytes of each name are copied, matching the 33-char names arrays.
constexpr size_t kMaxName = 32;

// The areas' buffers, one set per context.
alignas(8) uint8_t g_full[2][kFullAreaSize];
alignas(8) uint8_t g_one_name[2][kOneNameAreaSize];
alignas(8) uint8_t g_name_list[2][kNameListAreaSize];

// Any index other than full or one-name selects the name-list buffer.
uint8_t* AreaBuffer(int kind, int index) {
  switch (index) {
    case kAreaFull: return g_full[kind];
    case kAreaOneName: return g_one_name[kind];
    default: return g_name_list[kind];
  }
}

// The radio's request for the names and parameters asked; its length.
uint32_t BuildScan(const ScanRequest& q, uint8_t* buffer) {
  QuvWlanScanRequest r{};
  r.channel_count = nd::kWlanChannelCount;
  // Every channel from 1 to kWlanChannelCount is scanned; a count of 0 names gives a scan with no
  // SSIDs.
  for (int i = 0; i < nd::kWlanChannelCount; ++i) r.channels[i] = uint8_t(i + 1);
  r.ssid_count = uint32_t(q.count);
  for (int i = 0; i < q.count; ++i) {
    size_t n = strnlen(q.names[i], kMaxName);
    r.ssids[i].length = uint32_t(n);
    std::memcpy(r.ssids[i].ssid, q.names[i], n);
  }
  r.wait[0] = r.wait[1] = kDwellMs;
  uint32_t length = sizeof r;
  // The data block follows the header; quvNetCtlScanHul sets this flag only for up to
  // kDataBlockSize bytes, which RunScan's buffer has room for.
  if (q.has_param && (q.flags & kQuvNetCtlScanData)) {
    r.flags |= nd::kWlanScanData;
    r.data_length = q.data_length;
    std::memcpy(buffer + length, q.data, q.data_length);
    length += q.data_length;
  }
  if (q.has_param && (q.flags & kQuvNetCtlScanTiming)) {
    r.flags |= nd::kWlanScanTiming;
    std::memcpy(r.timing, q.timing, sizeof r.timing);
  }
  std::memcpy(buffer, &r, sizeof r);
  return length;
}

// The area's descriptions, for the walks below (the caller holds the connect lock).
struct Results {
  const uint8_t* first;
  size_t size;
  uint32_t count;
};
Results Of(const ScanArea& a) { return {a.buffer + kResultsAt, a.size - kResultsAt, a.count}; }

// busy is set under the lock before the scan writes the buffer, so a reader gets ScanBusy instead
// of a half-written area.
int32_t Bssids(int index, uint8_t (*out)[6], int max) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  if (!out || max <= 0) return kQuvNetCtlErrorNullPointer;
  const ScanArea& a = Inet().areas[index];
  Lock();
  Results r = Of(a);
  int32_t rc = a.busy ? kQuvNetCtlErrorScanBusy
                      : _quv_net_scan_bssids(r.first, r.size, r.count, out, max);
  Unlock();
  return rc;
}

// Also passes the times taken before and after the scan that filled the area.
int32_t ByBssid(int index, const uint8_t* bssid, QuvNetCtlScanInfo* info, uint8_t* elements,
                uint32_t* length) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  if (!bssid || !info) return kQuvNetCtlErrorNullPointer;
  const ScanArea& a = Inet().areas[index];
  Lock();
  Results r = Of(a);
  int32_t rc = a.busy ? kQuvNetCtlErrorScanBusy
                      : _quv_net_scan_find(r.first, r.size, r.count, bssid, a.time, a.time2, info,
                                           elements, length);
  Unlock();
  return rc;
}

}  // namespace

// Binds the area to its kind's static buffer, with no results and no times.
void InitScanAreas(Context* c, int index) {
  ScanArea& a = c->areas[index];
  a.buffer = AreaBuffer(c->kind, index);
  a.size = kAreaSizes[index];
  a.count = 0;
  a.busy = false;
  a.time = a.time2 = 0;
}

// scan_busy is claimed and the request copied under one lock; quvNetCtlScanHul refuses while it is
// set, so the request cannot change during the scan.
int RunScan(Context* c) {
  if (!ReadSwitch(c)) return kQuvNetCtlErrorSwitchOff;
  ScanRequest q;
  Lock();
  bool busy = c->scan_busy;
  if (!busy) {
    c->scan_busy = true;
    std::memcpy(&q, &c->scan_request, sizeof q);
  }
  Unlock();
  if (busy) return kQuvNetCtlErrorBusy;

  // 0 names uses the full area, 1 name the one-name area, and more names the name-list area.
  ScanArea& a = c->areas[q.count == 0 ? kAreaFull : q.count == 1 ? kAreaOneName : kAreaNameList];
  bool first = false;
  int rc = TakeInterface(c, kQuvNetIfWlan0, &first);
  bool taken = rc == 0;
  // Raised only by its first user, with scan_mode, so a failure code goes to scan_result.
  if (rc == 0 && first) rc = InterfaceUp(c, kQuvNetIfWlan0, true);
  if (rc == 0) {
    alignas(8) uint8_t request[sizeof(QuvWlanScanRequest) + kDataBlockSize];
    uint32_t length = BuildScan(q, request);
    Lock();
    a.busy = true;
    Unlock();
    uint64_t time = quvNcGetSystemTimeWide();
    QuvWlanBssDescription* results = nullptr;
    int count = 0;
    rc = quvNetConfigWlanScan(kQuvNetIfWlan0, request, length, a.buffer, a.size, &results, &count);
    uint64_t time2 = quvNcGetSystemTimeWide();
    Lock();
    // A failed scan leaves a count of 0 but keeps the times of the last success.
    a.count = rc == 0 && count > 0 ? uint32_t(count) : 0;
    if (rc == 0) {
      a.time = time;
      a.time2 = time2;
    }
    a.busy = false;
    Unlock();
  }
  bool last = false;
  // Released whenever it was taken, even when raising it failed; the last user brings it down.
  if (taken && ReleaseInterface(c, kQuvNetIfWlan0, &last) == 0 && last)
    InterfaceDown(c, kQuvNetIfWlan0, true);
  Lock();
  c->scan_busy = false;
  Unlock();
  return rc;
}

// Uses the full-area results; with none it gives NoAoss, otherwise the choice is written into
// c->settings under the lock.
int SelectAoss(Context* c) {
  const ScanArea& a = c->areas[kAreaFull];
  Lock();
  Results r = Of(a);
  int rc = r.count == 0 ? kQuvNetCtlErrorNoAoss
                        : _quv_net_aoss_select(r.first, r.size, r.count, &c->settings);
  Unlock();
  return rc;
}

}  // namespace netctl

using namespace netctl;

extern "C" {

// Checks the input, stores the request in the IPv4 context under the lock and raises kEvScan; a 0
// result means only that the request was stored.
int32_t quvNetCtlScanHul(const char (*names)[33], int count, const QuvNetCtlScanParam* param) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  if (count < 0 || count > kQuvNetCtlMaxScanSsids) return kQuvNetCtlErrorScanCount;
  if (count > 0 && !names) return kQuvNetCtlErrorNullPointer;
  for (int i = 0; i < count; ++i)
    if (names[i][0] == '\0') return kQuvNetCtlErrorEmptySsid;
  if (param && param->size != kQuvNetCtlScanParamSize) return kQuvNetCtlErrorScanParam;
  Context& c = Inet();
  Lock();
  if (c.scan_busy) {
    Unlock();
    return kQuvNetCtlErrorBusy;
  }
  ScanRequest& q = c.scan_request;
  std::memset(&q, 0, sizeof q);
  q.count = count;
  for (int i = 0; i < count; ++i) std::memcpy(q.names[i], names[i], strnlen(names[i], kMaxName));
  if (param) {
    q.has_param = true;
    // Timing is kept only when asked for; a data block that is missing or longer than
    // kDataBlockSize is dropped without an error.
    q.flags = param->flags & kQuvNetCtlScanTiming;
    std::memcpy(q.timing, param->timing, sizeof q.timing);
    // The block is copied, or not passed at all.
    if ((param->flags & kQuvNetCtlScanData) && param->data &&
        param->data_length <= kDataBlockSize) {
      q.flags |= kQuvNetCtlScanData;
      q.data_length = param->data_length;
      std::memcpy(q.data, param->data, param->data_length);
    }
  }
  Unlock();
  quvNcSetEventFlag(c.event_flag, kEvScan);
  return 0;
}

int32_t quvNetCtlGetScanInfoBssidHul(uint8_t (*bssids)[6], int max) {
  // Reads the full-area results.
  return Bssids(kAreaFull, bssids, max);
}

int32_t quvNetCtlGetScanInfoByBssidHul(const uint8_t* bssid, QuvNetCtlScanInfo* info,
                                       uint8_t* elements, uint32_t* length) {
  return ByBssid(kAreaFull, bssid, info, elements, length);
}

int32_t quvNetCtlGetScanInfoForSsidScanHul(QuvNetCtlScanInfo* info, uint8_t* elements,
                                           uint32_t* length) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  if (!info) return kQuvNetCtlErrorNullPointer;
  const ScanArea& a = Inet().areas[kAreaOneName];
  Lock();
  Results r = Of(a);
  int32_t rc = a.busy ? kQuvNetCtlErrorScanBusy
                      : _quv_net_scan_first(r.first, r.size, r.count, a.time, a.time2, info,
                                            elements, length);
  Unlock();
  return rc;
}

int32_t quvNetCtlGetScanInfoBssidForSsidListScanHul(uint8_t (*bssids)[6], int max) {
  // Both list functions read the name-list area.
  return Bssids(kAreaNameList, bssids, max);
}

int32_t quvNetCtlGetScanInfoForSsidListScanHul(const uint8_t* bssid, QuvNetCtlScanInfo* info,
                                               uint8_t* elements, uint32_t* length) {
  return ByBssid(kAreaNameList, bssid, info, elements, length);
}

}  // extern "C"
