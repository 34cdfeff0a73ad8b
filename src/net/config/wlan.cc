// The wireless driver's requests: each sets the two header words of the caller's record and
// sends it; scans and joins first copy the caller's request into the answer buffer.
#include <cstring>

#include "net/config/net_control.h"
#include "net/config/quv_netconfig_device.h"

namespace {

namespace nd = platform::netdrv;

// Every request in this file passes this name as the last argument of _quv_net_control.
constexpr char kSocketName[] = "QuvNetConfigWlanControl";
constexpr uint32_t kJoinLength = sizeof(QuvWlanJoinRequest);
// Ad-hoc scan-join copies only the join request's fixed part, up to but not including
// block_length, so no block lengths or data blocks go to the driver.
constexpr uint32_t kAdhocJoinLength = offsetof(QuvWlanJoinRequest, block_length);
// Byte offset, within a join request, of the BSS settings' flags byte; infrastructure scan-join
// reads its block-present bits from there.
constexpr uint32_t kJoinFlagsAt =
    offsetof(QuvWlanJoinRequest, bss) + offsetof(QuvWlanBssSettings, flags);

// Every request ends here, and the result is _quv_net_control's code unchanged.
int Send(int ifNumber, uint32_t code, void* data, uint32_t size) {
  return _quv_net_control(ifNumber, code, data, size, kSocketName);
}

// Copies the header in with memcpy, so the record needs no alignment for QuvWlanHeader. The
// callers set the first word to the bytes they send and the second to the bytes the driver may
// answer into: gets pass 0 and the record's size, sets pass the size and 0.
void SetHeader(void* record, uint32_t input, uint32_t output) {
  QuvWlanHeader h{input, output};
  std::memcpy(record, &h, sizeof h);
}

// A record of `size` bytes with the header {input, output}.
int Framed(int ifNumber, uint32_t code, void* record, uint32_t size, uint32_t input,
           uint32_t output) {
  // A null record, or one too short to hold the header, is refused before anything is written or
  // sent. This keeps the header write inside the record.
  if (!record || size < sizeof(QuvWlanHeader)) return kQuvNetConfigErrorDevice;
  SetHeader(record, input, output);
  return Send(ifNumber, code, record, size);
}

// The count at offset 8 and the descriptions from offset 12 of an answered scan.
void ScanResults(void* buffer, QuvWlanBssDescription** results, int* count) {
  // The count is read with memcpy, since the buffer may be unaligned. The returned pointer points
  // into the caller's buffer, so the descriptions last only as long as that buffer.
  auto* b = static_cast<uint8_t*>(buffer);
  uint32_t n;
  std::memcpy(&n, b + offsetof(QuvWlanScanResult, count), sizeof n);
  *results = reinterpret_cast<QuvWlanBssDescription*>(b + sizeof(QuvWlanScanResult));
  *count = int(n);
}

// Copies `length` request bytes into the buffer and sends it whole.
int CopyAndSend(int ifNumber, uint32_t code, const void* request, uint32_t length, void* buffer,
                uint32_t size) {
  // memmove because the request and buffer may be the same memory or overlap. The header then
  // overwrites the copy's first two words: input is the copied length, output is the whole buffer,
  // so the driver answers into the same buffer.
  std::memmove(buffer, request, length);
  SetHeader(buffer, length, size);
  return Send(ifNumber, code, buffer, size);
}

// Reads a 32-bit word at any byte offset without needing alignment.
uint32_t Word(const void* record, size_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
  return v;
}

}  // namespace

int quvNetConfigWlanGetDeviceConfig(int ifNumber, QuvWlanDeviceConfig* record) {
  return Framed(ifNumber, nd::kWlanGetDeviceConfig, record, sizeof *record, 0, sizeof *record);
}

int quvNetConfigWlanSetDeviceConfig(int ifNumber, QuvWlanDeviceConfig* record) {
  return Framed(ifNumber, nd::kWlanSetDeviceConfig, record, sizeof *record, sizeof *record, 0);
}

int quvNetConfigWlanScan(int ifNumber, const void* request, uint32_t length, void* buffer,
                         uint32_t size, QuvWlanBssDescription** results, int* count) {
  // The copied request must hold its header. The buffer must hold both the request and the scan
  // result's header, because the answer's count is read from it.
  if (!request || !buffer || !results || !count || length < sizeof(QuvWlanHeader) ||
      size < length || size < sizeof(QuvWlanScanResult))
    return kQuvNetConfigErrorDevice;
  int rc = CopyAndSend(ifNumber, nd::kWlanScan, request, length, buffer, size);
  if (rc == 0) ScanResults(buffer, results, count);
  return rc;
}

int quvNetConfigWlanBackgroundScanStart(int ifNumber, void* record, uint32_t length) {
  return Framed(ifNumber, nd::kWlanBackgroundScanStart, record, length, length, 0);
}

int quvNetConfigWlanBackgroundScanQuery(int ifNumber, void* buffer, uint32_t size,
                                        QuvWlanBssDescription** results, int* count) {
  if (!results || !count || size < sizeof(QuvWlanScanResult)) return kQuvNetConfigErrorDevice;
  // The query sends no input; the whole buffer is the answer's room.
  int rc = Framed(ifNumber, nd::kWlanBackgroundScanQuery, buffer, size, 0, size);
  if (rc == 0) ScanResults(buffer, results, count);
  return rc;
}

int quvNetConfigWlanBackgroundScanStop(int ifNumber) {
  return Send(ifNumber, nd::kWlanBackgroundScanStop, nullptr, 0);
}

int quvNetConfigWlanInfraScanJoin(int ifNumber, const void* request, void* buffer, uint32_t size,
                                  QuvWlanBssDescription** result) {
  if (!request || !buffer || !result) return kQuvNetConfigErrorDevice;
  // The length starts at the join request's fixed size and adds each present data block's length.
  // Those lengths are read from consecutive words starting at block_length. For example, with both
  // bits set and blocks of 100 and 20 bytes, the length is kJoinLength + 120. A block over
  // kWlanMaxDataBlock, or a total over size, is refused before anything is copied.
  uint8_t flags = static_cast<const uint8_t*>(request)[kJoinFlagsAt];
  uint32_t length = kJoinLength;
  const uint32_t present[2] = {nd::kWlanJoinBlock1, nd::kWlanJoinBlock2};
  for (int i = 0; i < 2; ++i) {
    if (!(flags & present[i])) continue;
    uint32_t block = Word(request, offsetof(QuvWlanJoinRequest, block_length) + 4 * i);
    if (block > nd::kWlanMaxDataBlock) return kQuvNetConfigErrorDevice;
    length += block;
  }
  if (length > size) return kQuvNetConfigErrorDevice;
  int rc = CopyAndSend(ifNumber, nd::kWlanInfraScanJoin, request, length, buffer, size);
  // The answer's BSS description starts right after the header in the caller's buffer.
  if (rc == 0)
    *result = reinterpret_cast<QuvWlanBssDescription*>(static_cast<uint8_t*>(buffer) +
                                                       sizeof(QuvWlanHeader));
  return rc;
}

int quvNetConfigWlanInfraLeave(int ifNumber) {
  return Send(ifNumber, nd::kWlanInfraLeave, nullptr, 0);
}

int quvNetConfigWlanInfraGetRssiInfo(int ifNumber, QuvWlanRssi* record) {
  return Framed(ifNumber, nd::kWlanInfraGetRssi, record, sizeof *record, 0, sizeof *record);
}

int quvNetConfigWlanAdhocCreate(int ifNumber, QuvWlanBssRecord* record) {
  return Framed(ifNumber, nd::kWlanAdhocCreate, record, sizeof *record, sizeof *record, 0);
}

int quvNetConfigWlanAdhocJoin(int ifNumber, QuvWlanBssRecord* record) {
  return Framed(ifNumber, nd::kWlanAdhocJoin, record, sizeof *record, sizeof *record, 0);
}

int quvNetConfigWlanAdhocLeave(int ifNumber) {
  return Send(ifNumber, nd::kWlanAdhocLeave, nullptr, 0);
}

int quvNetConfigWlanAdhocScanJoin(int ifNumber, const void* request, void* buffer, uint32_t size,
                                  QuvWlanBssDescription** result) {
  // The buffer must hold at least the fixed part that is copied.
  if (!request || !buffer || !result || size < kAdhocJoinLength) return kQuvNetConfigErrorDevice;
  int rc = CopyAndSend(ifNumber, nd::kWlanAdhocScanJoin, request, kAdhocJoinLength, buffer, size);
  if (rc == 0)
    *result = reinterpret_cast<QuvWlanBssDescription*>(static_cast<uint8_t*>(buffer) +
                                                       sizeof(QuvWlanHeader));
  return rc;
}

int quvNetConfigWlanAdhocSetExtInfoElement(int ifNumber, void* record, uint32_t length) {
  return Framed(ifNumber, nd::kWlanAdhocSetExtInfoElement, record, length, length, 0);
}

int quvNetConfigWlanAdhocSetWakeOnWlan(int ifNumber, void* record, uint32_t length) {
  if (!record || length == 0) return kQuvNetConfigErrorDevice;
  return Framed(ifNumber, nd::kWlanAdhocWakeOnWlan, record, length, length, 0);
}

// The same driver code as the set, with no record: the empty request is the clear.
int quvNetConfigWlanAdhocClearWakeOnWlan(int ifNumber) {
  return Send(ifNumber, nd::kWlanAdhocWakeOnWlan, nullptr, 0);
}

int quvNetConfigWlanAdhocGetWakeOnWlanInfo(int ifNumber, QuvWlanWakeOnWlanInfo* record) {
  return Framed(ifNumber, nd::kWlanAdhocGetWakeOnWlanInfo, record, sizeof *record, 0,
                sizeof *record);
}

int quvNetConfigWlanAdhocWoxEmuSetWakeOnWlan(int ifNumber, QuvWlanWoxEmuSet* record) {
  return Framed(ifNumber, nd::kWlanAdhocWoxEmuWakeOnWlan, record, sizeof *record, sizeof *record,
                0);
}

int quvNetConfigWlanAdhocWoxEmuClearWakeOnWlan(int ifNumber) {
  return Send(ifNumber, nd::kWlanAdhocWoxEmuWakeOnWlan, nullptr, 0);
}

int quvNetConfigWlanAdhocWoxEmuGetWakeOnWlanInfo(int ifNumber, QuvWlanWoxEmuInfo* record) {
  return Framed(ifNumber, nd::kWlanAdhocWoxEmuGetWakeOnWlanInfo, record, sizeof *record, 0,
                sizeof *record);
}

int quvNetConfigWlanApStart(int ifNumber, QuvWlanBssRecord* record) {
  // The record is both input and output, so the driver's answer overwrites the caller's record.
  return Framed(ifNumber, nd::kWlanApStart, record, sizeof *record, sizeof *record, sizeof *record);
}

int quvNetConfigWlanApStop(int ifNumber) {
  return Send(ifNumber, nd::kWlanApStop, nullptr, 0);
}

int quvNetConfigWlanDiagGetDeviceInfo(int ifNumber, QuvWlanDiagDeviceInfo* record) {
  return Framed(ifNumber, nd::kWlanDiagGetDeviceInfo, record, sizeof *record, 0, sizeof *record);
}

int quvNetConfigWlanDiagSetAntenna(int ifNumber, QuvWlanAntenna* record) {
  return Framed(ifNumber, nd::kWlanDiagSetAntenna, record, sizeof *record, sizeof *record, 0);
}
