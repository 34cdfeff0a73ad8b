// Connection control: the interface through which the daemon's other services learn the state of
// the network connection.
#pragma once

#include <cstdint>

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
