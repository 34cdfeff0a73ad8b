// The social-network service over the account manager itself, started through its own interface
// with a user bound to the scripted account server: the user's cached system token reaches the
// endpoint, a content-restricted or signed-out user is refused before it.
#include <gtest/gtest.h>

#include <string>

#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_request.h"
#include "qon/manager/sns/sns_test_fixture.h"

namespace {

using namespace quvtest::workers;

constexpr const char* kLink = "GET /socialnetwork/api/v1/users/me/accountlink";

class SnsOverAccountManagerTest : public quvtest::sns::SnsAccountTest {
 protected:
  void SetUp() override {
    SnsAccountTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    Start("sns_host_pattern = sns-%s.wild.example.test:" + std::to_string(server_.port()) + "\n");
  }
  size_t EndpointRequests() {
    size_t n = 0;
    for (const Sent& s : Requests()) n += s.target.rfind("/socialnetwork/", 0) == 0;
    return n;
  }
};

TEST_F(SnsOverAccountManagerTest, TheCachedSystemTokenReachesTheEndpoint) {
  SignedIn(true);
  Routes(std::string("{\"") + kLink + "\": {\"status\": 200}}");
  int32_t id = quvQonSnsHulCreateRequest();
  int32_t linked = 0;
  EXPECT_EQ(quvQonSnsHulLinkedStatus(id, kUser, QUV_QON_SNS_SERVICE_YOUTUBE, &linked), 0);
  EXPECT_EQ(linked, 1);
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);  // the token came from the cache: no account-server traffic
  EXPECT_EQ(sent[0].target,
            std::string("/socialnetwork/api/v1/users/me/accountlink?access_token=") +
                kCachedAccess + "&service=youtube");
  EXPECT_EQ(sent[0].Header("Host").rfind("sns-np.wild.example.test", 0), 0u);
  EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
}

TEST_F(SnsOverAccountManagerTest, RestrictedAndSignedOutUsersAreRefusedBeforeTheEndpoint) {
  // The bound user's parental-control record restricts user-generated content.
  SignedIn(true);
  Routes(std::string("{\"") + kLink + "\": {\"status\": 200}}");
  int32_t id = quvQonSnsHulCreateRequest();
  int32_t failed = -1;
  QuvQonSnsFbMissingPermission missing = {};
  QuvQonSnsFacebookAccessTokenResult result = {};
  EXPECT_EQ(quvQonSnsHulFbGetGameAccessToken(id, kUser, "CUSA00001_00", "app", "email", "", &failed,
                                             &missing, &result),
            kQuvQonSnsErrorUgcRestricted);
  int32_t stored = 0;
  EXPECT_EQ(_quvQonSnsRequestGetResultCode(id, &stored), 0);
  EXPECT_EQ(stored, kQuvQonSnsErrorUgcRestricted);
  EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);

  // Signed out: the account manager's answer, stored by the game token as well.
  CachedUser(kUser, true, true);
  id = quvQonSnsHulCreateRequest();
  int32_t linked = 0;
  EXPECT_EQ(quvQonSnsHulLinkedStatus(id, kUser, QUV_QON_SNS_SERVICE_TWITTER, &linked),
            kQuvQonSnsErrorSignedOut);
  EXPECT_EQ(quvQonSnsHulFbGetGameAccessToken(id, kUser, "CUSA00001_00", "app", "email", "", &failed,
                                             &missing, &result),
            kQuvQonSnsErrorSignedOut);
  EXPECT_EQ(_quvQonSnsRequestGetResultCode(id, &stored), 0);
  EXPECT_EQ(stored, kQuvQonSnsErrorSignedOut);
  EXPECT_EQ(EndpointRequests(), 0u);
  EXPECT_EQ(failed, -1);
}

}  // namespace
