// Scan results as the radio writes them, malformed ones included, and the AOSS choice.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/ctl/netctl_internal.h"

namespace {

namespace nd = platform::netdrv;

// One description: the fixed 132 bytes (offsets as the radio writes them) and its elements.
struct Desc {
  std::string ssid;
  uint8_t last = 1;  // the BSSID's last byte
  uint8_t aoss = 0;
  std::string elements;
  // Faults: the length word, the element length and the name length as written.
  int length = -1;  // -1: 132 + elements, rounded up to four
  // At -1 the real element count and name length are written. Other values are written as given,
  // even past what the description or the name field holds.
  int element_length = -1;
  int ssid_length = -1;
  uint16_t capability = 0x0001;
  QuvWlanSecurityElement wpa{}, rsn{};
};

Desc D(std::string ssid, uint8_t last, uint8_t aoss = 0, std::string elements = "",
       int length = -1) {
  Desc d;
  d.ssid = std::move(ssid);
  d.last = last;
  d.aoss = aoss;
  d.elements = std::move(elements);
  d.length = length;
  return d;
}

// Written in host byte order with memcpy, the same way Next reads the head back as a struct.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// The descriptions back to back, as they follow the count of a scan's answer.
std::vector<uint8_t> Buffer(const std::vector<Desc>& descs) {
  std::vector<uint8_t> b;
  for (const Desc& d : descs) {
    size_t at = b.size();
    // Rounded up to four: the five element bytes of `ies` give 137, written as 140.
    size_t natural = (132 + d.elements.size() + 3) & ~size_t(3);
    b.resize(at + natural, 0);
    // Only the length word is faked. The buffer still spans `natural`, so a length of 0xFFFF or
    // 136 claims bytes past its end.
    Put16(b, at + 0, uint16_t(d.length < 0 ? natural : size_t(d.length)));
    Put16(b, at + 2, uint16_t(d.element_length < 0 ? d.elements.size() : size_t(d.element_length)));
    Put32(b, at + 4, uint32_t(d.ssid_length < 0 ? d.ssid.size() : size_t(d.ssid_length)));
    // The name bytes never exceed the 32-byte field, however large the written name length.
    std::memcpy(&b[at + 8], d.ssid.data(), std::min<size_t>(d.ssid.size(), 32));
    uint8_t bssid[6] = {0x02, 0xB0, 0, 0, 0, d.last};
    std::memcpy(&b[at + 40], bssid, 6);
    b[at + 46] = 6;  // channel
    b[at + 47] = d.aoss;
    Put16(b, at + 48, d.capability);
    // Quality 77 and rate 108, which the element test reads back.
    Put16(b, at + 50, 77);
    Put16(b, at + 52, 108);
    // The WPA and RSN elements are copied whole into the head at offsets 92 and 104.
    std::memcpy(&b[at + 92], &d.wpa, sizeof d.wpa);
    std::memcpy(&b[at + 104], &d.rsn, sizeof d.rsn);
    std::memcpy(&b[at + 132], d.elements.data(), d.elements.size());
  }
  return b;
}

// Returns the last BSSID byte of each description the walk yields, at most 16.
std::vector<uint8_t> Lasts(const std::vector<uint8_t>& b, uint32_t count, size_t size) {
  uint8_t out[16][6];
  int n = _quv_net_scan_bssids(b.data(), size, count, out, 16);
  std::vector<uint8_t> lasts;
  for (int i = 0; i < n; ++i) lasts.push_back(out[i][5]);
  return lasts;
}

TEST(ScanWalk, EveryLengthIsBoundedByTheDescriptionAndTheBuffer) {
  const std::string ies = "\x00\x03net";
  // "length a word beyond the buffer" gives b's 132-byte description a length of 136, four bytes
  // past the end. "zero length" and "length below the fixed part" stop the walk at b, so c is
  // never reached although the count says 3.
  const struct {
    const char* what;
    std::vector<Desc> descs;
    uint32_t count;
    int cut;  // bytes of the buffer cut off its end
    std::vector<uint8_t> found;
  } cases[] = {
      {"three", {D("a", 1), D("b", 2, 0, ies), D("c", 3)}, 3, 0, {1, 2, 3}},
      {"count below the descriptions", {D("a", 1), D("b", 2)}, 1, 0, {1}},
      {"count beyond the descriptions", {D("a", 1), D("b", 2)}, 1000, 0, {1, 2}},
      {"zero length ends the walk", {D("a", 1), D("b", 2, 0, "", 0), D("c", 3)}, 3, 0, {1}},
      {"length below the fixed part", {D("a", 1), D("b", 2, 0, "", 100), D("c", 3)}, 3, 0, {1}},
      {"length beyond the buffer", {D("a", 1), D("b", 2, 0, "", 0xFFFF)}, 2, 0, {1}},
      {"length a word beyond the buffer", {D("a", 1), D("b", 2, 0, "", 136)}, 2, 0, {1}},
      {"buffer ends inside a description", {D("a", 1), D("b", 2)}, 2, 10, {1}},
      {"buffer shorter than one description", {D("a", 1)}, 1, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = Buffer(c.descs);
    // A copy of exactly the bytes the walk may read: the sanitizer sees any read past it.
    std::vector<uint8_t> exact(b.begin(), b.end() - c.cut);
    EXPECT_EQ(Lasts(exact, c.count, exact.size()), c.found);
  }
}

TEST(ScanWalk, NamesAndElementsAreCutToWhatTheirFieldsHold) {
  // Eleven element bytes make a 143-byte description rounded to 144, so 12 bytes follow the head:
  // the 11 and one byte of padding.
  std::string ies = "\xDD\x05" "abcde" "\x00\x02zz";
  Desc long_name = D(std::string(32, 'n'), 1, 0, ies);
  long_name.ssid_length = 1000;  // more than the 32-byte field
  long_name.element_length = 5000;  // more than the description holds
  std::vector<uint8_t> b = Buffer({long_name});
  std::vector<uint8_t> exact(b.begin(), b.end());
  QuvNetCtlScanInfo info;
  uint8_t elements[64];
  uint32_t length = sizeof elements;
  uint8_t bssid[6] = {0x02, 0xB0, 0, 0, 0, 1};
  ASSERT_EQ(_quv_net_scan_find(exact.data(), exact.size(), 1, bssid, 11, 22, &info, elements,
                               &length),
            0);
  EXPECT_EQ(info.ssid_length, 32u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.ssid), 32), std::string(32, 'n'));
  // The elements end with the description (its length rounded up to four), never beyond.
  EXPECT_EQ(length, uint32_t(exact.size() - 132));
  EXPECT_EQ(std::memcmp(elements, ies.data(), ies.size()), 0);
  EXPECT_EQ(info.time, 11u);
  EXPECT_EQ(info.time2, 22u);
  EXPECT_EQ(info.channel, 6u);
  EXPECT_EQ(info.quality, 77u);
  EXPECT_EQ(info.rate, 108u);

  // A caller's smaller buffer gets what fits; a length of 0 or no buffer copies nothing.
  length = 3;
  // A capacity of 3 is below the 12 element bytes, so 3 are copied and reported.
  ASSERT_EQ(_quv_net_scan_find(exact.data(), exact.size(), 1, bssid, 0, 0, &info, elements,
                               &length),
            0);
  EXPECT_EQ(length, 3u);
  length = 0;
  ASSERT_EQ(_quv_net_scan_first(exact.data(), exact.size(), 1, 0, 0, &info, elements, &length),
            0);
  EXPECT_EQ(length, 0u);
  uint8_t other[6] = {0x02, 0xB0, 0, 0, 0, 9};
  // A BSSID absent from the scan returns the error without touching the null element buffer.
  EXPECT_EQ(_quv_net_scan_find(exact.data(), exact.size(), 1, other, 0, 0, &info, nullptr,
                               nullptr),
            kQuvNetCtlErrorNoBssid);
  // A count of 0 reads nothing, although the buffer holds a description.
  EXPECT_EQ(_quv_net_scan_first(exact.data(), exact.size(), 0, 0, 0, &info, nullptr, nullptr),
            kQuvNetCtlErrorNoSsidResult);
}

TEST(ScanWalk, SecurityFollowsPrivacyThenRsnThenWpa) {
  // Builds an element from group, pairwise and akm, in that order, with present set to 1 so that
  // detection reads it.
  auto element = [](uint8_t group, uint8_t pairwise, uint8_t akm) {
    QuvWlanSecurityElement e{};
    e.present = 1;
    e.group = group;
    e.pairwise = pairwise;
    e.akm = akm;
    return e;
  };
  const QuvWlanSecurityElement none{};
  // The 0x01 cases expect open whatever their elements, and the 0x11 cases expect privacy. "RSN
  // 802.1X" has no PSK in akm and no WEP group, so it falls through to 7.
  const struct {
    const char* what;
    uint16_t capability;
    QuvWlanSecurityElement wpa, rsn;
    int32_t security;
  } cases[] = {
      {"open", 0x01, none, none, 0},
      {"open with an RSN element", 0x01, none, element(8, 8, 2), 0},
      {"privacy alone", 0x11, none, none, 1},
      {"WPA2 AES", 0x11, none, element(8, 8, 2), 6},
      {"WPA2 TKIP", 0x11, none, element(4, 4, 2), 5},
      {"RSN with WEP group", 0x11, none, element(1, 0, 0), 1},
      {"RSN 802.1X", 0x11, none, element(8, 8, 1), 7},
      {"RSN before WPA", 0x11, element(4, 4, 2), element(8, 8, 2), 6},
      {"WPA AES", 0x11, element(8, 8, 2), none, 4},
      {"WPA TKIP", 0x11, element(4, 4, 2), none, 3},
      {"WPA WEP-104 group", 0x11, element(2, 0, 0), none, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Value-initialised, so elements a case leaves unset have present 0 and are skipped.
    QuvWlanBssDescription d{};
    d.capability = c.capability;
    d.wpa = c.wpa;
    d.rsn = c.rsn;
    EXPECT_EQ(_quv_net_detect_security(d), c.security);
  }
}

// Entries 3 and 4 share the name "shared", so the order test can see which of them wins.
QuvNetCtlSettings AossSettings() {
  QuvNetCtlSettings s{};
  s.device = kQuvNetCtlDeviceWireless;
  s.selection_mode = kQuvNetCtlSelectAoss;
  const char* names[4] = {"entry-1", "entry-2", "shared", "shared"};
  const char* keys[4] = {"key01", "key02", "key three", ""};
  for (int i = 0; i < 4; ++i) {
    std::strcpy(s.aoss[i].ssid, names[i]);
    std::strcpy(s.aoss[i].key, keys[i]);
  }
  // Entry 4's key fills 64 bytes. The byte after them stays 0 from the value-initialised record
  // and ends the string that the select copies.
  std::memset(s.aoss[3].key, 'f', 64);
  return s;
}

TEST(Aoss, ScanOrderDecidesBeforeEntryOrder) {
  // "entry 1 found before entry 4's name" shows scan order winning over entry order. "a name of
  // another length" fails although entry-1 is a prefix of entry-10, since lengths are compared
  // first.
  const struct {
    const char* what;
    std::vector<Desc> descs;
    int32_t result;
    std::string ssid;
    int32_t security;
    std::string key;
  } cases[] = {
      {"entry 1 found before entry 4's name",
       {D("entry-1", 1, 1), D("shared", 2, 1)}, 0, "entry-1", 1, "key01"},
      {"one name for entries 3 and 4: entry 4", {D("shared", 1, 1)}, 0, "shared", 4,
       std::string(64, 'f')},
      {"no AOSS mark", {D("entry-2", 1, 0), D("entry-1", 2, 1)}, 0, "entry-1", 1, "key01"},
      {"a name of another length", {D("entry-10", 1, 1)}, kQuvNetCtlErrorNoAoss, "", 0, ""},
      {"nothing found", {}, kQuvNetCtlErrorNoAoss, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = Buffer(c.descs);
    QuvNetCtlSettings s = AossSettings();
    EXPECT_EQ(_quv_net_aoss_select(b.data(), b.size(), uint32_t(c.descs.size()), &s), c.result);
    // On failure the record keeps its zero-initialised name, security and key, hence the empty
    // expectations.
    EXPECT_EQ(std::string(s.ssid), c.ssid);
    EXPECT_EQ(s.security, c.security);
    EXPECT_EQ(std::string(s.key), c.key);
  }
}

TEST(Aoss, StoredNamesAreCutAt32) {
  QuvNetCtlSettings s = AossSettings();
  std::memset(s.aoss[0].ssid, 'x', sizeof s.aoss[0].ssid);  // 33 bytes, no terminator
  // The radio's name length is cut at 32 too.
  Desc d = D(std::string(32, 'x'), 1, 1);
  // A written length of 1000 is cut to 32 by the walk, so it still equals the 32 stored x's.
  d.ssid_length = 1000;
  std::vector<uint8_t> b = Buffer({d});
  ASSERT_EQ(_quv_net_aoss_select(b.data(), b.size(), 1, &s), 0);
  EXPECT_EQ(std::string(s.ssid), std::string(32, 'x'));
  // Security 1 is the first entry's, the only entry named by x's.
  EXPECT_EQ(s.security, 1);
}

}  // namespace
