// Connection control and access-point control: the interface through which the daemon brings its
// network connection up and its other services learn its state, the connection settings record,
// the prepared wireless key and the result codes of the library (connection control 0x804121xx,
// access-point control 0x804129xx).
//
// Connection control keeps two connection contexts, IPv4 and IPv6, each served by a thread of its
// own that runs a four-state machine (disconnected, connecting, obtaining an address, address
// obtained) in 100 ms wait rounds. Requests, queries and callbacks address the IPv4 context; the
// IPv6 one waits disconnected until term.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Result codes --------------------------------------------------------------------------------

// The callback adaptor: a client is already registered, or none has the id.
inline constexpr int32_t kQuvNetCtlErrorYolRegistered = int32_t(0x80412103);
inline constexpr int32_t kQuvNetCtlErrorYolUnknownId = int32_t(0x80412104);
// Information: an unknown code, an item not available now, or not for this device or settings.
inline constexpr int32_t kQuvNetCtlErrorInfoCode = int32_t(0x80412106);
inline constexpr int32_t kQuvNetCtlErrorNotAvailable = int32_t(0x80412108);
inline constexpr int32_t kQuvNetCtlErrorNotApplicable = int32_t(0x80412109);
// The network switch is off.
inline constexpr int32_t kQuvNetCtlErrorSwitchOff = int32_t(0x8041210D);
// The adaptor's disconnection on request.
inline constexpr int32_t kQuvNetCtlErrorDisconnected = int32_t(0x8041210E);
// Link events: the cable went, the wireless network was lost or sent the console away.
inline constexpr int32_t kQuvNetCtlErrorEtherLinkDown = int32_t(0x80412115);
inline constexpr int32_t kQuvNetCtlErrorWlanLinkLost = int32_t(0x80412116);
inline constexpr int32_t kQuvNetCtlErrorWlanDeauth = int32_t(0x80412117);
inline constexpr int32_t kQuvNetCtlErrorNotInitialized = int32_t(0x80412181);
inline constexpr int32_t kQuvNetCtlErrorInitialized = int32_t(0x80412182);
inline constexpr int32_t kQuvNetCtlErrorNullPointer = int32_t(0x80412184);
inline constexpr int32_t kQuvNetCtlErrorCallbackFull = int32_t(0x80412185);
inline constexpr int32_t kQuvNetCtlErrorCallbackId = int32_t(0x80412186);
inline constexpr int32_t kQuvNetCtlErrorBusy = int32_t(0x80412187);
inline constexpr int32_t kQuvNetCtlErrorDevice = int32_t(0x80412188);    // not 0 or 1
inline constexpr int32_t kQuvNetCtlErrorMtu = int32_t(0x80412189);       // above 1500
inline constexpr int32_t kQuvNetCtlErrorSecurity = int32_t(0x8041218A);  // unknown security
inline constexpr int32_t kQuvNetCtlErrorKeyLength = int32_t(0x8041218B);
inline constexpr int32_t kQuvNetCtlErrorIpConfig = int32_t(0x8041218C);
inline constexpr int32_t kQuvNetCtlErrorDnsMode = int32_t(0x8041218D);
inline constexpr int32_t kQuvNetCtlErrorProxy = int32_t(0x8041218E);
inline constexpr int32_t kQuvNetCtlErrorAddress = int32_t(0x8041218F);  // does not parse
inline constexpr int32_t kQuvNetCtlErrorEmptySsid = int32_t(0x80412190);
inline constexpr int32_t kQuvNetCtlErrorScanCount = int32_t(0x80412191);     // more than 10
inline constexpr int32_t kQuvNetCtlErrorKeyCharacter = int32_t(0x80412193);  // both controls
inline constexpr int32_t kQuvNetCtlErrorNoAoss = int32_t(0x80412197);  // no AOSS network found
inline constexpr int32_t kQuvNetCtlErrorScanBusy = int32_t(0x80412199);  // the area is being filled
inline constexpr int32_t kQuvNetCtlErrorNoBssid = int32_t(0x8041219D);
inline constexpr int32_t kQuvNetCtlErrorScanParam = int32_t(0x8041219E);  // size word not 72
inline constexpr int32_t kQuvNetCtlErrorNoSsidResult = int32_t(0x8041219F);
// A disconnect request came while connecting.
inline constexpr int32_t kQuvNetCtlErrorAborted = int32_t(0x804121A0);
// The wired link came up (the code a link event leaves; never reported as a failure).
inline constexpr int32_t kQuvNetCtlEtherLinkUp = int32_t(0x804121A4);
inline constexpr int32_t kQuvNetApctlErrorSecurity = int32_t(0x80412987);
inline constexpr int32_t kQuvNetApctlErrorKeyLength = int32_t(0x80412988);
inline constexpr int32_t kQuvNetApctlErrorEmptySsid = int32_t(0x8041298B);
inline constexpr int32_t kQuvNetApctlErrorNotInitialized = int32_t(0x80412981);
inline constexpr int32_t kQuvNetApctlErrorAlreadyInitialized = int32_t(0x80412982);
inline constexpr int32_t kQuvNetApctlErrorNullPointer = int32_t(0x80412983);
inline constexpr int32_t kQuvNetApctlErrorCallbackFull = int32_t(0x80412984);
inline constexpr int32_t kQuvNetApctlErrorCallbackId = int32_t(0x80412985);
inline constexpr int32_t kQuvNetApctlErrorBusy = int32_t(0x80412986);  // started or retry mode
inline constexpr int32_t kQuvNetApctlErrorSwitchOff = int32_t(0x8041298E);
inline constexpr int32_t kQuvNetApctlErrorNotAvailable = int32_t(0x8041298F);  // information
inline constexpr int32_t kQuvNetApctlErrorApEvent = int32_t(0x80412992);  // the driver stopped it

// --- Connection settings -------------------------------------------------------------------------

inline constexpr int32_t kQuvNetCtlSelectBySsid = 0;
inline constexpr int32_t kQuvNetCtlSelectAoss = 1;
inline constexpr int32_t kQuvNetCtlDeviceWired = 0;
inline constexpr int32_t kQuvNetCtlDeviceWireless = 1;
inline constexpr int32_t kQuvNetCtlIpDhcp = 0;
inline constexpr int32_t kQuvNetCtlIpStatic = 1;
inline constexpr int32_t kQuvNetCtlIpPppoe = 2;
inline constexpr int32_t kQuvNetCtlMaxMtu = 1500;  // and what an MTU of 0 means

// A network that AOSS set-up stored: entries 1 and 2 are WEP networks, 3 and 4 WPA.
struct QuvNetCtlAossEntry {
  char ssid[33];
  char key[65];
};
static_assert(sizeof(QuvNetCtlAossEntry) == 98);

// The settings of a connection, zero-filled before they are read or copied. Texts are
// NUL-terminated within their fields; integers are 32-bit.
struct QuvNetCtlSettings {
  int32_t reserved;
  int32_t selection_mode;  // kQuvNetCtlSelect*
  int32_t device;          // kQuvNetCtlDevice*
  int32_t mtu;             // 0 means 1500
  char ssid[33];
  uint8_t join_option;  // handed to the wireless join; never read from the registry
  int32_t security;     // 0 none, 1 WEP, 2 to 6 WPA
  char key[65];         // WEP: 5 or 13 characters, 10 or 26 hex digits; WPA: 8..63, or 64 hex
  int32_t ip_config;    // kQuvNetCtlIp*
  char dhcp_hostname[256];
  char pppoe_user[128];
  char pppoe_password[128];
  char ip_address[16];  // dotted texts of the static configuration
  char netmask[16];
  char default_route[16];
  int32_t dns_mode;  // 0 automatic, 1 manual
  char primary_dns[16];
  char secondary_dns[16];
  int32_t http_proxy;  // 0 off, 1 on
  char proxy_server[256];
  int32_t proxy_port;
  // Optional data for the wireless join (given settings only).
  const void* data_block1;
  uint32_t data_block1_length;
  const void* data_block2;
  uint32_t data_block2_length;
  QuvNetCtlAossEntry aoss[4];
};
static_assert(offsetof(QuvNetCtlSettings, ssid) == 16);
static_assert(offsetof(QuvNetCtlSettings, join_option) == 49);
static_assert(offsetof(QuvNetCtlSettings, security) == 52);
static_assert(offsetof(QuvNetCtlSettings, key) == 56);
static_assert(offsetof(QuvNetCtlSettings, ip_config) == 124);
static_assert(offsetof(QuvNetCtlSettings, dhcp_hostname) == 128);
static_assert(offsetof(QuvNetCtlSettings, pppoe_user) == 384);
static_assert(offsetof(QuvNetCtlSettings, pppoe_password) == 512);
static_assert(offsetof(QuvNetCtlSettings, ip_address) == 640);
static_assert(offsetof(QuvNetCtlSettings, dns_mode) == 688);
static_assert(offsetof(QuvNetCtlSettings, http_proxy) == 724);
static_assert(offsetof(QuvNetCtlSettings, proxy_server) == 728);
static_assert(offsetof(QuvNetCtlSettings, proxy_port) == 984);
static_assert(offsetof(QuvNetCtlSettings, data_block1) % alignof(const void*) == 0);
static_assert(offsetof(QuvNetCtlSettings, aoss) ==
              offsetof(QuvNetCtlSettings, data_block2_length) + sizeof(uint32_t));

// The wireless key as the join takes it: the bytes, their count, and whether a WPA key came as
// 64 hexadecimal digits (a pre-shared key rather than a passphrase).
struct QuvNetCtlKey {
  uint8_t key[64];
  int32_t length;
  uint8_t hex;
};

// --- Connection control --------------------------------------------------------------------------

// States of a connection.
enum : int {
  kQuvNetCtlStateDisconnected = 0,
  kQuvNetCtlStateConnecting = 1,
  kQuvNetCtlStateObtaining = 2,
  kQuvNetCtlStateObtained = 3,
};

// Events of the callbacks.
enum : int {
  kQuvNetCtlEventScanned = 0,       // error: the scan's result; the state does not change
  kQuvNetCtlEventDisconnected = 1,  // on request (or term)
  kQuvNetCtlEventRequested = 2,
  kQuvNetCtlEventLinkUp = 3,        // joined or cable link, or back after a link loss
  kQuvNetCtlEventObtained = 4,
  kQuvNetCtlEventError = 5,         // error: what ended the connection
  kQuvNetCtlEventReconnect = 6,     // a link loss started a reconnection
  kQuvNetCtlEventRetry = 7,         // retry mode starts again by itself
};

// Called on the connection's thread as (previous state, new state, event, error, 0, argument).
using QuvNetCtlHandler = void (*)(int previous, int state, int event, int error, int reserved,
                                  void* argument);

// Information codes of quvNetCtlGetInfoHul.
enum : int {
  kQuvNetCtlInfoDevice = 1,
  kQuvNetCtlInfoHwAddress = 2,
  kQuvNetCtlInfoMtu = 3,
  kQuvNetCtlInfoLink = 4,
  kQuvNetCtlInfoBssid = 5,
  kQuvNetCtlInfoSsid = 6,
  kQuvNetCtlInfoSecurity = 7,
  kQuvNetCtlInfoRssi = 8,
  kQuvNetCtlInfoQuality = 9,
  kQuvNetCtlInfoChannel = 10,
  kQuvNetCtlInfoIpConfig = 11,
  kQuvNetCtlInfoDhcpHostName = 12,
  kQuvNetCtlInfoPppoeUser = 13,
  kQuvNetCtlInfoIpAddress = 14,
  kQuvNetCtlInfoNetmask = 15,
  kQuvNetCtlInfoDefaultRoute = 16,
  kQuvNetCtlInfoPrimaryDns = 17,
  kQuvNetCtlInfoSecondaryDns = 18,
  kQuvNetCtlInfoHttpProxy = 19,
  kQuvNetCtlInfoProxyServer = 20,
  kQuvNetCtlInfoProxyPort = 21,
  kQuvNetCtlInfoSelectionMode = 23,
};

// One item of connection information, as the code selects it.
union QuvNetCtlInfo {
  int32_t value;         // codes 1, 3, 4, 7, 8, 11, 19 and 23
  uint8_t hwaddr[6];     // 2 (the interface's own), 5 (the joined network's BSSID)
  char ssid[33];         // 6
  uint8_t byte;          // 9 (signal quality), 10 (channel)
  char text[256];        // 12 (DHCP host name), 13 (PPPoE user name), 20 (proxy server)
  char address[16];      // 14 to 18, dotted
  uint16_t proxy_port;   // 21
};
static_assert(sizeof(QuvNetCtlInfo) == 256);

// Traffic of the interface in use: the device (0 wired, 1 wireless) and the first and ninth of
// the interface list record's counters.
struct QuvNetCtlIfStat {
  int32_t device;
  int32_t reserved;
  uint64_t counters[2];
};
static_assert(sizeof(QuvNetCtlIfStat) == 24);

// A wireless scan's parameters. The size word must be kQuvNetCtlScanParamSize. Flags: bit 0 pass
// the eight timing words to the radio, bit 1 pass the data block (at most 1024 bytes, copied).
struct QuvNetCtlScanParam {
  uint32_t size;
  uint32_t flags;
  uint32_t timing[8];
  const void* data;
  uint32_t data_length;
  uint32_t reserved[2];
};
inline constexpr uint32_t kQuvNetCtlScanParamSize = 72;
inline constexpr uint32_t kQuvNetCtlScanTiming = 0x1;
inline constexpr uint32_t kQuvNetCtlScanData = 0x2;
inline constexpr int kQuvNetCtlMaxScanSsids = 10;

// One network of a scan's results.
struct QuvNetCtlScanInfo {
  uint32_t reserved1[2];
  uint64_t time;  // the scan's (monotonic microseconds)
  uint8_t bssid[6];
  uint8_t ssid[32];
  uint32_t reserved2[2];
  uint32_t ssid_length;  // at most 32
  uint32_t security;     // 0 none, 1 WEP, 3/4 WPA TKIP/AES, 5/6 WPA2 TKIP/AES, 7 another
  uint32_t quality;
  uint32_t rate;
  uint32_t channel;
  uint32_t reserved3;
  uint64_t time2;  // when the scan's answer came
  uint32_t reserved4;
};
static_assert(offsetof(QuvNetCtlScanInfo, time) == 8);
static_assert(offsetof(QuvNetCtlScanInfo, bssid) == 16);
static_assert(offsetof(QuvNetCtlScanInfo, ssid) == 22);
static_assert(offsetof(QuvNetCtlScanInfo, ssid_length) == 64);
static_assert(offsetof(QuvNetCtlScanInfo, channel) == 80);
static_assert(offsetof(QuvNetCtlScanInfo, time2) == 88);

// The adaptor's simplified event: kind 1 disconnected (with why), 2 obtaining an address, 3
// address obtained (with the address).
struct QuvNetCtlYolEvent {
  int32_t kind;
  int32_t error;
  char address[16];
};
static_assert(sizeof(QuvNetCtlYolEvent) == 24);
using QuvNetCtlYolHandler = void (*)(const QuvNetCtlYolEvent* event, void* argument);

extern "C" {

// Start and stop: both connection threads (IPv4 "QuvNetCtlInet", IPv6 "QuvNetCtlInet6") with
// their stack sizes and priorities. Term also works when not started.
int32_t quvNetCtlInitHul(int inetStackSize, int inetPriority, int inet6StackSize,
                         int inet6Priority);
int32_t quvNetCtlTermHul();

// Every call below answers kQuvNetCtlErrorNotInitialized before init and after term.
int32_t quvNetCtlRegisterCallbackHul(QuvNetCtlHandler handler, void* argument, int* id);
int32_t quvNetCtlUnregisterCallbackHul(int id);

// The IPv4 connection's state (kQuvNetCtlState*).
int32_t quvNetCtlGetStateHul(int* state);
// The same for applications: anything but 1, 2 and 3 reads 0.
int32_t quvNetCtlGetState(int* state);
int32_t quvNetCtlGetInfoHul(int code, QuvNetCtlInfo* info);
int32_t quvNetCtlGetIfStatHul(QuvNetCtlIfStat* stat);
// The network switch: 1 when the registry's three switches are all set.
int32_t quvNetCtlGetNetFlagIntHul(int* flag);

// Connect with the registry's settings, the same in retry mode (every failure starts again), or
// with the caller's settings (copied, its data blocks too). kQuvNetCtlErrorBusy while a
// connection is requested, running or in retry mode; a settings check's code.
int32_t quvNetCtlConnectHul();
int32_t quvNetCtlConnectWithRetryHul();
int32_t quvNetCtlConnectConfHul(const QuvNetCtlSettings* settings);
// Leaves retry mode and asks for the end of the connection; does not wait.
int32_t quvNetCtlDisconnectHul();

// Asks for a wireless scan of every network (count 0), of one name, or of up to ten; each name
// is a 33-byte field (read up to 32 characters). The result comes with event 0.
int32_t quvNetCtlScanHul(const char (*names)[33], int count, const QuvNetCtlScanParam* param);
// The results of the last full scan (kept until the next one): the BSSIDs in scan order, at
// most `max`; the network with a BSSID, its information elements copied up to *length bytes.
int32_t quvNetCtlGetScanInfoBssidHul(uint8_t (*bssids)[6], int max);
int32_t quvNetCtlGetScanInfoByBssidHul(const uint8_t* bssid, QuvNetCtlScanInfo* info,
                                       uint8_t* elements, uint32_t* length);
// The first network of the last one-name scan.
int32_t quvNetCtlGetScanInfoForSsidScanHul(QuvNetCtlScanInfo* info, uint8_t* elements,
                                           uint32_t* length);
// The same two queries as for the full scan, over the last scan of two to ten names.
int32_t quvNetCtlGetScanInfoBssidForSsidListScanHul(uint8_t (*bssids)[6], int max);
int32_t quvNetCtlGetScanInfoForSsidListScanHul(const uint8_t* bssid, QuvNetCtlScanInfo* info,
                                               uint8_t* elements, uint32_t* length);

// Process bookkeeping of the original system (nothing here fills its table).
int32_t quvNetCtlFreezeLibnetctlHul(int pid);
int32_t quvNetCtlUnfreezeLibnetctlHul();
int32_t quvNetCtlNotifyProcessExitHul(int pid);

// The adaptor for this processor: one client that hears of disconnection, address requests and
// the address obtained; its id is 1.
int32_t quvNetCtlRegisterCallbackYol(QuvNetCtlYolHandler handler, void* argument, int* id);
int32_t quvNetCtlUnregisterCallbackYol(int id);

}  // extern "C"
