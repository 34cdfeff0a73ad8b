// What connection control and access-point control stand on: the connection settings read from
// the registry and checked, the network switch, wireless key checks and preparation, the manual
// addresses of a static configuration, and the DHCP lease store.
//
// Texts are read within their fields (a network name within 33 bytes, a key within 65, an
// address within 16), so a record whose texts are not terminated is refused, never overrun.
#pragma once

#include <cstdint>

#include "net/ctl/quv_netctl.h"

// --- Settings from the registry -----------------------------------------------------------

// Zero-fills the record and reads it from the registry: the selection mode, the device, then the
// network name, security and key (by name) or the four AOSS entries (AOSS), then the keys of the
// device. 0, or the first failing read's code (the record then holds what was read before it).
// A device other than 0 or 1 reads no device keys and gives 0; the check refuses it.
int _quv_net_read_settings(QuvNetCtlSettings* out);

// 0, or the first problem: the device and its wireless network (kQuvNetCtlErrorDevice and the
// key codes), the MTU, the static addresses, the DNS mode, the proxy switch.
int _quv_net_check_settings(const QuvNetCtlSettings* settings);

// The network switch: 1 when the registry's three switches (0x3004216C, 0x1FA56E2D, 0x2FC37DA1)
// are all non-zero, else 0. A failing read's code is returned.
int _quv_net_get_net_flag(int* out);
// The same over any three integer keys, read in order (access-point control has its own).
int _quv_net_read_switch(const uint32_t keys[3], int* out);

// --- Wireless keys ------------------------------------------------------------------------------

// The codes and the WPA range of one control's key rules.
struct QuvNetKeyRules {
  int32_t wpa_first;  // the lowest security value that means WPA (up to 6)
  int32_t bad_security;
  int32_t bad_length;
  int32_t empty_ssid;
};
inline constexpr QuvNetKeyRules kQuvNetCtlKeyRules = {
    2, kQuvNetCtlErrorSecurity, kQuvNetCtlErrorKeyLength, kQuvNetCtlErrorEmptySsid};
inline constexpr QuvNetKeyRules kQuvNetApctlKeyRules = {
    3, kQuvNetApctlErrorSecurity, kQuvNetApctlErrorKeyLength, kQuvNetApctlErrorEmptySsid};

// Checks a network name (33-byte field) with its security and key text (65-byte field). An empty
// name gives rules.empty_ssid, or 0 when allowed. Security 0 needs no key; 1 (WEP) 5 or 13
// printable characters or 10 or 26 hexadecimal digits; WPA 8 to 63 printable characters or 64
// hexadecimal digits. Wrong length: rules.bad_length; wrong character:
// kQuvNetCtlErrorKeyCharacter; another security: rules.bad_security.
int _quv_net_check_ssid_security(const char* ssid, int32_t security, const char* key,
                                 bool allow_empty, const QuvNetKeyRules& rules);

// Prepares the key text of `security` for a join: printable keys are copied, hexadecimal ones
// converted (a 64-digit WPA key becomes 32 bytes with the hex flag). The key area is zeroed first
// and filled only on success; codes as for the check.
int _quv_net_prepare_wireless_key(int32_t security, const char* key, const QuvNetKeyRules& rules,
                                  QuvNetCtlKey* out);
// Connection control's form: nothing for the wired device or an open network;
// kQuvNetCtlErrorDevice for a device other than 0 or 1.
int _quv_net_prepare_key(const QuvNetCtlSettings* settings, QuvNetCtlKey* out);

// Copies `length` characters, each printable (space to tilde), else kQuvNetCtlErrorKeyCharacter.
int _quv_net_set_str_key(uint8_t* out, const char* text, int length);
// Turns `length` hexadecimal digits into length / 2 bytes (first digit the high half), else
// kQuvNetCtlErrorKeyCharacter.
int _quv_net_set_hex_key(uint8_t* out, const char* text, int length);

// --- Manual addresses
// ------------------------------------------------------------------------------

// The static configuration's addresses (network order), each output optional. The address and
// netmask must parse as strict dotted IPv4, else kQuvNetCtlErrorAddress; the default route is 0
// when it does not parse; DNS 1 and DNS 2 are given only when both are asked for, DNS 2 only
// when DNS 1 is not 0 (outputs not filled are 0).
int _quv_net_get_manual_addresses(const QuvNetCtlSettings* settings, uint32_t* address,
                                  uint32_t* netmask, uint32_t* gateway, uint32_t* dns1,
                                  uint32_t* dns2);

// --- DHCP lease store ----------------------------------------------------------------------------

// The last lease is not kept: reading finds nothing to request and writing keeps nothing, so the
// DHCP client always starts without a requested address. Both return 0.
int _quv_net_read_dhcp_lease(void* lease, int size);
int _quv_net_write_dhcp_lease(const void* lease, int size);

// --- Automatic retries ---------------------------------------------------------------------------

// The pacing of a control's automatic retries: a retry within a second of the previous one counts
// one more in a row, a later one starts the count again at 0. True when this retry must wait a
// second first (from the sixth in a row on).
bool _quv_net_retry_pace(uint64_t now_us, uint64_t last_us, int32_t* count);
// Paces one automatic retry on the daemon's clock: waits the second when the pace asks for it,
// then stores the time after that wait as the last retry's, so that once the count has reached
// six every retry in a row waits.
void _quv_net_pace_retry(uint64_t* last_us, int32_t* count);
