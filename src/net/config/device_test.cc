/*
 * Drives the device-control calls of the wired and wireless drivers, checking both the request
 * envelope that each call hands to a simulated driver and the driver behaviour behind it. The
 * netdrv simulation records every request (interface name, request and code words, sizes, payload
 * presence and sending socket), which tests read back through Requests or Last. The ether and wlan
 * simulations hold carrier, PHY registers, the networks on the air, association and access-point
 * state. Every test starts with freshly reset drivers, eth0 from the base fixture, wlan0 with an
 * address and a peer, and wlan1 with no address and a fixed MAC. Driver events reach Collect only
 * between quvNetEventCallbackCreate and Destroy, and only while WaitEvents runs dispatch rounds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/config/quv_netconfig_device.h"
#include "net/libnet/netif_test_support.h"
#include "platform/ether.h"
#include "platform/wlan.h"
#include "tests/support/log_capture.h"

namespace {

namespace nd = platform::netdrv;
namespace pw = platform::wlan;
namespace pi = platform::iflist;

// Result codes as the socket library reports a driver's refusal (0x80410100 | errno).
constexpr int32_t kNoDevice = int32_t(0x80410106);      // ENXIO
constexpr int32_t kInvalid = int32_t(0x80410116);       // EINVAL
constexpr int32_t kNetDown = int32_t(0x80410132);       // ENETDOWN
constexpr int32_t kNotConnected = int32_t(0x80410139);  // ENOTCONN
// The result when the library refuses a call itself; SizeChecksRefuseBeforeSending shows that such
// refusals leave no request at the driver.
constexpr int32_t kDevice = int32_t(0x8041130E);

// Distinct BSSIDs for the simulated networks, differing only in the last byte.
constexpr std::array<uint8_t, 6> kHome = {0x02, 0xA0, 0, 0, 0, 1};
constexpr std::array<uint8_t, 6> kOffice = {0x02, 0xA0, 0, 0, 0, 2};
constexpr std::array<uint8_t, 6> kHidden = {0x02, 0xA0, 0, 0, 0, 3};
constexpr std::array<uint8_t, 6> kCafe = {0x02, 0xA0, 0, 0, 0, 4};
// wlan1's MAC, set in SetUp; the access-point test expects it as the BSSID of the started network.
constexpr char kWlan1Mac[] = "02:11:22:33:44:51";

// ORs each delivered event mask into the uint64_t passed as the callback argument.
uint64_t Collect(int, uint64_t bits, void* argument, void*) {
  *static_cast<uint64_t*>(argument) |= bits;
  return 0;
}

// Reads a 32-bit value at any byte offset of a description; memcpy avoids an unaligned access.
uint32_t Word(const uint8_t* p, size_t at) {
  uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}

// 16-bit counterpart of Word.
uint16_t Half(const uint8_t* p, size_t at) {
  uint16_t v;
  std::memcpy(&v, p + at, 2);
  return v;
}

class NetDeviceTest : public netif_test::NetifTest {
 protected:
  void SetUp() override {
    NetifTest::SetUp();
    // Returns when the base fixture skipped or failed fatally, so nothing more is set up.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ns_.AddLink("wlan0", "10.78.0.1/24", "10.78.0.2/24"));
    ASSERT_TRUE(ns_.AddLink("wlan1", "", ""));
    ASSERT_EQ(ns_.Shell(std::string("ip -n $NS link set wlan1 address ") + kWlan1Mac), 0);
    // Reset after the links exist, so each test begins with the drivers' recorded requests and
    // simulated state cleared.
    ResetDrivers();
  }
  void TearDown() override {
    // Reset again so that driver state cannot carry over to the next test through the shared
    // simulations.
    ResetDrivers();
    NetifTest::TearDown();
  }
  static void ResetDrivers() {
    nd::Reset();
    platform::ether::Reset();
    pw::Reset();
  }

  // The last request that reached a driver.
  nd::Request Last() {
    auto all = nd::Requests();
    EXPECT_FALSE(all.empty());
    // An empty list is a test failure; a default Request is returned so that the caller can go on.
    return all.empty() ? nd::Request{} : all.back();
  }

  // Waits (in 100 ms dispatch rounds) until the interface's events include `bits`.
  static bool WaitEvents(uint64_t* seen, uint64_t bits) {
    // At most 30 rounds of 100 ms, about 3 s, stopping early once every bit in bits has been seen.
    for (int i = 0; i < 30 && (*seen & bits) != bits; ++i)
      quvNetEventCallbackWaitCB(100000, nullptr, 0);
    return (*seen & bits) == bits;
  }

  static QuvWlanScanRequest ScanAll() {
    QuvWlanScanRequest r{};
    // Every channel from 1 to 14 with no SSID named, so hidden networks stay out of the results.
    r.channel_count = 14;
    for (int i = 0; i < 14; ++i) r.channels[i] = uint8_t(i + 1);
    r.wait[0] = r.wait[1] = 100;
    return r;
  }

  static QuvWlanJoinRequest Join(const std::string& ssid, uint8_t security,
                                 const std::string& key = "", uint8_t form = 1) {
    QuvWlanJoinRequest r{};
    r.bss.security = security;
    r.bss.ssid_length = uint8_t(ssid.size());
    std::memcpy(r.bss.ssid, ssid.data(), ssid.size());
    if (security == nd::kWlanSecurityWep) {
      // A 5-byte key gets key class 1 and any other length class 2, and the same key fills every
      // WEP slot.
      r.bss.wep_key_class = key.size() == 5 ? 1 : 2;
      for (auto& slot : r.bss.wep_keys) std::memcpy(slot, key.data(), key.size());
    } else {
      // form defaults to 1, the form the passphrase cases use; the pre-shared-key cases pass 2
      // with the raw 32-byte key.
      r.bss.key_form = form;
      r.bss.key_length = uint32_t(key.size());
      std::memcpy(r.bss.key, key.data(), key.size());
    }
    return r;
  }

  int JoinNow(const QuvWlanJoinRequest& request, QuvWlanBssDescription** joined = nullptr) {
    QuvWlanBssDescription* d = nullptr;
    // Scan-joins on wlan0 into the fixture's join_buffer_ with its full size; the joined
    // description pointer is handed out only when asked for.
    int rc = quvNetConfigWlanInfraScanJoin(kQuvNetIfWlan0, &request, join_buffer_,
                                           sizeof join_buffer_, &d);
    if (joined) *joined = d;
    return rc;
  }

  // 2240 bytes is 192 for the fixed request plus two optional blocks of 1024, the most that a join
  // request may need.
  alignas(8) uint8_t join_buffer_[2240];
};

// --- Envelopes -----------------------------------------------------------------------------------

struct Envelope {
  // One expected request: the call to make and every field of nd::Request that it must produce,
  // with socket naming the control socket that carried it.
  const char* what;
  std::function<int()> call;
  const char* ifname;
  uint32_t request;
  uint32_t code;
  uint32_t size;
  // True for calls that send no payload at all, each of which has size 0.
  bool data_null;
  // Bytes of input and of room for output, as distinct from size, which is the whole buffer handed
  // over. A scan sends 440 bytes of request in a 4096-byte buffer.
  uint32_t input, output;
  const char* socket;
};

TEST_F(NetDeviceTest, EachCallSendsItsCodeSizeAndHeader) {
  static QuvWlanDeviceConfig config;
  static QuvWlanScanRequest scan;
  scan = ScanAll();
  // The scan request's own header gives its length, which becomes the 440 input bytes of the scan
  // and background-start rows.
  scan.header.input_length = sizeof scan;
  static uint8_t buffer[4096], small[300];
  static QuvWlanBssDescription* results;
  static int count, value;
  static QuvWlanJoinRequest join;
  join = Join("Home", 0);
  static QuvWlanRssi rssi;
  static QuvWlanBssRecord record;
  // A record with a 4-byte SSID for the ad-hoc and access-point rows, each of which sends the full
  // 276 bytes.
  record = QuvWlanBssRecord{};
  record.bss.ssid_length = 4;
  std::memcpy(record.bss.ssid, "Yol1", 4);
  static uint8_t element[20], pattern[100];
  static QuvWlanWakeOnWlanInfo wake;
  static QuvWlanWoxEmuSet wox;
  static QuvWlanWoxEmuInfo wox_info;
  static QuvWlanDiagDeviceInfo info;
  static QuvWlanAntenna antenna;
  // Two request words, kIn for calls that only send a setting and kInOut for the rest; the rows
  // pin which one each call uses.
  constexpr uint32_t kInOut = 0xC01C697B, kIn = 0x801C697B;
  constexpr const char* kE = "QuvNetConfigEtherControl";
  constexpr const char* kW = "QuvNetConfigWlanControl";
  const int e = kQuvNetIfEth0, w = kQuvNetIfWlan0, ap = kQuvNetIfWlan1;
  // The join rows show the fixed request sizes, 192 bytes for an infrastructure join with no
  // blocks flagged and 184 for an ad-hoc scan-join, each inside the caller's whole buffer.
  const Envelope cases[] = {
      {"ether get mode", [&] { return quvNetConfigEtherGetLinkMode(e, &value); }, "eth0", kInOut,
       0x40200001, 4, false, 0, 0, kE},
      {"ether set mode", [&] { return quvNetConfigEtherSetLinkMode(e, 0x23); }, "eth0", kIn,
       0x60200001, 4, false, 0, 0, kE},
      {"mdio attach", [&] { return quvNetConfigEtherDiagMdioAttach(e); }, "eth0", kInOut,
       0x50280001, 0, true, 0, 0, kE},
      {"mdio read", [&] { return quvNetConfigEtherDiagMdioReadReg(e, 1, 2, &value); }, "eth0",
       kInOut, 0x40280001, 12, false, 0, 0, kE},
      {"mdio write", [&] { return quvNetConfigEtherDiagMdioWriteReg(e, 1, 9, 7); }, "eth0", kIn,
       0x60280001, 12, false, 0, 0, kE},
      {"mdio detach", [&] { return quvNetConfigEtherDiagMdioDetach(e); }, "eth0", kInOut,
       0x50280002, 0, true, 0, 0, kE},
      {"get config", [&] { return quvNetConfigWlanGetDeviceConfig(w, &config); }, "wlan0", kInOut,
       0x40100001, 12, false, 0, 12, kW},
      {"set config", [&] { return quvNetConfigWlanSetDeviceConfig(w, &config); }, "wlan0", kIn,
       0x60100001, 12, false, 12, 0, kW},
      {"scan",
       [&] {
         return quvNetConfigWlanScan(w, &scan, sizeof scan, buffer, sizeof buffer, &results,
                                     &count);
       },
       "wlan0", kInOut, 0x50100001, 4096, false, 440, 4096, kW},
      {"background start",
       [&] { return quvNetConfigWlanBackgroundScanStart(w, &scan, sizeof scan); }, "wlan0", kInOut,
       0x50100002, 440, false, 440, 0, kW},
      {"background query",
       [&] { return quvNetConfigWlanBackgroundScanQuery(w, buffer, 2048, &results, &count); },
       "wlan0", kInOut, 0x50100004, 2048, false, 0, 2048, kW},
      {"background stop", [&] { return quvNetConfigWlanBackgroundScanStop(w); }, "wlan0", kInOut,
       0x50100003, 0, true, 0, 0, kW},
      {"join",
       [&] {
         return quvNetConfigWlanInfraScanJoin(w, &join, join_buffer_, sizeof join_buffer_,
                                              &results);
       },
       "wlan0", kInOut, 0x50110001, 2240, false, 192, 2240, kW},
      {"leave", [&] { return quvNetConfigWlanInfraLeave(w); }, "wlan0", kInOut, 0x50110002, 0, true,
       0, 0, kW},
      {"rssi", [&] { return quvNetConfigWlanInfraGetRssiInfo(w, &rssi); }, "wlan0", kInOut,
       0x40110001, 16, false, 0, 16, kW},
      {"adhoc create", [&] { return quvNetConfigWlanAdhocCreate(w, &record); }, "wlan0", kInOut,
       0x50120003, 276, false, 276, 0, kW},
      {"adhoc join", [&] { return quvNetConfigWlanAdhocJoin(w, &record); }, "wlan0", kInOut,
       0x50120001, 276, false, 276, 0, kW},
      {"adhoc leave", [&] { return quvNetConfigWlanAdhocLeave(w); }, "wlan0", kInOut, 0x50120002, 0,
       true, 0, 0, kW},
      {"adhoc scan join",
       [&] { return quvNetConfigWlanAdhocScanJoin(w, &join, small, sizeof small, &results); },
       "wlan0", kInOut, 0x50120004, 300, false, 184, 300, kW},
      {"ext element",
       [&] { return quvNetConfigWlanAdhocSetExtInfoElement(w, element, sizeof element); }, "wlan0",
       kIn, 0x60120002, 20, false, 20, 0, kW},
      {"wake set", [&] { return quvNetConfigWlanAdhocSetWakeOnWlan(w, pattern, sizeof pattern); },
       "wlan0", kIn, 0x60120003, 100, false, 100, 0, kW},
      {"wake clear", [&] { return quvNetConfigWlanAdhocClearWakeOnWlan(w); }, "wlan0", kIn,
       0x60120003, 0, true, 0, 0, kW},
      {"wake info", [&] { return quvNetConfigWlanAdhocGetWakeOnWlanInfo(w, &wake); }, "wlan0",
       kInOut, 0x40120003, 4236, false, 0, 4236, kW},
      {"wox set", [&] { return quvNetConfigWlanAdhocWoxEmuSetWakeOnWlan(w, &wox); }, "wlan0", kIn,
       0x60120004, 92, false, 92, 0, kW},
      {"wox clear", [&] { return quvNetConfigWlanAdhocWoxEmuClearWakeOnWlan(w); }, "wlan0", kIn,
       0x60120004, 0, true, 0, 0, kW},
      {"wox info", [&] { return quvNetConfigWlanAdhocWoxEmuGetWakeOnWlanInfo(w, &wox_info); },
       "wlan0", kInOut, 0x40120004, 372, false, 0, 372, kW},
      {"ap start", [&] { return quvNetConfigWlanApStart(ap, &record); }, "wlan1", kInOut,
       0x50140001, 276, false, 276, 276, kW},
      {"ap stop", [&] { return quvNetConfigWlanApStop(ap); }, "wlan1", kInOut, 0x50140002, 0, true,
       0, 0, kW},
      {"diag info", [&] { return quvNetConfigWlanDiagGetDeviceInfo(w, &info); }, "wlan0", kInOut,
       0x40180001, 56, false, 0, 56, kW},
      {"antenna", [&] { return quvNetConfigWlanDiagSetAntenna(w, &antenna); }, "wlan0", kIn,
       0x60180002, 12, false, 12, 0, kW},
  };
  // Each case starts from an empty request list, and exactly one request must reach the driver;
  // the call's own return value is not checked here.
  for (const Envelope& c : cases) {
    SCOPED_TRACE(c.what);
    nd::ClearRequests();
    c.call();
    auto all = nd::Requests();
    ASSERT_EQ(all.size(), 1u);
    const nd::Request& r = all[0];
    EXPECT_EQ(r.ifname, c.ifname);
    EXPECT_EQ(r.request, c.request);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.data_null, c.data_null);
    EXPECT_EQ(r.input_length, c.input);
    EXPECT_EQ(r.output_length, c.output);
    EXPECT_EQ(r.socket, c.socket);
  }

  // The plug event goes through the kernel control call, not a device socket.
  nd::ClearRequests();
  EXPECT_EQ(quvNetConfigEtherPostPlugInOutEvent(e), 0);
  nd::Request r = Last();
  EXPECT_EQ(r.request, 0x20000010u);
  EXPECT_EQ(r.size, 4u);
  EXPECT_FALSE(r.data_null);
}

TEST_F(NetDeviceTest, SizeChecksRefuseBeforeSending) {
  QuvWlanScanRequest scan = ScanAll();
  // A reply buffer exactly as long as the scan request, 440 bytes.
  std::vector<uint8_t> buffer(sizeof scan);
  QuvWlanBssDescription* results = nullptr;
  int count = -1;
  // A buffer exactly as long as the request is accepted (and answered); one byte less is not.
  EXPECT_EQ(quvNetConfigWlanScan(kQuvNetIfWlan0, &scan, sizeof scan, buffer.data(),
                                 uint32_t(buffer.size()), &results, &count),
            0);
  EXPECT_EQ(count, 0);
  // Results point 12 bytes into the buffer.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(results), buffer.data() + 12);
  nd::ClearRequests();
  // One byte short is refused by the library with kDevice.
  EXPECT_EQ(quvNetConfigWlanScan(kQuvNetIfWlan0, &scan, sizeof scan, buffer.data(),
                                 uint32_t(buffer.size() - 1), &results, &count),
            kDevice);

  // Both optional blocks at their 1024-byte limit need 192 + 2048 bytes.
  std::vector<uint8_t> request(192 + 2048 + 1);
  QuvWlanJoinRequest join = Join("Home", 0);
  // Flagging both blocks makes each 1024-byte block count: 192 + 1024 + 1024 = 2240.
  join.bss.flags = nd::kWlanJoinBlock1 | nd::kWlanJoinBlock2;
  join.block_length[0] = join.block_length[1] = 1024;
  // The request is the join structure followed by space for the blocks in one buffer, so the
  // flagged lengths stay within it.
  std::memcpy(request.data(), &join, sizeof join);
  std::vector<uint8_t> out(4096);
  QuvWlanBssDescription* joined = nullptr;
  // A 2239-byte buffer cannot hold the 2240 bytes to send, so the call fails without a request.
  EXPECT_EQ(
      quvNetConfigWlanInfraScanJoin(kQuvNetIfWlan0, request.data(), out.data(), 2239, &joined),
      kDevice);
  EXPECT_TRUE(nd::Requests().empty());
  // A network on the air lets the accepted join succeed.
  pw::SetAir({pw::OpenNetwork("Home", kHome, 6)});
  EXPECT_EQ(
      quvNetConfigWlanInfraScanJoin(kQuvNetIfWlan0, request.data(), out.data(), 2240, &joined), 0);
  EXPECT_EQ(Last().input_length, 2240u);
  // The joined description starts 8 bytes into the output buffer.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(joined), out.data() + 8);
  // 1025 exceeds the 1024 limit and is refused even with a 4096-byte buffer.
  join.block_length[1] = 1025;
  std::memcpy(request.data(), &join, sizeof join);
  nd::ClearRequests();
  EXPECT_EQ(
      quvNetConfigWlanInfraScanJoin(kQuvNetIfWlan0, request.data(), out.data(), 4096, &joined),
      kDevice);
  // A block that its flag does not mark is not counted, whatever its length word says.
  join.bss.flags = nd::kWlanJoinBlock1;
  std::memcpy(request.data(), &join, sizeof join);
  // Now 192 + 1024 = 1216 bytes, and the second block, still at 1025, is ignored.
  EXPECT_EQ(
      quvNetConfigWlanInfraScanJoin(kQuvNetIfWlan0, request.data(), out.data(), 1216, &joined), 0);
  EXPECT_EQ(Last().input_length, 1216u);

  // The ad-hoc scan-join sends 184 bytes; null records and empty patterns are refused.
  nd::ClearRequests();
  // 183 is one byte short of what the ad-hoc scan-join sends.
  EXPECT_EQ(quvNetConfigWlanAdhocScanJoin(kQuvNetIfWlan0, &join, out.data(), 183, &joined),
            kDevice);
  uint8_t pattern[16] = {};
  EXPECT_EQ(quvNetConfigWlanAdhocSetWakeOnWlan(kQuvNetIfWlan0, nullptr, 16), kDevice);
  EXPECT_EQ(quvNetConfigWlanAdhocSetWakeOnWlan(kQuvNetIfWlan0, pattern, 0), kDevice);
  EXPECT_EQ(quvNetConfigWlanAdhocGetWakeOnWlanInfo(kQuvNetIfWlan0, nullptr), kDevice);
  EXPECT_EQ(quvNetConfigWlanAdhocWoxEmuSetWakeOnWlan(kQuvNetIfWlan0, nullptr), kDevice);
  EXPECT_EQ(quvNetConfigWlanAdhocWoxEmuGetWakeOnWlanInfo(kQuvNetIfWlan0, nullptr), kDevice);
  EXPECT_EQ(quvNetConfigWlanGetDeviceConfig(kQuvNetIfWlan0, nullptr), kDevice);
  EXPECT_EQ(quvNetConfigEtherGetLinkMode(kQuvNetIfEth0, nullptr), kDevice);
  // None of these refusals sent a request.
  EXPECT_TRUE(nd::Requests().empty());

  // A number outside 0..9 sends the request with an empty name, which no driver serves.
  int mode = 0;
  EXPECT_EQ(quvNetConfigEtherGetLinkMode(11, &mode), kNoDevice);
  // The request still reached the driver, with an empty name.
  EXPECT_EQ(Last().ifname, "");
}

// --- The wired driver ----------------------------------------------------------------------------

TEST_F(NetDeviceTest, LinkModeAndPlugEventFollowTheCarrier) {
  int mode = 0;
  ASSERT_EQ(quvNetConfigEtherGetLinkMode(kQuvNetIfEth0, &mode), 0);
  EXPECT_EQ(mode, 0x133);  // link, full duplex, 1000 Mb/s, autonegotiation
  ASSERT_EQ(quvNetConfigEtherSetLinkMode(kQuvNetIfEth0, 0x22), 0);  // 100 Mb/s full duplex
  ASSERT_EQ(quvNetConfigEtherGetLinkMode(kQuvNetIfEth0, &mode), 0);
  EXPECT_EQ(mode, 0x23);
  // The mode read follows the driver's speed word; 0x10 here reads as 0x11.
  platform::ether::SetSpeedWord(0x10);
  ASSERT_EQ(quvNetConfigEtherGetLinkMode(kQuvNetIfEth0, &mode), 0);
  EXPECT_EQ(mode, 0x11);

  uint64_t seen = 0;
  // Registered before posting so that the plug event's link bits are collected.
  ASSERT_EQ(quvNetEventCallbackCreate(kQuvNetIfEth0, Collect, &seen, 0), 0);
  ASSERT_EQ(quvNetConfigEtherPostPlugInOutEvent(kQuvNetIfEth0), 0);
  EXPECT_TRUE(WaitEvents(&seen, pi::kEventLinkUp));
  // The driver counted exactly one plug event.
  EXPECT_EQ(platform::ether::Get().plug_events, 1);

  // The cable is pulled: the carrier goes, the mode reads 0 and the plug event says so.
  ASSERT_EQ(ns_.Shell("ip -n $PEER link set p-eth0 down"), 0);
  // Taking the veth peer down drops eth0's carrier, which raises a link-down event on its own.
  EXPECT_TRUE(WaitEvents(&seen, pi::kEventLinkDown));
  ASSERT_EQ(quvNetConfigEtherGetLinkMode(kQuvNetIfEth0, &mode), 0);
  EXPECT_EQ(mode, 0);
  // Cleared so that the earlier link-up bit cannot be taken for the answer to this plug event.
  seen = 0;
  ASSERT_EQ(quvNetConfigEtherPostPlugInOutEvent(kQuvNetIfEth0), 0);
  EXPECT_TRUE(WaitEvents(&seen, pi::kEventLinkDown));
  EXPECT_FALSE(seen & pi::kEventLinkUp);
  // Unregisters before seen goes out of scope.
  EXPECT_EQ(quvNetEventCallbackDestroy(kQuvNetIfEth0, 0), 0);

  // Only the wired driver answers the plug event.
  EXPECT_EQ(quvNetConfigEtherPostPlugInOutEvent(kQuvNetIfWlan0), int32_t(0x80410113));  // ENODEV
  // wlan0's driver refuses link-mode requests as well.
  EXPECT_EQ(quvNetConfigEtherGetLinkMode(kQuvNetIfWlan0, &mode), kNoDevice);
}

TEST_F(NetDeviceTest, MdioIsARegisterFileWhileAttached) {
  int value = 0;
  // Before attach, register reads are refused.
  EXPECT_EQ(quvNetConfigEtherDiagMdioReadReg(kQuvNetIfEth0, 1, 2, &value), kNoDevice);
  ASSERT_EQ(quvNetConfigEtherDiagMdioAttach(kQuvNetIfEth0), 0);
  ASSERT_EQ(quvNetConfigEtherDiagMdioReadReg(kQuvNetIfEth0, 1, 2, &value), 0);
  EXPECT_EQ(value, 0x0141);
  ASSERT_EQ(quvNetConfigEtherDiagMdioReadReg(kQuvNetIfEth0, 1, 1, &value), 0);
  EXPECT_TRUE(value & 0x4);  // link
  // The next read shows the bit cleared, so reads follow the carrier as it changes.
  ASSERT_EQ(ns_.Shell("ip -n $PEER link set p-eth0 down"), 0);
  ASSERT_EQ(quvNetConfigEtherDiagMdioReadReg(kQuvNetIfEth0, 1, 1, &value), 0);
  EXPECT_FALSE(value & 0x4);
  // A write lands in the driver's register file and is readable both through the library and
  // directly with Register.
  ASSERT_EQ(quvNetConfigEtherDiagMdioWriteReg(kQuvNetIfEth0, 1, 0, 0x2100), 0);
  ASSERT_EQ(quvNetConfigEtherDiagMdioReadReg(kQuvNetIfEth0, 1, 0, &value), 0);
  EXPECT_EQ(value, 0x2100);
  EXPECT_EQ(platform::ether::Register(1, 0), 0x2100);
  ASSERT_EQ(quvNetConfigEtherDiagMdioReadReg(kQuvNetIfEth0, 7, 0, &value), 0);
  EXPECT_EQ(value, 0xFFFF);  // no PHY there
  value = 5;
  // PHY number 32 is refused with kInvalid, unlike 7, which reads as absent.
  EXPECT_EQ(quvNetConfigEtherDiagMdioReadReg(kQuvNetIfEth0, 32, 0, &value), kInvalid);
  EXPECT_EQ(value, 5);  // not written on failure
  ASSERT_EQ(quvNetConfigEtherDiagMdioDetach(kQuvNetIfEth0), 0);
  // After detach, writes are refused just as reads were before attach.
  EXPECT_EQ(quvNetConfigEtherDiagMdioWriteReg(kQuvNetIfEth0, 1, 0, 0), kNoDevice);
}

// --- The wireless driver -------------------------------------------------------------------------

TEST_F(NetDeviceTest, ScanDescribesTheAir) {
  pw::Network home = pw::OpenNetwork("Home", kHome, 6);
  home.aoss = true;
  // The quality of 81 appears at offset 50 of Home's description.
  home.quality = 81;
  pw::Network office = pw::Wpa2Network("Office", kOffice, 11, "office-pass");
  // The 252 extra bytes make Office's description long, so a buffer of sizeof scan bytes holds
  // only Home's (guarded below).
  office.extra_ies = std::string("\xdd\xfa", 2) + std::string(250, 'x');  // a vendor element
  pw::Network hidden = pw::OpenNetwork("Secret", kHidden, 1);
  hidden.hidden = true;
  pw::SetAir({home, office, hidden});

  QuvWlanScanRequest scan = ScanAll();
  alignas(4) uint8_t buffer[4288];
  QuvWlanBssDescription* results = nullptr;
  int count = 0;
  ASSERT_EQ(quvNetConfigWlanScan(kQuvNetIfWlan0, &scan, sizeof scan, buffer, sizeof buffer,
                                 &results, &count),
            0);
  ASSERT_EQ(count, 2);  // the hidden network answers only scans that name it
  const uint8_t* d = buffer + 12;
  // Home: the fixed part, then the SSID, rates and channel elements.
  uint16_t length = Half(d, 0), ies = Half(d, 2);
  EXPECT_EQ(ies, 6 + 10 + 3);
  // The fixed part is 132 bytes and the length is rounded up to a multiple of 4: 132 + 19 = 151,
  // padded to 152.
  EXPECT_EQ(length, (132 + ies + 3) & ~3);
  // Offset 4 holds the SSID length, 8 the SSID bytes, 40 the BSSID and 46 the channel.
  EXPECT_EQ(Word(d, 4), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 8), 4), "Home");
  EXPECT_EQ(0, std::memcmp(d + 40, kHome.data(), 6));
  EXPECT_EQ(d[46], 6);
  EXPECT_EQ(d[47], 1);
  EXPECT_EQ(Half(d, 48), 0x0001);
  EXPECT_EQ(Half(d, 50), 81);
  EXPECT_EQ(d[92], 0);
  EXPECT_EQ(d[104], 0);
  // The elements start at offset 132 with the SSID element: id 0, length 4, then the name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 132), 6), std::string("\0\4Home", 6));
  // Office follows: privacy and an RSN element with AES and a pre-shared key.
  const uint8_t* o = d + length;
  const int office_length = Half(o, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(o + 8), 6), "Office");
  EXPECT_EQ(Half(o, 48), 0x0011);
  EXPECT_EQ(o[104], 1);
  EXPECT_EQ(o[108], 0x08);
  EXPECT_EQ(o[109], 0x08);
  EXPECT_EQ(o[110], 0x02);
  const std::string rsn(
      "\x30\x12\x01\x00\x00\x0f\xac\x04\x01\x00\x00\x0f\xac\x04\x01\x00\x00"
      "\x0f\xac\x02",
      20);
  // Office's elements, whose byte count sits at offset 2, must contain this sequence somewhere.
  std::string office_ies(reinterpret_cast<const char*>(o + 132), Half(o, 2));
  EXPECT_NE(office_ies.find(rsn), std::string::npos);

  // A named scan finds the hidden network; a channel list filters.
  scan.ssid_count = 1;
  scan.ssids[0].length = 6;
  std::memcpy(scan.ssids[0].ssid, "Secret", 6);
  ASSERT_EQ(quvNetConfigWlanScan(kQuvNetIfWlan0, &scan, sizeof scan, buffer, sizeof buffer,
                                 &results, &count),
            0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(0, std::memcmp(buffer + 12 + 40, kHidden.data(), 6));
  scan = ScanAll();
  // Channel 11 alone leaves Office, the only network on it.
  scan.channel_count = 1;
  scan.channels[0] = 11;
  ASSERT_EQ(quvNetConfigWlanScan(kQuvNetIfWlan0, &scan, sizeof scan, buffer, sizeof buffer,
                                 &results, &count),
            0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(0, std::memcmp(buffer + 12 + 40, kOffice.data(), 6));
  // A buffer with room for the first description only answers one.
  scan = ScanAll();
  // Guards the premise that the 12-byte head and the two descriptions exceed a buffer of sizeof
  // scan bytes.
  ASSERT_GT(12 + length + office_length, int(sizeof scan));
  // The reply holds whole descriptions only, here Home's alone.
  ASSERT_EQ(quvNetConfigWlanScan(kQuvNetIfWlan0, &scan, sizeof scan, buffer, sizeof scan, &results,
                                 &count),
            0);
  EXPECT_EQ(count, 1);

  // A background scan answers the same way until it is stopped.
  ASSERT_EQ(quvNetConfigWlanBackgroundScanStart(kQuvNetIfWlan0, &scan, sizeof scan), 0);
  ASSERT_EQ(
      quvNetConfigWlanBackgroundScanQuery(kQuvNetIfWlan0, buffer, sizeof buffer, &results, &count),
      0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(quvNetConfigWlanBackgroundScanStop(kQuvNetIfWlan0), 0);
  EXPECT_EQ(
      quvNetConfigWlanBackgroundScanQuery(kQuvNetIfWlan0, buffer, sizeof buffer, &results, &count),
      kInvalid);

  // The radio needs the interface up.
  ASSERT_EQ(quvNetConfigDownInterface(kQuvNetIfWlan0), 0);
  EXPECT_EQ(quvNetConfigWlanScan(kQuvNetIfWlan0, &scan, sizeof scan, buffer, sizeof buffer,
                                 &results, &count),
            kNetDown);
}

TEST_F(NetDeviceTest, JoinChecksTheNetworksProtection) {
  pw::Network shared = pw::WepNetwork("Shared", kCafe, 3, "abcde");
  shared.wep_shared_key = true;
  pw::Network office = pw::Wpa2Network("Office", kOffice, 11, "office-pass");
  // Office accepts this raw 32-byte key as well as its passphrase.
  office.psk = std::string(32, '\x5a');
  // A second network named Home, with another BSSID and a lower quality of 20, so the join has to
  // choose between two.
  pw::Network weaker = pw::OpenNetwork("Home", kHidden, 1);
  weaker.quality = 20;
  pw::SetAir({pw::OpenNetwork("Home", kHome, 6), weaker, shared, office});
  // Captures log output so the test can check below that no key or passphrase is written to it.
  quvtest::LogCapture log;

  QuvWlanJoinRequest shared_open = Join("Shared", nd::kWlanSecurityWep, "abcde");
  QuvWlanJoinRequest shared_ok = shared_open;
  // auth 1 asks for shared-key authentication, which Shared requires; the same request with auth 0
  // fails.
  shared_ok.bss.auth = 1;
  QuvWlanJoinRequest shared_bad = Join("Shared", nd::kWlanSecurityWep, "abcdX");
  shared_bad.bss.auth = 1;
  struct Case {
    const char* what;
    QuvWlanJoinRequest request;
    int32_t result;
  } cases[] = {
      {"open", Join("Home", nd::kWlanSecurityNone), 0},
      {"unknown name", Join("Nowhere", nd::kWlanSecurityNone), nd::kWlanErrorNotFound},
      {"protection differs", Join("Office", nd::kWlanSecurityWep, "abcde"), nd::kWlanErrorSecurity},
      {"shared key wanted", shared_open, nd::kWlanErrorAuth},
      {"shared key", shared_ok, 0},
      {"wrong WEP key", shared_bad, nd::kWlanErrorAuth},
      {"passphrase", Join("Office", nd::kWlanSecurityWpa, "office-pass"), 0},
      {"wrong passphrase", Join("Office", nd::kWlanSecurityWpa, "office-pasS"), nd::kWlanErrorKey},
      {"pre-shared key", Join("Office", nd::kWlanSecurityWpa, std::string(32, '\x5a'), 2), 0},
      {"passphrase as key", Join("Office", nd::kWlanSecurityWpa, "office-pass", 2),
       nd::kWlanErrorKey},
  };
  // After each case the association state must match success, and a leave, whose result is
  // ignored, clears it for the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JoinNow(c.request), c.result);
    EXPECT_EQ(pw::Get().associated, c.result == 0);
    quvNetConfigWlanInfraLeave(kQuvNetIfWlan0);
  }
  EXPECT_FALSE(log.Contains("office-pass"));
  EXPECT_FALSE(log.Contains("abcde"));

  // The strongest network of the name is joined and described at offset 8.
  QuvWlanBssDescription* joined = nullptr;
  // Of the two Home networks, kHome is joined rather than the one with quality 20.
  ASSERT_EQ(JoinNow(Join("Home", 0), &joined), 0);
  // The description starts 8 bytes into join_buffer_, with the BSSID at +40 and the channel at
  // +46.
  ASSERT_EQ(reinterpret_cast<uint8_t*>(joined), join_buffer_ + 8);
  EXPECT_EQ(0, std::memcmp(join_buffer_ + 8 + 40, kHome.data(), 6));
  EXPECT_EQ(join_buffer_[8 + 46], 6);
  EXPECT_EQ(pw::Get().bssid, kHome);
  QuvWlanRssi rssi{};
  ASSERT_EQ(quvNetConfigWlanInfraGetRssiInfo(kQuvNetIfWlan0, &rssi), 0);
  EXPECT_EQ(rssi.rssi, -50);
  EXPECT_EQ(rssi.quality, 70);
  ASSERT_EQ(quvNetConfigWlanInfraLeave(kQuvNetIfWlan0), 0);
  // After leaving, signal queries fail with kNotConnected.
  EXPECT_EQ(quvNetConfigWlanInfraGetRssiInfo(kQuvNetIfWlan0, &rssi), kNotConnected);
  // Only wlan0 is a station.
  EXPECT_EQ(quvNetConfigWlanInfraScanJoin(kQuvNetIfWlan1, &cases[0].request, join_buffer_,
                                          sizeof join_buffer_, &joined),
            kNoDevice);
}

TEST_F(NetDeviceTest, InjectedFailuresAndLinkLoss) {
  pw::SetAir({pw::OpenNetwork("Home", kHome, 6)});
  // Fails the next infrastructure scan-join with kWlanErrorAuth; the join after it succeeds, so
  // the injection applies once.
  nd::InjectFailure(nd::kWlanInfraScanJoin, nd::kWlanErrorAuth);
  EXPECT_EQ(JoinNow(Join("Home", 0)), nd::kWlanErrorAuth);
  EXPECT_FALSE(pw::Get().associated);
  ASSERT_EQ(JoinNow(Join("Home", 0)), 0);

  uint64_t seen = 0;
  ASSERT_EQ(quvNetEventCallbackCreate(kQuvNetIfWlan0, Collect, &seen, 0), 0);
  // The driver drops the association and raises a beacon-lost event, which arrives through the
  // registered callback.
  pw::LoseLink(nd::kWlanEventBeaconLost);
  EXPECT_TRUE(WaitEvents(&seen, nd::kWlanEventBeaconLost));
  EXPECT_FALSE(pw::Get().associated);
  EXPECT_EQ(quvNetEventCallbackDestroy(kQuvNetIfWlan0, 0), 0);

  // The traffic of a joined station is real: the veth carries it.
  ASSERT_EQ(JoinNow(Join("Home", 0)), 0);
  EXPECT_TRUE(Ping("10.78.0.2"));
}

TEST_F(NetDeviceTest, AccessPointStartsWithItsOwnDescription) {
  QuvWlanBssRecord start{};
  start.bss.security = nd::kWlanSecurityWpa2;
  start.bss.key_form = nd::kWlanKeyPassphrase;
  start.bss.key_length = 10;
  std::memcpy(start.bss.key, "yol-secret", 10);
  start.bss.ssid_length = 7;
  std::memcpy(start.bss.ssid, "YolNet1", 7);
  // option 1 is refused while the driver supports no AP options, and the AP stays stopped.
  start.bss.option = 1;
  pw::SetSupportedApOptions(0);
  // A copy is used because the start call writes the driver's description back into the record it
  // is given.
  QuvWlanBssRecord refused = start;
  EXPECT_EQ(quvNetConfigWlanApStart(kQuvNetIfWlan1, &refused), nd::kWlanErrorApOption);
  EXPECT_FALSE(pw::Get().ap_running);
  start.bss.option = 0;
  ASSERT_EQ(quvNetConfigWlanApStart(kQuvNetIfWlan1, &start), 0);
  // The description sits 8 bytes into the record: SSID length at +4, SSID at +8, BSSID (wlan1's
  // MAC) at +40, channel at +46.
  const auto* d = reinterpret_cast<const uint8_t*>(&start) + 8;
  uint8_t mac[6];
  // Parses the colon-separated MAC string into 6 bytes for the comparison.
  ASSERT_EQ(quvNetEtherStrton(kWlan1Mac, mac), 0);
  EXPECT_EQ(0, std::memcmp(d + 40, mac, 6));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 8), Word(d, 4)), "YolNet1");
  EXPECT_EQ(d[46], 6);
  EXPECT_EQ(Half(d, 48), 0x0011);
  EXPECT_EQ(d[104], 1);
  EXPECT_EQ(d[109], 0x08);
  pw::State state = pw::Get();
  EXPECT_TRUE(state.ap_running);
  EXPECT_EQ(state.ap_ssid, "YolNet1");

  // Stopped by the driver: the interface hears of it.
  uint64_t seen = 0;
  ASSERT_EQ(quvNetEventCallbackCreate(kQuvNetIfWlan1, Collect, &seen, 0), 0);
  // A driver-side stop raises an ApStopped event for wlan1.
  pw::StopAp();
  EXPECT_TRUE(WaitEvents(&seen, nd::kWlanEventApStopped));
  EXPECT_FALSE(pw::Get().ap_running);
  EXPECT_EQ(quvNetEventCallbackDestroy(kQuvNetIfWlan1, 0), 0);
  // Stopping an AP that the driver has already stopped still returns 0.
  EXPECT_EQ(quvNetConfigWlanApStop(kQuvNetIfWlan1), 0);
  // wlan0 cannot act as an access point.
  EXPECT_EQ(quvNetConfigWlanApStart(kQuvNetIfWlan0, &start), kNoDevice);
}

TEST_F(NetDeviceTest, WakeOnWlanSetAndCleared) {
  uint8_t record[100] = {};
  // A 100-byte record enables wake-on-WLAN, and the info then reports enabled with a length of 92.
  ASSERT_EQ(quvNetConfigWlanAdhocSetWakeOnWlan(kQuvNetIfWlan0, record, sizeof record), 0);
  static QuvWlanWakeOnWlanInfo info;
  ASSERT_EQ(quvNetConfigWlanAdhocGetWakeOnWlanInfo(kQuvNetIfWlan0, &info), 0);
  EXPECT_EQ(info.enabled, 1u);
  EXPECT_EQ(info.length, 92u);
  // Clearing reuses the set code with no payload and size 0.
  ASSERT_EQ(quvNetConfigWlanAdhocClearWakeOnWlan(kQuvNetIfWlan0), 0);
  nd::Request r = Last();
  EXPECT_EQ(r.code, 0x60120003u);
  EXPECT_TRUE(r.data_null);
  EXPECT_EQ(r.size, 0u);
  // After clearing, enabled and length both read 0.
  ASSERT_EQ(quvNetConfigWlanAdhocGetWakeOnWlanInfo(kQuvNetIfWlan0, &info), 0);
  EXPECT_EQ(info.enabled, 0u);
  EXPECT_EQ(info.length, 0u);

  QuvWlanWoxEmuSet wox{};
  // The emulated wake setting turns the driver's wox_emu flag on when set and off when cleared.
  ASSERT_EQ(quvNetConfigWlanAdhocWoxEmuSetWakeOnWlan(kQuvNetIfWlan0, &wox), 0);
  EXPECT_TRUE(pw::Get().wox_emu);
  ASSERT_EQ(quvNetConfigWlanAdhocWoxEmuClearWakeOnWlan(kQuvNetIfWlan0), 0);
  EXPECT_FALSE(pw::Get().wox_emu);
}

}  // namespace
