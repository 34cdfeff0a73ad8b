// The client side of the social-network service's tests: the test root with its CA list, a frozen
// clock, the environment "np", the network library without a proxy, and the service started once
// the test has written its hosts. SnsAccountTest adds the account manager itself, started through
// its own interface against the scripted account server, with a signed-in user whose system
// access token is cached.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "qon/common/auth/account_server_fixture.h"
#include "qon/manager/account_workers_fixture.h"
#include "qon/manager/sns/quv_qon_sns.h"

namespace quvtest::sns {

inline constexpr int32_t kUser = 0x10000003;
inline constexpr const char* kToken = "SysT0ken+/=&x";

inline bool WaitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 3000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// Text as a JSON string's inside (quotes, backslashes and line feeds escaped).
inline std::string JsonEscaped(const std::string& text) {
  std::string escaped;
  for (char ch : text) {
    if (ch == '\n') {
      escaped += "\\n";
      continue;
    }
    if (ch == '"' || ch == '\\') escaped += '\\';
    escaped += ch;
  }
  return escaped;
}

// The route members of a status-200 answer of `head` (escaped here) and then `spaces` spaces, as
// the scripted server sends it: "bomb" gzip-compressed while it is sent, "flood" plain with its
// Content-Length.
inline std::string Spaced(const char* how, const std::string& head, uint64_t spaces) {
  return std::string("\"status\": 200, \"") + how + "\": " + std::to_string(spaces) +
         ", \"body\": \"" + JsonEscaped(head) + "\"";
}

// The bytes the scripted server had sent (a flood) or compressed (a bomb) when the `count`-th
// one ended (the client hung up, or it was sent whole), from its lines "<tag> <bytes>";
// UINT64_MAX when it never printed that many.
inline uint64_t SentWhenEnded(const quvtest::Peer& server, const std::string& tag, size_t count) {
  const std::string mark = tag + " ";
  std::string log;
  auto ends = [&] {
    log = server.Log();
    size_t n = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    return n;
  };
  if (!WaitFor([&] { return ends() >= count; })) return UINT64_MAX;
  size_t at = log.find(mark);
  for (size_t i = 1; i < count; ++i) at = log.find(mark, at + 1);
  return std::stoull(log.substr(at + mark.size()));
}

inline void NoTokenPrinted(const quvtest::LogCapture& log) {
  // Nothing printed carries a token, its bearer value or a URL holding it.
  EXPECT_EQ(log.Text().find("SysT0ken"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("FbT0ken"), std::string::npos) << log.Text();
}

class SnsClientTest : public quvtest::account::AccountClientTest {
 protected:
  void SetUp() override {
    StartClock();
    if (HasFatalFailure()) return;
    ASSERT_EQ(quvNetInit(), 0);
    quvtest::SetNetCtlState(3);
    quvtest::SetNetCtlProxy({});
  }
  void TearDown() override {
    quvQonSnsHulTerm();
    AccountClientTest::TearDown();
    NoTokenPrinted(log_);
  }

  // "/etc/yolcore.conf", then the service started.
  void Start(const std::string& settings) {
    root_.WriteFile("/etc/yolcore.conf", settings, 0600);
    platform::settings::Reload();
    ASSERT_EQ(quvQonSnsHulInit(), 0);
  }
};

class SnsAccountTest : public quvtest::workers::AccountWorkersTest {
 protected:
  bool StartsParts() const override { return false; }
  void SetUp() override {
    AccountWorkersTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(quvQonManagerHulInit(), 0);
    ASSERT_EQ(quvQonManagerHulInitSyncUsers(), 0);
    svc_ = QuvQonManager::LoginSvc::GetInstance();
    SignIn(kUser, kToken, false);
  }
  void TearDown() override {
    quvQonSnsHulTerm();
    svc_ = nullptr;
    if (QuvQonManager::IsInitialized()) {
      EXPECT_EQ(quvQonManagerHulTerm(), 0);
    }
    AccountWorkersTest::TearDown();
    NoTokenPrinted(log_);
  }

  // The account manager's settings and these lines, then the service started.
  void Start(const std::string& settings) {
    std::ifstream in(root_.Path("/etc/yolcore.conf"));
    std::stringstream conf;
    conf << in.rdbuf();
    root_.WriteFile("/etc/yolcore.conf", conf.str() + settings, 0600);
    platform::settings::Reload();
    ASSERT_EQ(quvQonSnsHulInit(), 0);
  }

  // The user signed in under an online id of its own ("Player_<user id>"), its system access token
  // `token` cached for an hour, its parental-control record restricting user-generated content or
  // not.
  void SignIn(int32_t user, const char* token, bool ugcRestricted) {
    QuvQonManager::UserContext* ctx = SignedIn(true, 60, user);
    ASSERT_NE(ctx, nullptr);
    quv::qon::MutexHold hold(svc_->mutex());
    std::snprintf(fixed_.id.handle.data, sizeof fixed_.id.handle.data, "Player_%X", unsigned(user));
    QuvQonAccessToken access = {};
    std::strncpy(access.token, token, sizeof access.token - 1);
    access.expiry = NowPlusUs(60 * quvtest::workers::kMinuteUs);
    QuvQonIdToken id = {};
    std::strcpy(id.token, quvtest::workers::kCachedId);
    id.expiry = access.expiry;
    QuvQonVariableAccountInfo variable{};
    variable.age = 20;
    QuvQonParentalControlInfo parental{0, 0, uint8_t(ugcRestricted ? 1 : 0)};
    EXPECT_EQ(ctx->refreshVyrToken(&access, &id, &fixed_, &variable, &parental), 0);
  }
};

}  // namespace quvtest::sns
