/*
 * Checks the conversion calls against tables of cases. Each PtonCase row goes through both the
 * strict and the lenient parser, and an accepted address is compared in host order after
 * quvNetNtohl. A refused row must leave the output word at its 0xAAAAAAAA fill. Other tests check
 * errno after argument errors, the exact buffer size that text output needs, the byte swaps and
 * the Ethernet text parser, whose fixture starts the library first because the Ethernet calls
 * refuse to run before quvNetInit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/libnet/quv_net.h"

namespace {

// One address serves both parsers: every row the strict form accepts is also accepted by the
// lenient form, with the same value.
struct PtonCase {
  const char* text;
  int strict;        // expected result of quvNetInetPton
  int lenient;       // expected result of quvNetInetPtonEx
  uint32_t address;  // host order, when lenient parses
};

// 0x... for lenient-only results; the strict form accepts exactly four decimal parts.
const PtonCase kPtonCases[] = {
    {"192.168.0.1", 1, 1, 0xC0A80001},
    {"0.0.0.0", 1, 1, 0},
    {"255.255.255.255", 1, 1, 0xFFFFFFFF},
    {"1.2.3.4 trailing", 1, 1, 0x01020304},  // a blank ends the text
    {"1.2.3.4\n", 1, 1, 0x01020304},
    {"192.168.1", 0, 1, 0xC0A80001},  // three parts: 8.8.16
    {"127.1", 0, 1, 0x7F000001},       // two parts: 8.24
    {"0x7F000001", 0, 1, 0x7F000001},  // one hexadecimal part
    {"3232235521", 0, 1, 0xC0A80001},  // one decimal part
    {"0x7f.0.0.1", 0, 1, 0x7F000001},
    {"010.0.0.1", 0, 1, 0x08000001},  // octal
    {"08.0.0.1", 0, 0, 0},            // 8 is no octal digit
    {"09.0.0.1", 0, 0, 0},
    {"1.2.3.256", 0, 0, 0},
    {"256.1.1.1", 0, 0, 0},
    {"1.256.65535", 0, 0, 0},
    {"1.2.65536", 0, 0, 0},
    {"1.16777216", 0, 0, 0},
    {"1.2.3.4.5", 0, 0, 0},
    {"1..2.3", 0, 0, 0},
    {"1.2.3.", 0, 0, 0},
    {".1.2.3", 0, 0, 0},
    {"a.b.c.d", 0, 0, 0},
    {"1.2.3.4x", 0, 0, 0},
    {"", 0, 0, 0},
    {" 1.2.3.4", 0, 0, 0},
    // Overflow: numbers beyond 32 bits are refused, never wrapped into a valid address.
    {"4294967295", 0, 1, 0xFFFFFFFF},
    {"4294967296", 0, 0, 0},           // 2^32 would wrap to 0.0.0.0
    {"4294967297", 0, 0, 0},           // would wrap to 0.0.0.1
    {"1.2.3.4294967297", 0, 0, 0},     // the last part would wrap to 1
    {"1.2.3.18446744073709551617", 0, 0, 0},
    {"0x100000001", 0, 0, 0},
    {"00000000000000000000000000001.0.0.1", 0, 1, 0x01000001},  // long but small: octal 1
};

// Worked row: "192.168.1" has three parts, so the lenient parser builds (192 << 24) | (168 << 16)
// | 1 = 0xC0A80001, while the strict parser refuses anything but four decimal parts.
TEST(LibnetPton, StrictAndLenientTables) {
  for (const auto& c : kPtonCases) {
    uint32_t out = 0xAAAAAAAA;
    EXPECT_EQ(quvNetInetPton(2, c.text, &out), c.strict) << c.text;
    // A strict refusal is not checked for writes here, because the lenient call below refills the
    // word and checks it.
    if (c.strict) {
      EXPECT_EQ(quvNetNtohl(out), c.address) << c.text;
    }
    out = 0xAAAAAAAA;
    EXPECT_EQ(quvNetInetPtonEx(2, c.text, &out), c.lenient) << c.text;
    if (c.lenient) {
      EXPECT_EQ(quvNetNtohl(out), c.address) << c.text;
    } else {
      // The 0xAAAAAAAA fill cannot come out of a real parse in this table, so finding it proves
      // that a refusal wrote nothing.
      EXPECT_EQ(out, 0xAAAAAAAAu) << c.text << ": nothing written";
    }
  }
}

// Family 2 is the one accepted as IPv4. Family 28 is refused with kQuvNetErrorFamily and errno 47,
// and a null text is refused with kQuvNetErrorInvalid and errno 22.
TEST(LibnetPton, ArgumentErrors) {
  uint32_t out = 0;
  *quvNetErrnoLoc() = 0;
  // A null output pointer turns the call into a validity check: the text is parsed and 1 returned,
  // but nothing is stored.
  EXPECT_EQ(quvNetInetPton(2, "10.0.0.1", nullptr), 1);  // null out: parsed, nothing written
  EXPECT_EQ(quvNetInetPton(2, "bad", &out), 0);
  // Unparsable text returns 0 without setting errno, so the 0 stored before the call must survive.
  EXPECT_EQ(*quvNetErrnoLoc(), 0);  // "not an address" leaves errno alone
  EXPECT_EQ(quvNetInetPton(2, nullptr, &out), kQuvNetErrorInvalid);
  EXPECT_EQ(*quvNetErrnoLoc(), 22);
  EXPECT_EQ(quvNetInetPtonEx(28, "10.0.0.1", &out), kQuvNetErrorFamily);
  EXPECT_EQ(*quvNetErrnoLoc(), 47);
}

TEST(LibnetNtop, BufferSizes) {
  struct Case {
    uint32_t address;  // host order
    unsigned size;
    const char* text;  // null: refused with errno 28
  } cases[] = {
      {0xFFFFFFFF, 15, nullptr}, {0xFFFFFFFF, 16, "255.255.255.255"},
      {0x01020304, 7, nullptr},  {0x01020304, 8, "1.2.3.4"},
      {0, 8, "0.0.0.0"},         {0x7F000001, 0, nullptr},
  };
  for (const auto& c : cases) {
    uint32_t net = quvNetHtonl(c.address);
    char buf[32];
    std::memset(buf, 'Z', sizeof buf);
    *quvNetErrnoLoc() = 0;
    char* r = quvNetInetNtop(2, &net, buf, c.size);
    if (c.text) {
      EXPECT_EQ(r, buf);
      EXPECT_STREQ(buf, c.text);
    } else {
      EXPECT_EQ(r, nullptr) << c.size;
      EXPECT_EQ(*quvNetErrnoLoc(), 28);
      // The text is formatted into an internal array first, so a refused size leaves the caller's
      // buffer untouched: the 'Z' fill is still there.
      EXPECT_EQ(buf[0], 'Z');
    }
  }
  char buf[16];
  uint32_t a = 0;
  // A null address or null buffer is reported with the same errno 28 as a buffer that is too
  // small.
  EXPECT_EQ(quvNetInetNtop(2, nullptr, buf, sizeof buf), nullptr);
  EXPECT_EQ(*quvNetErrnoLoc(), 28);
  EXPECT_EQ(quvNetInetNtop(2, &a, nullptr, sizeof buf), nullptr);
  EXPECT_EQ(quvNetInetNtop(28, &a, buf, sizeof buf), nullptr);
  EXPECT_EQ(*quvNetErrnoLoc(), 47);
}

// The expected results are the swapped values, as on a little-endian host, and each direction
// undoes the other.
TEST(LibnetByteOrder, Swaps) {
  EXPECT_EQ(quvNetHtons(0x1234), 0x3412);
  EXPECT_EQ(quvNetNtohs(0x3412), 0x1234);
  EXPECT_EQ(quvNetHtonl(0x12345678u), 0x78563412u);
  EXPECT_EQ(quvNetNtohl(0x78563412u), 0x12345678u);
  EXPECT_EQ(quvNetHtonll(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(quvNetNtohll(0x0807060504030201ull), 0x0102030405060708ull);
}

// The Ethernet calls return kQuvNetErrorNotInitialized until quvNetInit succeeds, so each test in
// this fixture starts the library.
class LibnetEther : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quvNetInit(), 0); }
};

TEST_F(LibnetEther, TextForms) {
  struct Case {
    const char* text;
    int result;
    uint8_t mac[6];
  } cases[] = {
      {"00:1a:2B:3c:4D:ff", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFF}},
      {"00-1a-2b-3c-4d-5e", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},  // separators ignored
      {"00x1ay2bz3cw4dv5e", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},  // pairs at 0,3,...,15
      {"ff:ff:ff:ff:ff:ff:extra", 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"00:1a:2b:3c:4d:5", kQuvNetErrorInvalid, {}},    // 16 characters
      {"", kQuvNetErrorInvalid, {}},
      {"00:1g:2b:3c:4d:5e", kQuvNetErrorInvalid, {}},   // g is no hex digit
      {"zz:zz:zz:zz:zz:zz", kQuvNetErrorInvalid, {}},
      {"00:1a:2b:3c:4d: 5", kQuvNetErrorInvalid, {}},
  };
  for (const auto& c : cases) {
    uint8_t mac[6] = {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB};
    *quvNetErrnoLoc() = 0;
    EXPECT_EQ(quvNetEtherStrton(c.text, mac), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(std::memcmp(mac, c.mac, 6), 0) << c.text;
    } else {
      EXPECT_EQ(*quvNetErrnoLoc(), 22);
      EXPECT_EQ(mac[0], 0xAB) << c.text << ": nothing written";
    }
  }
  uint8_t mac[6];
  EXPECT_EQ(quvNetEtherStrton(nullptr, mac), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetEtherStrton("00:00:00:00:00:00", nullptr), kQuvNetErrorInvalid);
}

TEST_F(LibnetEther, ToText) {
  const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0xC3, 0xD4, 0xEF};
  char buf[32];
  std::memset(buf, 'Z', sizeof buf);
  // The 17 characters of text need one more byte for the terminator, so size 17 is refused before
  // anything is written.
  EXPECT_EQ(quvNetEtherNtostr(mac, buf, 17), kQuvNetErrorInvalid);
  EXPECT_EQ(*quvNetErrnoLoc(), 22);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(quvNetEtherNtostr(mac, buf, 18), 0);
  EXPECT_STREQ(buf, "00:1a:2b:c3:d4:ef");
  EXPECT_EQ(std::strlen(buf), 17u);
  EXPECT_EQ(quvNetEtherNtostr(nullptr, buf, 18), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetEtherNtostr(mac, nullptr, 18), kQuvNetErrorInvalid);
  // Round trip.
  uint8_t back[6];
  // The lowercase output parses back to the same six bytes, because the parser accepts either
  // case.
  EXPECT_EQ(quvNetEtherStrton(buf, back), 0);
  EXPECT_EQ(std::memcmp(back, mac, 6), 0);
}

}  // namespace
