// The network drivers' requests and records: the device control request that carries every
// Ethernet and wireless driver call, the records of the wired driver (link mode word, MDIO), of the
// wireless driver (network descriptions, scan and join requests, signal, ad-hoc and access-point
// settings, wake-on-WLAN, diagnostics) and of the kernel's PPPoE interface. This header is the one
// place where these layouts are fixed: the callers in net/config and net/ctl fill and read them,
// the simulated drivers here (ether.h, wlan.h, pppoe.h) serve them.
//
// Only sizes, headers and a few offsets are fixed by the platform's callers; the contents are the
// drivers' formats, chosen here. Records that carry pointers use real pointer types, so they are
// larger on a 64-bit build than the sizes that the request numbers encode.
//
// The dispatcher (netdrv.cc) sits between the platform's ioctl and `netcontrol` and the
// interface requests of iflist.h: it hands device control and PPPoE requests to the simulators,
// logs them for tests, and can make any of them fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// --- Device control ------------------------------------------------------------------------------

// The device control request: the interface's name, the control code and the caller's record.
struct QuvNetDeviceControl {
  char ifname[16];
  uint32_t code;
  uint32_t size;
  void* data;  // may be null with size 0
};
static_assert(offsetof(QuvNetDeviceControl, code) == 16);
static_assert(offsetof(QuvNetDeviceControl, size) == 20);
static_assert(offsetof(QuvNetDeviceControl, data) == 24);

// Every wireless record begins with these two words: the bytes of the record (header included)
// that carry the request, and the room the driver may fill with its answer.
struct QuvWlanHeader {
  uint32_t input_length;
  uint32_t output_length;
};
static_assert(sizeof(QuvWlanHeader) == 8);

// --- Wireless network description ------------------------------------------------------------

// A cipher suite summary of a WPA or RSN element.
struct QuvWlanSecurityElement {
  uint8_t present;  // 1 when the network sends the element
  uint8_t reserved1[3];
  uint8_t group;     // kWlanCipher* bits
  uint8_t pairwise;  // kWlanCipher* bits
  uint8_t akm;       // kWlanAkm* bits
  uint8_t reserved2[5];
};
static_assert(sizeof(QuvWlanSecurityElement) == 12);

// One network (BSS) as a scan or a join reports it. `length` covers the information elements
// that follow the 132 fixed bytes, rounded up to four; the next description follows.
struct QuvWlanBssDescription {
  uint16_t length;
  uint16_t ie_length;
  uint32_t ssid_length;
  uint8_t ssid[32];
  uint8_t bssid[6];
  uint8_t channel;
  uint8_t aoss;         // 1: the access point offers AOSS set-up
  uint16_t capability;  // kWlanCap* bits
  uint16_t quality;     // signal quality, 0..100
  uint16_t rate;        // highest rate in 500 kb/s units
  uint8_t reserved1[38];
  QuvWlanSecurityElement wpa;
  QuvWlanSecurityElement rsn;
  uint8_t reserved2[16];
};
static_assert(sizeof(QuvWlanBssDescription) == 132);
static_assert(offsetof(QuvWlanBssDescription, ssid) == 8);
static_assert(offsetof(QuvWlanBssDescription, bssid) == 40);
static_assert(offsetof(QuvWlanBssDescription, channel) == 46);
static_assert(offsetof(QuvWlanBssDescription, aoss) == 47);
static_assert(offsetof(QuvWlanBssDescription, capability) == 48);
static_assert(offsetof(QuvWlanBssDescription, quality) == 50);
static_assert(offsetof(QuvWlanBssDescription, rate) == 52);
static_assert(offsetof(QuvWlanBssDescription, wpa) == 92);
static_assert(offsetof(QuvWlanBssDescription, wpa) + offsetof(QuvWlanSecurityElement, group) == 96);
static_assert(offsetof(QuvWlanBssDescription, rsn) == 104);
static_assert(offsetof(QuvWlanBssDescription, rsn) + offsetof(QuvWlanSecurityElement, akm) == 110);

// --- Scans -------------------------------------------------------------------------------------

struct QuvWlanScanSsid {
  uint32_t length;
  uint8_t ssid[32];
};
static_assert(sizeof(QuvWlanScanSsid) == 36);

// A scan request (also the background scan's); with kWlanScanData the data block follows it.
struct QuvWlanScanRequest {
  QuvWlanHeader header;
  uint32_t flags;  // kWlanScanData, kWlanScanTiming
  uint32_t channel_count;
  uint8_t channels[16];
  uint32_t ssid_count;  // 0: every network
  QuvWlanScanSsid ssids[10];
  uint32_t wait[2];    // dwell per channel, active and passive, in milliseconds
  uint32_t timing[8];  // the caller's timing words, with kWlanScanTiming
  uint32_t data_length;
};
static_assert(sizeof(QuvWlanScanRequest) == 440);
static_assert(offsetof(QuvWlanScanRequest, ssids) == 36);
static_assert(offsetof(QuvWlanScanRequest, wait) == 396);
static_assert(offsetof(QuvWlanScanRequest, timing) == 404);
static_assert(offsetof(QuvWlanScanRequest, data_length) == 436);

// The answer of a scan in the caller's buffer: the count, then the descriptions from offset 12.
struct QuvWlanScanResult {
  QuvWlanHeader header;
  uint32_t count;
};
static_assert(sizeof(QuvWlanScanResult) == 12);

// --- Join, ad hoc and access point
// ----------------------------------------------------------------

// The network and key settings shared by joins, ad-hoc networks and the access point.
struct QuvWlanBssSettings {
  uint8_t flags;          // join: kWlanJoinBlock1, kWlanJoinBlock2
  uint8_t security;       // kWlanSecurity*
  uint8_t auth;           // WEP authentication: 0 open system, 1 shared key
  uint8_t option;         // the caller's join or start option byte
  uint8_t wep_key_class;  // 1: 5-byte keys, 2: 13-byte keys
  uint8_t key_form;       // 1: passphrase, 2: pre-shared key
  uint8_t ssid_length;
  uint8_t channel;  // 0: any (join) or the driver's choice
  uint8_t ssid[32];
  uint8_t wep_keys[4][13];
  uint8_t key[64];  // WPA passphrase or pre-shared key
  uint32_t key_length;
  uint8_t reserved[16];
};
static_assert(sizeof(QuvWlanBssSettings) == 176);

// An infrastructure join: the present data blocks follow the 192 bytes, block 1 first. The
// answer (the joined network's description) starts at offset 8. Its first 184 bytes are the
// ad-hoc scan-join request.
struct QuvWlanJoinRequest {
  QuvWlanHeader header;
  QuvWlanBssSettings bss;
  uint32_t block_length[2];
};
static_assert(sizeof(QuvWlanJoinRequest) == 192);
static_assert(offsetof(QuvWlanJoinRequest, bss) + offsetof(QuvWlanBssSettings, flags) == 8);
static_assert(offsetof(QuvWlanJoinRequest, block_length) == 184);

// Ad-hoc create and join, and the access point's start (whose answer, the access point's own
// description, starts at offset 8).
struct QuvWlanBssRecord {
  QuvWlanHeader header;
  QuvWlanBssSettings bss;
  uint8_t reserved[92];
};
static_assert(sizeof(QuvWlanBssRecord) == 276);

// --- Other wireless records ----------------------------------------------------------------

struct QuvWlanDeviceConfig {
  QuvWlanHeader header;
  uint8_t region;
  uint8_t power_save;
  uint8_t reserved[2];
};
static_assert(sizeof(QuvWlanDeviceConfig) == 12);

struct QuvWlanRssi {
  QuvWlanHeader header;
  int32_t rssi;     // dBm
  uint8_t quality;  // 0..100
  uint8_t reserved[3];
};
static_assert(sizeof(QuvWlanRssi) == 16);

struct QuvWlanWakeOnWlanInfo {
  QuvWlanHeader header;
  uint32_t enabled;
  uint32_t length;  // pattern bytes
  uint8_t pattern[4220];
};
static_assert(sizeof(QuvWlanWakeOnWlanInfo) == 4236);

struct QuvWlanWoxEmuSet {
  QuvWlanHeader header;
  uint8_t pattern[84];
};
static_assert(sizeof(QuvWlanWoxEmuSet) == 92);

struct QuvWlanWoxEmuInfo {
  QuvWlanHeader header;
  uint32_t enabled;
  uint32_t length;
  uint8_t pattern[84];
  uint8_t reserved[272];
};
static_assert(sizeof(QuvWlanWoxEmuInfo) == 372);

struct QuvWlanDiagDeviceInfo {
  QuvWlanHeader header;
  uint8_t hwaddr[6];
  uint16_t reserved;
  uint32_t firmware;
  uint32_t hardware;
  char name[32];
};
static_assert(sizeof(QuvWlanDiagDeviceInfo) == 56);

struct QuvWlanAntenna {
  QuvWlanHeader header;
  uint32_t antenna;
};
static_assert(sizeof(QuvWlanAntenna) == 12);

// --- Ethernet ---------------------------------------------------------------------------------

// MDIO register access: PHY address, register number, value.
struct QuvEtherMdio {
  int32_t phy;
  int32_t reg;
  int32_t value;
};
static_assert(sizeof(QuvEtherMdio) == 12);

// --- PPPoE interface requests -------------------------------------------------------------------

// Create, destroy and MTU: the name, then one word.
struct QuvPppoeIfRequest {
  char name[16];
  int32_t value;
  uint8_t reserved[12];
};
static_assert(sizeof(QuvPppoeIfRequest) == 32);

struct QuvPppoeDiscoveryRequest {
  char name[16];
  char ether[16];
  const char* ac_name;
  uint32_t ac_name_length;
  const char* service;
  uint32_t service_length;
};
static_assert(offsetof(QuvPppoeDiscoveryRequest, ether) == 16);
static_assert(offsetof(QuvPppoeDiscoveryRequest, ac_name) == 32);

// Each length counts the terminating NUL; an empty text is length 0 with a null pointer.
struct QuvPppoeAuthRequest {
  char name[16];
  uint32_t peer_protocol;
  uint32_t own_protocol;
  uint32_t user_length;
  uint32_t password_length;
  uint32_t peer_name_length;
  uint32_t peer_secret_length;
  uint32_t flags[2];
  const char* user;
  const char* password;
  const char* peer_name;
  const char* peer_secret;
};
static_assert(offsetof(QuvPppoeAuthRequest, user_length) == 24);
static_assert(offsetof(QuvPppoeAuthRequest, password_length) == 28);
static_assert(offsetof(QuvPppoeAuthRequest, user) == 48);

// One word in or out: authentication failures allowed, DNS request, phase, discovery state,
// failure reason.
struct QuvPppoeValueRequest {
  char name[16];
  int32_t value;
};
static_assert(sizeof(QuvPppoeValueRequest) == 20);

struct QuvPppoeDnsRequest {
  char name[16];
  uint32_t dns[2];  // network order
};
static_assert(sizeof(QuvPppoeDnsRequest) == 24);

struct QuvPppoeErrorTagRequest {
  char name[16];
  uint32_t type;
  uint8_t data[256];
};
static_assert(sizeof(QuvPppoeErrorTagRequest) == 276);

namespace platform::netdrv {

// --- Request numbers and control codes --------------------------------------------------------

inline constexpr uint32_t kIoctlDeviceControl = 0xC01C697B;
inline constexpr uint32_t kIoctlDeviceControlIn = 0x801C697B;  // codes with kControlInOnly
// Direction bits of a control code (top four bits): 4 the driver writes, 5 in and out, 6 the
// driver only reads; bit 29 is the last one's mark.
inline constexpr uint32_t kControlInOnly = 0x20000000;
inline constexpr uint32_t ControlObject(uint32_t code) {
  return (code >> 16) & 0xFFF;
}
enum : uint32_t {
  kObjectWlanDevice = 0x010,
  kObjectWlanInfra = 0x011,
  kObjectWlanAdhoc = 0x012,
  kObjectWlanAp = 0x014,
  kObjectWlanDiag = 0x018,
  kObjectEther = 0x020,
  kObjectEtherDiag = 0x028,
};

enum : uint32_t {
  kEtherGetLinkMode = 0x40200001,
  kEtherSetLinkMode = 0x60200001,
  kEtherMdioAttach = 0x50280001,
  kEtherMdioDetach = 0x50280002,
  kEtherMdioRead = 0x40280001,
  kEtherMdioWrite = 0x60280001,
  kWlanGetDeviceConfig = 0x40100001,
  kWlanSetDeviceConfig = 0x60100001,
  kWlanScan = 0x50100001,
  kWlanBackgroundScanStart = 0x50100002,
  kWlanBackgroundScanStop = 0x50100003,
  kWlanBackgroundScanQuery = 0x50100004,
  kWlanInfraScanJoin = 0x50110001,
  kWlanInfraLeave = 0x50110002,
  kWlanInfraGetRssi = 0x40110001,
  kWlanAdhocJoin = 0x50120001,
  kWlanAdhocLeave = 0x50120002,
  kWlanAdhocCreate = 0x50120003,
  kWlanAdhocScanJoin = 0x50120004,
  kWlanAdhocSetExtInfoElement = 0x60120002,
  kWlanAdhocWakeOnWlan = 0x60120003,  // with a record: set; without: clear
  kWlanAdhocGetWakeOnWlanInfo = 0x40120003,
  kWlanAdhocWoxEmuWakeOnWlan = 0x60120004,  // with a record: set; without: clear
  kWlanAdhocWoxEmuGetWakeOnWlanInfo = 0x40120004,
  kWlanApStart = 0x50140001,
  kWlanApStop = 0x50140002,
  kWlanDiagGetDeviceInfo = 0x40180001,
  kWlanDiagSetAntenna = 0x60180002,
};

// `netcontrol` code of the wired driver's plug event (a zero 4-byte word): the driver reports
// the cable's present state as a link event of the interface.
inline constexpr int kControlEtherPlugEvent = 0x20000010;

// PPPoE interface requests (on an IPv4 datagram socket).
enum : uint32_t {
  kIoctlIfCreate = 0xC020697C,
  kIoctlIfDestroy = 0x80206979,
  kIoctlPppoeDiscovery = 0x8030696E,
  kIoctlPppAuth = 0x804069A1,
  kIoctlPppMaxAuthFailures = 0x80146980,
  kIoctlPppDnsRequest = 0x80146981,
  kIoctlPppGetPhase = 0xC01469A4,
  kIoctlPppGetDns = 0xC0186983,
  kIoctlPppoeGetDiscoveryState = 0xC0146974,
  kIoctlPppoeGetErrorTag = 0xC1146975,
  kIoctlPppGetFailureReason = 0xC01469A6,
};

// --- Wireless values ---------------------------------------------------------------------------

enum : uint8_t {
  kWlanSecurityNone = 0,
  kWlanSecurityWep = 1,
  kWlanSecurityWpa = 2,
  kWlanSecurityWpa2 = 4,  // access point only
};
enum : uint8_t {
  kWlanKeyPassphrase = 1,
  kWlanKeyPsk = 2,
};
enum : uint8_t {
  kWlanJoinBlock1 = 0x1,
  kWlanJoinBlock2 = 0x2,
};
enum : uint32_t {
  kWlanScanData = 0x1,
  kWlanScanTiming = 0x2,
};
enum : uint16_t {
  kWlanCapEss = 0x0001,
  kWlanCapIbss = 0x0002,
  kWlanCapPrivacy = 0x0010,
};
enum : uint8_t {
  kWlanCipherWep40 = 0x01,
  kWlanCipherWep104 = 0x02,
  kWlanCipherTkip = 0x04,
  kWlanCipherAes = 0x08,
};
enum : uint8_t {
  kWlanAkm8021x = 0x01,
  kWlanAkmPsk = 0x02,
};
inline constexpr int kWlanMaxScanSsids = 10;
inline constexpr int kWlanChannelCount = 14;
inline constexpr uint32_t kWlanMaxDataBlock = 1024;

// The wireless driver's refusals (complete codes, passed up unchanged).
inline constexpr int32_t kWlanErrorNotFound = int32_t(0x80411601);  // no such network in range
inline constexpr int32_t kWlanErrorSecurity = int32_t(0x80411602);  // protection does not match
inline constexpr int32_t kWlanErrorAuth = int32_t(0x80411603);      // authentication refused
inline constexpr int32_t kWlanErrorKey = int32_t(0x80411604);       // the key handshake failed
inline constexpr int32_t kWlanErrorApOption = int32_t(0x80411641);  // start option not supported

// Interface events of the wireless driver: the association ended (the access point sent it
// away, its beacons were lost, or it was disassociated), and the access point stopped by itself.
enum : uint64_t {
  kWlanEventDeauthenticated = 0x01,
  kWlanEventBeaconLost = 0x02,
  kWlanEventDisassociated = 0x08,
  kWlanEventApStopped = 0x100,
};

// --- Ethernet values ---------------------------------------------------------------------------

// The link mode word: bit 0 link up, then the duplex, speed and autonegotiation of the link.
enum : uint32_t {
  kEtherLinkUp = 0x1,
  kEtherFullDuplex = 0x2,
  kEtherSpeedMask = 0xF0,
  kEtherSpeed10 = 0x10,
  kEtherSpeed100 = 0x20,
  kEtherSpeed1000 = 0x30,
  kEtherAutoneg = 0x100,
};

// --- PPP values --------------------------------------------------------------------------------

enum : int32_t {
  kPppPhaseDead = 0,
  kPppPhaseEstablish = 1,
  kPppPhaseTerminate = 2,
  kPppPhaseAuthenticate = 3,
  kPppPhaseNetwork = 4,
};

// --- Dispatch (called by the platform's ioctl and netcontrol) ---------------------------------

// Device control and PPPoE requests, and the PPPoE interface's own handling of the interface
// requests of iflist.h; every other request goes on to iflist::InterfaceIoctl.
int Ioctl(int s, uint32_t request, void* argument);
// The wired driver's plug event; every other code goes on to iflist::Control.
int Control(int index, int code, void* record, unsigned size);
// The platform's local datagram socket (family 1) on which device control requests travel.
int OpenControlSocket(const char* name, int type);

// --- Test controls -----------------------------------------------------------------------------

// One request that reached a driver, in order. `request` is the ioctl number (or the
// `netcontrol` code of the plug event), `code` the control code of a device control request (0
// otherwise), `size` the record's size, `data_null` whether the record pointer was null, and
// `input_length`/`output_length` the header words of a wireless record as the driver received
// them; `socket` is the name of the socket it came on. Record contents are never kept.
struct Request {
  std::string ifname;
  uint32_t request = 0;
  uint32_t code = 0;
  uint32_t size = 0;
  bool data_null = false;
  uint32_t input_length = 0;
  uint32_t output_length = 0;
  int32_t result = 0;
  std::string socket;
};
// The latest 1,024 requests.
std::vector<Request> Requests();
void ClearRequests();

// The next `count` requests with this control code (or, for PPPoE, this ioctl number) fail with
// `result`: a negated platform error number or a complete code. A failed request changes
// nothing.
void InjectFailure(uint32_t code, int32_t result, int count = 1);

// The next device control request with this control code waits inside the driver, before it is
// served, until ReleaseHeld: a test holds a scan or a join in flight. WaitHeld waits (real
// milliseconds) until a request is held.
void HoldNext(uint32_t code);
bool WaitHeld(int timeout_ms);
void ReleaseHeld();

// Request log, injected failures and holds cleared (a held request goes on); each simulator's own
// Reset puts its device back.
void Reset();

}  // namespace platform::netdrv
