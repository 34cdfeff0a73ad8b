// The daemon binary in a private network: its "DeviceDiscovery" module answers a search on UDP
// port 987 and boots the main system on a valid wake request, straight from the discovery thread.
#include <gtest/gtest.h>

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

}  // namespace
