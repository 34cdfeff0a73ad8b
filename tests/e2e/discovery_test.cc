// The daemon binary in a private network: its "DeviceDiscovery" module answers a search on UDP
// port 987 and boots the main system on a valid wake request, straight from the discovery thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/regmgr_format.h"
#include "tests/e2e/netns_daemon.h"
#include "tests/support/netns.h"
#include "tests/support/peer_socket.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

constexpr uint32_t kKeyHostName = 0x51E6241D;
constexpr uint32_t kKeyWakeSwitch = 0xECD1E024;
constexpr uint32_t kKeyNumericCredential = 0x857FA3F0;  // the second numeric slot

using e2e::Daemon;

// A local user bound to an account whose credentials the account manager stored: the registry's
// user slot 0 and its account id, and the two credential files written byte by byte (the layout
// of "auth.dat" version 2 and "account.dat" version 1).
constexpr uint32_t kKeyUserId = 0x2A447CA1;
constexpr uint32_t kKeyUserName = 0x239D256C;
constexpr uint32_t kKeyUserAccount = 0x1AA7692D;
constexpr uint32_t kKeyQonEnv = 0x3D9D276C;
constexpr uint32_t kKeyNetworkOffset = 0xEB46E324;
constexpr uint32_t kKeyPhoneAddress = 0x43EC2FC4;  // the first registered device
constexpr int32_t kUser = 0x10000003;
constexpr uint64_t kAccountId = 123456789012u;
constexpr char kMAccount[] = "6f1c2d3e4b5a69788796a5b4c3d2e1f0";
constexpr uint64_t kFarExpiry = 70000000000000000u;  // about the year 2200

template <typename T>
void Put(std::string& image, size_t at, T value) {
  std::memcpy(image.data() + at, &value, sizeof value);
}
void PutText(std::string& image, size_t at, const char* text) {
  std::memcpy(image.data() + at, text, std::strlen(text));
}
void StoreCredentials(const quvtest::TempRoot& root) {
  std::string auth(1176, '\0');
  Put<uint32_t>(auth, 0, 2);
  PutText(auth, 4, "np");
  PutText(auth, 24, "stored-sso-token-1");
  Put<uint64_t>(auth, 1056, kFarExpiry);
  PutText(auth, 1064, "Player_One");
  PutText(auth, 1064 + 24, "drom");
  root.WriteFile("/system_data/priv/home/10000003/qon/auth.dat", auth, 0600);
  std::string account(200, '\0');
  Put<uint32_t>(account, 0, 1);
  Put<uint64_t>(account, 8, kAccountId);
  PutText(account, 16, kMAccount);
  PutText(account, 8 + 73, "Player_One");
  PutText(account, 8 + 73 + 24, "drom");
  root.WriteFile("/user/home/10000003/qon/account.dat", account, 0600);
}

TEST(DiscoveryDaemon, AnswersASearchAndBootsOnAValidWakeRequestWithoutModuleTerms) {
  quvtest::NetNs ns;
  QUV_NETNS_START_OR_SKIP(ns);
  ASSERT_TRUE(ns.AddLink("eth0", "10.77.0.1/24", "10.77.0.2/24"));
  ASSERT_EQ(ns.Shell("ip -n $NS link set eth0 address 02:aa:bb:cc:dd:01"), 0);

  quvtest::TempRoot root;
  quvtools::RegImage image;
  image.entries = {
      quvtools::StrEntry(kKeyHostName, "Living-Room"),
      quvtools::IntEntry(kKeyWakeSwitch, 1),
      quvtools::IntEntry(kKeyNumericCredential, 31337),
  };
  std::string error;
  ASSERT_TRUE(quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error))
      << error;

  Daemon daemon(root.dir());
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.WaitForOutput("[QuvYolCore] Completed initialization\n")) << daemon.Output();

  quvtest::PeerUdp phone(ns, "10.77.0.2");
  ASSERT_TRUE(phone.ok());
  std::string answer;
  // The thread may still be binding its socket just after start: ask again until it answers.
  for (int i = 0; i < 300 && answer.empty(); ++i) {
    ASSERT_TRUE(phone.SendTo("10.77.0.1", 987, "SRCH * HTTP/1.1\n"));
    phone.Receive(&answer, 100);
  }
  EXPECT_EQ(answer,
            "HTTP/1.1 620 Server Standby\nhost-id:02AABBCCDD01\nhost-type:Drom\n"
            "host-name:Living-Room\nhost-request-port:997\n"
            "device-discovery-protocol-version:00010010\n");

  // A wrong number changes nothing; the registered one boots the main system.
  ASSERT_TRUE(
      phone.SendTo("10.77.0.1", 987, "WAKEUP * HTTP/1.1\nauth-type:R\nuser-credential:31338\n"));
  ASSERT_TRUE(phone.SendTo("10.77.0.1", 987, "SRCH * HTTP/1.1\n"));
  ASSERT_TRUE(phone.Receive(&answer, 5000));
  EXPECT_EQ(daemon.WaitExit(0), -1);
  ASSERT_TRUE(
      phone.SendTo("10.77.0.1", 987, "WAKEUP * HTTP/1.1\nauth-type:R\nuser-credential:31337\r\n"));
  EXPECT_EQ(daemon.WaitExit(30), 0) << daemon.Output();

  std::string out = daemon.Output();
  // Another thread may log between the two lines: the hand-over follows the request.
  size_t request = out.find("[yol shutdown] boot MainSoC. (request by companion app)\n");
  ASSERT_NE(request, std::string::npos) << out;
  EXPECT_NE(out.find("[yol boot] request=1 cause=2 flags=0x08004100\n", request), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Start shutdown sequence"), std::string::npos) << out;
  EXPECT_EQ(out.find("[QuvYolCore] Finalize"), std::string::npos) << out;
}

TEST(DiscoveryDaemon, CompanionWakeForASignedInUsersMasterAccountId) {
  quvtest::NetNs ns;
  QUV_NETNS_START_OR_SKIP(ns);
  ASSERT_TRUE(ns.AddLink("eth0", "10.77.0.1/24", "10.77.0.2/24"));
  ASSERT_EQ(ns.Shell("ip -n $NS link set eth0 address 02:aa:bb:cc:dd:01"), 0);
  // The phone's hardware address is the registered device's.
  ASSERT_EQ(ns.Shell("ip -n $PEER link set p-eth0 address 02:aa:bb:cc:dd:02"), 0);
  quvtest::PeerUdp phone(ns, "10.77.0.2");
  ASSERT_TRUE(phone.ok());

  quvtest::TempRoot root;
  StoreCredentials(root);
  quvtools::RegImage image;
  uint64_t account = kAccountId;
  image.entries = {
      quvtools::StrEntry(kKeyHostName, "Living-Room"),
      quvtools::IntEntry(kKeyWakeSwitch, 1),
      quvtools::IntEntry(kKeyUserId, kUser),
      quvtools::StrEntry(kKeyUserName, "Owner"),
      quvtools::BinEntry(kKeyUserAccount, std::string(reinterpret_cast<const char*>(&account), 8)),
      quvtools::StrEntry(kKeyQonEnv, "np"),
      quvtools::BinEntry(kKeyNetworkOffset, std::string(8, '\0')),
      quvtools::BinEntry(kKeyPhoneAddress, std::string("\x02\xaa\xbb\xcc\xdd\x02", 6)),
  };
  std::string error;
  ASSERT_TRUE(quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error))
      << error;

  Daemon daemon(root.dir());
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.WaitForOutput("[QuvYolCore] Completed initialization\n")) << daemon.Output();
  EXPECT_NE(daemon.Output().find("[QuvYolCore] VyrCore "), std::string::npos) << daemon.Output();
  EXPECT_NE(daemon.Output().find("[QuvVyrCore] _quvVyrCoreInit() quvQonSnsHulInit() finished"),
            std::string::npos);

  std::string answer;
  for (int i = 0; i < 300 && answer.empty(); ++i) {
    ASSERT_TRUE(phone.SendTo("10.77.0.1", 987, "SRCH * HTTP/1.1\n"));
    phone.Receive(&answer, 100);
  }
  ASSERT_FALSE(answer.empty());
  // Another master account id changes nothing; the user's boots the main system.
  const std::string head = "WAKEUP * HTTP/1.1\nauth-type:C\nuser-credential:";
  ASSERT_TRUE(phone.SendTo("10.77.0.1", 987, head + "someone-else\n"));
  ASSERT_TRUE(phone.SendTo("10.77.0.1", 987, "SRCH * HTTP/1.1\n"));
  ASSERT_TRUE(phone.Receive(&answer, 5000));
  EXPECT_EQ(daemon.WaitExit(0), -1);
  ASSERT_TRUE(phone.SendTo("10.77.0.1", 987, head + kMAccount + "\n"));
  EXPECT_EQ(daemon.WaitExit(30), 0) << daemon.Output();
  EXPECT_NE(daemon.Output().find("[yol shutdown] boot MainSoC. (request by companion app)\n"),
            std::string::npos)
      << daemon.Output();
}

}  // namespace
