// Device requests to the drivers of the Ethernet and wireless interfaces: the Ethernet link mode,
// the cable plug event and PHY registers over MDIO; the wireless device configuration, scans,
// infrastructure and ad-hoc joins, signal strength, wake-on-WLAN, the access point and
// diagnostics. Each call sizes the caller's record (wireless records: the two header words),
// sends one device control request on a short-lived socket and returns the driver's answer in
// the same record. The records are the drivers' (platform/netdrv.h).
//
// The first argument is the socket library's interface number (quv_net_if.h). Results: 0, the
// socket library's code of the request (the driver's refusal), or kQuvNetConfigErrorDevice when
// the request cannot be sent: no interface name, no socket, a null record or a record too small
// for its header. Outputs are written only on success.
#pragma once

#include <cstdint>

#include "net/config/quv_netconfig.h"
#include "platform/netdrv.h"

// --- Ethernet ---------------------------------------------------------------------------------

// The link mode word (netdrv.h kEther*: bit 0 is the link).
int quvNetConfigEtherGetLinkMode(int ifNumber, int* mode);
int quvNetConfigEtherSetLinkMode(int ifNumber, int mode);
// Asks the driver to report the cable's state as a link event of `ifNumber`.
int quvNetConfigEtherPostPlugInOutEvent(int ifNumber);
int quvNetConfigEtherDiagMdioAttach(int ifNumber);
int quvNetConfigEtherDiagMdioDetach(int ifNumber);
int quvNetConfigEtherDiagMdioReadReg(int ifNumber, int phy, int reg, int* value);
int quvNetConfigEtherDiagMdioWriteReg(int ifNumber, int phy, int reg, int value);

// --- Wireless device ---------------------------------------------------------------------------

int quvNetConfigWlanGetDeviceConfig(int ifNumber, QuvWlanDeviceConfig* record);
int quvNetConfigWlanSetDeviceConfig(int ifNumber, QuvWlanDeviceConfig* record);
// The request (a QuvWlanScanRequest with its data block, `length` bytes) is copied into the
// buffer, which the driver fills with the results: *count descriptions from *results (buffer +
// 12). A buffer smaller than the request, or than 12 bytes, is refused.
int quvNetConfigWlanScan(int ifNumber, const void* request, uint32_t length, void* buffer,
                         uint32_t size, QuvWlanBssDescription** results, int* count);
int quvNetConfigWlanBackgroundScanStart(int ifNumber, void* record, uint32_t length);
int quvNetConfigWlanBackgroundScanQuery(int ifNumber, void* buffer, uint32_t size,
                                        QuvWlanBssDescription** results, int* count);
int quvNetConfigWlanBackgroundScanStop(int ifNumber);

// --- Infrastructure ----------------------------------------------------------------------------

// The request (192 bytes, then the data blocks its flags mark present, each at most 1024 bytes)
// is copied into the buffer; the joined network's description comes back at *result (buffer +
// 8).
int quvNetConfigWlanInfraScanJoin(int ifNumber, const void* request, void* buffer, uint32_t size,
                                  QuvWlanBssDescription** result);
int quvNetConfigWlanInfraLeave(int ifNumber);
int quvNetConfigWlanInfraGetRssiInfo(int ifNumber, QuvWlanRssi* record);

// --- Ad hoc ---------------------------------------------------------------------------------

int quvNetConfigWlanAdhocCreate(int ifNumber, QuvWlanBssRecord* record);
int quvNetConfigWlanAdhocJoin(int ifNumber, QuvWlanBssRecord* record);
int quvNetConfigWlanAdhocLeave(int ifNumber);
// The first 184 bytes of the request are sent; the buffer must hold them.
int quvNetConfigWlanAdhocScanJoin(int ifNumber, const void* request, void* buffer, uint32_t size,
                                  QuvWlanBssDescription** result);
int quvNetConfigWlanAdhocSetExtInfoElement(int ifNumber, void* record, uint32_t length);
int quvNetConfigWlanAdhocSetWakeOnWlan(int ifNumber, void* record, uint32_t length);
// Sends the set code without a record.
int quvNetConfigWlanAdhocClearWakeOnWlan(int ifNumber);
int quvNetConfigWlanAdhocGetWakeOnWlanInfo(int ifNumber, QuvWlanWakeOnWlanInfo* record);
int quvNetConfigWlanAdhocWoxEmuSetWakeOnWlan(int ifNumber, QuvWlanWoxEmuSet* record);
int quvNetConfigWlanAdhocWoxEmuClearWakeOnWlan(int ifNumber);
int quvNetConfigWlanAdhocWoxEmuGetWakeOnWlanInfo(int ifNumber, QuvWlanWoxEmuInfo* record);

// --- Access point and diagnostics ---------------------------------------------------------------

// The access point's own description comes back at offset 8 of the record.
int quvNetConfigWlanApStart(int ifNumber, QuvWlanBssRecord* record);
int quvNetConfigWlanApStop(int ifNumber);
int quvNetConfigWlanDiagGetDeviceInfo(int ifNumber, QuvWlanDiagDeviceInfo* record);
int quvNetConfigWlanDiagSetAntenna(int ifNumber, QuvWlanAntenna* record);
