// Connection control and access-point control: the interface through which the daemon's other
// services learn the state of the network connection, the connection settings record, the
// prepared wireless key and the result codes of the library (connection control 0x804121xx,
// access-point control 0x804129xx).
#pragma once

#include <cstddef>
#include <cstdint>

// --- Result codes --------------------------------------------------------------------------------

inline constexpr int32_t kQuvNetCtlErrorDevice = int32_t(0x80412188);    // not 0 or 1
inline constexpr int32_t kQuvNetCtlErrorMtu = int32_t(0x80412189);       // above 1500
inline constexpr int32_t kQuvNetCtlErrorSecurity = int32_t(0x8041218A);  // unknown security
inline constexpr int32_t kQuvNetCtlErrorKeyLength = int32_t(0x8041218B);
inline constexpr int32_t kQuvNetCtlErrorIpConfig = int32_t(0x8041218C);
inline constexpr int32_t kQuvNetCtlErrorDnsMode = int32_t(0x8041218D);
inline constexpr int32_t kQuvNetCtlErrorProxy = int32_t(0x8041218E);
inline constexpr int32_t kQuvNetCtlErrorAddress = int32_t(0x8041218F);  // does not parse
inline constexpr int32_t kQuvNetCtlErrorEmptySsid = int32_t(0x80412190);
inline constexpr int32_t kQuvNetCtlErrorKeyCharacter = int32_t(0x80412193);  // both controls
inline constexpr int32_t kQuvNetApctlErrorSecurity = int32_t(0x80412987);
inline constexpr int32_t kQuvNetApctlErrorKeyLength = int32_t(0x80412988);
inline constexpr int32_t kQuvNetApctlErrorEmptySsid = int32_t(0x8041298B);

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

// --- Connection state ----------------------------------------------------------------------------

extern "C" {

// The IPv4 connection's state: 0 disconnected, 1 connecting, 2 obtaining an address, 3 address
// obtained. 0 with *state set; 0x80412181 when connection control is not started, 0x80412184
// for a null pointer.
int32_t quvNetCtlGetStateHul(int* state);

// The information record of quvNetCtlGetInfoHul, at most 256 bytes, filled by the info code.
union QuvNetCtlInfo {
  int32_t value;   // codes 1, 3, 4, 7, 8, 11, 19 (HTTP proxy: 0 off, 1 on), 23
  uint16_t port;   // code 21: the proxy port
  char text[256];  // codes 6, 12 to 18, 20 (the proxy server: a host name or a URL)
  uint8_t bytes[256];
};
static_assert(sizeof(QuvNetCtlInfo) == 256);
inline constexpr int kQuvNetCtlInfoHttpProxy = 19;
inline constexpr int kQuvNetCtlInfoProxyServer = 20;
inline constexpr int kQuvNetCtlInfoProxyPort = 21;
// One item of the current connection's information. 0 with *info filled; 0x80412106 for an
// unknown code, 0x80412108 when not available now.
int32_t quvNetCtlGetInfoHul(int code, QuvNetCtlInfo* info);

}  // extern "C"
