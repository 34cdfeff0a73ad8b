// The commerce web API and the account helpers against a scripted commerce server over TLS
// (tests/support/commerce_server.py, a test-CA certificate for *.wild.example.test), reached by
// name through a scripted DNS server in the test's own network namespace. The server answers
// from the fixtures of testdata/commerce and records what it is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/quv_user_service.h"
#include "json/json.h"
#include "json/parser.h"
#include "json/result.h"
#include "net/libnet/quv_net.h"
#include "platform/settings.h"
#include "pyrk/base/commerce_test_support.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/obr_qon_util.h"
#include "pyrk/base/obr_qon_web_api.h"
#include "pyrk/base/obr_result.h"
#include "ssl/ssl_test_support.h"
#include "tests/support/dns_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/netctl_info.h"
#include "tests/support/netctl_state.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

using obr::ObrQonUtil;
using obr::obrstring;
using quv::Json::Value;

constexpr int kUser = 0x10000003;
using commercetest::kApi;
using commercetest::kHost;
using commercetest::Sent;

// Copies the eight bytes of v as they lie in memory, so their order is the host's; SetUp uses it
// to store the account id 1 as a binary registry value.
std::string Bytes8(uint64_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 8);
}

class WebApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The heap comes first because every later step allocates from it; heapStarted_ is set only
    // after the assertion passes, so TearDown never terms a heap that failed to start.
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    heapStarted_ = true;
    // The environment "np" and a user whose online account id is 1.
    quvtools::RegImage image;
    image.entries = {quvtools::StrEntry(0x3D9D276C, "np"), quvtools::IntEntry(0x2A447CA1, kUser),
                     quvtools::StrEntry(0x239D256C, "Alice"),
                     quvtools::BinEntry(0x1AA7692D, Bytes8(1))};
    std::string error;
    // The image is written under the temporary root before the registry module starts, so the
    // start finds the environment and user entries.
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
    ASSERT_EQ(quvUserServiceInitialize(nullptr), 0);
    quvtest::SetNetCtlProxy({});
    std::string why;
    // A server that cannot start skips the test, but if an earlier assertion already failed, that
    // failure is kept instead of being turned into a skip.
    if (!server_.Start(root_, &why)) {
      if (!HasFailure()) GTEST_SKIP() << why;
    }
  }

  void TearDown() override {
    // Teardown runs in the reverse order of SetUp: the server goes first, then the user service,
    // and the heap last, once nothing can still allocate from it.
    server_.Stop();
    quvUserServiceTerminate();
    if (heapStarted_) obr::ObrHeap::term();
  }

  void Routes(const std::string& json) { server_.Routes(json); }
  void Route(const std::string& key, int status, const std::string& fixture) {
    server_.Route(key, status, fixture);
  }
  std::vector<Sent> Requests() { return server_.Requests(); }

  // Declared first, so it is built before the registry and user service start and outlives the
  // other members.
  quvtest::LogCapture log_;  // the registry's and user service's lines
  quvtest::TempRoot root_;
  bool heapStarted_ = false;
  commercetest::CommerceServer server_;
};

TEST_F(WebApiTest, EntitlementThroughTheResolver) {
  // The base URL joins the registry environment np as a host prefix with the server's port.
  EXPECT_EQ(std::string(obr::ObrQonWebApi::getBaseUrl().c_str()),
            "https://np-commerce.wild.example.test:" + std::to_string(server_.port()));
  Route(std::string("GET ") + kApi + "/internal_entitlements/XY0001-ABCD12345_00-0123456789ABCDEF",
        200, "entitlement.json");
  obr::ObrQonEntitlement e;
  // Prefilled so the check below shows that getEntitlement overwrites it with the first package
  // URL.
  e.m_referencePackageUrl = "before";
  ASSERT_EQ(ObrQonUtil::getEntitlement(kUser, "XY0001-ABCD12345_00-0123456789ABCDEF", e, nullptr),
            0);
  EXPECT_EQ(e.m_entitlementType, 5u);
  EXPECT_EQ(e.m_id, "XY0001-ABCD12345_00-0123456789ABCDEF");
  EXPECT_EQ(e.m_productId, "XY0001-ABCD12345_00");
  EXPECT_EQ(e.m_referencePackageUrl, "https://cdn.example.test/p/first.json") << "the first drom";
  EXPECT_EQ(e.m_packageFileSize, 123456789012u);
  EXPECT_EQ(e.m_name, "Quv \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(e.m_iconUrl, "https://img.example.test/i.png");
  EXPECT_EQ(e.m_playableDate, "2026-12-14T00:00:00Z");

  obr::ObrNewEntitlementMeta meta;
  ASSERT_EQ(obr::ObrQonResolver::getNewEntitlementMeta(
                kUser, "XY0001-ABCD12345_00-0123456789ABCDEF", meta),
            0);
  EXPECT_EQ(meta.m_packageUrl, "https://cdn.example.test/p/first.json");
  EXPECT_EQ(meta.m_name, "Quv \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(meta.m_iconUrl, "https://img.example.test/i.png");

  std::vector<Sent> sent = Requests();
  // One request from getEntitlement and one from getNewEntitlementMeta, both for the same
  // entitlement.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, std::string(kApi) +
                                "/internal_entitlements/XY0001-ABCD12345_00-0123456789ABCDEF"
                                "?fields=game_meta");
  // The token is empty, so only the scheme word and a space remain; the GET sends no Content-Type,
  // which Header reports as (none).
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer ");
  EXPECT_EQ(sent[0].Header("Content-Type"), "(none)");
  EXPECT_EQ(sent[0].Header("Host"), std::string(kHost) + ":" + std::to_string(server_.port()));

  // An id from outside stays one path segment.
  obr::ObrQonEntitlement untouched;
  untouched.m_id = "kept";
  // The server has no route for this target, so the call fails with the HTTP status error and
  // leaves the out value as it was.
  EXPECT_EQ(ObrQonUtil::getEntitlement(kUser, "a/../b?x", untouched, nullptr),
            obr::kObrErrHttpStatus);
  EXPECT_EQ(untouched.m_id, "kept");
  // The slash and the question mark are percent-encoded, so the id cannot add a path level or a
  // query; the fields query is still appended.
  EXPECT_EQ(Requests().back().target,
            std::string(kApi) + "/internal_entitlements/a%2F..%2Fb%3Fx?fields=game_meta");
}

TEST_F(WebApiTest, AnswersAndTheirResults) {
  const std::string path = std::string(kApi) + "/x";
  struct Case {
    const char* name;
    int status;
    const char* fixture;
    int32_t result;
    const char* member;  // a member that the out value then holds (null: no object)
  } cases[] = {
      {"404 with a JSON body", 404, "not_found.json", obr::kObrErrHttpStatus, "error"},
      {"empty 200", 200, "empty.json", 0, nullptr},
      {"empty 503", 503, "empty.json", obr::kObrErrHttpStatus, nullptr},
      {"white space only", 200, "=  ", 0, nullptr},
      // The parser keeps what it read before the error.
      {"cut inside a value", 200, "cut.json", quv::Json::kResultSyntaxError, "entitlement_type"},
      {"not JSON", 200, "not_json.html", quv::Json::kResultSyntaxError, nullptr},
      {"a scalar to the end", 200, "=12345", 0, nullptr},
  };
  // Each case replaces the route on the same path and uses a fresh API object, so no answer
  // carries over to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Route("GET " + path, c.status, c.fixture);
    obr::ObrQonWebApi api(obr::ObrQonWebApi::CreateParam(nullptr, kUser, nullptr));
    Value out;
    EXPECT_EQ(api.Get(out, path.c_str(), Value()), c.result);
    // The out value is an object only in the cases that name a member; every other case leaves it
    // as some non-object.
    EXPECT_EQ(out.getType() == quv::Json::kObject, c.member != nullptr);
    if (c.member) {
      EXPECT_NE(out[c.member].getType(), quv::Json::kNull);
    }
  }
  // A request object that is no object adds no query.
  obr::ObrQonWebApi api(obr::ObrQonWebApi::CreateParam(nullptr, kUser, nullptr));
  Value out;
  EXPECT_EQ(api.Get(out, path.c_str(), Value("text")), 0);
  EXPECT_EQ(Requests().back().target, path);
  // Answers are parsed whole: bounded after inflation (a string without end, in spaces), at
  // 4 MiB read whole and judged by the parser.
  const std::string head = R"({\"a\": \")";
  // Worked example: 7 head bytes plus (4 << 20) - 7 spaces make exactly 4194304 bytes, read whole,
  // so the unterminated string reaches the parser; one more space goes past the bound and fails as
  // an HTTP status error, as does 2 GiB.
  const uint64_t at = (uint64_t(4) << 20) - 7;  // the head is 7 bytes unescaped
  for (const auto& [spaces, result] : {std::pair{at, quv::Json::kResultSyntaxError},
                                       std::pair{at + 1, obr::kObrErrHttpStatus},
                                       std::pair{uint64_t(2) << 30, obr::kObrErrHttpStatus}}) {
    SCOPED_TRACE(spaces);
    // The route is given as JSON, so the head is escaped there; the server follows it with the
    // given count of spaces.
    server_.Routes("{\"GET " + path + "\": {\"status\": 200, \"bomb\": " +
                   std::to_string(spaces) + ", \"body\": \"" + head + "\"}}");
    obr::ObrQonWebApi bombed(obr::ObrQonWebApi::CreateParam(nullptr, kUser, nullptr));
    Value value;
    EXPECT_EQ(bombed.Get(value, path.c_str(), Value()), result);
  }
}

TEST_F(WebApiTest, NotificationQueries) {
  const std::string path = std::string(kApi) + "/notification/download";
  Route("GET " + path, 200, "notifications.json");
  obr::ObrQonRemoteNotification n;
  // The query keys go out in alphabetical order, with the platform string and a fixed status added
  // to the start and size passed in.
  ASSERT_EQ(ObrQonUtil::getNotificationDetail(kUser, n, 0, 10, nullptr), 0);
  EXPECT_EQ(Requests().back().target,
            path + "?platformString=drom&size=10&start=0&status=notstarted");
  // Five entries come back although ten were asked for; the count follows the fixture's answer,
  // not the size.
  EXPECT_EQ(n.m_notifications.size(), 5u);

  obr::ObrQonRemoteNotification two;
  ASSERT_EQ(ObrQonUtil::getNotificationDetail(kUser, two, 3, 2, nullptr), 0);
  EXPECT_EQ(two.m_start, 3u);
  EXPECT_EQ(two.m_totalResults, 25u);
  ASSERT_EQ(two.m_notifications.size(), 2u);
  EXPECT_EQ(two.m_notifications.front().m_entitlementType, 5u);
  EXPECT_EQ(two.m_notifications.front().m_entitlementId, "E1");
  EXPECT_EQ(two.m_notifications.back().m_tesvinScenarioId, "S2");
  EXPECT_EQ(two.m_notifications.back().m_createdTime, "T2");

  obr::ObrQonRemoteNotification none;
  // A size of zero still fills start and total from the answer, and the list stays empty.
  ASSERT_EQ(ObrQonUtil::getNotificationDetail(kUser, none, 3, 0, nullptr), 0);
  EXPECT_TRUE(none.m_notifications.empty());
  EXPECT_EQ(none.m_start, 3u);
  EXPECT_EQ(none.m_totalResults, 25u);
  // A negative start goes out widened with its sign.
  ASSERT_EQ(ObrQonUtil::getNotificationDetail(kUser, none, -1, 1, nullptr), 0);
  // Worked example: -1 widened to a 64-bit unsigned value is 2^64 - 1, which is
  // 18446744073709551615.
  EXPECT_EQ(Requests().back().target,
            path + "?platformString=drom&size=1&start=18446744073709551615&status=notstarted");
}

TEST_F(WebApiTest, NotificationStatusIsACompactBodyInKeyOrder) {
  const std::string path = std::string(kApi) + "/notification/download/status";
  Route("POST " + path, 200, "empty.json");
  ASSERT_EQ(ObrQonUtil::updateNotificationStatus(kUser, "installed", "E\"1", 7, nullptr), 0);
  ASSERT_EQ(ObrQonUtil::updateNotificationStatus(kUser, "failed", "E2", 0, nullptr), 0);
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, path);
  // The body has no spaces and its keys in alphabetical order; the quote in the id is escaped, and
  // a reason code of 7 goes out as the two digits 07.
  EXPECT_EQ(sent[0].body,
            "{\"notifications\":[{\"entitlementId\":\"E\\\"1\",\"platformString\":\"drom\","
            "\"reasonCode\":\"07\",\"status\":\"installed\"}]}");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer ");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(sent[0].Header("Content-Length"), std::to_string(sent[0].body.size()));
  // A reason code of zero leaves reasonCode out of the body altogether.
  EXPECT_EQ(sent[1].body,
            "{\"notifications\":[{\"entitlementId\":\"E2\",\"platformString\":\"drom\","
            "\"status\":\"failed\"}]}");
  // A failing answer is passed on.
  Route("POST " + path, 500, "not_found.json");
  // The 500 answer comes back as the HTTP status error rather than as success.
  EXPECT_EQ(ObrQonUtil::updateNotificationStatus(kUser, "installed", "E3", 0, nullptr),
            obr::kObrErrHttpStatus);
}

TEST_F(WebApiTest, AccountHelpers) {
  // Prefilled with q= to show that the hex digest is appended to what the string already holds.
  obrstring hash = "q=";
  ASSERT_EQ(ObrQonUtil::getAccountIdHash(kUser, hash), 0);
  // SHA-256 of the bytes 00 00 00 00 00 00 00 01, by python3's hashlib.
  EXPECT_EQ(hash, "q=cd2662154e6d76b2b2b92e70c0cac3ccf534f9b74eb5b89819ec509083d00a50");
  obrstring none = "kept";
  // A user with no registry entries gives this error code and leaves the string untouched.
  EXPECT_EQ(ObrQonUtil::getAccountIdHash(0x10000009, none), int32_t(0x80960105u));
  EXPECT_EQ(none, "kept");

  // Every string starts with a marker, so the checks below show which calls write and which leave
  // them alone.
  obrstring env, token = "t", country = "c", key = "K:", secret = "S:";
  EXPECT_EQ(ObrQonUtil::getQonEnv(env), 0);
  EXPECT_EQ(env, "np");
  EXPECT_EQ(ObrQonUtil::getToken(kUser, token, nullptr), 0);
  EXPECT_EQ(ObrQonUtil::getToken(kUser, QUV_PYRK_UPLOAD_SERVICE_TWITTER, token, nullptr),
            obr::kObrErrFailed);
  EXPECT_EQ(ObrQonUtil::getFbToken(kUser, token, nullptr), obr::kObrErrFailed);
  EXPECT_EQ(ObrQonUtil::getYtToken(kUser, token, token, nullptr), obr::kObrErrFailed);
  obr::ObrQonTwAuthInfo tw;
  EXPECT_EQ(ObrQonUtil::getTwToken(kUser, tw, nullptr), obr::kObrErrFailed);
  EXPECT_EQ(ObrQonUtil::getDebugToken("in", token, nullptr), obr::kObrErrFailed);
  // The token still holds t after every call above, including the getToken that returned 0.
  EXPECT_EQ(token, "t");
  EXPECT_EQ(ObrQonUtil::getAccountCountry(kUser, country), 0);
  EXPECT_EQ(country, "c");
  obr::ObrQonContainer container;
  EXPECT_EQ(ObrQonUtil::getContainer(kUser, "id", container, nullptr), obr::kObrErrNotSupported);
  EXPECT_EQ(ObrQonUtil::getTwApplicationKey(key, secret, nullptr), 0);
  // The key and secret are appended to the prefixes K: and S: rather than replacing them.
  EXPECT_EQ(key, "K:k23456789012345678901Kx");
  EXPECT_EQ(secret, "S:s2345678901234567890123456789012345678901S");
  // All these helpers answer from the registry, user service or fixed values, and the server
  // records nothing.
  EXPECT_TRUE(Requests().empty()) << "none of them asks the server";
}

// The manifest rewrite needs no server.
TEST(FakeFinalizedManifest, RewritesOnlyAManifestInFolderP) {
  // This test has no fixture, so it starts and ends its own smaller heap.
  ASSERT_EQ(obr::ObrHeap::init(1024 * 1024, "QuvPyrkHeap"), 0);
  struct Case {
    const char* in;
    const char* out;  // null: unchanged, false
  } cases[] = {
      {"https://h.test/a/p/m.json", "https://h.test/a/f/m.json"},
      {"https://h.test/a//p/m.json", "https://h.test/a/f/m.json"},
      {"http://h.test:8080/x/p/m.json?q=1", "http://h.test:8080/x/f/m.json?q=1"},
      {"https://h.test/p/m.json", "https://h.test/f/m.json"},
      {"https://h.test/a/p/m.xml", nullptr},
      {"https://h.test/m.json", nullptr},
      {"https://h.test/a/q/m.json", nullptr},
      {"https://h.test/a/p/manifest", nullptr},
      {"ftp://h.test/a/p/m.json", nullptr},
      {"not a url", nullptr},
  };
  // The call returns true only when it rewrote the URL; otherwise it must leave the string byte
  // for byte as it was.
  for (const Case& c : cases) {
    obrstring url = c.in;
    EXPECT_EQ(obr::ObrQonDebugUT::fakeFinalizedPackageManifest(url), c.out != nullptr) << c.in;
    EXPECT_EQ(url, c.out ? c.out : c.in) << c.in;
  }
  obr::ObrHeap::term();
}

}  // namespace
