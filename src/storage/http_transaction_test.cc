// The storage layer's HTTP helper against scripted servers: plain HTTP for the body reading, the
// Graph server over TLS for verification and the end of the contexts.
#include "storage/http_transaction.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "storage/facebook/facebook_test_support.h"
#include "storage/storage_result.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_server.h"

namespace {

using fbtest::S;
using fbtest::Str;
namespace as = AbstractStorage;

// The Facebook test fixture supplies api_, a scripted server over TLS that the TLS test points the
// helper at; the plain-HTTP tests start their own ScriptedServer instead.
class HttpTransactionTest : public fbtest::FacebookTest {
 protected:
  // One GET through the helper; the body and the status.
  int Get(as::HttpTransaction& t, const std::string& url, int* status, std::string* body) {
    // The one X-Test header lets a test find the helper's added header in the bytes the server
    // received; method 0 is GET and the content length is 0, so no body follows.
    std::map<as::string, as::string> headers;
    headers.emplace(S("X-Test"), S("1"));
    int r = t.SendHttpRequest(S(url), 0, headers, 0);
    if (r != 0) return r;
    // This empty SendData still has to be made, because the first SendData is what sends the
    // request header; only a negative result stops here, so a positive byte count goes on to
    // ReceiveResponse.
    r = t.SendData(nullptr, 0);
    if (r < 0) return r;
    as::string h, b;
    r = t.ReceiveResponse(h, *status, b);
    *body = Str(b);
    return r;
  }
};

// Before Init, each exchange call returns -1 and logs one NOINIT line that names the call, while
// Term returns 0 and adds no line.
TEST_F(HttpTransactionTest, NotInitialisedCallsNameThemselves) {
  quvtest::LogCapture log;
  as::HttpTransaction t;
  std::map<as::string, as::string> none;
  as::string h, b;
  int status = 0;
  EXPECT_EQ(t.SendHttpRequest(S("http://localhost/"), 0, none, 0), -1);
  EXPECT_EQ(t.SendData("x", 1), -1);
  EXPECT_EQ(t.ReceiveResponse(h, status, b), -1);
  EXPECT_EQ(t.Term(), 0);
  EXPECT_EQ(log.Text(),
            "[HttpTransaction] SendHttpRequest,118 NOINIT\n"
            "[HttpTransaction] SendData,162 NOINIT\n"
            "[HttpTransaction] ReceiveResponse,194 NOINIT\n");
}

// One helper serves four connections in a row: the same 5000-byte answer sent whole, then in
// pieces of 7 bytes, then in pieces of 1600 bytes, and last a 204 with no body. The text cycles
// through 'a' to 'z', so a lost or reordered piece changes the comparison.
TEST_F(HttpTransactionTest, BodiesInAnyPiecesAndEmpty) {
  std::string text(5000, 'a');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
                     "\r\nConnection: close\r\n\r\n";
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script().ReadRequest().Send(head + text).Close());
  server.Add(quvtest::Script().ReadRequest().SendPieces(head + text, 7, 1).Close());
  server.Add(quvtest::Script().ReadRequest().SendPieces(head + text, 1600, 2).Close());
  server.Add(quvtest::Script()
                 .ReadRequest()
                 .Send("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
                 .Close());
  ASSERT_TRUE(server.Start());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";

  as::HttpTransaction t;
  ASSERT_EQ(t.Init(), 0);
  // The refused second Init leaves the first one's contexts in place, and the exchanges below
  // still use them.
  EXPECT_EQ(t.Init(), -1) << "a second Init is refused";
  for (int i = 0; i < 3; ++i) {
    int status = 0;
    std::string body;
    ASSERT_EQ(Get(t, url, &status, &body), 0) << i;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, text) << "pieces of connection " << i;
  }
  int status = 0;
  // The body starts as "old", so the empty result shows that Get really wrote the 204's empty
  // body.
  std::string body = "old";
  ASSERT_EQ(Get(t, url, &status, &body), 0);
  EXPECT_EQ(status, 204);
  EXPECT_EQ(body, "");
  EXPECT_EQ(t.Term(), 0);
  // The first connection's request carries both the header given in the map and the User-Agent
  // that the helper adds itself.
  EXPECT_NE(server.Received(0).find("\r\nX-Test: 1\r\n"), std::string::npos) << server.Received(0);
  EXPECT_NE(server.Received(0).find("\r\nUser-Agent: AbstractHttp/1.0 "), std::string::npos)
      << server.Received(0);
}

// The limit is inclusive: an answer of exactly kMaxBody (262144 bytes) arrives whole, and one of
// 262145 bytes fails with kStorageErrRequest. The second answer is cut from the same buffer of 'z'
// bytes.
TEST_F(HttpTransactionTest, AnswerOverTheLimitFails) {
  std::string big(as::HttpTransaction::kMaxBody + 1, 'z');
  quvtest::ScriptedServer server;
  for (size_t size : {as::HttpTransaction::kMaxBody, as::HttpTransaction::kMaxBody + 1}) {
    server.Add(quvtest::Script()
                   .ReadRequest()
                   .Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                         "\r\nConnection: close\r\n\r\n" + big.substr(0, size))
                   .Close());
  }
  ASSERT_TRUE(server.Start());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  as::HttpTransaction t;
  ASSERT_EQ(t.Init(), 0);
  int status = 0;
  std::string body;
  EXPECT_EQ(Get(t, url, &status, &body), 0);
  EXPECT_EQ(body.size(), as::HttpTransaction::kMaxBody);
  EXPECT_EQ(Get(t, url, &status, &body), as::kStorageErrRequest);
  EXPECT_EQ(t.Term(), 0);
}

// A GET over TLS returns status and body. After Term, and after the server has finished, the count
// of open sockets is back to its starting value, and a fresh Init succeeds on the same object.
TEST_F(HttpTransactionTest, TlsExchangeEndsWithNothingOpen) {
  api_.Answer(200, "{\"ok\":true}");
  ASSERT_TRUE(api_.Start()) << api_.error();
  int before = fbtest::OpenSockets();
  as::HttpTransaction t;
  ASSERT_EQ(t.Init(), 0);
  int status = 0;
  std::string body;
  ASSERT_EQ(Get(t, "https://" + api_.host() + "/me", &status, &body), 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "{\"ok\":true}");
  EXPECT_EQ(t.Term(), 0);
  ASSERT_TRUE(api_.WaitDone(1));
  EXPECT_EQ(fbtest::OpenSockets(), before);
  // The contexts came back: the helper starts again.
  ASSERT_EQ(t.Init(), 0);
  EXPECT_EQ(t.Term(), 0);
}

// The server presents a certificate that the helper does not trust, so the exchange returns a
// negative code, and the server records an empty request header because the failure comes during
// the handshake.
TEST_F(HttpTransactionTest, ForeignCertificateFailsBeforeAnyByte) {
  quvtest::GraphServer foreign("untrusted");
  foreign.Answer(200, "{}");
  ASSERT_TRUE(foreign.Start()) << foreign.error();
  as::HttpTransaction t;
  ASSERT_EQ(t.Init(), 0);
  int status = 0;
  std::string body;
  EXPECT_LT(Get(t, "https://" + foreign.host() + "/me", &status, &body), 0);
  EXPECT_EQ(t.Term(), 0);
  ASSERT_TRUE(foreign.WaitDone(1));
  EXPECT_EQ(foreign.Request(0).header, "") << "nothing reached the server";
}

}  // namespace
