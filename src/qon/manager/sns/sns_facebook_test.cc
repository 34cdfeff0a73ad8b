// The two queries that go to Facebook itself, against the scripted Graph and REST server
// (tests/support/graph_server, test-CA certificate for "localhost").
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "http/quv_http.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_fb_query.h"
#include "qon/manager/sns/sns_memory.h"
#include "qon/manager/sns/sns_test_fixture.h"
#include "tests/support/graph_server.h"
#include "xml/core/zqle_mem.h"
#include "xml/core/zqle_result.h"

namespace {

constexpr int32_t kInvalid = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
constexpr const char* kFbToken = "FbT0ken/+=&";
constexpr const char* kFbTokenEscaped = "FbT0ken%2F%2B%3D%26";

std::string FqlAnswer(const std::string& permissions) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<fql_query_response xmlns=\"http://api.facebook.com/1.0/\" list=\"true\">\n"
         "  <permissions>\n" +
         permissions +
         "  </permissions>\n"
         "</fql_query_response>\n";
}

using quvtest::sns::WaitFor;

struct Query {
  int32_t rc = 0;
  QuvQonSnsFbPermissionQueryResult result;
  char message[64];
  int32_t code = -1;
};
// The permission query on a new request; the result record and message start filled with 'q'
// and 'm'.
Query Permissions(const char* list, const char* uid = "42") {
  Query q;
  std::memset(&q.result, 'q', sizeof q.result);
  std::memset(q.message, 'm', sizeof q.message);
  int32_t id = quvQonSnsHulCreateRequest();
  q.rc = quvQonSnsHulFbPermissionQuery(id, uid, kFbToken, list, &q.result, q.message,
                                       sizeof q.message, &q.code);
  EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
  return q;
}

class SnsFacebookTest : public quvtest::sns::SnsClientTest {
 protected:
  void SetUp() override {
    SnsClientTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(api_.Start()) << api_.error();
    Start("storage_facebook_graph_host = " + api_.host() +
          "\nsns_facebook_rest_host = " + api_.host() + "\n");
  }

  quvtest::GraphServer api_;
};

TEST_F(SnsFacebookTest, UidFromTheGraphAnswer) {
  api_.Answer(200, R"({"name":"x","id":"100004321"})");
  int32_t id = quvQonSnsHulCreateRequest();
  char uid[16];
  std::memset(uid, 'z', sizeof uid);
  EXPECT_EQ(quvQonSnsHulFbGetUid(id, kFbToken, uid, sizeof uid), 0);
  EXPECT_EQ(std::string(uid, sizeof uid), std::string("100004321") + std::string(7, '\0'));
  quvtest::GraphRequest r = api_.Request(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/me");
  EXPECT_EQ(r.query, std::string("fields=id&access_token=") + kFbTokenEscaped);
  EXPECT_EQ(r.Field("Authorization"), "");

  // A uid that fills the buffer has no terminator; a number serves as well.
  api_.Answer(200, R"({"id":1234567890})");
  id = quvQonSnsHulCreateRequest();
  char exact[10];
  EXPECT_EQ(quvQonSnsHulFbGetUid(id, kFbToken, exact, sizeof exact), 0);
  EXPECT_EQ(std::string(exact, sizeof exact), "1234567890");
}

TEST_F(SnsFacebookTest, UidAnswersThatAreNoUid) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    int32_t rc;
  };
  const Case cases[] = {
      {"no id", 200, R"({"name":"x"})", kQuvQonSnsErrorServer},
      {"error status", 400, R"({"error":{"code":190}})", kQuvQonSnsErrorServer},
      {"moved", 302, R"({"id":"7"})", kQuvQonSnsErrorServer},
      {"not json", 200, "<html>", kQuvQonSnsErrorServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api_.Answer(c.status, c.body);
    int32_t id = quvQonSnsHulCreateRequest();
    char uid[8] = {'o', 'l', 'd', 0};
    EXPECT_EQ(quvQonSnsHulFbGetUid(id, kFbToken, uid, sizeof uid), c.rc);
    EXPECT_STREQ(uid, "old");
  }
  api_.AnswerCutBody();
  int32_t id = quvQonSnsHulCreateRequest();
  char uid[8] = {'o', 'l', 'd', 0};
  EXPECT_EQ(quvQonSnsHulFbGetUid(id, kFbToken, uid, sizeof uid), kQuvQonSnsErrorShortBody);
  EXPECT_STREQ(uid, "old");
  // A used request: nothing sent.
  size_t accepted = api_.Accepted();
  EXPECT_EQ(quvQonSnsHulFbGetUid(id, kFbToken, uid, sizeof uid), kInvalid);
  EXPECT_EQ(quvQonSnsHulFbGetUid(0, kFbToken, uid, sizeof uid), kInvalid);
  EXPECT_EQ(api_.Accepted(), accepted);
}

TEST_F(SnsFacebookTest, PermissionListAskedAndAnswered) {
  api_.Answer(200, FqlAnswer("    <publish_actions>1</publish_actions>\n"
                             "    <user_photos>0</user_photos>\n"
                             "    <email>1</email>\n"));
  Query q = Permissions(" publish_actions , ,user_photos\tpublish_actions");
  EXPECT_EQ(q.rc, 0);
  EXPECT_EQ(q.result.reserved, 0u);
  EXPECT_STREQ(q.result.granted, "publish_actions,email");
  EXPECT_STREQ(q.result.denied, "user_photos");
  quvtest::GraphRequest r = api_.Request(0);
  EXPECT_EQ(r.path, "/method/fql.query");
  EXPECT_EQ(r.query, std::string("access_token=") + kFbTokenEscaped +
                         "&query=SELECT+publish_actions%2Cuser_photos+FROM+permissions+WHERE+uid+%"
                         "3D+42");

  // Names missing from the answer count as not granted.
  api_.Answer(200, FqlAnswer(""));
  q = Permissions("a,b");
  EXPECT_EQ(q.rc, 0);
  EXPECT_STREQ(q.result.granted, "");
  EXPECT_STREQ(q.result.denied, "a,b");
}

TEST_F(SnsFacebookTest, ListsAndIdsRefusedBeforeAnyTraffic) {
  struct Case {
    const char* list;
    const char* uid;
    int32_t rc;
  };
  const std::string longName(129, 'n');
  std::string longUrl;
  for (int i = 0; i < 7; ++i) longUrl += std::string(120, char('a' + i)) + ",";
  const Case cases[] = {
      {" ,\t\r\n,", "42", kQuvQonSnsErrorNoPermission},
      {"", "42", kQuvQonSnsErrorNoPermission},
      {"x+FROM", "42", kInvalid},
      {"a;b", "42", kInvalid},
      {"a,b%2C", "42", kInvalid},
      {longName.c_str(), "42", kInvalid},
      {"a", "4 2", kInvalid},
      {"a", "", kInvalid},
      {"a", "1+OR+1", kInvalid},
      {longUrl.c_str(), "42", kInvalid},  // a URL over 800 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.uid);
    Query q = Permissions(c.list, c.uid);
    EXPECT_EQ(q.rc, c.rc);
    EXPECT_EQ(q.result.granted[0], 'q');
  }
  EXPECT_EQ(api_.Accepted(), 0u);
}

TEST_F(SnsFacebookTest, ErrorAnswersLeaveTheResultAlone) {
  const std::string message(200, 'E');
  api_.Answer(200,
              "<?xml version=\"1.0\"?><error_response><error_code>190</error_code>"
              "<error_msg>" +
                  message +
                  "</error_msg><request_args list=\"true\"><arg><key>k</key>"
                  "<value>v</value></arg></request_args></error_response>");
  Query q = Permissions("a,b");
  EXPECT_EQ(q.rc, kQuvQonSnsErrorServer);
  EXPECT_EQ(q.code, 190);
  EXPECT_EQ(std::string(q.message), message.substr(0, 63));
  EXPECT_EQ(q.result.granted[0], 'q');

  struct Case {
    const char* what;
    int status;
    std::string body;
    int32_t rc;
  };
  std::string names;
  for (int i = 0; i < 9; ++i)
    names +=
        "<p" + std::string(120, char('a' + i)) + ">1</p" + std::string(120, char('a' + i)) + ">";
  const Case cases[] = {
      {"not 200", 500, FqlAnswer("<a>1</a>"), kQuvQonSnsErrorServer},
      {"text over 255", 200, FqlAnswer("<a>" + std::string(256, '1') + "</a>"),
       kQuvQonSnsErrorNoMemory},
      {"granted text over 1,023", 200, FqlAnswer(names), kQuvQonSnsErrorNoMemory},
      // The XML parser's own code (0x8000xxxx) for a document that ends early, and for markup
      // longer than the parser keeps for an answer (a start tag of 9,000 bytes).
      {"cut document", 200, "<fql_query_response><permissions><a>1</a>", 0},
      {"start tag past the markup limit", 200,
       FqlAnswer("<a note=\"" + std::string(9000, 'v') + "\">1</a>"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api_.Answer(c.status, c.body);
    q = Permissions("a");
    if (c.rc != 0) {
      EXPECT_EQ(q.rc, c.rc);
    } else {
      EXPECT_EQ(uint32_t(q.rc) >> 16, 0x8000u) << std::hex << q.rc;
    }
    EXPECT_EQ(q.code, -1);
    EXPECT_EQ(q.result.granted[0], 'q');
  }
}

// The XML core's memory comes from whatever allocator is installed there.
class CountingXmlAllocator : public quv::zQle::MemAllocator {
 public:
  void* Malloc(unsigned int size, void*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    void* block = std::malloc(size);
    live_[block] = size;
    ++taken_;
    return block;
  }
  void Free(void* block, void*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    live_.erase(block);
    std::free(block);
  }
  size_t taken() {
    std::lock_guard<std::mutex> hold(mutex_);
    return taken_;
  }
  size_t live() {
    std::lock_guard<std::mutex> hold(mutex_);
    return live_.size();
  }

 private:
  std::mutex mutex_;
  std::map<void*, unsigned> live_;
  size_t taken_ = 0;
};

TEST_F(SnsFacebookTest, ReaderMemoryFromTheXmlCoresAllocator) {
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "default");
    CountingXmlAllocator allocator;
    if (installed) {
      ASSERT_EQ(quv::zQle::SetAllocator(&allocator, nullptr), 0);
    }
    int32_t heapBefore = quv::qon::sns::LiveAllocations();
    api_.Answer(200, FqlAnswer("<a>1</a>"));
    Query q = Permissions("a");
    EXPECT_EQ(q.rc, 0);
    EXPECT_STREQ(q.result.granted, "a");
    EXPECT_EQ(allocator.taken() > 0, installed);
    EXPECT_EQ(allocator.live(), 0u);
    EXPECT_EQ(quv::qon::sns::LiveAllocations(), heapBefore);
    if (installed) quv::zQle::SetDefaultAllocator();
  }
}

TEST_F(SnsFacebookTest, AbortWhileReading) {
  api_.AnswerStalled(200, "<fql_query_response><permissions>", 500);
  int32_t id = quvQonSnsHulCreateRequest();
  std::atomic<int32_t> rc{1};
  QuvQonSnsFbPermissionQueryResult result = {};
  std::thread call([&] {
    rc = quvQonSnsHulFbPermissionQuery(id, "42", kFbToken, "a", &result, nullptr, 0, nullptr);
  });
  ASSERT_TRUE(WaitFor([&] { return !api_.Received(0).empty(); }));
  EXPECT_EQ(quvQonSnsHulAbortRequest(id), 0);
  call.join();
  EXPECT_EQ(rc.load(), kQuvQonSnsErrorAborted);
}

// The scripted web API in Facebook's place, for answers that are gzip bombs or plain floods.
class SnsFacebookScriptedTest : public quvtest::sns::SnsClientTest {
 protected:
  void SetUp() override {
    SnsClientTest::SetUp();
    if (HasFatalFailure()) return;
    routes_ = root_.Path("/fb_routes.json");
    std::ofstream(routes_) << "{}";
    ASSERT_TRUE(api_.StartPython(
        "commerce_server.py",
        {"--cert", certs_.Path("server-chain.pem"), "--key", certs_.Path("server.key"),
         "--fixtures", root_.Path("/"), "--routes", routes_}))
        << api_.why();
    const std::string host = "localhost:" + std::to_string(api_.port());
    Start("storage_facebook_graph_host = " + host + "\nsns_facebook_rest_host = " + host + "\n");
  }
  void TearDown() override {
    SnsClientTest::TearDown();
    api_.Stop();
  }
  void Route(const std::string& path, const std::string& answer) {
    std::ofstream(routes_) << "{\"GET " + path + "\": {" + answer + "}}";
  }
  // The uid query on a new request, its buffer holding "old" before and `expected` after.
  int32_t Uid(const char* expected) {
    int32_t id = quvQonSnsHulCreateRequest();
    char uid[16] = {'o', 'l', 'd', 0};
    int32_t rc = quvQonSnsHulFbGetUid(id, kFbToken, uid, sizeof uid);
    EXPECT_STREQ(uid, expected);
    EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
    return rc;
  }

  quvtest::Peer api_;
  std::string routes_;
};

// As for the endpoint's calls, a gzip answer is read only when it inflates within one read
// (the service's HTTP context holds no inflate window): any longer one, a 2 GiB bomb too, ends
// both readers at their first read, and the server sees the hang-up long before a bomb's end.
TEST_F(SnsFacebookScriptedTest, GzipAnswersInflateOnlyWithinOneRead) {
  const std::string uid = R"({"id":"100004321"})";
  const std::string fql = FqlAnswer("<a>1</a><b>0</b>");
  const char* const kinds[] = {"within one read", "past one read", "2 GiB bomb"};
  size_t bombs = 0;
  for (bool query : {false, true}) {
    for (const char* kind : kinds) {
      SCOPED_TRACE(std::string(query ? "query, " : "uid, ") + kind);
      const bool bomb = kind == kinds[2];
      const std::string& head = query ? fql : uid;
      const std::string body = head + (kind == kinds[1] ? std::string(1100, ' ') : "");
      Route(query ? "/method/fql.query" : "/me",
            bomb ? quvtest::sns::Spaced("bomb", head, uint64_t(2) << 30)
                 : R"("status": 200, "gzip": true, "body": ")" + quvtest::sns::JsonEscaped(body) +
                       "\"");
      if (query) {
        Query q = Permissions("a,b");
        EXPECT_EQ(q.code, -1);
        if (kind == kinds[0]) {
          ASSERT_EQ(q.rc, 0);
          EXPECT_STREQ(q.result.granted, "a");
          EXPECT_STREQ(q.result.denied, "b");
        } else {
          EXPECT_EQ(q.rc, kQuvHttpErrorNoMemory);
          EXPECT_EQ(q.result.granted[0], 'q');
        }
      } else {
        // Past one read: the read's failure, then no "id" read.
        EXPECT_EQ(Uid(kind == kinds[0] ? "100004321" : "old"),
                  kind == kinds[0] ? 0 : kQuvQonSnsErrorServer);
      }
      if (bomb) {
        uint64_t compressed = quvtest::sns::SentWhenEnded(api_, "BOMB", ++bombs);
        ASSERT_NE(compressed, UINT64_MAX) << "the server never saw the hang-up";
        // Spaces compressed, a KiB each: the socket's buffers alone hold hundreds of MiB.
        EXPECT_LT(compressed, uint64_t(1) << 30) << "read on";
      }
    }
  }
  for (const quvtest::account::Sent& sent : quvtest::account::ParseRequests(api_.Log()))
    EXPECT_EQ(sent.Header("Accept-Encoding"), "(none)");
}

// The XML parser holds a token that the end of a read cuts until it ends, so the permission answer
// is read up to 4 MiB: one of 4 MiB is read whole, a longer one ends at the bound (the server sees
// the hang-up long before its end); an attribute value ends the parse sooner, at the markup the
// parser keeps for an answer (its size-limit code).
TEST_F(SnsFacebookScriptedTest, PermissionAnswersEndAtTheBound) {
  using fbutil::perms_query::kPermsAnswerMax;
  const std::string fql = FqlAnswer("<a>1</a><b>0</b>");
  const std::string open = "<fql_query_response list=\"";
  struct Case {
    const char* what;
    std::string head;
    uint64_t spaces;
    int32_t rc;
  };
  const Case cases[] = {
      {"4 MiB", fql, kPermsAnswerMax - fql.size(), 0},
      {"past 4 MiB", fql, kPermsAnswerMax - fql.size() + 1, kQuvQonSnsErrorServer},
      {"2 GiB", fql, uint64_t(2) << 30, kQuvQonSnsErrorServer},
      {"2 GiB inside an attribute value", open, uint64_t(2) << 30, quv::zQle::kResultSizeLimit},
  };
  size_t floods = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Route("/method/fql.query", quvtest::sns::Spaced("flood", c.head, c.spaces));
    Query q = Permissions("a,b");
    EXPECT_EQ(q.rc, c.rc);
    EXPECT_EQ(q.code, -1);  // no error answer: the caller's code is left alone
    if (c.rc != 0) {
      EXPECT_EQ(q.result.granted[0], 'q');
    } else if (q.rc == 0) {
      EXPECT_STREQ(q.result.granted, "a");
      EXPECT_STREQ(q.result.denied, "b");
    }
    uint64_t sent = quvtest::sns::SentWhenEnded(api_, "FLOOD", ++floods);
    ASSERT_NE(sent, UINT64_MAX) << "the server never saw the answer end";
    if (c.spaces > kPermsAnswerMax) {
      EXPECT_LT(sent, uint64_t(64) << 20) << "read on after the bound";
    }
  }
}

// The uid answer is read as it comes, in constant memory, however long it is: one of 2 GiB ends
// when the request is aborted meanwhile, long before its end.
TEST_F(SnsFacebookScriptedTest, AUidFloodEndsByAnAbort) {
  Route("/me", quvtest::sns::Spaced("flood", R"({"id":"7"})", uint64_t(2) << 30));
  int32_t id = quvQonSnsHulCreateRequest();
  std::atomic<int32_t> rc{1};
  char uid[8] = {'o', 'l', 'd', 0};
  std::thread call([&] { rc = quvQonSnsHulFbGetUid(id, kFbToken, uid, sizeof uid); });
  ASSERT_TRUE(WaitFor([&] { return api_.Log().find("FLOODING") != std::string::npos; }));
  EXPECT_EQ(quvQonSnsHulAbortRequest(id), 0);
  call.join();
  EXPECT_EQ(rc.load(), kQuvQonSnsErrorAborted);
  EXPECT_STREQ(uid, "old");
  uint64_t sent = quvtest::sns::SentWhenEnded(api_, "FLOOD", 1);
  ASSERT_NE(sent, UINT64_MAX) << "the server never saw the hang-up";
  EXPECT_LT(sent, uint64_t(1) << 30);
  EXPECT_EQ(quvQonSnsHulDeleteRequest(id), 0);
}

}  // namespace
