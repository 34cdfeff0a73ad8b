// The "Net" entry: a start that fails releases what the entry started before it, so no control's
// thread outlives the socket library.
#include "daemon/net_module.h"

#include <gtest/gtest.h>

#include "net/ctl/quv_netapctl.h"
#include "net/ctl/quv_netctl.h"
#include "net/libnet/quv_net.h"
#include "tests/support/netns.h"

namespace {

TEST(NetModule, AFailedStartOfConnectionControlStopsAccessPointControl) {
  quvtest::NetNs ns;
  QUV_NETNS_START_OR_SKIP(ns);
  // Connection control already runs (on the socket library, which starts once per process), so
  // the entry's own start of it is refused.
  ASSERT_EQ(quvNetInit(), 0);
  ASSERT_EQ(quvNetCtlInitHul(0x8000, 20, 0x8000, 20), 0);
  EXPECT_EQ(quv::daemon::netInit(), kQuvNetCtlErrorInitialized);
  int state = -1;
  EXPECT_EQ(quvNetApctlGetStateHul(&state), kQuvNetApctlErrorNotInitialized);
  EXPECT_EQ(quvNetCtlTermHul(), 0);

  // From nothing the entry starts both controls, and its term stops both.
  ASSERT_EQ(quv::daemon::netInit(), 0);
  EXPECT_EQ(quvNetApctlGetStateHul(&state), 0);
  EXPECT_EQ(quvNetCtlGetState(&state), 0);
  EXPECT_EQ(quv::daemon::netTerm(), 0);
  EXPECT_EQ(quvNetApctlGetStateHul(&state), kQuvNetApctlErrorNotInitialized);
  EXPECT_EQ(quvNetCtlGetState(&state), kQuvNetCtlErrorNotInitialized);
}

}  // namespace
