// A user's credentials stay the user's: after one user signs out and is unbound, the sign-in of
// another user, and every request after it, carries no cookie of the first one, neither the
// sign-on cookie the client set nor one the server sent. And they do not outlive their use: after
// a sign-out, and after term, no token, code, ticket, password or login id is anywhere in the
// process's memory. A FIFO planted at a user's file never holds the start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qon/common/thread.h"
#include "qon/manager/hul_test_fixture.h"
#include "tests/support/process_memory.h"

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

// The secrets of one sign-in, masked (tests/support/process_memory.h): the test never holds them.
struct Secrets {
  enum { kSso, kAccess, kId, kCode, kTicket, kLogin, kPassword, kCount };
  std::vector<std::string> masked;
  explicit Secrets(uint32_t seed) {
    const struct {
      const char* prefix;
      size_t length;
    } kinds[kCount] = {{"sso-", 48},    {"access-", 48}, {"id-", 64},      {"code-", 48},
                       {"ticket-", 64}, {"login-", 40},  {"password-", 32}};
    for (uint32_t k = 0; k < kCount; ++k) {
      masked.push_back(quvtest::MaskedSecret(kinds[k].prefix, kinds[k].length, seed * 16 + k));
    }
  }
};

class HulMemoryTest : public HulCallsTest {
 protected:
  // Every route answered with the secrets, gzip-compressed when asked; a helper process unmasks
  // them into the routes file.
  void SecretRoutes(const Secrets& s, bool gzip) {
    const std::string coded = gzip ? R"("gzip": true, )" : "";
    std::string routes = std::string(R"({")") + kToken + R"(": {)" + coded +
                         R"("status": 200, "body": "{\"token_type\":\"Bearer\",)"
                         R"(\"scope\":\"openid\",\"qonsso_token\":\"qonsso=@@0@@; )"
                         R"(Max-Age=3600\",\"expires_in\":3600,\"id_token\":\"@@2@@\",)"
                         R"(\"access_token\":\"@@1@@\"}"}, ")" +
                         kAuthorize +
                         R"(": {"status": 302, "headers": [["Location", "zirun://local/hul?)"
                         R"(code=x"], ["X-QON-GRANT-CODE", "@@3@@"]]}, ")" +
                         kUserInfoPath + R"(": {"status": 200, "body": ")" + UserInfoBody() +
                         R"("}, ")" + kTicketPath + R"(": {)" + coded +
                         R"("status": 200, "headers": [["X-QON-Status", "OK"]], "body": )"
                         R"("@@4@@"}, ")" +
                         kMemberTypePath +
                         R"(": {"status": 200, "body": "{\"member_type\":\"trial\"}"}})";
    std::string tmpl = routes_ + ".template";
    std::ofstream(tmpl) << routes;
    std::string command =
        "python3 -c 'import os, sys; t = open(sys.argv[1]).read()\n"
        "for i, h in enumerate(sys.argv[3:]):\n"
        "  t = t.replace(\"@@%d@@\" % i, bytes(b ^ 0x5A for b in bytes.fromhex(h)).decode())\n"
        "open(sys.argv[2] + \".new\", \"w\").write(t); os.replace(sys.argv[2] + \".new\", "
        "sys.argv[2])' '" +
        tmpl + "' '" + routes_ + "'";
    for (int k = Secrets::kSso; k <= Secrets::kTicket; ++k) {
      command += " " + quvtest::MaskedHex(s.masked[size_t(k)]);
    }
    ASSERT_EQ(quvtest::Run(command), 0);
  }
  // A password sign-in bound to the user, then every operation that brings a secret: the cached
  // token, a ticket, a token update and an authorization code. What the calls hand out is wiped,
  // with its traces on the test's own thread.
  void SignInAndUse(const Secrets& s) {
    QuvQonLoginId login = {};
    QuvQonPassword password = {};
    quvtest::Unmask(s.masked[Secrets::kLogin], login.id);
    quvtest::Unmask(s.masked[Secrets::kPassword], password.password);
    int32_t req = Request();
    QuvQonId qonId = {};
    uint64_t accountId = 0;
    EXPECT_EQ(quvQonManagerHulBind(req, 0, nullptr, &login, &password, &qonId, &accountId), 0);
    explicit_bzero(&login, sizeof login);
    explicit_bzero(&password, sizeof password);
    EXPECT_EQ(quvQonManagerHulBindCompleted(req, kUser), 0);
    EXPECT_EQ(quvQonManagerHulClearUsedFlag(req), 0);

    QuvQonAccessToken access = {};
    QuvQonIdToken idToken = {};
    EXPECT_EQ(quvQonManagerHulGetHulToken(req, &online_, &access, &idToken), 0);
    EXPECT_EQ(quvQonManagerHulClearUsedFlag(req), 0);
    char ticket[256] = {};
    uint32_t len = sizeof ticket;
    EXPECT_EQ(quvQonManagerHulGetTicket(req, &qonId, ticket, &len), 0);
    EXPECT_EQ(len, s.masked[Secrets::kTicket].size());
    EXPECT_EQ(quvQonManagerHulClearUsedFlag(req), 0);
    EXPECT_EQ(quvQonManagerHulUpdateHulToken(req, &online_, &access, &idToken), 0);
    EXPECT_EQ(quvQonManagerHulClearUsedFlag(req), 0);
    QuvQonAuthorizationCode code = {};
    EXPECT_EQ(quvQonManagerHulGetAuthorizationCode(req, &online_, &client_,
                                                   "https://app.example/cb", "openid", &code),
              0);
    EXPECT_EQ(std::strlen(code.code), s.masked[Secrets::kCode].size());
    EXPECT_EQ(quvQonManagerHulDeleteRequest(req), 0);
    explicit_bzero(&access, sizeof access);
    explicit_bzero(&idToken, sizeof idToken);
    explicit_bzero(ticket, sizeof ticket);
    explicit_bzero(&code, sizeof code);
    // They passed through this thread's registers and dead frames as well.
    quv::qon::WipeThreadResidue();
  }
  // Where the secrets stand, by name.
  static std::vector<std::string> Found(const std::vector<const Secrets*>& sets) {
    static const char* const kNames[Secrets::kCount] = {
        "sso token", "access token", "id token", "grant code", "ticket", "login id", "password"};
    std::vector<std::string> all;
    for (const Secrets* set : sets) all.insert(all.end(), set->masked.begin(), set->masked.end());
    std::vector<std::string> found;
    for (const std::string& hit : quvtest::FindInProcessMemory(all)) {
      size_t index = std::stoul(hit);
      found.push_back(kNames[index % Secrets::kCount] + hit.substr(hit.find(' ')));
    }
    return found;
  }
};

TEST_F(HulMemoryTest, NoSecretOutlivesASignOutOrTerm) {
  Secrets first(1), second(2);
  // A signed-in user who signs out.
  SecretRoutes(first, false);
  SignInAndUse(first);
  EXPECT_EQ(quvQonManagerHulSignout(kUser), 0);
  EXPECT_EQ(Found({&first}), std::vector<std::string>{}) << "after the sign-out";

  // Another sign-in of the same user, its tokens and ticket in compressed answers, still signed in
  // at term.
  EXPECT_EQ(quvQonManagerHulUnbind(kUser), 0);
  SecretRoutes(second, true);
  SignInAndUse(second);
  Stop();
  EXPECT_EQ(Found({&first, &second}), std::vector<std::string>{}) << "after term";
}

class HulStartTest : public HulCallsTest {
 protected:
  bool StartsAtSetUp() const override { return false; }
};

// A FIFO planted at a user's "auth.dat": the start does not wait on it and the user reads as not
// cached, where the file itself (as a crash leaves it) signs the user in.
TEST_F(HulStartTest, AFifoAtTheAuthFileNeitherHoldsTheStartNorSignsTheUserIn) {
  const std::string auth = "/system_data/priv/home/10000003/qon/auth.dat";
  Start();
  SignedIn(true);
  const std::string stored = root_.ReadFile(auth);  // term erases the token: kept as a crash would
  Stop();
  root_.WriteFile(auth, stored, 0600);
  Start();
  QuvQonSigninState state = 0;
  EXPECT_EQ(quvQonManagerHulGetSigninState(kUser, &state), 0);
  EXPECT_EQ(state, QUV_QON_SIGNIN_STATE_SIGNED_IN) << "the stored token is read";
  Stop();

  ASSERT_EQ(quvtest::Run("rm '" + root_.Path(auth) + "' && mkfifo '" + root_.Path(auth) + "'"), 0);
  std::packaged_task<void()> start([&] { Start(); });
  std::future<void> started = start.get_future();
  auto began = std::chrono::steady_clock::now();
  std::thread starter(std::move(start));
  // A bound only against a hang: then the FIFO is opened for writing, which lets the start go on.
  bool returned = started.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  auto took = std::chrono::steady_clock::now() - began;
  if (!returned) {
    int fd = open(root_.Path(auth).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  starter.join();
  EXPECT_TRUE(returned) << "the start waited on the FIFO";
  RecordProperty("start_ms",
                 int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(quvQonManagerHulGetSigninState(kUser, &state), 0);
  EXPECT_EQ(state, QUV_QON_SIGNIN_STATE_SIGNED_OUT) << "not cached";
}

}  // namespace
