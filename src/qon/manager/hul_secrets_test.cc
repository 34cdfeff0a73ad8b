// A user's credentials stay the user's: after one user signs out and is unbound, the sign-in of
// another user, and every request after it, carries no cookie of the first one, neither the
// sign-on cookie the client set nor one the server sent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qon/manager/hul_test_fixture.h"

namespace {

using namespace quvtest::workers;
using namespace QuvQonManager;

class HulSecretsTest : public HulCallsTest {
 protected:
  // The token route answers with this sign-on token, and sets it and a session cookie of the
  // server's own as cookies too.
  void TokenFor(const std::string& sso, const std::string& session) {
    std::string body = TokenBody();
    body.replace(body.find(kSso), std::strlen(kSso), sso);
    AllRoutes(200, body,
              R"(, "headers": [["Set-Cookie", "qonsso=)" + sso +
                  R"(; Path=/"], ["Set-Cookie", "session=)" + session + R"(; Path=/"]])");
  }
  // A password sign-in bound to the user: 0 or the first failure.
  int32_t BindUser(int32_t user, const char* login) {
    QuvQonLoginId id = {};
    std::strcpy(id.id, login);
    int32_t req = Request();
    QuvQonId qonId = {};
    uint64_t accountId = 0;
    int32_t rc = quvQonManagerHulBind(req, 0, nullptr, &id, &password_, &qonId, &accountId);
    if (rc >= 0) rc = quvQonManagerHulBindCompleted(req, user);
    EXPECT_EQ(quvQonManagerHulDeleteRequest(req), 0);
    return rc;
  }
};

TEST_F(HulSecretsTest, ASignedOutUsersCookiesNeverRideOnAnotherUsersRequests) {
  const std::string ssoA = "SsoOfUserA-5c1e0b7d", sessionA = "SessionOfUserA-88f1";
  const std::string ssoB = "SsoOfUserB-0a9d3e42", sessionB = "SessionOfUserB-71c4";
  const int32_t userA = kUser, userB = kUser + 1;
  // A signs in, fetches a ticket, signs out and is unbound.
  TokenFor(ssoA, sessionA);
  ASSERT_EQ(BindUser(userA, "a@mail.example"), 0);
  QuvQonId qonIdA = {};
  ASSERT_EQ(quvQonManagerHulGetQonId(userA, &qonIdA), 0);
  int32_t req = Request();
  uint32_t len = 0;
  EXPECT_EQ(quvQonManagerHulGetTicket(req, &qonIdA, nullptr, &len), 0);
  EXPECT_EQ(quvQonManagerHulDeleteRequest(req), 0);
  EXPECT_EQ(quvQonManagerHulSignout(userA), 0);
  EXPECT_EQ(quvQonManagerHulUnbind(userA), 0);
  std::vector<Sent> sentA = Requests();
  ASSERT_EQ(sentA.size(), 5u);
  EXPECT_EQ(sentA[1].Header("Cookie"), "qonsso=" + ssoA) << "A's authorization request";

  // B, another account, signs in on the same worker, then asks for a token and a ticket.
  TokenFor(ssoB, sessionB);
  EditRoutes([](std::string& routes) {
    routes.replace(routes.find("123456789012"), 12, "222222222222");
    routes.replace(routes.find("Player_One"), 10, "Player_Two");
  });
  ASSERT_EQ(BindUser(userB, "b@mail.example"), 0);
  QuvQonOnlineId onlineB = {};
  std::strcpy(onlineB.data, "Player_Two");
  QuvQonId qonIdB = {};
  ASSERT_EQ(quvQonManagerHulGetQonId(userB, &qonIdB), 0);
  req = Request();
  QuvQonAccessToken access = {};
  QuvQonIdToken idToken = {};
  EXPECT_EQ(quvQonManagerHulUpdateHulToken(req, &onlineB, &access, &idToken), 0);
  EXPECT_EQ(quvQonManagerHulClearUsedFlag(req), 0);
  len = 0;
  EXPECT_EQ(quvQonManagerHulGetTicket(req, &qonIdB, nullptr, &len), 0);
  EXPECT_EQ(quvQonManagerHulDeleteRequest(req), 0);

  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), sentA.size() + 8);
  // B's password grant, field by field: no cookie at all.
  const Sent& grant = sent[sentA.size()];
  EXPECT_EQ(grant.method + " " + grant.target, kToken);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Host", "auth-np.wild.example.test:" + std::to_string(server_.port())},
      {"User-Agent", "QonManager-agent/1.0.0 libhttp/0.00 (Zentrova 4)"},
      {"Connection", "close"},
      {"Content-Length", std::to_string(grant.body.size())},
  };
  EXPECT_EQ(grant.headers, expected);
  for (size_t i = sentA.size(); i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].method + " " + sent[i].target);
    for (const auto& [name, value] : sent[i].headers) {
      EXPECT_EQ(value.find(ssoA), std::string::npos) << name;
      EXPECT_EQ(value.find(sessionA), std::string::npos) << name;
      EXPECT_EQ(value.find(sessionB), std::string::npos) << name << ": a server's cookie kept";
    }
    // Only an authorization request carries the sign-on cookie, and it is B's.
    bool authorize = sent[i].target.rfind("/2.0/oauth/authorize", 0) == 0;
    EXPECT_EQ(sent[i].Header("Cookie"), authorize ? "qonsso=" + ssoB : "(none)");
  }
  explicit_bzero(&access, sizeof access);
  explicit_bzero(&idToken, sizeof idToken);
}

}  // namespace
