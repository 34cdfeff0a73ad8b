// The simulated wireless driver of "wlan0" (station: scans, joins, ad hoc, wake-on-WLAN) and
// "wlan1" (the access point). Both interfaces are veth ends in the caller's network namespace,
// so traffic after a join is real; the radio around them is an "air" of networks that tests set
// in process. Requests arrive through the device control dispatcher (netdrv.h); each prints a
// "[yoldev] wlan0 ..." line for what a real driver would do, never a key.
//
// A scan reports the networks of the air on the requested channels (only those named, when names
// are given; hidden networks only when named). A join picks the strongest network of the name,
// checks its protection (none, WEP with open or shared-key authentication, WPA by passphrase or
// pre-shared key) and answers with its description. Scans, joins and the access point need the
// interface up.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::wlan {

// One network of the air.
struct Network {
  std::string ssid;
  std::array<uint8_t, 6> bssid = {};
  uint8_t channel = 1;
  uint16_t capability = 0x0001;  // netdrv.h kWlanCap*; kWlanCapPrivacy for WEP and WPA
  bool aoss = false;
  bool hidden = false;  // answers only scans and joins that name it
  uint16_t quality = 70;
  uint16_t rate = 108;
  int32_t rssi = -50;
  // WPA and RSN elements (netdrv.h kWlanCipher*, kWlanAkm*).
  bool wpa = false;
  uint8_t wpa_group = 0, wpa_pairwise = 0, wpa_akm = 0;
  bool rsn = false;
  uint8_t rsn_group = 0, rsn_pairwise = 0, rsn_akm = 0;
  // Keys: the WEP key (5 or 13 bytes) and whether shared-key authentication is required; the
  // WPA passphrase and, optionally, the 32-byte pre-shared key that a hexadecimal key must give.
  std::string wep_key;
  bool wep_shared_key = false;
  std::string passphrase;
  std::string psk;
  // Information elements sent beyond those made from the fields above.
  std::string extra_ies;
};

// Helpers for tests: an open network, a WEP network and a WPA2 (RSN, AES, pre-shared key) one.
Network OpenNetwork(const std::string& ssid, std::array<uint8_t, 6> bssid, uint8_t channel);
Network WepNetwork(const std::string& ssid, std::array<uint8_t, 6> bssid, uint8_t channel,
                   const std::string& key);
Network Wpa2Network(const std::string& ssid, std::array<uint8_t, 6> bssid, uint8_t channel,
                    const std::string& passphrase);

void SetAir(const std::vector<Network>& networks);
void AddNetwork(const Network& network);
void RemoveNetwork(const std::array<uint8_t, 6>& bssid);

// What the driver holds, for tests to read.
struct State {
  bool associated = false;  // wlan0, infrastructure
  std::array<uint8_t, 6> bssid = {};
  std::string ssid;
  uint8_t channel = 0;
  uint8_t join_option = 0;
  bool adhoc = false;  // wlan0 runs or joined an ad-hoc network
  std::string adhoc_ssid;
  uint32_t ext_ie_length = 0;
  bool wake_on_wlan = false;
  uint32_t wake_pattern_length = 0;
  bool wox_emu = false;
  bool background_scan = false;
  bool ap_running = false;  // wlan1
  std::string ap_ssid;
  uint8_t ap_channel = 0;
  uint8_t ap_security = 0;
  uint8_t ap_option = 0;
  uint8_t region = 0, power_save = 0;
  uint32_t antenna = 0;
  int scans = 0;
  int joins = 0;
};
State Get();

// Start options that the access point accepts (bits of the option byte); others are refused with
// kWlanErrorApOption. All are accepted after Reset.
void SetSupportedApOptions(uint8_t mask);

// The association of wlan0 ends as the air would end it: the driver drops it and posts `bits`
// (kWlanEvent*) to wlan0's interface events in the caller's namespace.
void LoseLink(uint64_t bits);
// The access point on wlan1 stops by itself and posts kWlanEventApStopped.
void StopAp();

// Power-on state: empty air, nothing joined or running, every option supported; the keys of the
// previous air are wiped.
void Reset();

// Serves a device control request for interface `name`; the dispatcher calls it.
int Control(const char* name, uint32_t code, void* data, uint32_t size);

}  // namespace platform::wlan
