// Requests end to end against the scripted server on loopback: what goes on the wire, how
// responses are read and bodies decoded, and what becomes of the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_test_fixture.h"
#include "tests/support/netctl_info.h"
#include "tests/support/scripted_server.h"

namespace {

using quvtest::Script;
using quvtest::ScriptedServer;

constexpr char kOk5[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

std::string Deflate(const std::string& data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Gzip(const std::string& data) {
  return Deflate(data, 31);
}

// Chunks of the given sizes, then the last chunk and an empty trailer.
std::string Chunked(const std::string& data, size_t piece) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += piece) {
    std::string part = data.substr(at, piece);
    char line[32];
    snprintf(line, sizeof line, "%zx\r\n", part.size());
    out += line + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

using httptest::Sample;

class HttpTransactionTest : public httptest::HttpContextTest {
 protected:
  HttpTransactionTest() : HttpContextTest(1024 * 1024) {}

  int Conn(const ScriptedServer& server, int keepAlive = 1, int tmpl = 0) {
    int id =
        quvHttpCreateConnection(tmpl ? tmpl : tmpl_, "127.0.0.1", "http", server.port(), keepAlive);
    EXPECT_GT(id, 0);
    return id;
  }
  std::string Prefix(const ScriptedServer& server) const {
    return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  }

  // Reads the body in pieces of `piece` bytes up to its end or an error (*end).
  static std::string ReadBody(int req, size_t piece, int32_t* end) {
    std::string body;
    std::vector<char> buf(piece);
    for (int i = 0; i < 100000; ++i) {
      int32_t n = quvHttpReadData(req, buf.data(), unsigned(piece));
      if (n <= 0) {
        *end = n;
        return body;
      }
      body.append(buf.data(), size_t(n));
    }
    *end = 1;
    return body;
  }

  struct Result {
    int32_t send = 1;
    int status = 0;
    std::string body;
    int32_t end = 1;
  };
  Result Get(int conn, const char* path = "/", int method = kQuvHttpMethodGet,
             size_t piece = 4096) {
    Result r;
    int req = quvHttpCreateRequest(conn, method, path, 0);
    EXPECT_GT(req, 0);
    r.send = quvHttpSendRequest(req, nullptr, 0);
    if (r.send == 0) {
      EXPECT_EQ(quvHttpGetStatusCode(req, &r.status), 0);
      if (method != kQuvHttpMethodHead) r.body = ReadBody(req, piece, &r.end);
    }
    EXPECT_EQ(quvHttpDeleteRequest(req), 0);
    return r;
  }
};

// ---------------------------------------------------------------------------------------------
// The wire form.

TEST_F(HttpTransactionTest, RequestBlocksOnTheWire) {
  const std::string agent = "User-Agent: ua/1 libhttp/1.50 (Zentrova 4)\r\n";
  ScriptedServer server;
  server.SetDefault(Script().ReadRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(server.Start());
  int conn = Conn(server, 0);

  // A GET without keep-alive, and a POST of length 0 still carrying its Content-Length.
  int get = quvHttpCreateRequestWithURL(conn, kQuvHttpMethodGet, "http://ignored/x?y=1#f", 0);
  EXPECT_EQ(quvHttpSendRequest(get, nullptr, 0), 0);
  EXPECT_EQ(Peek<QuvHttpConnection>(conn)->state, kQuvHttpConnNoSocket) << "not kept alive";
  int post = quvHttpCreateRequest(conn, kQuvHttpMethodPost, "", 0);
  EXPECT_EQ(quvHttpSendRequest(post, nullptr, 0), 0);
  int head = quvHttpCreateRequest(conn, kQuvHttpMethodHead, " ", 0);
  ASSERT_EQ(quvHttpSetAcceptEncodingGZIPEnabled(head, 1), 0);
  EXPECT_EQ(quvHttpSendRequest(head, nullptr, 0), 0);
  int custom = quvHttpCreateRequest2(conn, "PROPFIND", "/d", 3);
  EXPECT_EQ(quvHttpSendRequest(custom, "abc", 3), 0);
  ASSERT_TRUE(server.WaitDone(4));
  EXPECT_EQ(server.Received(0),
            "GET /x?y=1#f HTTP/1.1\r\n" + Prefix(server) + agent + "Connection: close\r\n\r\n");
  EXPECT_EQ(server.Received(1), "POST / HTTP/1.1\r\n" + Prefix(server) + agent +
                                    "Connection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(server.Received(2), "HEAD / HTTP/1.1\r\n" + Prefix(server) + agent +
                                    "Connection: close\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(server.Received(3), "PROPFIND /d HTTP/1.1\r\n" + Prefix(server) + agent +
                                    "Connection: close\r\nContent-Length: 3\r\n\r\nabc");
  // A finished request stays finished.
  EXPECT_EQ(quvHttpSendRequest(get, nullptr, 0), kQuvHttpErrorFinished);
}

TEST_F(HttpTransactionTest, ThePartsExampleBlock) {
  // An HTTP/1.1 template with a user agent, host h on port 8080 without keep-alive, GET /x?y=1.
  int conn = quvHttpCreateConnection(tmpl_, "h", "http", 8080, 0);
  int req = quvHttpCreateRequestWithURL(conn, kQuvHttpMethodGet, "http://h:8080/x?y=1", 0);
  auto* r = Peek<QuvHttpRequest>(req);
  ASSERT_GT(_quvTryBuildHeader(r), 0);
  EXPECT_EQ(std::string(r->requestHeader),
            "GET /x?y=1 HTTP/1.1\r\n"
            "Host: h:8080\r\n"
            "User-Agent: ua/1 libhttp/1.50 (Zentrova 4)\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(r->requestHeaderSize, strlen(r->requestHeader) + 1);
  // HTTP/1.0 and the headers a request adds go in list order, newest first.
  int tmpl10 = quvHttpCreateTemplate(ctx_, nullptr, kQuvHttpVersion10, 0);
  int conn10 = quvHttpCreateConnection(tmpl10, "h", "http", 80, 1);
  int req10 = quvHttpCreateRequest(conn10, kQuvHttpMethodPut, "/p", 7);
  ASSERT_EQ(quvHttpAddRequestHeader(req10, "X-A", "1", 1), 0);
  ASSERT_EQ(quvHttpAddRequestHeader(req10, "X-B", "2", 1), 0);
  auto* r10 = Peek<QuvHttpRequest>(req10);
  ASSERT_GT(_quvTryBuildHeader(r10), 0);
  EXPECT_EQ(std::string(r10->requestHeader),
            "PUT /p HTTP/1.0\r\nX-B: 2\r\nX-A: 1\r\nHost: h\r\n"
            "User-Agent: libhttp/1.50 (Zentrova 4)\r\n"
            "Connection: Keep-Alive\r\nContent-Length: 7\r\n\r\n");

  // The fields as quvHttpRequestGetAllHeaders lists them.
  QuvHttpHeaderPair items[8];
  int count = 8;
  char length[32];
  int lengthSize = sizeof length;
  ASSERT_EQ(quvHttpRequestGetAllHeaders(req10, items, &count, length, &lengthSize), 0);
  std::vector<std::string> listed;
  for (int i = 0; i < count; ++i)
    listed.push_back(std::string(items[i].name) + "=" + (items[i].value ? items[i].value : "-"));
  EXPECT_EQ(listed, (std::vector<std::string>{"X-B=2", "X-A=1", "Host=h",
                                              "User-Agent=libhttp/1.50 (Zentrova 4)",
                                              "Connection=Keep-Alive", "Content-Length=7"}));
  count = 2;
  EXPECT_EQ(quvHttpRequestGetAllHeaders(req10, items, &count, nullptr, &lengthSize),
            kQuvHttpErrorBufferTooSmall);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(lengthSize, 21);
  EXPECT_EQ(quvHttpRequestGetAllHeaders(req10, items, nullptr, nullptr, nullptr),
            kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(quvHttpRequestGetAllHeaders(conn10, nullptr, &count, nullptr, nullptr),
            kQuvHttpErrorBadId);
}

TEST_F(HttpTransactionTest, BodyInPiecesAndChunks) {
  ScriptedServer server;
  server.SetDefault(Script().ReadRequest().Send("HTTP/1.1 204 No Content\r\n\r\n"));
  ASSERT_TRUE(server.Start());
  int conn = Conn(server, 0);

  // Length 10 in calls of 6 and 4: the first call returns with the body half sent, the
  // second completes it and reads the response.
  int post = quvHttpCreateRequest(conn, kQuvHttpMethodPost, "/p", 10);
  EXPECT_EQ(quvHttpSendRequest(post, "012345", 6), 0);
  EXPECT_EQ(Peek<QuvHttpRequest>(post)->state, kQuvHttpReqBodyPiece);
  EXPECT_EQ(quvHttpSendRequest(post, nullptr, 0), kQuvHttpErrorInvalidArgument);  // no piece
  EXPECT_EQ(quvHttpSendRequest(post, "6789", 4), 0);
  int status = 0;
  EXPECT_EQ(quvHttpGetStatusCode(post, &status), 0);
  EXPECT_EQ(status, 204);
  // A piece longer than the rest of the body is cut to it.
  int cut = quvHttpCreateRequest(conn, kQuvHttpMethodPut, "/c", 10);
  EXPECT_EQ(quvHttpSendRequest(cut, "0123456789AB", 12), 0);
  // Chunked: 5 bytes, then the last chunk.
  int chunked = quvHttpCreateRequest(conn, kQuvHttpMethodPost, "/ch", 0);
  ASSERT_EQ(quvHttpSetChunkedTransferEnabled(chunked, 1), 0);
  EXPECT_EQ(quvHttpSendRequest(chunked, "hello", 5), 0);
  EXPECT_EQ(Peek<QuvHttpRequest>(chunked)->state, kQuvHttpReqChunkLine);
  EXPECT_EQ(quvHttpSendRequest(chunked, "", 0), 0);
  EXPECT_EQ(quvHttpGetStatusCode(chunked, &status), 0);

  ASSERT_TRUE(server.WaitDone(3));
  auto body = [&](size_t i) {
    std::string r = server.Received(i);
    return r.substr(r.find("\r\n\r\n") + 4);
  };
  EXPECT_EQ(body(0), "0123456789");
  EXPECT_EQ(body(1), "0123456789");
  EXPECT_EQ(body(2), "5\r\nhello\r\n0\r\n\r\n");
  std::string chunkedHeader = server.Received(2);
  EXPECT_NE(chunkedHeader.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(chunkedHeader.find("Content-Length"), std::string::npos);
  // The body length cannot change once the request was sent.
  EXPECT_EQ(quvHttpSetRequestContentLength(post, 3), kQuvHttpErrorBusy);
}

TEST_F(HttpTransactionTest, ExplicitProxyTakesTheAbsoluteTarget) {
  ScriptedServer proxy;
  proxy.SetDefault(Script().ReadRequest().Send(kOk5));
  ASSERT_TRUE(proxy.Start());
  ASSERT_EQ(quvHttpSetProxy(tmpl_, 1, kQuvHttpVersion11, "127.0.0.1", proxy.port()), 0);
  int conn = quvHttpCreateConnectionWithURL(tmpl_, "http://origin.example:8080/", 0);
  Result r = Get(conn, "/x?q");
  EXPECT_EQ(r.send, 0);
  EXPECT_EQ(r.body, "hello");
  ASSERT_TRUE(proxy.WaitDone(1));
  EXPECT_EQ(proxy.Received(0),
            "GET http://origin.example:8080/x?q HTTP/1.1\r\nHost: origin.example:8080\r\n"
            "User-Agent: ua/1 libhttp/1.50 (Zentrova 4)\r\nProxy-Connection: close\r\n\r\n");
}

TEST_F(HttpTransactionTest, SystemProxyFromConnectionControl) {
  ScriptedServer proxy;
  proxy.SetDefault(Script().ReadRequest().Send(kOk5));
  ASSERT_TRUE(proxy.Start());
  int tmpl = quvHttpCreateTemplate(ctx_, "ua/1", kQuvHttpVersion11, 1);
  struct Case {
    const char* server;
    int32_t result;
  } cases[] = {{"127.0.0.1", 0}, {"http://127.0.0.1:1/ignored", 0}};
  for (const Case& c : cases) {
    quvtest::SetNetCtlProxy({1, c.server, proxy.port(), 0});
    int conn = quvHttpCreateConnection(tmpl, "origin.example", "http", 80, 0);
    Result r = Get(conn, "/sys");
    EXPECT_EQ(r.send, c.result) << c.server;
    EXPECT_EQ(r.body, "hello") << c.server;
    EXPECT_EQ(quvtest::NetCtlInfoQueries(), 3) << c.server;
  }
  ASSERT_TRUE(proxy.WaitDone(2));
  EXPECT_EQ(proxy.Received(1).substr(0, 40), "GET http://origin.example/sys HTTP/1.1\r\n");

  // Proxy off: the server itself is asked. Connection control's error fails the request.
  ScriptedServer origin;
  origin.SetDefault(Script().ReadRequest().Send(kOk5));
  ASSERT_TRUE(origin.Start());
  quvtest::SetNetCtlProxy({0, "127.0.0.1", proxy.port(), 0});
  EXPECT_EQ(Get(Conn(origin, 0, tmpl)).body, "hello");
  EXPECT_EQ(quvtest::NetCtlInfoQueries(), 1);
  quvtest::SetNetCtlProxy({1, "", 0, int32_t(0x80412108)});
  EXPECT_EQ(Get(Conn(origin, 0, tmpl)).send, int32_t(0x80412108));
  quvtest::SetNetCtlProxy({});
}

// ---------------------------------------------------------------------------------------------
// Response headers.

TEST_F(HttpTransactionTest, ResponseHeaderCases) {
  // A block of exactly 5000 bytes, the default limit, and one of 5001.
  const std::string big(5000 - 43, 'x');
  struct Case {
    const char* what;
    std::string response;
    int32_t send;
    int status = 0;
    std::string body = "";
    int32_t lengthResult = 0;  // quvHttpGetResponseContentLength's *result
    bool kept = false;         // the connection stays for the next request
  } cases[] = {
      {"interim 100, then 200", "HTTP/1.1 100 Continue\r\n\r\n" + std::string(kOk5), 0, 200,
       "hello", 0, true},
      {"HTTP/0.9", "no status line at all", 0, 200, "no status line at all", 1, false},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 0, 200, "x", 0, false},
      {"HTTP/1.0 asking to be kept",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", 0, 200, "x", 0,
       true},
      {"HTTP/1.1 asking to close",
       "HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 1\r\n\r\nx", 0, 200, "x", 0, false},
      {"empty Connection value", "HTTP/1.1 200 OK\r\nConnection:\r\nContent-Length: 1\r\n\r\nx", 0,
       200, "x", 0, false},
      {"header just below the limit",
       "HTTP/1.1 200 OK\r\nX: " + big + "\r\nContent-Length: 1\r\n\r\nx", 0, 200, "x", 0, true},
      {"header over 5000 bytes", "HTTP/1.1 200 OK\r\nX: " + big + "y\r\nContent-Length: 1\r\n\r\nx",
       kQuvHttpErrorHeaderTooLarge},
      {"closed mid-header", "HTTP/1.1 200 OK\r\nContent-Le", kQuvHttpErrorBadResponse},
      {"closed before a byte", "", kQuvHttpErrorBadResponse},
      {"malformed status line", "HTTP/1.1 OK\r\n\r\n", kQuvHttpErrorMalformedHeader},
      {"Content-Length with a letter", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nx",
       kQuvHttpErrorBadResponse},
      {"Content-Length overflowing",
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551617\r\n\r\nx",
       kQuvHttpErrorBadResponse},
      {"Content-Length with trailing blanks", "HTTP/1.1 200 OK\r\nContent-Length: 1  \r\n\r\nx", 0,
       200, "x", 0, true},
      {"204 with a length field", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 0, 204,
       "", 0, true},
      {"304 with a length field", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", 0, 304,
       "", 0, true},
      {"interim 102, then 200", "HTTP/1.1 102 Processing\r\n\r\n" + std::string(kOk5), 0, 200,
       "hello", 0, true},
      {"interim, then no status line", "HTTP/1.1 100 Continue\r\n\r\nno status line",
       kQuvHttpErrorMalformedHeader},
      {"chunked beside a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       0, 200, "hello", 2, true},
      {"lone LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 0, 200, "ok", 0, true},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    // Responses that end with the peer end with the server's close.
    bool closes = c.what == std::string("HTTP/0.9") || std::string(c.what).find("closed") == 0;
    if (closes) {
      server.Add(Script().ReadRequest().Send(c.response).Close());
    } else {
      server.Add(Script().ReadRequest().Send(c.response).ReadRequest().Send(kOk5));
    }
    server.Add(Script().ReadRequest().Send(kOk5));
    ASSERT_TRUE(server.Start());
    int conn = Conn(server);
    int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
    EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), c.send) << c.what;
    int status = 0;
    if (c.send == 0) {
      EXPECT_EQ(quvHttpGetStatusCode(req, &status), 0);
      EXPECT_EQ(status, c.status) << c.what;
      int result = -1;
      uint64_t length = 99;
      EXPECT_EQ(quvHttpGetResponseContentLength(req, &result, &length), 0);
      EXPECT_EQ(result, c.lengthResult) << c.what;
      int32_t end;
      EXPECT_EQ(ReadBody(req, 64, &end), c.body) << c.what;
      EXPECT_EQ(end, 0) << c.what;
      EXPECT_EQ(Peek<QuvHttpConnection>(conn)->state,
                c.kept ? kQuvHttpConnIdle : kQuvHttpConnNoSocket)
          << c.what;
    } else {
      EXPECT_EQ(quvHttpGetStatusCode(req, &status), c.send) << c.what;
      int err = 0;
      EXPECT_EQ(quvHttpGetLastErrno(req, &err), 0);
      EXPECT_EQ(err, c.send) << c.what;
      EXPECT_EQ(Peek<QuvHttpConnection>(conn)->state, kQuvHttpConnNoSocket) << c.what;
      EXPECT_EQ(_quvHttpLeaseHolder(Peek<QuvHttpConnection>(conn)), 0) << c.what;
    }
    EXPECT_EQ(quvHttpDeleteRequest(req), 0);
    // The connection serves the next request either way.
    EXPECT_EQ(Get(conn).body, "hello") << c.what;
    EXPECT_EQ(server.Accepted(), c.kept ? 1u : 2u) << c.what;
  }
}

TEST_F(HttpTransactionTest, AllResponseHeadersAndFoldedFields) {
  ScriptedServer server;
  const std::string header = "HTTP/1.1 200 OK\r\nX-Folded: a\r\n  b\r\nContent-Length: 0\r\n\r\n";
  server.Add(Script().ReadRequest().Send(header));
  ASSERT_TRUE(server.Start());
  int req = quvHttpCreateRequest(Conn(server), kQuvHttpMethodGet, "/", 0);
  char* all = nullptr;
  unsigned size = 0;
  EXPECT_EQ(quvHttpGetAllResponseHeaders(req, &all, &size), kQuvHttpErrorNoResponseHeader);
  ASSERT_EQ(quvHttpSendRequest(req, nullptr, 0), 0);
  ASSERT_EQ(quvHttpGetAllResponseHeaders(req, &all, &size), 0);
  EXPECT_EQ(std::string(all), header);
  EXPECT_EQ(size, header.size() + 1);
  const char* value;
  unsigned length;
  ASSERT_GT(quvHttpParseResponseHeader(all, size - 1, "x-folded", &value, &length), 0);
  EXPECT_EQ(std::string(value, length), "a\r\n  b");
}

// ---------------------------------------------------------------------------------------------
// Bodies.

TEST_F(HttpTransactionTest, LengthBodies) {
  ScriptedServer server;
  server.SetDefault(Script()
                        .ReadRequest()
                        .Send(kOk5)
                        .ReadRequest()
                        .Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                        .ReadRequest()
                        .Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n")
                        .ReadRequest()
                        .Send(kOk5)
                        .ReadRequest()
                        .Send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + Sample(300000))
                        .ReadRequest()
                        .Send(kOk5));
  ASSERT_TRUE(server.Start());
  int conn = Conn(server);

  // Five bytes through a large buffer, then the end; the connection is kept. A second send
  // before the body is read does nothing.
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
  ASSERT_EQ(quvHttpSendRequest(req, nullptr, 0), 0);
  EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), 0);
  char buf[100];
  EXPECT_EQ(quvHttpReadData(req, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(Peek<QuvHttpConnection>(conn)->state, kQuvHttpConnIdle);
  EXPECT_EQ(quvHttpReadData(req, buf, sizeof buf), 0);
  EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), kQuvHttpErrorFinished);
  EXPECT_EQ(quvHttpReadData(req, nullptr, 1), kQuvHttpErrorInvalidArgument);

  // Length 0 finishes inside the send; the read gives 0 at once.
  int empty = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
  ASSERT_EQ(quvHttpSendRequest(empty, nullptr, 0), 0);
  EXPECT_EQ(Peek<QuvHttpRequest>(empty)->state, kQuvHttpReqFinished);
  EXPECT_EQ(_quvHttpLeaseHolder(Peek<QuvHttpConnection>(conn)), 0);
  EXPECT_EQ(quvHttpReadData(empty, buf, sizeof buf), 0);

  // HEAD: finished inside the send although the response names a length; no body to read,
  // and the connection serves the next request.
  int head = quvHttpCreateRequest(conn, kQuvHttpMethodHead, "/", 0);
  ASSERT_EQ(quvHttpSendRequest(head, nullptr, 0), 0);
  EXPECT_EQ(quvHttpReadData(head, buf, sizeof buf), kQuvHttpErrorReadAfterHead);
  EXPECT_EQ(Peek<QuvHttpConnection>(conn)->state, kQuvHttpConnIdle);
  EXPECT_EQ(Get(conn).body, "hello");
  EXPECT_EQ(server.Accepted(), 1u);

  // A large body in large reads (received straight into the caller's buffer), and the next
  // response after it.
  Result large = Get(conn, "/", kQuvHttpMethodGet, 65536);
  EXPECT_EQ(large.end, 0);
  EXPECT_TRUE(large.body == Sample(300000));
  EXPECT_EQ(Get(conn).body, "hello");
  EXPECT_EQ(server.Accepted(), 1u);

  // Reading before the response.
  int early = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
  EXPECT_EQ(quvHttpReadData(early, buf, sizeof buf), kQuvHttpErrorNoResponseHeader);
  EXPECT_EQ(Peek<QuvHttpRequest>(early)->state, kQuvHttpReqNotStarted);
}

TEST_F(HttpTransactionTest, ChunkedBodies) {
  const std::string body = Sample(3000);
  struct Case {
    const char* what;
    std::string wire;  // after the header
    std::string body;
    int32_t end;
  } cases[] = {
      {"extension and trailer", "5;ext=1\r\nhello\r\n0\r\nX-Trailer: y\r\n\r\n", "hello", 0},
      {"long extension", "5;name=\"a long quoted value\"\r\nhello\r\n0\r\n\r\n", "hello", 0},
      {"blank after the size", "5 \r\nhello\r\n0\r\n\r\n", "hello", 0},
      {"upper-case digits", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", 0},
      {"ten digits", "000000000A\r\n0123456789\r\n0\r\n\r\n", "0123456789", 0},
      {"many chunks", Chunked(body, 7), body, 0},
      {"eleven digits", "0000000000A\r\n0123456789\r\n0\r\n\r\n", "", kQuvHttpErrorBadResponse},
      {"empty size line", "\r\nhello\r\n0\r\n\r\n", "", kQuvHttpErrorBadResponse},
      {"extension without size", ";x\r\nhello\r\n0\r\n\r\n", "", kQuvHttpErrorBadResponse},
      {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", "", kQuvHttpErrorBadResponse},
      {"not hexadecimal", "zz\r\nhello\r\n0\r\n\r\n", "", kQuvHttpErrorBadResponse},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", "", kQuvHttpErrorBadResponse},
      {"digits then garbage", "5g\r\nhello\r\n0\r\n\r\n", "", kQuvHttpErrorBadResponse},
      {"2^31", "80000000\r\nhello", "", kQuvHttpErrorBadResponse},
      {"CR without LF", "5\rxhello\r\n0\r\n\r\n", "", kQuvHttpErrorBadResponse},
      {"closed inside a chunk", "a\r\nhello", "hello", kQuvHttpErrorBadResponse},
      {"closed in a size line", "5\r\nhello\r\n0", "hello", kQuvHttpErrorBadResponse},
      {"closed before the trailer ends", "5\r\nhello\r\n0\r\nX: y\r\n", "hello",
       kQuvHttpErrorBadResponse},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t(1), size_t(4096)}) {
      ScriptedServer server;
      std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" + c.wire;
      if (std::string(c.what).find("closed") == 0) {
        server.Add(Script().ReadRequest().Send(response).Close());
      } else {
        server.Add(Script().ReadRequest().Send(response).ReadRequest().Send(kOk5).Close());
      }
      server.SetDefault(Script().ReadRequest().Send(kOk5).Close());
      ASSERT_TRUE(server.Start());
      int conn = Conn(server);
      int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
      ASSERT_EQ(quvHttpSendRequest(req, nullptr, 0), 0) << c.what;
      int result;
      uint64_t length;
      EXPECT_EQ(quvHttpGetResponseContentLength(req, &result, &length), 0);
      EXPECT_EQ(result, 2) << c.what;
      int32_t end = 1;
      std::string got = ReadBody(req, piece, &end);
      EXPECT_EQ(end, c.end) << c.what << " piece " << piece;
      if (c.end == 0) {
        EXPECT_EQ(got, c.body) << c.what << " piece " << piece;
      }
      if (c.end < 0) {
        EXPECT_EQ(c.body.compare(0, got.size(), got), 0) << c.what;
        EXPECT_EQ(quvHttpReadData(req, &result, 1), c.end) << "the error stays";
      }
      EXPECT_EQ(quvHttpDeleteRequest(req), 0);
      // After a whole chunked body the connection is in step for the next response; after a
      // broken one it was closed.
      EXPECT_EQ(Get(conn).body, "hello") << c.what;
      EXPECT_EQ(server.Accepted(), c.end == 0 ? 1u : 2u) << c.what;
    }
  }
}

TEST_F(HttpTransactionTest, GzipBodies) {
  const std::string text = Sample(200000);
  const std::string gz = Gzip(text);
  const std::string small = Gzip("tiny");
  std::string truncated = gz.substr(0, gz.size() / 2);
  struct Case {
    const char* what;
    std::string header;
    std::string wire;
    std::string body;
    int32_t end;
  } cases[] = {
      {"gzip with a length",
       "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n", gz, text,
       0},
      {"gzip chunked", "Content-Encoding: GZIP\r\nTransfer-Encoding: chunked\r\n",
       Chunked(gz, 1000), text, 0},
      {"zlib chunked", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       Chunked(Deflate(text, 15), 777), text, 0},
      {"small gzip chunked in one chunk",
       "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", Chunked(small, 4096), "tiny", 0},
      {"bytes after the gzip stream",
       "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(small.size() + 4000) + "\r\n",
       small + std::string(4000, 'p'), "tiny", 0},
      {"deflate is not decoded", "Content-Encoding: deflate\r\nContent-Length: 4\r\n", "abcd",
       "abcd", 0},
      {"gzip cut short", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       Chunked(truncated, 1000), "", kQuvHttpErrorBadResponse},
      {"not gzip at all", "Content-Encoding: gzip\r\nContent-Length: 10\r\n", "0123456789", "",
       kQuvHttpErrorBadResponse},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t(1), size_t(100), size_t(65536)}) {
      if (piece == 1 && c.body.size() > 10000) piece = 3;  // still far below a block
      ScriptedServer server;
      server.Add(Script()
                     .ReadRequest()
                     .Send("HTTP/1.1 200 OK\r\n" + c.header + "\r\n" + c.wire)
                     .ReadRequest()
                     .Send(kOk5));
      server.SetDefault(Script().ReadRequest().Send(kOk5));
      ASSERT_TRUE(server.Start());
      int conn = Conn(server);
      int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
      ASSERT_EQ(quvHttpSendRequest(req, nullptr, 0), 0) << c.what;
      int result;
      uint64_t length;
      EXPECT_EQ(quvHttpGetResponseContentLength(req, &result, &length), 0);
      if (c.header.find("gzip") != std::string::npos) {
        EXPECT_NE(result, 0) << c.what;
      }
      int32_t end = 1;
      std::string got = ReadBody(req, piece, &end);
      EXPECT_EQ(end, c.end) << c.what << " piece " << piece;
      if (c.end == 0) {
        EXPECT_EQ(got.size(), c.body.size()) << c.what << " piece " << piece;
        EXPECT_TRUE(got == c.body) << c.what << " piece " << piece;
      } else {
        EXPECT_EQ(text.compare(0, got.size(), got), 0) << c.what;
      }
      EXPECT_EQ(quvHttpDeleteRequest(req), 0);
      EXPECT_EQ(Get(conn).body, "hello") << c.what;
      EXPECT_EQ(server.Accepted(), c.end == 0 ? 1u : 2u) << c.what << " piece " << piece;
    }
  }
}

TEST_F(HttpTransactionTest, TransferCodingsFrameTheBody) {
  // The body is chunked when "chunked" is the last transfer coding, whatever comes before it
  // and whatever a Content-Length says; a compression before it is inflated. Codings the
  // library cannot undo fail the answer: framing is never handed out as body.
  const std::string text = Sample(20000);
  const std::string gz = Gzip(text);
  struct Case {
    const char* what;
    std::string fields;
    std::string wire;
    int32_t send = 0;
    bool kept = true;  // the answer ends without the peer's close, and the connection is kept
  } cases[] = {
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", Chunked(gz, 1000)},
      {"one coding a field", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       Chunked(gz, 999)},
      {"x-gzip with a parameter", "Transfer-Encoding: x-gzip;q=1 , Chunked\r\n", Chunked(gz, 500)},
      {"deflate, chunked", "Transfer-Encoding: deflate,chunked\r\n",
       Chunked(Deflate(text, 15), 4096)},
      {"identity, chunked, beside a length",
       "Content-Length: 3\r\nTransfer-Encoding: identity, chunked\r\n", Chunked(text, 777)},
      {"gzip alone: to the close", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", gz, 0,
       false},
      {"compress, chunked", "Transfer-Encoding: compress, chunked\r\n", Chunked(gz, 1000),
       kQuvHttpErrorBadResponse, false},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", Chunked(gz, 1000),
       kQuvHttpErrorBadResponse, false},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", Chunked(Chunked(text, 99), 99),
       kQuvHttpErrorBadResponse, false},
      {"gzip twice", "Content-Encoding: gzip\r\nTransfer-Encoding: gzip, chunked\r\n",
       Chunked(Gzip(gz), 1000), kQuvHttpErrorBadResponse, false},
      {"no coding named", "Transfer-Encoding: ,\r\nContent-Length: 5\r\n", "hello",
       kQuvHttpErrorBadResponse, false},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    Script first = Script().ReadRequest().Send("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n" + c.wire);
    if (c.kept) {
      first.ReadRequest().Send(kOk5);
    } else {
      first.Close();
    }
    server.Add(first);
    server.SetDefault(Script().ReadRequest().Send(kOk5));
    ASSERT_TRUE(server.Start());
    int conn = Conn(server);
    Result r = Get(conn, "/", kQuvHttpMethodGet, 4096);
    EXPECT_EQ(r.send, c.send) << c.what;
    if (c.send == 0) {
      EXPECT_EQ(r.end, 0) << c.what;
      EXPECT_EQ(r.body.size(), text.size()) << c.what;
      EXPECT_TRUE(r.body == text) << c.what;
    }
    EXPECT_EQ(Get(conn).body, "hello") << c.what;
    EXPECT_EQ(server.Accepted(), c.kept ? 1u : 2u) << c.what;
  }
}

TEST_F(HttpTransactionTest, BodiesEndingWithThePeer) {
  struct Case {
    const char* what;
    std::string response;
    std::string body;
    int32_t end;
  } cases[] = {
      {"to the close", "HTTP/1.1 200 OK\r\n\r\nabc", "abc", 0},
      {"to the close, gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + Gzip("zipped"),
       "zipped", 0},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", "0123",
       kQuvHttpErrorBadResponse},
      {"cut to nothing", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "",
       kQuvHttpErrorBadResponse},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.Add(Script().ReadRequest().Send(c.response).Close());
    ASSERT_TRUE(server.Start());
    int conn = Conn(server);
    int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
    ASSERT_EQ(quvHttpSendRequest(req, nullptr, 0), 0) << c.what;
    int32_t end = 1;
    EXPECT_EQ(ReadBody(req, 2, &end), c.body) << c.what;
    EXPECT_EQ(end, c.end) << c.what;
    EXPECT_EQ(Peek<QuvHttpConnection>(conn)->state, kQuvHttpConnNoSocket) << c.what;
    EXPECT_EQ(_quvHttpLeaseHolder(Peek<QuvHttpConnection>(conn)), 0) << c.what;
    int err = 0;
    EXPECT_EQ(quvHttpGetLastErrno(req, &err), 0);
    EXPECT_EQ(err, c.end) << c.what;
  }
}

TEST_F(HttpTransactionTest, NonBlockingCallsGoOnWhereTheyStopped) {
  // The response comes a few bytes at a time: every call that finds nothing to read returns
  // would-block, and the next goes on inside the header, a chunk-size line or the gzip stream.
  const std::string text = Sample(5000);
  const std::string gz = Gzip(text);
  struct Case {
    const char* what;
    std::string response;
    std::string body;
  } cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(text, 999),
       text},
      {"gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
           "\r\n\r\n" + gz,
       text},
      {"gzip chunked",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked(gz, 500),
       text},
  };
  ASSERT_EQ(quvHttpSetNonblock(tmpl_, 1), 0);
  // A non-blocking request registers its sockets with an event handle: it must have one.
  QuvHttpEpoll* eh;
  ASSERT_EQ(quvHttpCreateEpoll(ctx_, &eh), 0);
  for (const Case& c : cases) {
    // The body's second half waits until the reader has found nothing to read: however the
    // pieces and the reader's pauses fall, reading blocks at least once.
    const size_t head = c.response.find("\r\n\r\n") + 4;
    const size_t half = head + (c.response.size() - head) / 2;
    ScriptedServer server;
    server.Add(Script()
                   .ReadRequest()
                   .SendPieces(c.response.substr(0, half), 37, 1)
                   .Stall()
                   .SendPieces(c.response.substr(half), 37, 1)
                   .ReadRequest()
                   .Send(kOk5));
    ASSERT_TRUE(server.Start());
    int conn = Conn(server);
    int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
    ASSERT_EQ(quvHttpSetEpoll(req, eh, nullptr), 0);
    int32_t rc;
    int blocked = 0;
    while ((rc = quvHttpSendRequest(req, nullptr, 0)) == kQuvHttpErrorWouldBlock) {
      ++blocked;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(rc, 0) << c.what;
    EXPECT_GT(blocked, 0) << c.what;
    std::string body;
    char buf[64];
    blocked = 0;
    for (;;) {
      rc = quvHttpReadData(req, buf, sizeof buf);
      if (rc == kQuvHttpErrorWouldBlock) {
        ++blocked;
        server.ReleaseStalls();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (rc <= 0) break;
      body.append(buf, size_t(rc));
    }
    EXPECT_EQ(rc, 0) << c.what;
    EXPECT_GT(blocked, 0) << c.what;
    EXPECT_TRUE(body == c.body) << c.what;
    EXPECT_EQ(quvHttpDeleteRequest(req), 0);
    // The connection is in step: the next request on it gets its own response.
    int next = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
    ASSERT_EQ(quvHttpSetEpoll(next, eh, nullptr), 0);
    while ((rc = quvHttpSendRequest(next, nullptr, 0)) == kQuvHttpErrorWouldBlock)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(rc, 0) << c.what;
    body.clear();
    while ((rc = quvHttpReadData(next, buf, sizeof buf)) != 0) {
      if (rc > 0) body.append(buf, size_t(rc));
      if (rc < 0 && rc != kQuvHttpErrorWouldBlock) break;
    }
    EXPECT_EQ(body, "hello") << c.what;
    EXPECT_EQ(server.Accepted(), 1u) << c.what;
  }
  EXPECT_EQ(quvHttpDestroyEpoll(ctx_, eh), 0);
}

// ---------------------------------------------------------------------------------------------
// Connections.

TEST_F(HttpTransactionTest, KeptAliveConnectionsAreReused) {
  ScriptedServer server;
  // The first connection serves two requests and is then closed by the server while idle; the
  // next request sees that before sending and opens the second.
  server.Add(Script().ReadRequest().Send(kOk5).ReadRequest().Send(kOk5).Close());
  server.Add(Script().ReadRequest().Send(kOk5));
  ASSERT_TRUE(server.Start());
  int conn = Conn(server);
  EXPECT_EQ(Get(conn).body, "hello");
  EXPECT_EQ(Get(conn).body, "hello");
  EXPECT_EQ(server.Accepted(), 1u);
  ASSERT_TRUE(server.WaitDone(1));
  for (int i = 0; i < 200 && Peek<QuvHttpConnection>(conn)->state == kQuvHttpConnIdle; ++i) {
    QuvHttpDbgConnectionStat stat{};
    ASSERT_EQ(quvHttpDbgGetConnectionStat(conn, &stat), 0);
    if (!stat.alive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Get(conn).body, "hello");
  EXPECT_EQ(server.Accepted(), 2u);
}

TEST_F(HttpTransactionTest, BytesLeftOnAKeptConnectionNeverAnswerTheNextRequest) {
  // A server that sends more than its answer: surplus body bytes, or a whole second answer, on
  // the heels of the first or once the first was read. The next request goes out on a new
  // connection and gets that server's real answer, byte for byte.
  const std::string real = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal";
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled";
  const std::string large = Sample(100000);
  struct Case {
    const char* what;
    std::string answer;
    std::string surplus;
    bool late;  // the surplus follows once the answer was read
    std::string body;
  } cases[] = {
      {"50 surplus body bytes", kOk5, std::string(50, 'x'), false, "hello"},
      {"50 surplus body bytes, late", kOk5, std::string(50, 'x'), true, "hello"},
      {"a smuggled answer", kOk5, smuggled, false, "hello"},
      {"a smuggled answer, late", kOk5, smuggled, true, "hello"},
      {"surplus behind a large body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + large,
       smuggled, false, large},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    Script first = Script().ReadRequest();
    if (c.late) {
      first.Send(c.answer).Stall().Send(c.surplus);
    } else {
      first.Send(c.answer + c.surplus);
    }
    server.Add(first.ReadToClose());
    server.Add(Script().ReadRequest().Send(real));
    ASSERT_TRUE(server.Start());
    int conn = Conn(server);
    Result a = Get(conn, "/", kQuvHttpMethodGet, 65536);
    EXPECT_EQ(a.end, 0) << c.what;
    EXPECT_TRUE(a.body == c.body) << c.what;
    if (c.late) {
      server.ReleaseStalls();
      // Until the surplus has reached the client, the connection is as good as any.
      for (int i = 0; i < 2000; ++i) {
        QuvHttpDbgConnectionStat stat{};
        ASSERT_EQ(quvHttpDbgGetConnectionStat(conn, &stat), 0);
        if (!stat.alive) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    Result b = Get(conn);
    EXPECT_EQ(b.send, 0) << c.what;
    EXPECT_EQ(b.status, 200) << c.what;
    EXPECT_EQ(b.body, "real") << c.what;
    EXPECT_EQ(b.end, 0) << c.what;
    EXPECT_EQ(server.Accepted(), 2u) << c.what;
    // The first connection carried one request only.
    server.Stop();
    EXPECT_EQ(server.Received(0).find("GET /", 1), std::string::npos) << c.what;
  }

  // Bytes that come only once the next request was sent on a kept connection cannot be told
  // from its answer's start: without a status line they fail the request (HTTP/0.9 answers are
  // taken as the first on a new connection only), and the connection after it works again.
  ScriptedServer server;
  server.Add(Script().ReadRequest().Send(kOk5).ReadRequest().Send("no status line").Close());
  server.Add(Script().ReadRequest().Send("an HTTP/0.9 answer has no status line").Close());
  ASSERT_TRUE(server.Start());
  int conn = Conn(server);
  EXPECT_EQ(Get(conn).body, "hello");
  EXPECT_EQ(Get(conn).send, kQuvHttpErrorMalformedHeader);
  Result nine = Get(conn);
  EXPECT_EQ(nine.status, 200);
  EXPECT_EQ(nine.body, "an HTTP/0.9 answer has no status line");
}

// With HTTP/0.9 answers switched off (on the template, the request or the connection), an answer
// without a status line fails the request: one with an empty line as a malformed header, one
// that ends before it as an answer cut short. Answers with a status line are unchanged.
TEST_F(HttpTransactionTest, AnswersWithoutAStatusLineCanBeRefused) {
  int enabled = -1;
  ASSERT_EQ(quvHttpGetAcceptHttp09(tmpl_, &enabled), 0);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(quvHttpGetAcceptHttp09(tmpl_, nullptr), kQuvHttpErrorInvalidArgument);
  int strict = quvHttpCreateTemplate(ctx_, "ua", 2, 0);
  ASSERT_GT(strict, 0);
  ASSERT_EQ(quvHttpSetAcceptHttp09(strict, 0), 0);
  ASSERT_EQ(quvHttpGetAcceptHttp09(strict, &enabled), 0);
  EXPECT_EQ(enabled, 0);
  struct Case {
    const char* what;
    std::string answer;
    int32_t send;
    std::string body = "";
  } cases[] = {
      {"a block without a status line", "FOO\r\n\r\n0123456789", kQuvHttpErrorMalformedHeader},
      {"no empty line either", "0123456789", kQuvHttpErrorBadResponse},
      {"an HTTP/1.0 answer", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, "ok"},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.Add(Script().ReadRequest().Send(c.answer).Close());
    ASSERT_TRUE(server.Start());
    Result r = Get(Conn(server, 0, strict));
    EXPECT_EQ(r.send, c.send) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  // Switched off on one request of the default template only: that request refuses, the
  // template's next request takes the same bytes as a body.
  ScriptedServer server;
  server.SetDefault(Script().ReadRequest().Send("FOO\r\n\r\n0123").Close());
  ASSERT_TRUE(server.Start());
  int conn = Conn(server, 0);
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
  ASSERT_EQ(quvHttpSetAcceptHttp09(req, 0), 0);
  EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), kQuvHttpErrorMalformedHeader);
  EXPECT_EQ(quvHttpDeleteRequest(req), 0);
  Result lenient = Get(conn);
  EXPECT_EQ(lenient.send, 0);
  EXPECT_EQ(lenient.body, "FOO\r\n\r\n0123");
  EXPECT_EQ(quvHttpDeleteTemplate(strict), 0);
}

TEST_F(HttpTransactionTest, ProxyConnectionDecidesThroughAProxy) {
  // Through a proxy to an http server, the proxy's Proxy-Connection field says whether the
  // connection stays; without one it is closed.
  struct Case {
    const char* field;
    bool kept;
  } cases[] = {{"Proxy-Connection: keep-alive\r\n", true},
               {"Proxy-Connection: close\r\n", false},
               {"Connection: keep-alive\r\n", false}};
  for (const Case& c : cases) {
    ScriptedServer proxy;
    std::string answer =
        std::string("HTTP/1.1 200 OK\r\n") + c.field + "Content-Length: 5\r\n\r\nhello";
    proxy.SetDefault(Script().ReadRequest().Send(answer).ReadRequest().Send(answer));
    ASSERT_TRUE(proxy.Start());
    ASSERT_EQ(quvHttpSetProxy(tmpl_, 1, kQuvHttpVersion11, "127.0.0.1", proxy.port()), 0);
    int conn = quvHttpCreateConnectionWithURL(tmpl_, "http://origin.example/", 1);
    EXPECT_EQ(Get(conn, "/a").body, "hello") << c.field;
    EXPECT_EQ(Get(conn, "/b").body, "hello") << c.field;
    EXPECT_EQ(proxy.Accepted(), c.kept ? 1u : 2u) << c.field;
    ASSERT_TRUE(proxy.WaitDone(1));
    EXPECT_NE(proxy.Received(0).find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos);
    EXPECT_EQ(quvHttpDeleteConnection(conn), 0);
  }
}

TEST_F(HttpTransactionTest, DroppedConnectionIsReplacedOnceWhenTheBodyIsAtHand) {
  // Each server takes a second request on the kept connection and drops it unanswered.
  {
    // A GET is sent again on a new connection, silently.
    ScriptedServer server;
    server.Add(Script().ReadRequest().Send(kOk5).ReadRequest().Close());
    server.Add(Script().ReadRequest().Send(kOk5));
    ASSERT_TRUE(server.Start());
    int conn = Conn(server);
    EXPECT_EQ(Get(conn).body, "hello");
    Result again = Get(conn);
    EXPECT_EQ(again.send, 0);
    EXPECT_EQ(again.body, "hello");
    ASSERT_TRUE(server.WaitDone(1));
    EXPECT_EQ(server.Accepted(), 2u);
    EXPECT_EQ(server.Connection(0).requests, 2);
  }
  {
    // So is a POST whose whole body this call gave, after a reset.
    ScriptedServer server;
    server.Add(Script().ReadRequest().Send(kOk5).ReadRequest().Reset());
    server.Add(Script().ReadRequest().Send(kOk5));
    ASSERT_TRUE(server.Start());
    int conn = Conn(server);
    EXPECT_EQ(Get(conn).body, "hello");
    int post = quvHttpCreateRequest(conn, kQuvHttpMethodPost, "/p", 4);
    EXPECT_EQ(quvHttpSendRequest(post, "body", 4), 0);
    int status = 0;
    EXPECT_EQ(quvHttpGetStatusCode(post, &status), 0);
    EXPECT_EQ(status, 200);
    int32_t end;
    EXPECT_EQ(ReadBody(post, 64, &end), "hello");
    ASSERT_TRUE(server.WaitDone(2));
    std::string resent = server.Received(1);
    EXPECT_EQ(resent.substr(0, 11), "POST /p HTT");
    EXPECT_EQ(resent.substr(resent.size() - 4), "body");
  }
  {
    // A POST whose body came partly in an earlier call cannot be sent again: it fails for the
    // caller to retry, and nothing goes out as if it were the whole body.
    ScriptedServer server;
    server.Add(Script().ReadRequest().Send(kOk5).ReadRequest().Close());
    server.SetDefault(Script().ReadRequest().Send(kOk5));
    ASSERT_TRUE(server.Start());
    int conn = Conn(server);
    EXPECT_EQ(Get(conn).body, "hello");
    int piecewise = quvHttpCreateRequest(conn, kQuvHttpMethodPost, "/p", 8);
    EXPECT_EQ(quvHttpSendRequest(piecewise, "firs", 4), 0);
    EXPECT_EQ(quvHttpSendRequest(piecewise, "tend", 4), kQuvHttpErrorBadResponse);
    ASSERT_TRUE(server.WaitDone(1));
    EXPECT_EQ(server.Accepted(), 1u);
    EXPECT_EQ(Peek<QuvHttpConnection>(conn)->state, kQuvHttpConnNoSocket);
    // The connection itself serves the next request.
    EXPECT_EQ(Get(conn).body, "hello");
  }
  {
    // A malformed answer is the server's answer, not a dropped connection: no second try.
    ScriptedServer server;
    server.Add(Script().ReadRequest().Send(kOk5).ReadRequest().Send("HTTP/1.1 OK\r\n\r\n"));
    server.SetDefault(Script().ReadRequest().Send(kOk5));
    ASSERT_TRUE(server.Start());
    int conn = Conn(server);
    EXPECT_EQ(Get(conn).body, "hello");
    EXPECT_EQ(Get(conn).send, kQuvHttpErrorMalformedHeader);
    EXPECT_EQ(server.Accepted(), 1u);
  }
}

TEST_F(HttpTransactionTest, LeaseContentionTimesOut) {
  ScriptedServer server;
  server.SetDefault(Script().ReadRequest().Send(kOk5));
  ASSERT_TRUE(server.Start());
  int conn = Conn(server);
  int first = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
  ASSERT_EQ(quvHttpSendRequest(first, nullptr, 0), 0);  // holds the lease until read
  int second = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
  ASSERT_EQ(quvHttpSetConnectTimeOut(second, 2000000), 0);
  platform::clock::Advance(0);  // the clock is driven: waits see every step at once
  std::atomic<int32_t> result{1};
  std::thread waiter([&] { result = quvHttpSendRequest(second, nullptr, 0); });
  // The wait is on the daemon's clock: it does not end while the clock stands...
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), 1);
  // ...and ends once two seconds of it have passed.
  while (result.load() == 1) {
    platform::clock::Advance(500000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  waiter.join();
  EXPECT_EQ(result.load(), kQuvHttpErrorBusy);
  // The holder is untouched and finishes; then the connection is free again.
  int32_t end;
  EXPECT_EQ(ReadBody(first, 64, &end), "hello");
  int third = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
  EXPECT_EQ(quvHttpSendRequest(third, nullptr, 0), 0);
}

TEST_F(HttpTransactionTest, SilentServerTimesOut) {
  // On a kept-alive connection: a server that stays silent is slow, not gone, so the request
  // is not sent again.
  ScriptedServer server;
  server.SetDefault(Script().ReadRequest().Send(kOk5).ReadRequest().Stall());
  ASSERT_TRUE(server.Start());
  int conn = Conn(server);
  EXPECT_EQ(Get(conn).body, "hello");
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
  ASSERT_EQ(quvHttpSetRecvTimeOut(req, 3000000), 0);
  platform::clock::Advance(0);
  std::atomic<int32_t> result{1};
  std::thread sender([&] { result = quvHttpSendRequest(req, nullptr, 0); });
  ASSERT_TRUE(server.WaitAccepted(1));
  while (result.load() == 1) {
    platform::clock::Advance(1000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sender.join();
  EXPECT_EQ(result.load(), kQuvHttpErrorTimedOut);
  EXPECT_EQ(Peek<QuvHttpConnection>(conn)->state, kQuvHttpConnNoSocket);
  EXPECT_EQ(server.Accepted(), 1u);
  server.ReleaseStalls();
}

// A listener whose accept queue is full: the kernel drops further handshakes, so a connect to
// it waits.
class FullListener {
 public:
  FullListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue (a backlog of 0 takes one) and the half-open queue behind it.
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullListener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::vector<int> fillers_;
};

// Runs call on a thread of its own, aborts req from this one once `blocked` holds (and the call
// has had a moment to block), and returns what the call returned.
int32_t AbortDuring(int req, const std::function<int32_t()>& call,
                    const std::function<bool()>& blocked) {
  std::atomic<int32_t> result{1};
  std::thread caller([&] { result = call(); });
  for (int i = 0; i < 400 && !blocked(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), 1) << "the call waits";
  EXPECT_EQ(quvHttpAbortRequest(req), 0);
  caller.join();
  return result.load();
}

TEST_F(HttpTransactionTest, AbortFromAnotherThread) {
  // During connect.
  FullListener full;
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", full.port(), 0);
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
  auto* c = Peek<QuvHttpConnection>(conn);
  EXPECT_EQ(AbortDuring(
                req, [&] { return quvHttpSendRequest(req, nullptr, 0); },
                [&] {
                  QuvHttpLockGuard guard(_quvHttpGlobalLock());  // states change under it
                  return c->state == kQuvHttpConnConnectStarted;
                }),
            kQuvHttpErrorAborted);
  EXPECT_EQ(c->socket, -1);

  // During the response's receive.
  ScriptedServer server;
  server.Add(Script().ReadRequest().Stall());
  server.Add(
      Script().ReadRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc").Stall());
  ASSERT_TRUE(server.Start());
  int conn2 = Conn(server);
  int waiting = quvHttpCreateRequest(conn2, kQuvHttpMethodGet, "/", 0);
  EXPECT_EQ(AbortDuring(
                waiting, [&] { return quvHttpSendRequest(waiting, nullptr, 0); },
                [&] { return server.Connection(0).requests == 1; }),
            kQuvHttpErrorAborted);
  EXPECT_EQ(quvHttpSendRequest(waiting, nullptr, 0), kQuvHttpErrorAborted);

  // During a body read: the three bytes that came are handed out first when the read asked
  // for more; either way the abort ends it.
  int reading = quvHttpCreateRequest(conn2, kQuvHttpMethodGet, "/", 0);
  ASSERT_EQ(quvHttpSendRequest(reading, nullptr, 0), 0);
  char buf[16];
  int32_t read = AbortDuring(
      reading, [&] { return quvHttpReadData(reading, buf, sizeof buf); }, [] { return true; });
  if (read > 0) read = quvHttpReadData(reading, buf, sizeof buf);
  EXPECT_EQ(read, kQuvHttpErrorAborted);
  EXPECT_EQ(Peek<QuvHttpConnection>(conn2)->state, kQuvHttpConnNoSocket);
  server.ReleaseStalls();
}

TEST_F(HttpTransactionTest, DottedAddressesNeedNoResolverAndRefusalsPass) {
  // The context has no network pool at all: a resolver could not even be made.
  ScriptedServer server;
  server.SetDefault(Script().ReadRequest().Send(kOk5));
  ASSERT_TRUE(server.Start());
  int conn = Conn(server);
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
  ASSERT_EQ(quvHttpSendRequest(req, nullptr, 0), 0);
  QuvHttpDbgRequestStat stat{};
  ASSERT_EQ(quvHttpDbgGetRequestStat(req, &stat), 0);
  EXPECT_EQ(stat.resolverId, -1);
  EXPECT_GE(stat.socket, 0);

  // Nobody listening: the socket layer's refusal comes back as it is.
  uint16_t closed = server.port();
  server.Stop();
  int refused = quvHttpCreateRequest(quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", closed, 0),
                                     kQuvHttpMethodGet, "/", 0);
  EXPECT_EQ(quvHttpSendRequest(refused, nullptr, 0), kQuvNetErrorRefused);
  int tls = quvHttpCreateRequest(quvHttpCreateConnection(tmpl_, "127.0.0.1", "https", closed, 0),
                                 kQuvHttpMethodGet, "/", 0);
  EXPECT_EQ(quvHttpSendRequest(tls, nullptr, 0), kQuvNetErrorRefused);
}

}  // namespace
