// The client side of the social-network service's tests: the test root with its CA list, a frozen
// clock, the environment "np", the network library without a proxy, a signed-in user in the
// account manager's stand-in, and the service started once the test has written its hosts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "qon/common/auth/account_server_fixture.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_account_double.h"

namespace quvtest::sns {

inline constexpr int32_t kUser = 0x10000003;
inline constexpr const char* kToken = "SysT0ken+/=&x";

class SnsClientTest : public quvtest::account::AccountClientTest {
 protected:
  void SetUp() override {
    StartClock();
    if (HasFatalFailure()) return;
    ASSERT_EQ(quvNetInit(), 0);
    quvtest::SetNetCtlState(3);
    quvtest::SetNetCtlProxy({});
    ResetUsers();
    AddUser({kUser, QUV_QON_SIGNIN_STATE_SIGNED_IN, "player1", kToken, false});
  }
  void TearDown() override {
    quvQonSnsHulTerm();
    ResetUsers();
    AccountClientTest::TearDown();
    // Nothing printed carries a token, its bearer value or a URL holding it.
    EXPECT_EQ(log_.Text().find("SysT0ken"), std::string::npos) << log_.Text();
    EXPECT_EQ(log_.Text().find("FbT0ken"), std::string::npos) << log_.Text();
  }

  // "/etc/yolcore.conf", then the service started.
  void Start(const std::string& settings) {
    root_.WriteFile("/etc/yolcore.conf", settings, 0600);
    platform::settings::Reload();
    ASSERT_EQ(quvQonSnsHulInit(), 0);
  }

  static bool WaitFor(const std::function<bool()>& ready) {
    for (int i = 0; i < 3000; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
  }
};

}  // namespace quvtest::sns
