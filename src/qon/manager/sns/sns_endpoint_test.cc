// The calls to the social-network endpoint against the scripted TLS server
// (tests/support/commerce_server.py, the test CA's wildcard certificate), the user's system token
// from the account manager itself.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/quv_http.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_internal.h"
#include "qon/manager/sns/sns_memory.h"
#include "qon/manager/sns/sns_request.h"
#include "qon/manager/sns/sns_test_fixture.h"

namespace {

using quvtest::account::Sent;

// Short name for the code that bad ids, reused requests and malformed parameters all answer below.
constexpr int32_t kInvalid = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
using quvtest::sns::kToken;
using quvtest::sns::kUser;
// Registered users beside kUser: one signed out, one never signed up, one restricted.
constexpr int32_t kOut = kUser + 2;
constexpr int32_t kNone = kUser + 1;
constexpr int32_t kKid = kUser + 3;
// The endpoint's path prefix; Route and every expected target are built on it.
constexpr const char* kBase = "/socialnetwork/api/v1/";

using quvtest::sns::WaitFor;

// The endpoint's own server beside the account server: Routes, Requests and Stalls name the
// endpoint's.
class SnsEndpointTest : public quvtest::sns::SnsAccountTest {
 protected:
  // The base fixture's account server comes first. Then the endpoint's TLS server starts, reading
  // its routes from snsRoutes_. Only then is the service started, with a host pattern aimed at
  // that server's port. A fatal failure or skip in the base stops everything after it.
  void SetUp() override {
    SnsAccountTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    snsRoutes_ = root_.Path("/sns_routes.json");
    // The route file holds an empty table before the server is launched with it.
    Routes("{}");
    ASSERT_TRUE(sns_.StartPython(
        "commerce_server.py",
        {"--cert", certs_.Path("wildcard-chain.pem"), "--key", certs_.Path("wildcard.key"),
         "--fixtures", std::string(QUV_SOURCE_ROOT) + "/src/qon/manager/sns/testdata", "--routes",
         snsRoutes_}))
        << sns_.why();
    Start("sns_host_pattern = sns-%s.wild.example.test:" + std::to_string(sns_.port()) + "\n");
  }
  // The base's teardown runs before the endpoint server stops.
  void TearDown() override {
    SnsAccountTest::TearDown();
    sns_.Stop();
  }

  // Overwrites the whole route table, so each call drops every earlier route. The temporary stream
  // closes at the end of the statement, so the file is complete before the next request goes out.
  void Routes(const std::string& json) { std::ofstream(snsRoutes_) << json; }
  // One route: the path after the base, its answer's members.
  void Route(const std::string& method, const std::string& path, const std::string& answer) {
    // For example, Route("GET", "countries/US", "\"status\": 200") writes {"GET
    // /socialnetwork/api/v1/countries/US": {"status": 200}}.
    Routes("{\"" + method + " " + kBase + path + "\": {" + answer + "}}");
  }

  // Parses the endpoint server's log; the account server's requests are read through
  // AccountServerTest::Requests.
  std::vector<Sent> Requests() { return quvtest::account::ParseRequests(sns_.Log()); }
  // How often the endpoint's server printed `mark`.
  size_t Printed(const std::string& mark) {
    const std::string log = sns_.Log();
    size_t n = 0;
    // The search restarts one character after each match, so overlapping matches also count.
    for (size_t at = 0; (at = log.find(mark, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  size_t Stalls() { return Printed("STALL"); }
  // Runs the link-status call for kUser on a request of its own, and checks the delete whatever
  // the call answered.
  int32_t Linked(int32_t* linked, int32_t service = QUV_QON_SNS_SERVICE_TWITTER) {
    int32_t id = quvQonSnsHulCreateRequest();
    int32_t rc = quvQonSnsHulLinkedStatus(id, kUser, service, linked);
    EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
    return rc;
  }

  quvtest::Peer sns_;
  std::string snsRoutes_;
};

TEST_F(SnsEndpointTest, EachCallSendsItsExactRequest) {
  // One route per path. The Facebook and Twitter token calls share the mastertoken answer, whose
  // body carries token, ttlSecs and secret, so both succeed from it.
  Routes(std::string("{") + "\"GET " + kBase + "users/me/accountlink\": {\"status\": 204}," +
         "\"POST " + kBase + "users/me/opengraph\": {\"status\": 200, \"body\": \"{}\"}," +
         "\"GET " + kBase + "countries/US\": {\"status\": 200, \"body\": \"[]\"}," + "\"GET " +
         kBase +
         "users/me/accountlink/mastertoken\": {\"status\": 200, \"body\": "
         "\"{\\\"token\\\":\\\"a\\\",\\\"ttlSecs\\\":5,\\\"secret\\\":\\\"s\\\"}\"}," +
         "\"GET " + kBase +
         "users/me/accountlink/token\": {\"status\": 200, \"body\": "
         "\"{\\\"token\\\":\\\"t\\\",\\\"ttlSecs\\\":9}\"}}");
  // Preset to 7 so that the 204 answer is seen to write 0.
  int32_t linked = 7;
  EXPECT_EQ(Linked(&linked, QUV_QON_SNS_SERVICE_USTREAM), 0);
  EXPECT_EQ(linked, 0);
  int32_t id = quvQonSnsHulCreateRequest();
  QuvQonSnsPostOpenGraphParam og = {};
  std::strcpy(og.action, R"({"og":"like"})");
  QuvQonSnsPostOpenGraphResult ogResult = {};
  EXPECT_EQ(quvQonSnsHulPostOpenGraph(id, kUser, &og, &ogResult), 0);
  EXPECT_STREQ(ogResult.text, "{}");
  id = quvQonSnsHulCreateRequest();
  // The letters are lowercase here, yet the expected target has countries/US, so the path goes out
  // upper-cased.
  QuvQonCountryCode country = {{'u', 's'}, 0, 0};
  QuvQonSnsCheckServiceAvailabilityResult availability = {};
  EXPECT_EQ(quvQonSnsHulCheckServiceAvailability(id, &country, &availability), 0);
  id = quvQonSnsHulCreateRequest();
  QuvQonSnsFacebookAccessTokenResult fb = {};
  EXPECT_EQ(quvQonSnsHulFbGetSystemAccessToken(id, kUser, &fb), 0);
  EXPECT_STREQ(fb.token, "a");
  EXPECT_EQ(fb.ttlSecs, 5);
  id = quvQonSnsHulCreateRequest();
  QuvQonSnsTwitterAccessToken tw = {};
  EXPECT_EQ(quvQonSnsHulTwGetSystemAccessToken(id, kUser, &tw), 0);
  EXPECT_STREQ(tw.token, "a");
  EXPECT_STREQ(tw.secret, "s");
  id = quvQonSnsHulCreateRequest();
  QuvQonSnsYouTubeGetTitleAccessTokenParam yt = {};
  // Shows how the query is encoded: "app&1" goes out as app%261 and "a b" as a%20b. The empty
  // allow adds no parameter at all.
  std::strcpy(yt.appId, "app&1");
  std::strcpy(yt.scope, "a b");
  QuvQonSnsYouTubeAccessToken ytResult = {};
  EXPECT_EQ(quvQonSnsHulYtGetTitleAccessToken(id, kUser, &yt, &ytResult), 0);
  EXPECT_STREQ(ytResult.token, "t");
  EXPECT_EQ(ytResult.ttlSecs, 9);

  const std::string bearer = std::string("Bearer ") + kToken;
  struct Expect {
    const char* method;
    std::string target;
    bool bearer;
  };
  // Listed in call order. Only the link-status call carries the system token in its query,
  // percent-encoded. Open graph and the three token calls carry it as a Bearer header, and
  // availability carries none.
  const Expect expected[] = {
      {"GET",
       std::string(kBase) +
           "users/me/accountlink?access_token=SysT0ken%2B%2F%3D%26x&service=ustream",
       false},
      {"POST", std::string(kBase) + "users/me/opengraph", true},
      {"GET", std::string(kBase) + "countries/US", false},
      {"GET", std::string(kBase) + "users/me/accountlink/mastertoken?service=facebook", true},
      {"GET", std::string(kBase) + "users/me/accountlink/mastertoken?service=twitter", true},
      {"GET",
       std::string(kBase) + "users/me/accountlink/token?service=youtube&appId=app%261&scope=a%20b",
       true},
  };
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), std::size(expected));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].method, expected[i].method);
    EXPECT_EQ(sent[i].target, expected[i].target);
    // Header answers "(none)" for a header the request lacked.
    EXPECT_EQ(sent[i].Header("Authorization"), expected[i].bearer ? bearer : "(none)");
    EXPECT_NE(sent[i].Header("Connection"), "keep-alive");
    EXPECT_NE(sent[i].Header("User-Agent").find("QonSns-agent/1.0.0"), std::string::npos);
  }
  // Only the open-graph POST has a body; it is sent as given, with JSON content type and Accept.
  EXPECT_EQ(sent[1].body, R"({"og":"like"})");
  EXPECT_EQ(sent[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].Header("Accept"), "application/json");
}

TEST_F(SnsEndpointTest, LinkStatusByTheAnswersStatus) {
  struct Case {
    int status;
    int32_t rc;
    int32_t linked;
  };
  // 200 means linked and 204 not linked. 307 and 500 fail with their own codes and leave linked at
  // its preset -1.
  for (const Case& c : {Case{200, 0, 1}, Case{204, 0, 0}, Case{307, kQuvQonSnsErrorNotLinked, -1},
                        Case{500, kQuvQonSnsErrorServerOther, -1}}) {
    SCOPED_TRACE(c.status);
    // A redirect is handed back, not followed.
    Route("GET", "users/me/accountlink",
          "\"status\": " + std::to_string(c.status) +
              ", \"headers\": [[\"Location\", \"/elsewhere\"]]");
    // Exactly one new request per case shows that the 307's Location was not followed.
    size_t before = Requests().size();
    int32_t linked = -1;
    EXPECT_EQ(Linked(&linked), c.rc);
    EXPECT_EQ(linked, c.linked);
    EXPECT_EQ(Requests().size(), before + 1);
  }
  // An unknown service: refused once the token is there, nothing sent.
  int32_t linked = -1;
  size_t before = Requests().size();
  // Service 4 is one past QUV_QON_SNS_SERVICE_USTREAM.
  EXPECT_EQ(Linked(&linked, 4), kInvalid);
  EXPECT_EQ(Requests().size(), before);
}

TEST_F(SnsEndpointTest, ServerCodesInSuccessAnswers) {
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    int32_t rc;
  };
  // Status 201 counts as success, yet a code member decides the result. A positive code maps to a
  // fixed error: kQuvQonSnsErrorServer for open graph, kQuvQonSnsErrorServerOther for Twitter. A
  // negative code is returned unchanged, so -7 answers -7.
  const Case cases[] = {
      {"open graph, positive", "users/me/opengraph", R"({"code":5,"message":"no"})",
       kQuvQonSnsErrorServer},
      {"open graph, negative", "users/me/opengraph", R"({"code":-7})", -7},
      {"twitter, positive", "users/me/accountlink/mastertoken", R"({"code":12})",
       kQuvQonSnsErrorServerOther},
      {"twitter, negative", "users/me/accountlink/mastertoken", R"({"code":-9,"token":"x"})", -9},
      {"facebook without ttlSecs", "users/me/accountlink/mastertoken", R"({"token":"abc"})",
       kQuvQonSnsErrorServer},
      // A member a success needs is missing: the same code for every service.
      {"twitter without secret", "users/me/accountlink/mastertoken", R"({"token":"abc"})",
       kQuvQonSnsErrorServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string method = c.path == "users/me/opengraph" ? "POST" : "GET";
    std::string escaped;
    // Only quotes are escaped to embed the body in a JSON string; none of these bodies holds a
    // backslash.
    for (char ch : c.body) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    Route(method, c.path, "\"status\": 201, \"body\": \"" + escaped + "\"");
    int32_t id = quvQonSnsHulCreateRequest();
    std::string what = c.what;
    int32_t rc = 0;
    if (what.rfind("open graph", 0) == 0) {
      QuvQonSnsPostOpenGraphParam og = {};
      QuvQonSnsPostOpenGraphResult result = {};
      rc = quvQonSnsHulPostOpenGraph(id, kUser, &og, &result);
    } else if (what.rfind("twitter", 0) == 0) {
      QuvQonSnsTwitterAccessToken result = {};
      rc = quvQonSnsHulTwGetSystemAccessToken(id, kUser, &result);
    } else {
      QuvQonSnsFacebookAccessTokenResult result = {};
      rc = quvQonSnsHulFbGetSystemAccessToken(id, kUser, &result);
      // Even with ttlSecs missing, the token is already written: "abc" is expected alongside
      // kQuvQonSnsErrorServer.
      EXPECT_STREQ(result.token, "abc");
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
  }
}

TEST_F(SnsEndpointTest, AvailabilityKeepsFourKnownServices) {
  Route("GET", "countries/JP", R"("status": 200, "fixture": "services.json")");
  int32_t id = quvQonSnsHulCreateRequest();
  // The mixed case "jP" is accepted and reaches countries/JP.
  QuvQonCountryCode country = {{'j', 'P'}, 0, 0};
  QuvQonSnsCheckServiceAvailabilityResult result;
  std::memset(&result, 0x7F, sizeof result);  // whatever the caller left: the count starts at 0
  EXPECT_EQ(quvQonSnsHulCheckServiceAvailability(id, &country, &result), 0);
  EXPECT_EQ(result.count, 4u);
  EXPECT_EQ(std::vector<int32_t>(result.services, result.services + 4),
            (std::vector<int32_t>{0, 1, 2, 3}));
  // A country code that is not two letters: refused before anything is sent.
  size_t before = Requests().size();
  // A digit, a second byte of 0 and a non-letter are each refused; the request count, taken before
  // the loop, must not change.
  for (QuvQonCountryCode bad :
       {QuvQonCountryCode{{'u', '1'}, 0, 0}, QuvQonCountryCode{{'u', 0}, 0, 0},
        QuvQonCountryCode{{'/', 'x'}, 0, 0}}) {
    id = quvQonSnsHulCreateRequest();
    EXPECT_EQ(quvQonSnsHulCheckServiceAvailability(id, &bad, &result), kInvalid);
  }
  EXPECT_EQ(Requests().size(), before);
}

TEST_F(SnsEndpointTest, OpenGraphTextCutAndShortBodies) {
  // 5000 characters meet a 4096-byte buffer, so the result keeps the first 4095. The buffer is
  // prefilled with 'z', so the terminator is proven to be written.
  std::string big(5000, 'x');
  Route("POST", "users/me/opengraph", "\"status\": 200, \"body\": \"" + big + "\"");
  int32_t id = quvQonSnsHulCreateRequest();
  QuvQonSnsPostOpenGraphParam og = {};
  QuvQonSnsPostOpenGraphResult result;
  std::memset(&result, 'z', sizeof result);
  EXPECT_EQ(quvQonSnsHulPostOpenGraph(id, kUser, &og, &result), 0);
  EXPECT_EQ(std::string(result.text), big.substr(0, 4095));

  // 100 bytes announced, 60 sent.
  std::string sixty = R"({"token":"abcdefghij","ttlSecs":5,"pad":"01234567890123456"})";
  ASSERT_EQ(sixty.size(), 60u);
  std::string escaped;
  for (char ch : sixty) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
  // Content length 100 with 60 bytes sent: the Facebook token call reports kQuvQonSnsErrorServer,
  // while link status reports kQuvQonSnsErrorShortBody.
  Route("GET", "users/me/accountlink/mastertoken",
        "\"status\": 200, \"length\": 100, \"body\": \"" + escaped + "\"");
  id = quvQonSnsHulCreateRequest();
  QuvQonSnsFacebookAccessTokenResult fb = {};
  EXPECT_EQ(quvQonSnsHulFbGetSystemAccessToken(id, kUser, &fb), kQuvQonSnsErrorServer);
  Route("GET", "users/me/accountlink",
        "\"status\": 200, \"length\": 100, \"body\": \"" + escaped + "\"");
  int32_t linked = 0;
  EXPECT_EQ(Linked(&linked), kQuvQonSnsErrorShortBody);
}

// The client asks for no compression, yet its HTTP client inflates a gzip answer; but the
// service's 48 KiB HTTP context holds no 32 KiB inflate window. A gzip answer that inflates within
// one read needs none and is read; any longer one, a 2 GiB bomb too, ends each reader at its
// first read, and the server sees the hang-up long before a bomb's end.
TEST_F(SnsEndpointTest, GzipAnswersInflateOnlyWithinOneRead) {
  // Each entry gives the route to script, the JSON head of its body, the checker run on a new
  // request, and the answer expected once the body outgrows one read.
  struct Call {
    const char* what;
    const char* method;
    const char* path;
    std::string head;
    // Runs the call on a new request; checks what it read, or that it read nothing.
    std::function<int32_t(int32_t id)> run;
    int32_t rc;  // past one read: the first read's failure, or the token it did not read
  };
  const Call calls[] = {
      {"link status", "GET", "users/me/accountlink", "{}",
       [](int32_t id) {
         int32_t linked = 0;
         int32_t rc = quvQonSnsHulLinkedStatus(id, kUser, QUV_QON_SNS_SERVICE_TWITTER, &linked);
         // The status alone sets linked, so 1 is expected even when reading the body fails.
         EXPECT_EQ(linked, 1);  // from the status
         return rc;
       },
       kQuvHttpErrorNoMemory},
      {"open graph", "POST", "users/me/opengraph", R"({"id":"9"})",
       [](int32_t id) {
         QuvQonSnsPostOpenGraphParam og = {};
         QuvQonSnsPostOpenGraphResult result = {};
         int32_t rc = quvQonSnsHulPostOpenGraph(id, kUser, &og, &result);
         EXPECT_STREQ(result.text, rc == 0 ? R"({"id":"9"})" : "");
         return rc;
       },
       kQuvHttpErrorNoMemory},
      {"availability", "GET", "countries/US", R"(["youtube"])",
       [](int32_t id) {
         QuvQonCountryCode country = {{'u', 's'}, 0, 0};
         QuvQonSnsCheckServiceAvailabilityResult result = {};
         int32_t rc = quvQonSnsHulCheckServiceAvailability(id, &country, &result);
         // On a failed read, count stays 0 and services[0] keeps its zero from the initialiser.
         EXPECT_EQ(result.count, rc == 0 ? 1u : 0u);
         EXPECT_EQ(result.services[0], rc == 0 ? QUV_QON_SNS_SERVICE_YOUTUBE : 0);
         return rc;
       },
       kQuvHttpErrorNoMemory},
      {"twitter token", "GET", "users/me/accountlink/mastertoken",
       R"({"token":"tw","secret":"sec"})",
       [](int32_t id) {
         QuvQonSnsTwitterAccessToken result = {};
         int32_t rc = quvQonSnsHulTwGetSystemAccessToken(id, kUser, &result);
         EXPECT_STREQ(result.token, rc == 0 ? "tw" : "");
         EXPECT_STREQ(result.secret, rc == 0 ? "sec" : "");
         return rc;
       },
       kQuvQonSnsErrorServer},
  };
  const char* const kinds[] = {"within one read", "past one read", "2 GiB bomb"};
  size_t bombs = 0;
  for (const Call& call : calls) {
    for (const char* kind : kinds) {
      SCOPED_TRACE(std::string(call.what) + ", " + kind);
      // Comparing pointers works because kind walks this same kinds array.
      const bool bomb = kind == kinds[2];
      // The second kind pads the head with 600 spaces, so the inflated body no longer fits one
      // read.
      const std::string body = call.head + (kind == kinds[1] ? std::string(600, ' ') : "");
      Route(call.method, call.path,
            bomb ? quvtest::sns::Spaced("bomb", call.head, uint64_t(2) << 30)
                 : R"("status": 200, "gzip": true, "body": ")" + quvtest::sns::JsonEscaped(body) +
                       "\"");
      int32_t id = quvQonSnsHulCreateRequest();
      EXPECT_EQ(call.run(id), kind == kinds[0] ? 0 : call.rc);
      EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
      if (bomb) {
        // bombs numbers the bombs so far; SentWhenEnded finds that one's record in the server log,
        // and UINT64_MAX means the server saw no hang-up.
        uint64_t compressed = quvtest::sns::SentWhenEnded(sns_, "BOMB", ++bombs);
        ASSERT_NE(compressed, UINT64_MAX) << "the server never saw the hang-up";
        // Spaces compressed, a KiB each: the socket's buffers alone hold hundreds of MiB.
        EXPECT_LT(compressed, uint64_t(1) << 30) << "read on";
      }
    }
  }
  // Over all calls and kinds, no request asked for a compressed answer.
  for (const Sent& sent : Requests()) EXPECT_EQ(sent.Header("Accept-Encoding"), "(none)");
}

// A plain answer is read as it comes, in constant memory, however long it is: one of 2 GiB ends
// when the request is aborted or deleted meanwhile, long before its end.
TEST_F(SnsEndpointTest, AFloodEndsByAnAbort) {
  Route("GET", "users/me/accountlink/mastertoken",
        quvtest::sns::Spaced("flood", R"({"token":"tw","secret":"sec"})", uint64_t(2) << 30));
  size_t floods = 0;
  // The first pass aborts the request and the second deletes it.
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "delete" : "abort");
    int32_t id = quvQonSnsHulCreateRequest();
    // Starts at 1 so that a call that has not returned is told apart from both success and
    // kQuvQonSnsErrorAborted.
    std::atomic<int32_t> rc{1};
    std::thread call([&] {
      QuvQonSnsTwitterAccessToken result = {};
      rc = quvQonSnsHulTwGetSystemAccessToken(id, kUser, &result);
    });
    // The abort waits until the server reports flooding, so the call is surely mid-read when it
    // lands.
    ASSERT_TRUE(WaitFor([&] { return Printed("FLOODING") > floods; }));
    ++floods;
    EXPECT_EQ(remove ? quvQonSnsHulDeleteRequest(id) : quvQonSnsHulAbortRequest(id), 0);
    call.join();
    EXPECT_EQ(rc.load(), kQuvQonSnsErrorAborted);
    uint64_t sent = quvtest::sns::SentWhenEnded(sns_, "FLOOD", floods);
    ASSERT_NE(sent, UINT64_MAX) << "the server never saw the hang-up";
    EXPECT_LT(sent, uint64_t(1) << 30);
    if (!remove) {
      // An aborted request stays listed and still has to be deleted; a deleted one needs nothing
      // more.
      EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
    }
  }
}

TEST_F(SnsEndpointTest, OneRequestServesOneCall) {
  Route("GET", "users/me/accountlink", "\"status\": 200");
  int32_t id = quvQonSnsHulCreateRequest();
  int32_t linked = 0;
  // Service 1 is QUV_QON_SNS_SERVICE_TWITTER.
  EXPECT_EQ(quvQonSnsHulLinkedStatus(id, kUser, 1, &linked), 0);
  QuvQonSnsFacebookAccessTokenResult fb = {};
  // A second call on the same request is refused, whatever the call, and sends nothing, so the
  // endpoint sees one request in all.
  EXPECT_EQ(quvQonSnsHulFbGetSystemAccessToken(id, kUser, &fb), kInvalid);
  EXPECT_EQ(quvQonSnsHulLinkedStatus(id, kUser, 1, &linked), kInvalid);
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(AccountServerTest::Requests().size(), 0u);  // the token came from the cache

  // An aborted request answers kQuvQonSnsErrorAborted for good, although its call succeeded.
  id = quvQonSnsHulCreateRequest();
  // Aborted before its call: the 200 route answers, yet the call returns kQuvQonSnsErrorAborted.
  EXPECT_EQ(quvQonSnsHulAbortRequest(id), 0);
  QuvQonCountryCode country = {{'u', 's'}, 0, 0};
  QuvQonSnsCheckServiceAvailabilityResult result = {};
  Route("GET", "countries/US", R"("status": 200, "body": "[]")");
  EXPECT_EQ(quvQonSnsHulCheckServiceAvailability(id, &country, &result), kQuvQonSnsErrorAborted);

  // Users that are not signed in: the account manager's answer, before the request is touched.
  CachedUser(kOut, true, true);
  id = quvQonSnsHulCreateRequest();
  // Both refusals come before the request is touched, so the same id still serves kUser's call
  // below.
  EXPECT_EQ(quvQonSnsHulLinkedStatus(id, kOut, 1, &linked), kQuvQonSnsErrorSignedOut);
  EXPECT_EQ(quvQonSnsHulLinkedStatus(id, kNone, 1, &linked), kQuvQonSnsErrorNotSignedUp);
  // The availability route replaced the link-status route, so the latter is written again for the
  // last call.
  Route("GET", "users/me/accountlink", "\"status\": 200");
  EXPECT_EQ(quvQonSnsHulLinkedStatus(id, kUser, 1, &linked), 0);
}

TEST_F(SnsEndpointTest, AbortAndDeleteReachAStalledRead) {
  // 400 bytes are announced, the body is shorter and the server stalls, so the read blocks until
  // the abort or delete ends it.
  Route("GET", "users/me/accountlink/mastertoken",
        R"("status": 200, "length": 400, "stall": 10, "body": "{\"token\":\"abc\"}")");
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "delete" : "abort");
    int32_t id = quvQonSnsHulCreateRequest();
    size_t stalls = Stalls();
    std::atomic<int32_t> rc{1};
    std::thread call([&] {
      QuvQonSnsTwitterAccessToken result = {};
      rc = quvQonSnsHulTwGetSystemAccessToken(id, kUser, &result);
    });
    ASSERT_TRUE(WaitFor([&] { return Stalls() > stalls; }));
    // Counted while the call still holds the request's record.
    int32_t live = quv::qon::sns::LiveRequests();
    if (remove) {
      EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
      // The first delete already took the id off the list, so a second one is refused while the
      // call still runs.
      EXPECT_EQ(quvQonSnsHulDeleteRequest(id), kInvalid);  // off the list at once
    } else {
      EXPECT_EQ(quvQonSnsHulAbortRequest(id), 0);
    }
    call.join();
    EXPECT_EQ(rc.load(), kQuvQonSnsErrorAborted);
    // A deleted record goes once the call has let it go.
    EXPECT_EQ(quv::qon::sns::LiveRequests(), remove ? live - 1 : live);
  }
}

TEST_F(SnsEndpointTest, CancelAbortsTheAccountManagerRequestRegistered) {
  int32_t qonReq = quvQonManagerHulCreateRequest();
  ASSERT_GT(qonReq, 0);
  int32_t id = quvQonSnsHulCreateRequest();
  ASSERT_EQ(_quvQonSnsRequestSetQonManagerId(id, qonReq), 0);
  int32_t aborted = 1;
  EXPECT_EQ(_quvQonManagerRequestIsAborted(qonReq, &aborted), 0);
  EXPECT_EQ(aborted, 0);
  // Cancelling the service's request aborts the account-manager request registered on it, as
  // _quvQonManagerRequestIsAborted then shows.
  EXPECT_EQ(_quvQonSnsRequestCancel(id), 0);
  EXPECT_EQ(_quvQonManagerRequestIsAborted(qonReq, &aborted), 0);
  EXPECT_EQ(aborted, 1);
  EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
  EXPECT_EQ(quvQonManagerHulDeleteRequest(qonReq), 0);
}

TEST_F(SnsEndpointTest, TermWaitsForARunningCall) {
  // The cached token has expired: the account manager fetches a new one, and the account server
  // holds its answer until the client closes the connection.
  SignedIn(true, 5);
  AllRoutes(200, quvtest::workers::TokenBody(), ", \"stall\": 10");
  int32_t id = quvQonSnsHulCreateRequest();
  std::atomic<int32_t> rc{1};
  std::thread call([&] {
    int32_t linked = 0;
    rc = quvQonSnsHulLinkedStatus(id, kUser, 1, &linked);
  });
  std::atomic<bool> never{false};
  // Waits until the account server stalls on the token fetch; never is a flag that is never set.
  ASSERT_TRUE(WaitForStall(0, never));
  // While the call runs, one heap is created and one call is inside the service.
  EXPECT_EQ(quv::qon::sns::MemorySlot().created, 1);
  ASSERT_EQ(quv::qon::sns::CallsInside(), 1);
  std::atomic<int32_t> termRc{1}, callsAtTerm{-1};
  // Term deletes the request; its abort reaches the account-manager request, whose stalled
  // exchange ends (else neither thread would return); term returns only once the call has left
  // the service (the call's own return may come a moment later).
  std::thread term([&] {
    termRc = quvQonSnsHulTerm();
    callsAtTerm = quv::qon::sns::CallsInside();
  });
  call.join();
  term.join();
  EXPECT_EQ(rc.load(), kQuvQonSnsErrorAborted);
  EXPECT_EQ(termRc.load(), 0);
  EXPECT_EQ(callsAtTerm.load(), 0);
  int32_t out = 0;
  // After Term even the test call answers QUV_QON_MANAGER_ERROR_NOT_INITIALIZED.
  EXPECT_EQ(quvQonSnsHulTest(1, &out), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(quvQonSnsHulCreateRequest(), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(quv::qon::sns::MemorySlot().created, 0);
  // The call ended while the token was still being fetched, so the endpoint never received a
  // request.
  EXPECT_EQ(Requests().size(), 0u);
}

}  // namespace

namespace {

class SnsGameTokenTest : public SnsEndpointTest {
 protected:
  // Scripts both routes the game-token call uses: the link-status route gets linkStatus, and the
  // token route gets tokenStatus and the body, with its quotes escaped.
  void Answer(int linkStatus, int tokenStatus, const std::string& tokenBody) {
    std::string escaped;
    for (char ch : tokenBody) escaped += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    Routes(std::string("{\"GET ") + kBase +
           "users/me/accountlink\": {\"status\": " + std::to_string(linkStatus) + "}, \"GET " +
           kBase + "users/me/accountlink/token\": {\"status\": " + std::to_string(tokenStatus) +
           ", \"body\": \"" + escaped + "\"}}");
  }
  struct Game {
    int32_t rc = 0;
    int32_t stored = 0;
    // failed starts at -1 and missing is filled with 'm' before the call, so each check can tell
    // whether the call wrote them.
    int32_t failed = -1;
    QuvQonSnsFbMissingPermission missing;
    QuvQonSnsFacebookAccessTokenResult result = {};
  };
  Game Run(int32_t user = kUser, const char* appId = "app1", const char* scope = "publish_actions",
           const char* allow = "") {
    Game g;
    std::memset(&g.missing, 'm', sizeof g.missing);
    int32_t id = quvQonSnsHulCreateRequest();
    g.rc = quvQonSnsHulFbGetGameAccessToken(id, user, "CUSA00001_00", appId, scope, allow,
                                            &g.failed, &g.missing, &g.result);
    // Read before the delete, which ends the id.
    EXPECT_EQ(_quvQonSnsRequestGetResultCode(id, &g.stored), 0);
    EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
    return g;
  }
};

TEST_F(SnsGameTokenTest, TokenAfterTheChecks) {
  Answer(200, 200, R"({"token":"GameTok","ttlSecs":3600})");
  // Worked encoding: "a&b" becomes a%26b, the comma in the scope becomes %2C and "x y" becomes
  // x%20y. titleId goes between appId and scope.
  Game g = Run(kUser, "a&b", "publish_actions,email", "x y");
  EXPECT_EQ(g.rc, 0);
  EXPECT_EQ(g.stored, 0);
  EXPECT_EQ(g.failed, 0);
  EXPECT_STREQ(g.result.token, "GameTok");
  EXPECT_EQ(g.result.ttlSecs, 3600);
  EXPECT_EQ(g.missing.text[0], '\0');
  EXPECT_EQ(AccountServerTest::Requests().size(), 0u);  // token and record from the cache
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target.rfind(std::string(kBase) + "users/me/accountlink?", 0), 0u);
  // 17 is the length of "&service=facebook".
  EXPECT_EQ(sent[0].target.substr(sent[0].target.size() - 17), "&service=facebook");
  EXPECT_EQ(sent[1].target, std::string(kBase) +
                                "users/me/accountlink/token?service=facebook&appId=a%26b&titleId="
                                "CUSA00001_00&scope=publish_actions%2Cemail&allow=x%20y");
  EXPECT_EQ(sent[1].Header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(SnsGameTokenTest, RefusalsBeforeTheToken) {
  CachedUser(kOut, true, true);
  SignIn(kKid, "KidT0ken", true);
  Answer(204, 200, R"({"token":"GameTok","ttlSecs":3600})");
  struct Case {
    int32_t user;
    int32_t rc;
    size_t requests;  // sent to the endpoint
  };
  // Three refusals come before any endpoint request: signed out, never signed up, and restricted
  // by parental control. A link status of 204 costs one request before its refusal.
  for (const Case& c :
       {Case{kOut, kQuvQonSnsErrorSignedOut, 0}, Case{kNone, kQuvQonSnsErrorNotSignedUp, 0},
        Case{kKid, kQuvQonSnsErrorUgcRestricted, 0}, Case{kUser, kQuvQonSnsErrorFbNotLinked, 1}}) {
    SCOPED_TRACE(c.user);
    size_t before = Requests().size();
    Game g = Run(c.user);
    EXPECT_EQ(g.rc, c.rc);
    EXPECT_EQ(g.stored, c.rc);  // stored on the request as well
    EXPECT_EQ(g.failed, -1);    // the token call, which sets it, never ran
    EXPECT_EQ(Requests().size(), before + c.requests);
  }

  // Nothing is stored on a request that could not be had.
  int32_t failed = -1;
  QuvQonSnsFacebookAccessTokenResult result = {};
  // Id 0, and 0x30000055, which lies in the service's range but was never created, are both
  // refused with nowhere to store the code.
  EXPECT_EQ(quvQonSnsHulFbGetGameAccessToken(0, kUser, "t", "a", "", "", &failed, nullptr, &result),
            kInvalid);
  EXPECT_EQ(quvQonSnsHulFbGetGameAccessToken(0x30000055, kUser, "t", "a", "", "", &failed, nullptr,
                                             &result),
            kInvalid);
  int32_t id = quvQonSnsHulCreateRequest();
  EXPECT_EQ(
      quvQonSnsHulFbGetGameAccessToken(id, kUser, "t", nullptr, "", "", &failed, nullptr, &result),
      kInvalid);
  // Preset to 1: reading 0 back shows that the null appId's refusal was not stored on the valid
  // request.
  int32_t stored = 1;
  EXPECT_EQ(_quvQonSnsRequestGetResultCode(id, &stored), 0);
  EXPECT_EQ(stored, 0);
}

TEST_F(SnsGameTokenTest, MissingPermissions) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    int32_t rc;
    const char* missing;
  };
  // Under status 200, code 1001 or 3168529 lists data's names joined by ","; with no names, the
  // requested scope is reported instead. Status 400 or another code answers kQuvQonSnsErrorServer,
  // with the text left empty.
  const Case cases[] = {
      {"data", 200, R"({"code":1001,"data":["user_photos","email"]})",
       kQuvQonSnsErrorMissingPermission, "user_photos,email"},
      {"long code", 200, R"({"code":3168529,"data":["a"]})", kQuvQonSnsErrorMissingPermission, "a"},
      {"no data", 200, R"({"code":1001})", kQuvQonSnsErrorMissingPermission, "publish_actions"},
      {"empty data", 200, R"({"code":1001,"data":[]})", kQuvQonSnsErrorMissingPermission,
       "publish_actions"},
      {"another status", 400, R"({"code":1001,"data":["a"]})", kQuvQonSnsErrorServer, ""},
      {"another code", 200, R"({"code":1002,"data":["a"]})", kQuvQonSnsErrorServer, ""},
      {"no ttlSecs", 200, R"({"token":"x"})", kQuvQonSnsErrorServer, ""},
      {"not linked", 307, "", kQuvQonSnsErrorFbNotLinked, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer(200, c.status, c.body);
    Game g = Run();
    EXPECT_EQ(g.rc, c.rc);
    EXPECT_EQ(g.stored, c.rc);
    // failed is 1 in every case, the 307 included, and missing.text is always rewritten over its
    // 'm' fill.
    EXPECT_EQ(g.failed, 1);
    EXPECT_STREQ(g.missing.text, c.missing);
  }
}

}  // namespace
