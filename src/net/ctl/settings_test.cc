/*
 * Exercises the network-control settings code: reading the connection record from the registry,
 * checking it, preparing wireless keys, parsing manual addresses, reading the network switch and
 * pacing retries. Each registry case is built from Key values that pair a registry entry with a
 * lambda applying the same value to a zeroed record. A list of keys therefore yields both the
 * image to write and the record the reader must produce. The fixture writes the image under a
 * temporary root and starts the registry manager before each read; the remaining tests call the
 * check and conversion functions directly on hand-built records.
 */
#include "net/ctl/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "net/libnet/quv_net.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

using Settings = QuvNetCtlSettings;

// Parses dotted text through quvNetInetPton and fails the current test unless it returns 1, so
// expected addresses come from the same converter the code under test uses.
uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_EQ(quvNetInetPton(2, text, &a), 1) << text;
  return a;
}

// One registry key with its value and where the value lands in the record.
struct Key {
  // The registry id, kept so a failing case can name the key it left out.
  uint32_t id;
  // The entry written into the registry image.
  quvtools::RegEntry entry;
  // Applies the same value to an expected record; built by Int, Str or Aoss below.
  std::function<void(Settings&)> expect;
};

// An integer key: the entry carries v and the expectation stores v through the member pointer.
Key Int(uint32_t id, int32_t v, int32_t Settings::*field) {
  return {id, quvtools::IntEntry(id, v), [=](Settings& s) { s.*field = v; }};
}

// A string key: the expectation copies only the characters, so the terminator comes from the
// zeroed record Expected starts with; N is the field size deduced from the member pointer.
template <size_t N>
Key Str(uint32_t id, const std::string& v, char (Settings::*field)[N]) {
  return {id, quvtools::StrEntry(id, v),
          [=](Settings& s) { std::memcpy(s.*field, v.data(), v.size()); }};
}

// An AOSS string key: entry picks one of the aoss slots, and key chooses between that slot's key
// and its name.
Key Aoss(uint32_t id, const std::string& v, int entry, bool key) {
  return {id, quvtools::StrEntry(id, v), [=](Settings& s) {
            std::memcpy(key ? s.aoss[entry].key : s.aoss[entry].ssid, v.data(), v.size());
          }};
}

// The keys a wireless connection chosen by name reads, in the order it reads them.
std::vector<Key> WirelessByName() {
  // The order matters, because the first test drops each key in turn and expects exactly the keys
  // before it to have been applied. With security 2 the key is read under the id at index 4;
  // KeysDependOnSecurityAndDevice swaps both entries for their WEP counterparts.
  return {
      Int(0x34F754E3, 0, &Settings::selection_mode),
      Int(0xB80421EE, 1, &Settings::device),
      Str(0x34F052E3, "HomeNet", &Settings::ssid),
      Int(0xD063A3F0, 2, &Settings::security),
      Str(0xFA4DE724, "correct horse battery", &Settings::key),
      Int(0xD063E1F1, 1454, &Settings::mtu),
      Int(0xB80340EF, 1, &Settings::ip_config),
      Str(0x093E8E51, "console", &Settings::dhcp_hostname),
      Str(0x34F033E0, "wuser", &Settings::pppoe_user),
      Str(0xFA4D8320, "wpass", &Settings::pppoe_password),
      Str(0x47FD4418, "192.168.1.20", &Settings::ip_address),
      Str(0xF73A7D21, "255.255.255.0", &Settings::netmask),
      Str(0x3003476B, "192.168.1.1", &Settings::default_route),
      Int(0x09390C25, 1, &Settings::dns_mode),
      Str(0x33724DCD, "192.168.1.53", &Settings::primary_dns),
      Str(0x7833A477, "192.168.1.54", &Settings::secondary_dns),
      Int(0x34F0D3E2, 1, &Settings::http_proxy),
      Str(0xFA4D6326, "proxy.example", &Settings::proxy_server),
      Int(0x47FDA41E, 8080, &Settings::proxy_port),
  };
}

// The keys a wired connection with AOSS selection reads, in order.
std::vector<Key> WiredAoss() {
  // With selection mode 1 and device 0 the reader takes the four AOSS slots from index 3 down to
  // 0, name before key, instead of ssid, security and key, then the address and proxy fields under
  // their own wired ids.
  return {
      Int(0x34F754E3, 1, &Settings::selection_mode),
      Int(0xB80421EE, 0, &Settings::device),
      Aoss(0x47C0251D, "aoss-4", 3, false),
      Aoss(0x0903EB53, std::string(64, 'f'), 3, true),
      Aoss(0xB83E22EE, "aoss-3", 2, false),
      Aoss(0x39E77BA1, "aoss three key", 2, true),
      Aoss(0x780EC77D, "aoss-2", 1, false),
      Aoss(0x303E206C, "0123456789abcdef0123456789", 1, true),
      Aoss(0xF7071927, "aoss-1", 0, false),
      Aoss(0x34CD5BE3, "abcde", 0, true),
      Int(0xD064A9F0, 1400, &Settings::mtu),
      Int(0xB80927EE, 2, &Settings::ip_config),
      Str(0x7839CC7D, "wired-host", &Settings::dhcp_hostname),
      Str(0x30092B6C, "puser", &Settings::pppoe_user),
      Str(0x34FA5EE3, "ppass", &Settings::pppoe_password),
      Str(0xD069A0F0, "10.0.0.2", &Settings::ip_address),
      Str(0x09336E2D, "255.0.0.0", &Settings::netmask),
      Str(0xFA47E024, "10.0.0.1", &Settings::default_route),
      Int(0x69B5F4A5, 0, &Settings::dns_mode),
      Str(0x337828C4, "10.0.0.53", &Settings::primary_dns),
      Str(0x47F7221D, "10.0.0.54", &Settings::secondary_dns),
      Int(0x3035266C, 0, &Settings::http_proxy),
      Str(0x34C651E3, "", &Settings::proxy_server),
      Int(0xD055A2F0, 3128, &Settings::proxy_port),
  };
}

// Each test gets a fresh TempRoot, so a registry image written by one test never reaches another.
class SettingsTest : public ::testing::Test {
 protected:
  // Writes entries as the whole registry image and starts the registry manager, so the next read
  // sees exactly these entries; an ASSERT failure here returns only from this helper, so callers
  // carry on after it.
  void Load(const std::vector<quvtools::RegEntry>& entries) {
    quvtools::RegImage image;
    image.entries = entries;
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }
  // Loads every key but `skip` (-1: all) and reads the settings.
  int ReadWithout(const std::vector<Key>& keys, int skip, Settings* out) {
    // Index skip is left out, so the image holds keys 0..skip-1 and skip+1..end; with -1 it holds
    // them all.
    std::vector<quvtools::RegEntry> entries;
    for (int i = 0; i < int(keys.size()); ++i)
      if (i != skip) entries.push_back(keys[i].entry);
    Load(entries);
    // Fills the record with 0xEE so any field the reader leaves alone differs from the zero-based
    // expectation; a passing comparison therefore shows the reader clears the record and writes
    // only the keys it reached.
    std::memset(out, 0xEE, sizeof *out);
    return _quv_net_read_settings(out);
  }
  // Zeroes a record and applies the first count expectations; with count equal to the index of a
  // missing key, this is the state a reader stopping at that key must leave.
  static Settings Expected(const std::vector<Key>& keys, int count) {
    Settings s;
    std::memset(&s, 0, sizeof s);
    for (int i = 0; i < count; ++i) keys[i].expect(s);
    return s;
  }
  // A wired record with every other field zero, the starting point every check case modifies.
  static Settings Wired() {
    Settings s{};
    s.device = kQuvNetCtlDeviceWired;
    return s;
  }

  quvtest::TempRoot root_;
};

TEST_F(SettingsTest, RegistryIsReadInOrderUpToTheFirstFailingRead) {
  // Runs both key lists through the same checks.
  for (const auto& keys : {WirelessByName(), WiredAoss()}) {
    Settings got;
    // With every key present the read must succeed and match the full expectation byte for byte.
    ASSERT_EQ(ReadWithout(keys, -1, &got), 0);
    Settings all = Expected(keys, int(keys.size()));
    EXPECT_EQ(0, std::memcmp(&got, &all, sizeof got));
    for (int i = 0; i < int(keys.size()); ++i) {
      SCOPED_TRACE(testing::Message() << "without key " << std::hex << keys[i].id);
      // Dropping key i must fail with kQuvRegMgrErrNoSuchKey and leave exactly keys 0..i-1
      // applied. For example, without the MTU key at index 5 of WirelessByName, selection mode,
      // device, ssid, security and key are set, while the MTU and everything after it stay zero.
      EXPECT_EQ(ReadWithout(keys, i, &got), kQuvRegMgrErrNoSuchKey);
      Settings part = Expected(keys, i);
      EXPECT_EQ(0, std::memcmp(&got, &part, sizeof got));
    }
  }
}

TEST_F(SettingsTest, KeysDependOnSecurityAndDevice) {
  std::vector<Key> keys = WirelessByName();
  // WEP: the key is read under its own id with 27 bytes, so 26 digits fit and 27 do not.
  keys[3] = Int(0xD063A3F0, 1, &Settings::security);
  // The WEP key id replaces the WPA one; 26 characters, the long hexadecimal WEP form, fit the
  // length the reader asks for.
  keys[4] = Str(0x09396F2D, std::string(26, 'a'), &Settings::key);
  Settings got;
  ASSERT_EQ(ReadWithout(keys, -1, &got), 0);
  EXPECT_EQ(std::string(got.key), std::string(26, 'a'));
  // One more character no longer fits the read length, so the read fails instead of truncating.
  keys[4] = Str(0x09396F2D, std::string(27, 'a'), &Settings::key);
  EXPECT_EQ(ReadWithout(keys, -1, &got), kQuvRegMgrErrWrongLength);
  // Other securities read no key at all.
  keys.erase(keys.begin() + 4);
  // With the key entry removed, security 3 must still read successfully, so it asks for no key id,
  // and the key stays empty.
  keys[3] = Int(0xD063A3F0, 3, &Settings::security);
  ASSERT_EQ(ReadWithout(keys, -1, &got), 0);
  EXPECT_EQ(got.key[0], '\0');
  // Strings are read with their field's length: a 256-character host name does not fit.
  keys = WirelessByName();
  // 256 characters plus a terminator exceed the host-name field, so the registry read reports a
  // wrong length.
  keys[7] = Str(0x093E8E51, std::string(256, 'h'), &Settings::dhcp_hostname);
  EXPECT_EQ(ReadWithout(keys, -1, &got), kQuvRegMgrErrWrongLength);

  // An unknown device reads no device keys, reads successfully, and the check refuses it.
  Load({quvtools::IntEntry(0x34F754E3, 2), quvtools::IntEntry(0xB80421EE, 5)});
  // Only selection mode 2 and device 5 exist, yet the read succeeds, which shows device 5 reads
  // nothing further; the check is what refuses it.
  ASSERT_EQ(_quv_net_read_settings(&got), 0);
  EXPECT_EQ(got.device, 5);
  EXPECT_EQ(_quv_net_check_settings(&got), kQuvNetCtlErrorDevice);
}

// Each case starts from Wired() and changes a few fields; the expected code is the first check to
// fail, so cases with two problems pin down the order of the checks.
TEST_F(SettingsTest, CheckFindsTheFirstProblem) {
  const struct {
    const char* what;
    std::function<void(Settings&)> change;
    int32_t result;
  } cases[] = {
      {"wired DHCP", [](Settings&) {}, 0},
      {"device 2", [](Settings& s) { s.device = 2; }, kQuvNetCtlErrorDevice},
      {"device before MTU",
       [](Settings& s) {
         // Device and MTU are both out of range here, and the device error wins, so the device is
         // checked before the MTU.
         s.device = -1;
         s.mtu = 9000;
       },
       kQuvNetCtlErrorDevice},
      {"MTU 1500", [](Settings& s) { s.mtu = 1500; }, 0},
      {"MTU 1501", [](Settings& s) { s.mtu = 1501; }, kQuvNetCtlErrorMtu},
      {"static",
       [](Settings& s) {
         s.ip_config = kQuvNetCtlIpStatic;
         std::strcpy(s.ip_address, "192.168.0.2");
         std::strcpy(s.netmask, "255.255.255.0");
       },
       0},
      {"short netmask",
       [](Settings& s) {
         s.ip_config = kQuvNetCtlIpStatic;
         std::strcpy(s.ip_address, "192.168.0.2");
         // A netmask of three parts does not parse, so static configuration refuses it as an
         // address error.
         std::strcpy(s.netmask, "255.255.255");
       },
       kQuvNetCtlErrorAddress},
      {"unterminated address",
       [](Settings& s) {
         s.ip_config = kQuvNetCtlIpStatic;
         // The address fills its field with no terminator and must be refused as an address error.
         std::memset(s.ip_address, '1', sizeof s.ip_address);
         std::strcpy(s.netmask, "255.255.255.0");
       },
       kQuvNetCtlErrorAddress},
      {"PPPoE needs no address", [](Settings& s) { s.ip_config = kQuvNetCtlIpPppoe; }, 0},
      {"IP configuration 3", [](Settings& s) { s.ip_config = 3; }, kQuvNetCtlErrorIpConfig},
      {"DNS mode 2", [](Settings& s) { s.dns_mode = 2; }, kQuvNetCtlErrorDnsMode},
      {"proxy 2", [](Settings& s) { s.http_proxy = 2; }, kQuvNetCtlErrorProxy},
      {"wireless needs a name", [](Settings& s) { s.device = 1; }, kQuvNetCtlErrorEmptySsid},
      {"wireless WPA",
       [](Settings& s) {
         s.device = 1;
         std::strcpy(s.ssid, "Net");
         s.security = 4;
         std::strcpy(s.key, "passphrase");
       },
       0},
      {"wireless key before MTU",
       [](Settings& s) {
         s.device = 1;
         std::strcpy(s.ssid, "Net");
         s.security = 1;
         std::strcpy(s.key, "abcdef");
         // The key length error wins over the out-of-range MTU, so wireless keys are checked
         // before the MTU.
         s.mtu = 1501;
       },
       kQuvNetCtlErrorKeyLength},
      {"AOSS entries may be empty",
       [](Settings& s) {
         s.device = 1;
         // AOSS selection with every slot empty passes, and the empty ssid is not refused in this
         // mode.
         s.selection_mode = kQuvNetCtlSelectAoss;
       },
       0},
      {"AOSS entry 3 is WPA",
       [](Settings& s) {
         s.device = 1;
         s.selection_mode = kQuvNetCtlSelectAoss;
         // Slot index 2 with a five-character key fails on length, so that slot is held to the WPA
         // minimum of 8.
         std::strcpy(s.aoss[2].ssid, "a3");
         std::strcpy(s.aoss[2].key, "abcde");
       },
       kQuvNetCtlErrorKeyLength},
      {"AOSS entry 1 is WEP",
       [](Settings& s) {
         s.device = 1;
         s.selection_mode = kQuvNetCtlSelectAoss;
         // Slot index 0 accepts the same five characters, so it is checked as WEP.
         std::strcpy(s.aoss[0].ssid, "a1");
         std::strcpy(s.aoss[0].key, "abcde");
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = Wired();
    c.change(s);
    EXPECT_EQ(_quv_net_check_settings(&s), c.result);
  }
}

// Each case runs the same record through the check and the preparation, which must agree on the
// result code. On success the prepared bytes, length and hex flag are compared, and every byte
// past the length must be zero.
TEST_F(SettingsTest, WepAndWpaKeys) {
  // 64 hexadecimal digits in mixed case spell the bytes 0 to 31; under WPA securities they convert
  // to bytes32 with the hex flag set.
  const std::string hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
  std::string bytes32;
  for (int i = 0; i < 32; ++i) bytes32.push_back(char(i));
  const struct {
    int32_t security;
    std::string key;
    int32_t result;
    std::string bytes;
    uint8_t hex;
  } cases[] = {
      {0, "", 0, "", 0},
      {1, "abcde", 0, "abcde", 0},
      {1, "0a1B2c3D4e", 0, "\x0a\x1b\x2c\x3d\x4e", 0},
      {1, "0123456789abc", 0, "0123456789abc", 0},
      {1, "00112233445566778899aAbBcC", 0,
       std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc", 13), 0},
      {1, "abcdef", kQuvNetCtlErrorKeyLength, "", 0},
      {1, "", kQuvNetCtlErrorKeyLength, "", 0},
      {1, "ab\tde", kQuvNetCtlErrorKeyCharacter, "", 0},
      {1, "0a1B2c3D4g", kQuvNetCtlErrorKeyCharacter, "", 0},
      {2, "12345678", 0, "12345678", 0},
      {2, "1234567", kQuvNetCtlErrorKeyLength, "", 0},
      {6, std::string(63, '~'), 0, std::string(63, '~'), 0},
      {3, hex64, 0, bytes32, 1},
      {2, hex64.substr(0, 63) + "g", kQuvNetCtlErrorKeyCharacter, "", 0},
      {5, "pass\x7fword", kQuvNetCtlErrorKeyCharacter, "", 0},
      {7, "12345678", kQuvNetCtlErrorSecurity, "", 0},
      {-1, "12345678", kQuvNetCtlErrorSecurity, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "security " << c.security << " key " << c.key);
    Settings s{};
    s.device = kQuvNetCtlDeviceWireless;
    std::strcpy(s.ssid, "Net");
    s.security = c.security;
    std::strcpy(s.key, c.key.c_str());
    EXPECT_EQ(_quv_net_check_ssid_security(s.ssid, s.security, s.key, false, kQuvNetCtlKeyRules),
              c.result);
    QuvNetCtlKey k;
    // Filling with 0xEE shows that preparation clears the whole output, length and flag included,
    // even when it refuses the key.
    std::memset(&k, 0xEE, sizeof k);
    EXPECT_EQ(_quv_net_prepare_key(&s, &k), c.result);
    EXPECT_EQ(k.length, int(c.bytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(k.key), c.bytes.size()), c.bytes);
    EXPECT_EQ(k.hex, c.hex);
    for (size_t i = c.bytes.size(); i < sizeof k.key; ++i) ASSERT_EQ(k.key[i], 0) << i;
  }
  // A key field without a terminator is a wrong length, never read past.
  Settings s{};
  // The 'k' fill leaves no terminator; the key length is counted only up to the field size, and
  // that count is refused as a length.
  s.device = 1;
  std::strcpy(s.ssid, "Net");
  s.security = 2;
  std::memset(s.key, 'k', sizeof s.key);
  EXPECT_EQ(_quv_net_check_settings(&s), kQuvNetCtlErrorKeyLength);

  // The wired device prepares nothing; an unknown one is refused.
  QuvNetCtlKey k{};
  // Device 0 returns 0 without touching k; device 3 is neither wired nor wireless.
  s.device = 0;
  EXPECT_EQ(_quv_net_prepare_key(&s, &k), 0);
  s.device = 3;
  EXPECT_EQ(_quv_net_prepare_key(&s, &k), kQuvNetCtlErrorDevice);
  // The empty name is allowed only where asked for.
  EXPECT_EQ(_quv_net_check_ssid_security("", 2, "x", true, kQuvNetCtlKeyRules), 0);

  // The access point's rules: WPA from 3, its own codes, no empty name.
  const auto& ap = kQuvNetApctlKeyRules;
  // Under the access point's rules an empty name is always refused, security 2 is below their
  // first WPA value, and seven characters fail the length, each with an apctl code.
  EXPECT_EQ(_quv_net_check_ssid_security("", 0, "", false, ap), kQuvNetApctlErrorEmptySsid);
  EXPECT_EQ(_quv_net_check_ssid_security("Yol", 2, "12345678", false, ap),
            kQuvNetApctlErrorSecurity);
  EXPECT_EQ(_quv_net_check_ssid_security("Yol", 3, "1234567", false, ap),
            kQuvNetApctlErrorKeyLength);
  EXPECT_EQ(_quv_net_check_ssid_security("Yol", 6, "12345678", false, ap), 0);
  EXPECT_EQ(_quv_net_prepare_wireless_key(2, "12345678", ap, &k), kQuvNetApctlErrorSecurity);
  // Security 4 with hex64 converts under the access point's rules and sets the hex flag.
  EXPECT_EQ(_quv_net_prepare_wireless_key(4, hex64.c_str(), ap, &k), 0);
  EXPECT_EQ(k.hex, 1);

  // The two converters on their own.
  uint8_t out[4] = {};
  // Pairs are read high digit first and case-insensitively, so "fF0a" gives 0xFF and 0x0A.
  EXPECT_EQ(_quv_net_set_hex_key(out, "fF0a", 4), 0);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0x0A);
  // 'x' is not a hexadecimal digit, so the first pair already fails.
  EXPECT_EQ(_quv_net_set_hex_key(out, "0x", 2), kQuvNetCtlErrorKeyCharacter);
  // Space and tilde are the two ends of the printable range; a newline lies outside it.
  EXPECT_EQ(_quv_net_set_str_key(out, " ~", 2), 0);
  EXPECT_EQ(_quv_net_set_str_key(out, "a\n", 2), kQuvNetCtlErrorKeyCharacter);
}

TEST_F(SettingsTest, ManualAddresses) {
  Settings s{};
  std::strcpy(s.ip_address, "192.168.0.2");
  std::strcpy(s.netmask, "255.255.255.0");
  std::strcpy(s.default_route, "192.168.0.999");
  std::strcpy(s.primary_dns, "192.168.0.53");
  std::strcpy(s.secondary_dns, "192.168.0.54");
  // Every output starts at 1 so a value left untouched can be told from a written 0; the gateway
  // case below shows a gateway that fails to parse gives 0 without an error.
  uint32_t a = 1, m = 1, g = 1, d1 = 1, d2 = 1;
  ASSERT_EQ(_quv_net_get_manual_addresses(&s, &a, &m, &g, &d1, &d2), 0);
  EXPECT_EQ(a, Ip("192.168.0.2"));
  EXPECT_EQ(m, Ip("255.255.255.0"));
  EXPECT_EQ(g, 0u);  // does not parse
  EXPECT_EQ(d1, Ip("192.168.0.53"));
  EXPECT_EQ(d2, Ip("192.168.0.54"));
  // DNS 2 only behind a DNS 1, and both only when both are asked for.
  std::strcpy(s.primary_dns, "0.0.0.0");
  ASSERT_EQ(_quv_net_get_manual_addresses(&s, nullptr, nullptr, nullptr, &d1, &d2), 0);
  EXPECT_EQ(d1, 0u);
  EXPECT_EQ(d2, 0u);
  std::strcpy(s.primary_dns, "192.168.0.53");
  d1 = 1;
  // Asking for the primary alone also yields 0, although it parses.
  ASSERT_EQ(_quv_net_get_manual_addresses(&s, nullptr, nullptr, nullptr, &d1, nullptr), 0);
  EXPECT_EQ(d1, 0u);
  // The address and the netmask must parse, strictly.
  std::strcpy(s.netmask, "255.255.255");
  EXPECT_EQ(_quv_net_get_manual_addresses(&s, &a, &m, nullptr, nullptr, nullptr),
            kQuvNetCtlErrorAddress);
  std::strcpy(s.netmask, "255.255.255.0");
  // A hexadecimal shortened form is refused for the address just as the short netmask was.
  std::strcpy(s.ip_address, "0x7f.1");
  EXPECT_EQ(_quv_net_get_manual_addresses(&s, &a, &m, nullptr, nullptr, nullptr),
            kQuvNetCtlErrorAddress);
}

// The three integer keys are read together; the flag is 1 when all three are nonzero, as {7, -1,
// 2} shows, and 0 when any one is 0.
TEST_F(SettingsTest, NetworkSwitchNeedsAllThreeKeys) {
  const struct {
    int32_t a, b, c;
    int on;
  } cases[] = {{1, 1, 1, 1}, {1, 0, 1, 0}, {0, 1, 1, 0}, {1, 1, 0, 0}, {7, -1, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << c.b << c.c);
    Load({quvtools::IntEntry(0x3004216C, c.a), quvtools::IntEntry(0x1FA56E2D, c.b),
          quvtools::IntEntry(0x2FC37DA1, c.c)});
    int on = -1;
    ASSERT_EQ(_quv_net_get_net_flag(&on), 0);
    EXPECT_EQ(on, c.on);
  }
  // With the middle key missing the read fails with kQuvRegMgrErrNoSuchKey and leaves on at its
  // -1.
  Load({quvtools::IntEntry(0x3004216C, 1), quvtools::IntEntry(0x2FC37DA1, 1)});
  int on = -1;
  EXPECT_EQ(_quv_net_get_net_flag(&on), kQuvRegMgrErrNoSuchKey);
  EXPECT_EQ(on, -1);
  // A string where an integer is expected fails with kQuvRegMgrErrWrongType.
  Load({quvtools::IntEntry(0x3004216C, 1), quvtools::StrEntry(0x1FA56E2D, "1"),
        quvtools::IntEntry(0x2FC37DA1, 1)});
  EXPECT_EQ(_quv_net_get_net_flag(&on), kQuvRegMgrErrWrongType);

  // The lease store keeps nothing.
  uint8_t lease[16] = {};
  // Both lease calls return 0 for a 16-byte buffer.
  EXPECT_EQ(_quv_net_write_dhcp_lease(lease, sizeof lease), 0);
  EXPECT_EQ(_quv_net_read_dhcp_lease(lease, sizeof lease), 0);
}

// Automatic retries within a second of each other count up; from the sixth in a row each waits
// a second first; a later one starts counting again.
TEST(RetryPace, CountsQuickRetriesInARow) {
  // count and last carry over between calls as a caller's state would; last is the previous
  // retry's time plus the second it waited, if it paused.
  int32_t count = 0;
  uint64_t last = 0;
  struct Case {
    uint64_t now;
    int32_t count;
    bool pause;
  } cases[] = {
      {5000000, 0, false}, {5100000, 1, false}, {5200000, 2, false}, {5300000, 3, false},
      {5400000, 4, false}, {5500000, 5, false}, {5600000, 6, true},  {6600000 + 100000, 7, true},
      {8700000, 0, false}, {8800000, 1, false}, {9799999, 2, false}, {10799999, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    // From 5000000, each retry 100000 later counts up, and the seventh call, at count 6, pauses,
    // so last becomes 6600000 and 6700000 still counts 7. 8700000 is exactly 1000000 after 7700000
    // and resets to 0, while 9799999 is 999999 after 8800000 and counts 2.
    bool pause = _quv_net_retry_pace(c.now, last, &count);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(pause, c.pause);
    last = c.now + (pause ? 1000000 : 0);
  }
}

}  // namespace
