// Templates, connections and requests: defaults and copies, URLs and their limits, the
// parameter table, extra headers, abort and deletion, and creation in a pool that runs out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_kernel.h"
#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "http/http_internal.h"
#include "http/http_test_fixture.h"
#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

// Unit tests for the HTTP object layer, run against a fixture that supplies a context (ctx_) and a
// template (tmpl_). HttpObjectsTest adds helpers: Conn creates connections, InUse reads the pool's
// bytes in use, Settings finds the settings block of any id, and Headers flattens its extra-header
// list. Most tests build objects through the public API, then read or set their internal fields
// through Peek to check state. HttpSocketTest adds real sockets to a scripted server for abort,
// delete and term. SweepRoom fills the pool to a chosen amount of room and checks that each
// creation either succeeds or leaves the pool as it was.
constexpr int32_t kInvalid = kQuvHttpErrorInvalidArgument;

class HttpObjectsTest : public httptest::HttpContextTest {
 protected:
  // Uses EXPECT, not ASSERT, so a failed creation is reported with its URL and the negative error
  // id is still returned to the caller.
  int Conn(const char* url = "http://h:8080/", int keepAlive = 0) {
    int id = quvHttpCreateConnectionWithURL(tmpl_, url, keepAlive);
    EXPECT_GT(id, 0) << url;
    return id;
  }
  // Reads currentInuseSize from the pool statistics. Tests compare it before and after a step to
  // show that failed or undone work frees every byte it took.
  uint32_t InUse() {
    QuvHttpMemoryPoolStats stats{};
    EXPECT_EQ(quvHttpGetMemoryPoolStats(ctx_, &stats), 0);
    return stats.currentInuseSize;
  }

  // Picks the owning struct by the kind encoded in the id. Any id that is neither a template nor a
  // connection is read as a request, so it must only be given valid ids.
  QuvHttpSettings* Settings(int id) {
    switch (_quvHttpWhichId(id)) {
      case kQuvHttpKindTemplate:
        return &Peek<QuvHttpTemplate>(id)->settings;
      case kQuvHttpKindConnection:
        return &Peek<QuvHttpConnection>(id)->settings;
      default:
        return &Peek<QuvHttpRequest>(id)->settings;
    }
  }
  // Walks the singly linked list from its head, so the vector keeps list order. Headers added with
  // mode 1 come first, as ExtraHeaders checks.
  static std::vector<std::string> Headers(const QuvHttpSettings* s) {
    std::vector<std::string> out;
    for (auto* h = s->extraHeaders; h; h = h->next)
      out.push_back(std::string(h->name) + ": " + h->value);
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Templates.

TEST_F(HttpObjectsTest, TemplateUserAgentAndVersions) {
  // Each case pairs the agent given to the template with the full User-Agent value expected. A
  // null agent leaves only the library part, while an empty agent still keeps the separating
  // space.
  struct Case {
    const char* agent;
    const char* value;
  } cases[] = {
      {"QonManager-agent/1.0.0", "QonManager-agent/1.0.0 libhttp/1.50 (Zentrova 4)"},
      {nullptr, "libhttp/1.50 (Zentrova 4)"},
      {"", " libhttp/1.50 (Zentrova 4)"},
  };
  for (const auto& c : cases) {
    // Version kQuvHttpVersion10 and auto-proxy 1 are passed so the checks below can see that both
    // reach the settings unchanged.
    int id = quvHttpCreateTemplate(ctx_, c.agent, kQuvHttpVersion10, 1);
    ASSERT_GT(id, 0);
    EXPECT_EQ(Headers(Settings(id)),
              std::vector<std::string>{std::string("User-Agent: ") + c.value});
    EXPECT_EQ(Settings(id)->httpVersion, kQuvHttpVersion10);
    EXPECT_EQ(Settings(id)->autoProxyConf, 1);
  }
  // Versions 0, 3 and -1 all fall outside what the template accepts, and each one fails with
  // kQuvHttpErrorVersion rather than returning an id.
  for (int version : {0, 3, -1}) {
    EXPECT_EQ(quvHttpCreateTemplate(ctx_, "x", version, 0), kQuvHttpErrorVersion) << version;
  }
  uint32_t size = 0;
  // With a null buffer the call only reports the size it needs. The 39 for "123456789" is exactly
  // nine more than the 30 for no agent, one byte per agent character.
  ASSERT_EQ(_quvHttpCreateUserAgentStr(nullptr, "123456789", &size), 0);
  EXPECT_EQ(size, 39u);
  ASSERT_EQ(_quvHttpCreateUserAgentStr(nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, 30u);
  // 29 bytes is one short of the 30 reported for no agent, so the write is refused with
  // kQuvHttpErrorBufferTooSmall.
  char small[29];
  size = sizeof small;
  EXPECT_EQ(_quvHttpCreateUserAgentStr(small, nullptr, &size), kQuvHttpErrorBufferTooSmall);
}

// First checks every default of a fresh template, then shows that a template's settings are copied
// into a new connection, and a connection's into a new request, and that later changes on one
// object stay on that object.
TEST_F(HttpObjectsTest, DefaultsAndCopiesDownTheChain) {
  const QuvHttpSettings* t = Settings(tmpl_);
  // Every value is widened to int64_t so a single table can hold fields of mixed types, including
  // the -1 defaults of epollId and the two options.
  struct Field {
    const char* name;
    int64_t value;
    int64_t want;
  } fields[] = {
      {"httpVersion", t->httpVersion, 2},
      {"proxyEnabled", t->proxyEnabled, 0},
      {"keepAlive", t->keepAlive, 0},
      {"autoRedirect", t->autoRedirect, 1},
      {"cookieEnabled", t->cookieEnabled, 1},
      {"basicAuthEnabled", t->basicAuthEnabled, 1},
      {"digestAuthEnabled", t->digestAuthEnabled, 1},
      {"proxyAuthEnabled", t->proxyAuthEnabled, 1},
      {"tcpNoDelay", t->tcpNoDelay, 0},
      {"acceptHttp09", t->acceptHttp09, 1},
      {"nonBlocking", t->nonBlocking, 0},
      {"resolveRetry", t->resolveRetry, 5},
      {"resolveTimeout", t->resolveTimeout, 1000000},
      {"connectTimeout", t->connectTimeout, 30000000},
      {"recvTimeout", t->recvTimeout, 120000000},
      {"sendTimeout", t->sendTimeout, 120000000},
      {"redirectLimit", t->redirectLimit, 6},
      {"authRetryLimit", t->authRetryLimit, 6},
      {"maxResponseHeaderSize", t->maxResponseHeaderSize, 5000},
      {"recvBlockSize", t->recvBlockSize, 1500},
      {"httpsOptions", t->httpsOptions, 0x425},
      {"epollId", t->epollId, -1},
      {"proxyPort", t->proxyPort, 0},
      {"ifMode", t->ifMode, 0},
      {"acceptGzip", t->acceptGzip, 0},
      {"sslVersion", t->sslVersion, 0},
      {"priorityOption", t->priorityOption, -1},
      {"policyOption", t->policyOption, -1},
      {"chunkedTransfer", t->chunkedTransfer, 0},
  };
  for (const auto& f : fields) EXPECT_EQ(f.value, f.want) << f.name;

  // A template's settings go into connections made afterwards, a connection's into requests.
  ASSERT_EQ(quvHttpSetAutoRedirect(tmpl_, 0), 0);
  // Mode 1 puts X-A at the head of the template's list. The connection's copy then gets its own
  // Host field in front, which gives the order Host, X-A, User-Agent shown below.
  ASSERT_EQ(quvHttpAddRequestHeader(tmpl_, "X-A", "1", 1), 0);
  int conn = Conn("http://h:8080/", 1);
  EXPECT_EQ(Settings(conn)->autoRedirect, 0);
  EXPECT_EQ(Settings(conn)->keepAlive, 1);
  EXPECT_EQ(Headers(Settings(conn)),
            (std::vector<std::string>{"Host: h:8080", "X-A: 1",
                                      "User-Agent: ua/1 libhttp/1.50 (Zentrova 4)"}));
  ASSERT_EQ(quvHttpSetConnectTimeOut(conn, 7), 0);
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/", 0);
  ASSERT_GT(req, 0);
  // The 7 was set on the connection after it was created, so this shows that a request copies the
  // connection's current settings at the moment it is created.
  EXPECT_EQ(Settings(req)->connectTimeout, 7u);
  EXPECT_EQ(Headers(Settings(req)), Headers(Settings(conn)));
  // Afterwards each has its own.
  ASSERT_EQ(quvHttpSetConnectTimeOut(req, 9), 0);
  // Setting the request to 9 and the template back to 1 leaves the connection at 7 and 0. Each
  // object owns its copy once it exists.
  ASSERT_EQ(quvHttpSetAutoRedirect(tmpl_, 1), 0);
  EXPECT_EQ(Settings(conn)->connectTimeout, 7u);
  EXPECT_EQ(Settings(conn)->autoRedirect, 0);
}

// ---------------------------------------------------------------------------------------------
// Connections.

TEST_F(HttpObjectsTest, ConnectionsFromUrls) {
  // 256 host characters is already one too many. A password, by contrast, is allowed 256
  // characters and refused at 257.
  std::string long_host = "http://" + std::string(256, 'a') + "/";
  std::string long_password = "http://u:" + std::string(257, 'p') + "@h/";
  std::string max_password = "http://u:" + std::string(256, 'p') + "@h/";
  struct Case {
    std::string url;
    int32_t rc;
    const char* host;
    int scheme;
    unsigned port;
    const char* host_header;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://h:8080/x", 0, "h", 0, 8080, "h:8080", nullptr, nullptr},
      {"https://h:443/", 0, "h", 1, 443, "h", nullptr, nullptr},
      {"https://h/", 0, "h", 1, 443, "h", nullptr, nullptr},
      {"HTTP://h:80", 0, "h", 0, 80, "h", nullptr, nullptr},
      {"http://h:443/", 0, "h", 0, 443, "h:443", nullptr, nullptr},
      {"http://user:muchlongerpassword@h/", 0, "h", 0, 80, "h", "user", "muchlongerpassword"},
      {max_password, 0, "h", 0, 80, "h", "u", nullptr},
      {"http://useronly@h/", 0, "h", 0, 80, "h", nullptr, nullptr},
      {"ftp://h/", kQuvHttpErrorScheme, nullptr, 0, 0, nullptr, nullptr, nullptr},
      {"/path", kInvalid, nullptr, 0, 0, nullptr, nullptr, nullptr},
      {"//h/x", kInvalid, nullptr, 0, 0, nullptr, nullptr, nullptr},  // no scheme
      {"http:///x", kInvalid, nullptr, 0, 0, nullptr, nullptr, nullptr},
      {long_host, kInvalid, nullptr, 0, 0, nullptr, nullptr, nullptr},
      {long_password, kInvalid, nullptr, 0, 0, nullptr, nullptr, nullptr},
      {"http://h:99999/", kQuvHttpErrorMalformedUri, nullptr, 0, 0, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    // Every refused URL must leave the pool's in-use count exactly as it was before the call.
    uint32_t before = InUse();
    int id = quvHttpCreateConnectionWithURL(tmpl_, c.url.c_str(), 0);
    if (c.rc != 0) {
      EXPECT_EQ(id, c.rc);
      EXPECT_EQ(InUse(), before) << "nothing left behind";
      continue;
    }
    ASSERT_GT(id, 0);
    auto* conn = Peek<QuvHttpConnection>(id);
    EXPECT_STREQ(conn->host, c.host);
    EXPECT_EQ(conn->scheme, c.scheme);
    EXPECT_EQ(conn->port, c.port);
    // The Host field is always at index 0 because the connection adds it at the head, in front of
    // the headers it copies from the template.
    EXPECT_EQ(Headers(&conn->settings)[0], std::string("Host: ") + c.host_header);
    // A new connection has no socket and no resolver (both -1), and its receive buffer is 1500
    // bytes, the same as the template's recvBlockSize default.
    EXPECT_EQ(conn->socket, -1);
    EXPECT_EQ(conn->resolverId, -1);
    EXPECT_EQ(conn->recvBufferSize, 1500u);
    if (c.user) {
      EXPECT_STREQ(conn->settings.userName, c.user);
      EXPECT_STREQ(conn->settings.password,
                   c.password ? c.password : std::string(256, 'p').c_str());
    } else {
      // Both "useronly@" and URLs with no user at all end up with a null userName, because a user
      // is kept only when a password comes with it.
      EXPECT_EQ(conn->settings.userName, nullptr) << "a user without a password is not kept";
    }
  }
  EXPECT_EQ(quvHttpCreateConnectionWithURL(tmpl_, nullptr, 0), kInvalid);
  // ctx_ is a context id, not a template id, so the kind check rejects it with kQuvHttpErrorBadId
  // before the URL is even parsed.
  EXPECT_EQ(quvHttpCreateConnectionWithURL(ctx_, "http://h/", 0), kQuvHttpErrorBadId);

  struct Named {
    const char* host;
    const char* scheme;
    uint16_t port;
    int32_t rc;
    const char* host_header;
  } named[] = {
      {"h", "HTTPS", 8443, 0, "h:8443"},
      {"h", "http", 80, 0, "h"},
      {"h", nullptr, 80, kInvalid, nullptr},
      {"h", "", 80, kInvalid, nullptr},
      {nullptr, "http", 80, kInvalid, nullptr},
      {"", "http", 80, kInvalid, nullptr},
      {"h", "gopher", 70, kQuvHttpErrorScheme, nullptr},
  };
  for (const auto& n : named) {
    int id = quvHttpCreateConnection(tmpl_, n.host, n.scheme, n.port, 0);
    if (n.rc != 0) {
      EXPECT_EQ(id, n.rc);
      continue;
    }
    ASSERT_GT(id, 0);
    EXPECT_EQ(Headers(Settings(id))[0], std::string("Host: ") + n.host_header);
  }

  // A Host field on the template gives way to the connection's.
  ASSERT_EQ(quvHttpAddRequestHeader(tmpl_, "host", "other", 1), 0);
  EXPECT_EQ(Headers(Settings(Conn("http://h2/"))),
            (std::vector<std::string>{"Host: h2", "User-Agent: ua/1 libhttp/1.50 (Zentrova 4)"}));
}

// ---------------------------------------------------------------------------------------------
// Requests.

TEST_F(HttpObjectsTest, RequestsFromPathsAndUrls) {
  int conn = Conn("http://h:8080/");
  // A query of kQuvHttpUriPathMax characters is refused, while one character fewer is accepted.
  // The query text here counts the '?' and the q's.
  std::string long_query = "http://h/p?" + std::string(kQuvHttpUriPathMax, 'q');
  std::string max_query = "http://h/p?" + std::string(kQuvHttpUriPathMax - 1, 'q');
  struct Case {
    int method;
    bool url;
    std::string text;
    int32_t rc;
    const char* path = nullptr;
    const char* query = nullptr;
    const char* fragment = nullptr;
    const char* url_text = nullptr;
  } cases[] = {
      {kQuvHttpMethodGet, false, "/a/./b/../c", 0, "/a/c", nullptr, nullptr, "http://h:8080/a/c"},
      {kQuvHttpMethodPost, true, "http://elsewhere/x/y?q=1#f", 0, "/x/y", "?q=1", "#f",
       "http://h:8080/x/y?q=1#f"},
      {kQuvHttpMethodHead, true, "http://h", 0, "", "", "", "http://h:8080"},
      {kQuvHttpMethodPut, true, max_query, 0, "/p", nullptr, "", nullptr},
      {kQuvHttpMethodDelete, false, "rel/../x", 0, "rel/../x", nullptr, nullptr, nullptr},
      {kQuvHttpMethodTrace, false, "/", 0, "/", nullptr, nullptr, nullptr},
      {kQuvHttpMethodOptions, false, "/", kQuvHttpErrorMethod},
      {kQuvHttpMethodConnect, false, "/", kQuvHttpErrorMethod},
      {9, false, "/", kQuvHttpErrorMethod},
      {-1, false, "/", kQuvHttpErrorMethod},
      {kQuvHttpMethodGet, false, "/a\r\nX-Injected: 1", kInvalid},
      {kQuvHttpMethodGet, false, "/a\nb", kInvalid},
      {kQuvHttpMethodGet, true, "http://h/p?x=\r\n", kInvalid},
      {kQuvHttpMethodGet, true, "http://h/p#\r", kInvalid},
      {kQuvHttpMethodGet, true, long_query, kInvalid},
      {kQuvHttpMethodGet, true, "http://h:1234567/", kQuvHttpErrorMalformedUri},
  };
  uint32_t empty = InUse();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // Every case passes a body length of 5, and the check below confirms it is stored as
    // bodyLength.
    int id = c.url ? quvHttpCreateRequestWithURL(conn, c.method, c.text.c_str(), 5)
                   : quvHttpCreateRequest(conn, c.method, c.text.c_str(), 5);
    if (c.rc != 0) {
      EXPECT_EQ(id, c.rc);
      continue;
    }
    ASSERT_GT(id, 0);
    auto* req = Peek<QuvHttpRequest>(id);
    EXPECT_EQ(req->method, c.method);
    EXPECT_EQ(req->bodyLength, 5u);
    EXPECT_EQ(req->state, kQuvHttpReqNotStarted);
    EXPECT_EQ(req->icmSocket, -1);
    // responseHeaderSize starts at 1500, which differs from the template's maxResponseHeaderSize
    // default of 5000.
    EXPECT_EQ(req->responseHeaderSize, 1500u);
    EXPECT_STREQ(req->path, c.path);
    if (c.query) {
      EXPECT_STREQ(req->query, c.query);
    }
    if (c.fragment) {
      EXPECT_STREQ(req->fragment, c.fragment);
    }
    if (c.url_text) {
      EXPECT_STREQ(req->url, c.url_text);
    }
    // Deleting each request as soon as it is checked lets the count after the loop prove that both
    // successes and failures leave nothing behind.
    EXPECT_EQ(quvHttpDeleteRequest(id), 0);
  }
  EXPECT_EQ(InUse(), empty) << "failed creations leave nothing behind";
  EXPECT_EQ(quvHttpCreateRequest(conn, 0, nullptr, 0), kInvalid);
  EXPECT_EQ(quvHttpCreateRequest(tmpl_, 0, "/", 0), kQuvHttpErrorBadId);

  // Credentials in the URL replace the connection's.
  int with = quvHttpCreateRequestWithURL(conn, 0, "http://u:p@h/x", 0);
  ASSERT_GT(with, 0);
  EXPECT_STREQ(Settings(with)->userName, "u");
  EXPECT_STREQ(Settings(with)->password, "p");

  // Custom methods carry their text; an empty or broken text leaves no request.
  int custom = quvHttpCreateRequest2(conn, "PROPFIND", "/dav", 0);
  ASSERT_GT(custom, 0);
  EXPECT_EQ(Peek<QuvHttpRequest>(custom)->method, kQuvHttpMethodCustom);
  EXPECT_STREQ(Peek<QuvHttpRequest>(custom)->methodText, "PROPFIND");
  uint32_t before = InUse();
  EXPECT_EQ(quvHttpCreateRequestWithURL2(conn, "", "http://h/", 0), kInvalid);
  EXPECT_EQ(quvHttpCreateRequest2(conn, nullptr, "/", 0), kInvalid);
  EXPECT_EQ(quvHttpCreateRequest2(conn, "GET /x HTTP/1.1\r\n", "/", 0), kInvalid);
  EXPECT_EQ(InUse(), before);
}

// Shows that the request's reference keeps the connection's memory alive after the connection id
// has been deleted, and that a lookup keeps the request alive after its own id is deleted.
TEST_F(HttpObjectsTest, ARequestKeepsItsConnection) {
  uint32_t empty = InUse();
  int conn = Conn();
  int req = quvHttpCreateRequest(conn, 0, "/", 0);
  auto* c = Peek<QuvHttpConnection>(conn);
  // refCount counts only the references held by requests. A connection with no requests has 0, as
  // the last test checks.
  EXPECT_EQ(c->header.refCount, 1) << "the request's reference";
  ASSERT_EQ(quvHttpDeleteConnection(conn), 0);
  // Deleting the connection removes its id, so a second delete fails with kQuvHttpErrorBadId even
  // though the memory is still there.
  EXPECT_EQ(quvHttpDeleteConnection(conn), kQuvHttpErrorBadId);
  EXPECT_STREQ(Peek<QuvHttpRequest>(req)->owner->host, "h") << "still alive for the request";
  // A lookup holding the request keeps the connection too.
  QuvHttpRequest* held;
  // The lookup takes its own reference on the request. The request, and through it the connection,
  // outlive the delete until _quvHttpDecrementReqRefOnCtx drops that reference.
  ASSERT_EQ(_quvHttpGetRequest(req, &held), 0);
  ASSERT_EQ(quvHttpDeleteRequest(req), 0);
  EXPECT_EQ(held->owner->header.refCount, 1);
  EXPECT_STREQ(held->owner->host, "h");
  _quvHttpDecrementReqRefOnCtx(held);
  EXPECT_EQ(InUse(), empty) << "the request and then its connection freed";
}

// Sets the request's state fields directly to show how the setter and the response getters respond
// in each phase: not started, sending, receiving, answered and failed.
TEST_F(HttpObjectsTest, ContentLengthAndResponseGettersByState) {
  int req = quvHttpCreateRequest(Conn(), kQuvHttpMethodPost, "/", 10);
  auto* r = Peek<QuvHttpRequest>(req);
  int status = -1, result = -1, err = -1;
  uint64_t length = 99;
  char* header = nullptr;
  unsigned size = 0;

  EXPECT_EQ(quvHttpSetRequestContentLength(req, 20), 0);
  EXPECT_EQ(r->bodyLength, 20u);
  EXPECT_EQ(quvHttpGetStatusCode(req, &status), kQuvHttpErrorNoResponseHeader);
  EXPECT_EQ(quvHttpGetResponseContentLength(req, &result, &length), kQuvHttpErrorNoResponseHeader);
  EXPECT_EQ(quvHttpGetAllResponseHeaders(req, &header, &size), kQuvHttpErrorNoResponseHeader);
  EXPECT_EQ(quvHttpGetLastErrno(req, &err), 0);
  EXPECT_EQ(err, 0);

  // Once sent, the length is fixed; before the header, there is no status.
  r->state = kQuvHttpReqSendHeader;
  EXPECT_EQ(quvHttpSetRequestContentLength(req, 30), kQuvHttpErrorBusy);
  EXPECT_EQ(r->bodyLength, 20u);
  r->state = kQuvHttpReqRecvHeader;
  EXPECT_EQ(quvHttpGetStatusCode(req, &status), kQuvHttpErrorNoResponseHeader);
  EXPECT_EQ(quvHttpGetAllResponseHeaders(req, &header, &size), kQuvHttpErrorNoResponseHeader);

  // The status line and header are copied in without a terminator, and responseHeaderLength counts
  // only the visible characters.
  const char block[] = "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n";
  std::memcpy(r->responseHeader, block, sizeof block - 1);
  r->responseHeaderLength = sizeof block - 1;
  r->statusCode = 200;
  r->state = kQuvHttpReqResponse;
  struct Case {
    int32_t hasLength, gzip, chunked;
    int result;
    uint64_t length;
  } cases[] = {
      {1, 0, 0, 0, 42}, {1, 1, 0, 1, 0}, {0, 0, 1, 2, 0}, {0, 0, 0, 1, 0}, {0, 1, 1, 2, 0},
  };
  for (const auto& c : cases) {
    r->hasLength = c.hasLength;
    r->gzip = c.gzip;
    r->chunked = c.chunked;
    r->contentLength = 42;
    ASSERT_EQ(quvHttpGetResponseContentLength(req, &result, &length), 0);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(length, c.length);
  }
  ASSERT_EQ(quvHttpGetStatusCode(req, &status), 0);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(quvHttpGetAllResponseHeaders(req, &header, &size), 0);
  EXPECT_STREQ(header, block);
  // The returned size is sizeof block, so it counts the terminating NUL, which is one more than
  // responseHeaderLength.
  EXPECT_EQ(size, sizeof block);
  char* again = nullptr;
  ASSERT_EQ(quvHttpGetAllResponseHeaders(req, &again, &size), 0);
  // The second call returns the same pointer, so callers must not free it. The request keeps the
  // buffer.
  EXPECT_EQ(again, header) << "made once, kept by the request";

  // A failed request answers with its stored error.
  r->state = kQuvHttpReqFailed;
  r->error = kQuvHttpErrorBadResponse;
  EXPECT_EQ(quvHttpGetStatusCode(req, &status), kQuvHttpErrorBadResponse);
  EXPECT_EQ(quvHttpGetResponseContentLength(req, &result, &length), kQuvHttpErrorBadResponse);
  EXPECT_EQ(quvHttpGetAllResponseHeaders(req, &header, &size), kQuvHttpErrorBadResponse);
  EXPECT_EQ(quvHttpGetLastErrno(req, &err), 0);
  EXPECT_EQ(err, kQuvHttpErrorBadResponse);

  // A null output pointer is checked on every getter and gives kInvalid.
  EXPECT_EQ(quvHttpGetStatusCode(req, nullptr), kInvalid);
  EXPECT_EQ(quvHttpGetResponseContentLength(req, &result, nullptr), kInvalid);
  EXPECT_EQ(quvHttpGetAllResponseHeaders(req, nullptr, &size), kInvalid);
  EXPECT_EQ(quvHttpGetLastErrno(req, nullptr), kInvalid);
}

// ---------------------------------------------------------------------------------------------
// The parameter table, on each kind of object.

TEST_F(HttpObjectsTest, ParameterTableChecks) {
  int conn = Conn();
  int req = quvHttpCreateRequest(conn, 0, "/", 0);
  // Static, so its address stays valid for the whole test, where it is stored as the redirect and
  // epoll argument.
  static int callback_arg;
  auto redirect = [](int, int, int*, const char*, void*) { return 0; };
  // Each check runs once on the template, once on the connection and once on the request, because
  // all three share the same parameter table.
  for (int id : {tmpl_, conn, req}) {
    SCOPED_TRACE(id);
    QuvHttpSettings* s = Settings(id);
    struct Case {
      const char* what;
      int32_t rc;
      int32_t want;
    } cases[] = {
        {"connect 0", quvHttpSetConnectTimeOut(id, 0), kInvalid},
        {"resolve retry 0", quvHttpSetResolveRetry(id, 0), kInvalid},
        {"resolve retry -1", quvHttpSetResolveRetry(id, -1), kInvalid},
        {"resolve time 0", quvHttpSetResolveTimeOut(id, 0), kInvalid},
        {"send 0", quvHttpSetSendTimeOut(id, 0), kInvalid},
        {"recv 0", quvHttpSetRecvTimeOut(id, 0), kInvalid},
        {"https 0x40", quvHttpsEnableOption(id, 0x40), kInvalid},
        {"https 0x100 public", quvHttpsDisableOption(id, 0x100), kInvalid},
        {"https 0x1000 private", quvHttpsEnableOptionPrivate(id, 0x1000), kInvalid},
        {"proxy null host", quvHttpSetProxy(id, 1, 1, nullptr, 1), kInvalid},
        {"proxy long host", quvHttpSetProxy(id, 1, 1, std::string(256, 'p').c_str(), 1), kInvalid},
        {"icm getter", quvHttpGetIcmOption(id, &callback_arg), kInvalid},
        {"null getter", quvHttpGetAutoRedirect(id, nullptr), kInvalid},
        {"null if-mode getter", quvHttpGetIfMode(id, nullptr), kInvalid},
        {"null auth getter", quvHttpGetAuthEnabled(id, nullptr), kInvalid},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
    // Refused values leave the settings as they were.
    EXPECT_EQ(s->connectTimeout, 30000000u);
    EXPECT_EQ(s->resolveRetry, 5);
    EXPECT_EQ(s->httpsOptions, 0x425u);
    EXPECT_EQ(s->proxyEnabled, 0);
    EXPECT_EQ(s->proxyHost, nullptr);

    EXPECT_EQ(quvHttpSetConnectTimeOut(id, 5), 0);
    EXPECT_EQ(quvHttpSetResolveRetry(id, 3), 0);
    EXPECT_EQ(quvHttpSetResolveTimeOut(id, 11), 0);
    EXPECT_EQ(quvHttpSetSendTimeOut(id, 12), 0);
    EXPECT_EQ(quvHttpSetRecvTimeOut(id, 13), 0);
    EXPECT_EQ(s->connectTimeout, 5u);
    EXPECT_EQ(s->resolveRetry, 3);
    EXPECT_EQ(s->resolveTimeout, 11u);
    EXPECT_EQ(s->sendTimeout, 12u);
    EXPECT_EQ(s->recvTimeout, 13u);

    // Worked bits: 0x425 | 0x100 = 0x525. Then 0x525 & ~0x05 = 0x520. Then & ~0x500 = 0x020. Then
    // | 0x3F = 0x3F. Some bits, such as 0x100, can only be set through the private call.
    EXPECT_EQ(quvHttpsEnableOptionPrivate(id, 0x100), 0);
    EXPECT_EQ(s->httpsOptions, 0x525u);
    EXPECT_EQ(quvHttpsDisableOption(id, 0x05), 0);
    EXPECT_EQ(s->httpsOptions, 0x520u);
    EXPECT_EQ(quvHttpsDisableOptionPrivate(id, 0x500), 0);
    EXPECT_EQ(quvHttpsEnableOption(id, 0x3F), 0);
    EXPECT_EQ(s->httpsOptions, 0x3Fu);

    // Stored-and-read parameters.
    int v = -1;
    uint8_t mode = 0;
    struct RoundTrip {
      const char* what;
      int32_t (*set)(int, int);
      int32_t (*get)(int, int*);
    } trips[] = {
        {"auto-redirect", quvHttpSetAutoRedirect, quvHttpGetAutoRedirect},
        {"non-blocking", quvHttpSetNonblock, quvHttpGetNonblock},
        {"cookies", quvHttpSetCookieEnabled, quvHttpGetCookieEnabled},
        {"gzip", quvHttpSetAcceptEncodingGZIPEnabled, quvHttpGetAcceptEncodingGZIPEnabled},
        {"auth", quvHttpSetAuthEnabled, quvHttpGetAuthEnabled},
        {"HTTP/0.9", quvHttpSetAcceptHttp09, quvHttpGetAcceptHttp09},
    };
    // Each pair is set to 0 and then to 1, so each getter is shown to return both values and not
    // just a default.
    for (const auto& t : trips) {
      for (int value : {0, 1}) {
        ASSERT_EQ(t.set(id, value), 0) << t.what;
        ASSERT_EQ(t.get(id, &v), 0) << t.what;
        EXPECT_EQ(v, value) << t.what;
      }
    }
    // After the auth round trip both kinds are on. Switching digest off still reads 1, because
    // basic alone is enough for the getter.
    s->digestAuthEnabled = 0;
    ASSERT_EQ(quvHttpGetAuthEnabled(id, &v), 0);
    EXPECT_EQ(v, 1) << "either answer switched on";
    EXPECT_EQ(quvHttpSetEpollId(id, 77, &callback_arg), 0);
    ASSERT_EQ(quvHttpGetEpollId(id, &v), 0);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(quvHttpSetIfMode(id, 7), 0);
    ASSERT_EQ(quvHttpGetIfMode(id, &mode), 0);
    EXPECT_EQ(mode, 7);
    EXPECT_EQ(quvHttpSetPriorityOption(id, 3), 0);
    EXPECT_EQ(quvHttpSetPolicyOption(id, 4), 0);
    EXPECT_EQ(quvHttpSetChunkedTransferEnabled(id, 1), 0);
    EXPECT_EQ(s->priorityOption, 3);
    EXPECT_EQ(s->policyOption, 4);
    EXPECT_EQ(s->chunkedTransfer, 1);
    EXPECT_EQ(quvHttpSetRedirectCallback(id, redirect, &callback_arg), 0);
    EXPECT_EQ(s->redirectCallback, static_cast<QuvHttpRedirectCallback>(redirect));
    EXPECT_EQ(s->redirectArg, &callback_arg);

    // The ICM option exists on requests only.
    EXPECT_EQ(quvHttpSetIcmOption(id, 1), id == req ? 0 : kInvalid);

    // The proxy: the mode switches the system proxy off; the host is compared whole.
    s->autoProxyConf = 1;
    ASSERT_EQ(quvHttpSetProxy(id, 1, 1, "proxy.example", 3128), 0);
    EXPECT_EQ(s->proxyEnabled, 1);
    EXPECT_EQ(s->autoProxyConf, 0);
    EXPECT_STREQ(s->proxyHost, "proxy.example");
    EXPECT_EQ(s->proxyPort, 3128);
    // "proxy" is a prefix of the stored "proxy.example", yet it replaces it. Stored hosts are
    // compared whole.
    ASSERT_EQ(quvHttpSetProxy(id, 1, 1, "proxy", 8080), 0);
    EXPECT_STREQ(s->proxyHost, "proxy") << "a prefix of the stored host is another host";
    ASSERT_EQ(quvHttpSetProxy(id, 0, 1, "proxy.example.org", 1), 0);
    EXPECT_EQ(s->proxyEnabled, 0);
    EXPECT_STREQ(s->proxyHost, "proxy.example.org");
    // The 300-character host is refused. The earlier mode 0 stays, so a refused call leaves the
    // mode unchanged as well as the host.
    EXPECT_EQ(quvHttpSetProxy(id, 1, 1, std::string(300, 'x').c_str(), 1), kInvalid);
    EXPECT_EQ(s->proxyEnabled, 0) << "a refused host leaves the mode too";
  }
  int v;
  // req + 100 is assumed to be no live id, so the lookup fails with kQuvHttpErrorBadId.
  EXPECT_EQ(quvHttpGetAutoRedirect(req + 100, &v), kQuvHttpErrorBadId);
  // The raw setter and getter are called with a parameter number and a value size. A number
  // outside the table, a size that is not the field's, or a number with no read path each gives
  // kInvalid.
  EXPECT_EQ(_quvHttpSetParam(tmpl_, 22, &v, sizeof v, nullptr, 0), kInvalid) << "no such number";
  EXPECT_EQ(_quvHttpSetParam(tmpl_, 0, &v, 2, nullptr, 0), kInvalid) << "wrong size";
  EXPECT_EQ(_quvHttpGetParam(tmpl_, 2, &v, sizeof v, nullptr, 0), kInvalid) << "not readable";
}

// Shows that a settings change on a connection takes the connection's lease under the connection's
// own id. The change waits up to the connect time-out, then gives up with busy if the lease is
// still held.
TEST_F(HttpObjectsTest, ConnectionSettingsWaitForTheLease) {
  int conn = Conn();
  auto* c = Peek<QuvHttpConnection>(conn);
  constexpr int32_t kHolder = 0x3000FFFF;
  uint32_t wait = 0;
  // Leasing again under the same holder succeeds at once. Any other id, including the connection's
  // own, gets kQuvHttpErrorBusy while the lease is held.
  ASSERT_EQ(_quvHttpLeaseConnection(c, kHolder, true, &wait), 0);
  ASSERT_EQ(_quvHttpLeaseConnection(c, kHolder, true, &wait), 0) << "the holder has it already";
  EXPECT_EQ(_quvHttpLeaseConnection(c, conn, true, &wait), kQuvHttpErrorBusy);
  _quvHttpReleaseConnection(c);
  // A settings change leases under the connection's id: a second one waits all the same.
  ASSERT_EQ(_quvHttpLeaseConnection(c, conn, true, &wait), 0);
  EXPECT_EQ(_quvHttpLeaseConnection(c, conn, true, &wait), kQuvHttpErrorBusy);
  _quvHttpReleaseConnection(c);
  ASSERT_EQ(_quvHttpLeaseConnection(c, kHolder, true, &wait), 0);
  platform::clock::SetScale(1e-9);  // the connect time-out (30 s) runs only as the test says

  // Still leased after the connect time-out: busy, nothing changed.
  std::atomic<int32_t> rc{1};
  std::thread waiter([&] { rc = quvHttpSetAutoRedirect(conn, 0); });
  // Keeps moving the scaled clock by 31000000, which is past the 30000000 connect time-out
  // default, until the waiting setter gives up and writes its result.
  while (rc == 1) {
    platform::clock::Advance(31000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiter.join();
  EXPECT_EQ(rc.load(), kQuvHttpErrorBusy);
  // The refused change left autoRedirect at its default of 1.
  EXPECT_EQ(c->settings.autoRedirect, 1);

  // Released during the wait: the change is made.
  rc = 1;
  std::thread second([&] { rc = quvHttpSetAutoRedirect(conn, 0); });
  // 20 ms of real time barely moves the scaled clock, so the setter must still be waiting when it
  // is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rc.load(), 1) << "waits for the lease";
  _quvHttpReleaseConnection(c);
  second.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(c->settings.autoRedirect, 0);
  // The setter gives back the lease it took, so none is held afterwards.
  EXPECT_FALSE(_quvHttpIsConnectionLeased(c)) << "given back after the change";
}

// ---------------------------------------------------------------------------------------------
// Extra headers.

TEST_F(HttpObjectsTest, ExtraHeaders) {
  int conn = Conn("http://h/");
  int req = quvHttpCreateRequest(conn, 0, "/", 0);
  // Names and values of exactly the maximum length are accepted, and one character more is
  // refused.
  std::string max_name(kQuvHttpHeaderNameMax, 'n'), max_value(kQuvHttpHeaderValueMax, 'v');
  for (int id : {tmpl_, conn, req}) {
    SCOPED_TRACE(id);
    QuvHttpSettings* s = Settings(id);
    size_t count = Headers(s).size();
    struct Case {
      std::string name, value;
      unsigned mode;
      int32_t rc;
    } cases[] = {
        {"X-Test", "v", 1, 0},
        {"X-Bad", "v\r\nX-Injected: 1", 1, kInvalid},
        {"X-Bad", "line\nfeed", 1, kInvalid},
        {"X-Bad\r", "v", 1, kInvalid},
        {"X:Bad\n", "v", 0, kInvalid},
        {"", "v", 1, kInvalid},
        {"X-Test", "v", 2, kInvalid},
        {max_name, "v", 1, 0},
        {max_name + "n", "v", 1, kInvalid},
        {"X-Big", max_value, 1, 0},
        {"X-Big", max_value + "v", 1, kInvalid},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(quvHttpAddRequestHeader(id, c.name.c_str(), c.value.c_str(), c.mode), c.rc)
          << c.name.substr(0, 10) << " " << c.value.substr(0, 20);
    }
    EXPECT_EQ(Headers(s).size(), count + 3);
    EXPECT_EQ(quvHttpAddRequestHeader(id, nullptr, "v", 1), kInvalid);
    EXPECT_EQ(quvHttpAddRequestHeader(id, "n", nullptr, 1), kInvalid);

    // Mode 1 adds at the head; mode 0 replaces every field of the name, whatever its case.
    ASSERT_EQ(quvHttpAddRequestHeader(id, "x-test", "w", 1), 0);
    EXPECT_EQ(Headers(s)[0], "x-test: w");
    ASSERT_EQ(quvHttpAddRequestHeader(id, "X-TEST", "only", 0), 0);
    int tests = 0;
    // strncasecmp on the 7-character prefix counts every x-test field in any case. Only the one
    // added by mode 0 is left.
    for (const auto& h : Headers(s)) tests += strncasecmp(h.c_str(), "x-test:", 7) == 0;
    EXPECT_EQ(tests, 1);
    EXPECT_EQ(Headers(s)[0], "X-TEST: only");

    // Raw lines: the name up to the first ':', the value after its blanks.
    ASSERT_EQ(quvHttpAddRequestHeaderRaw(id, "  X-Raw:   value: with colon", 1), 0);
    EXPECT_EQ(Headers(s)[0], "X-Raw: value: with colon");
    // The raw form accepts only mode 1. Mode 0 is refused even for a well-formed line.
    EXPECT_EQ(quvHttpAddRequestHeaderRaw(id, "X-Raw: v", 0), kInvalid);
    EXPECT_EQ(quvHttpAddRequestHeaderRaw(id, "no colon", 1), kInvalid);
    EXPECT_EQ(quvHttpAddRequestHeaderRaw(id, ": no name", 1), kInvalid);
    EXPECT_EQ(quvHttpAddRequestHeaderRaw(id, "X-Raw: v\r\nX-Injected: 1", 1), kInvalid);
    EXPECT_EQ(quvHttpAddRequestHeaderRaw(id, nullptr, 1), kInvalid);

    // Removal takes every field of the name.
    ASSERT_EQ(quvHttpAddRequestHeader(id, "X-Raw", "second", 1), 0);
    EXPECT_EQ(quvHttpRemoveRequestHeader(id, "x-raw"), 0);
    // rfind with position 0 is a prefix test, so no remaining field may begin with "X-Raw".
    for (const auto& h : Headers(s)) EXPECT_NE(h.rfind("X-Raw", 0), 0u) << h;
    EXPECT_EQ(quvHttpRemoveRequestHeader(id, "X-Raw"), kQuvHttpErrorNotFound);
    // A null name is reported as kQuvHttpErrorNotFound, not kInvalid.
    EXPECT_EQ(quvHttpRemoveRequestHeader(id, nullptr), kQuvHttpErrorNotFound);
  }
  // 0x10000001 is used as an id that names no live object here, so it fails with
  // kQuvHttpErrorBadId.
  EXPECT_EQ(quvHttpAddRequestHeader(0x10000001, "a", "b", 1), kQuvHttpErrorBadId);
}

// ---------------------------------------------------------------------------------------------
// Abort and deletion on a connection with a real socket.

class HttpSocketTest : public HttpObjectsTest {
 protected:
  // The network library is set up once per test, after the base fixture, because every test here
  // opens sockets through it.
  void SetUp() override {
    HttpObjectsTest::SetUp();
    ASSERT_EQ(quvNetInit(), 0);
  }
  // A socket of the network library connected to the scripted server.
  int Connected(const quvtest::ScriptedServer& server) {
    // The socket connects to the server's port on the loopback address. Connect failures are
    // reported but the socket is still returned.
    int s = quvNetSocket("QuvLibHttp", 2, 1, 0);
    EXPECT_GE(s, 0);
    QuvNetSockaddrIn a{};
    a.length = sizeof a;
    a.family = 2;
    a.port = htons(server.port());
    a.addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(quvNetConnect(s, reinterpret_cast<QuvNetSockaddr*>(&a), sizeof a), 0);
    return s;
  }
  // Puts a request into the middle of its transaction on the connection, as the transaction
  // would: socket connected, connection in use and leased by the request.
  void Running(int req, int conn, int socket, int32_t state = kQuvHttpReqRecvHeader) {
    auto* r = Peek<QuvHttpRequest>(req);
    auto* c = Peek<QuvHttpConnection>(conn);
    uint32_t wait = 0;
    ASSERT_EQ(_quvHttpLeaseConnection(c, req, true, &wait), 0);
    c->socket = socket;
    c->state = kQuvHttpConnInUse;
    r->state = state;
  }
};

TEST_F(HttpSocketTest, AbortWakesTheTransactionOnce) {
  quvtest::ScriptedServer server;
  server.SetDefault(quvtest::Script().Stall());
  ASSERT_TRUE(server.Start());
  int conn = Conn();
  int req = quvHttpCreateRequest(conn, 0, "/", 0);
  int s = Connected(server);
  Running(req, conn, s);
  auto* c = Peek<QuvHttpConnection>(conn);

  std::atomic<int> received{1};
  // This thread blocks in a receive on the request's socket, because the server is stalled and
  // never sends anything.
  std::thread blocked([&] {
    char b[16];
    received = quvNetRecv(s, b, sizeof b, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Still 1 means the receive has not returned yet, so the abort that follows must be what wakes
  // it.
  EXPECT_EQ(received.load(), 1) << "blocked in the receive";
  EXPECT_EQ(quvHttpAbortRequest(req), 0);
  blocked.join();
  // The abort interrupts the blocked receive, which returns kQuvNetErrorInterrupted, and marks
  // both the connection and the request as aborted.
  EXPECT_EQ(received.load(), kQuvNetErrorInterrupted);
  EXPECT_EQ(c->aborted, 1);
  EXPECT_EQ(Peek<QuvHttpRequest>(req)->aborted, 1);

  // The second abort does nothing at all.
  c->aborted = 0;
  EXPECT_EQ(quvHttpAbortRequest(req), 0);
  EXPECT_EQ(quvHttpAbortRequestForce(req), 0);
  EXPECT_EQ(c->aborted, 0);
}

TEST_F(HttpSocketTest, AbortDependsOnWhereTheTransactionIs) {
  struct Case {
    const char* what;
    int32_t req_state;
    int32_t conn_state;
    bool force;
    bool holdsLease;  // else another request uses the connection
    int32_t aborted;
  } cases[] = {
      {"not started, no socket", kQuvHttpReqNotStarted, kQuvHttpConnNoSocket, false, false, 0},
      {"not started, forced", kQuvHttpReqNotStarted, kQuvHttpConnNoSocket, true, false, 1},
      {"connecting", kQuvHttpReqConnecting, kQuvHttpConnConnectStarted, false, true, 1},
      {"resolving without a resolver", kQuvHttpReqResolving, kQuvHttpConnResolving, false, true, 1},
      {"finished on an idle connection", kQuvHttpReqFinished, kQuvHttpConnIdle, false, false, 0},
      {"finished, forced", kQuvHttpReqFinished, kQuvHttpConnIdle, true, false, 1},
      {"failed, the next request sending", kQuvHttpReqFailed, kQuvHttpConnInUse, false, false, 0},
      {"failed, the next request resolving", kQuvHttpReqFailed, kQuvHttpConnResolving, false, false,
       0},
  };
  for (const auto& c : cases) {
    int conn = Conn();
    int req = quvHttpCreateRequest(conn, 0, "/", 0);
    int other = quvHttpCreateRequest(conn, 0, "/", 0);
    Peek<QuvHttpRequest>(req)->state = c.req_state;
    Peek<QuvHttpConnection>(conn)->state = c.conn_state;
    // Choosing who holds the lease decides whether the request counts as the connection's current
    // user.
    Peek<QuvHttpConnection>(conn)->leaseHolder = c.holdsLease ? req : other;
    EXPECT_EQ(c.force ? quvHttpAbortRequestForce(req) : quvHttpAbortRequest(req), 0);
    EXPECT_EQ(Peek<QuvHttpConnection>(conn)->aborted, c.aborted) << c.what;
    EXPECT_EQ(Peek<QuvHttpRequest>(req)->aborted, 1) << c.what;
    // Puts the request and connection back to not started, no socket and no lease holder, so
    // nothing from this case is left marked as running or leased.
    Peek<QuvHttpRequest>(req)->state = kQuvHttpReqNotStarted;
    Peek<QuvHttpConnection>(conn)->state = kQuvHttpConnNoSocket;
    Peek<QuvHttpConnection>(conn)->leaseHolder = 0;
  }
}

TEST_F(HttpSocketTest, DeletingARunningRequestClosesItsConnection) {
  quvtest::ScriptedServer server;
  server.SetDefault(quvtest::Script().ReadToClose());
  ASSERT_TRUE(server.Start());
  int conn = Conn();
  int running = quvHttpCreateRequest(conn, 0, "/", 0);
  int idle = quvHttpCreateRequest(conn, 0, "/other", 0);
  int failed = quvHttpCreateRequest(conn, 0, "/failed", 0);
  // Only the running request holds the lease and the socket. idle never started, and failed is set
  // to failed without a lease.
  Running(running, conn, Connected(server));
  Peek<QuvHttpRequest>(failed)->state = kQuvHttpReqFailed;
  auto* c = Peek<QuvHttpConnection>(conn);

  // Other requests on the connection, one that never started and one that failed earlier (and
  // gave the lease back), leave the running one alone, and do not wait for its lease.
  platform::clock::SetScale(1e-9);
  std::atomic<bool> done{false};
  // The deletions run on a thread so that, if either waits on the running request's lease, the
  // test can still free it by advancing the clock.
  std::thread deleter([&] {
    EXPECT_EQ(quvHttpDeleteRequest(idle), 0);
    EXPECT_EQ(quvHttpDeleteRequest(failed), 0);
    done = true;
  });
  // Up to about 2 s of real time with the clock barely moving: done must turn true without any
  // help from the time-out.
  for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(done) << "waited for a lease it does not hold";
  // Only when the check above has failed does this push the clock past the time-out, so the thread
  // ends and can be joined.
  while (!done) {
    platform::clock::Advance(31000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  deleter.join();
  platform::clock::Reset();
  // Deleting the other two requests left the running one with its socket, its in-use state and its
  // lease.
  EXPECT_GE(c->socket, 0);
  EXPECT_EQ(c->state, kQuvHttpConnInUse);
  EXPECT_EQ(_quvHttpLeaseHolder(c), running);

  // Deleting the running request closes the socket, returns the connection to no socket and gives
  // back the lease. The server sees the client close.
  ASSERT_EQ(quvHttpDeleteRequest(running), 0);
  EXPECT_EQ(c->socket, -1);
  EXPECT_EQ(c->state, kQuvHttpConnNoSocket);
  EXPECT_FALSE(_quvHttpIsConnectionLeased(c)) << "the lease is given back";
  ASSERT_TRUE(server.WaitDone(1));
  EXPECT_TRUE(server.Connection(0).client_closed);
}

TEST_F(HttpSocketTest, DebugConnectionStatAndTheAliveTest) {
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script().Stall());
  server.Add(quvtest::Script().Close());
  ASSERT_TRUE(server.Start());
  int conn = Conn();
  QuvHttpDbgConnectionStat stat;
  // A connection with no socket reports alive 0, and -1 for both socket and resolver.
  ASSERT_EQ(quvHttpDbgGetConnectionStat(conn, &stat), 0);
  EXPECT_EQ(stat.alive, 0);
  EXPECT_EQ(stat.socket, -1);
  EXPECT_EQ(stat.resolverId, -1);
  EXPECT_EQ(quvHttpDbgGetConnectionStat(conn, nullptr), kInvalid);

  // Idle and established: alive. After the peer's close: not.
  auto* c = Peek<QuvHttpConnection>(conn);
  c->socket = Connected(server);
  c->state = kQuvHttpConnIdle;
  ASSERT_EQ(quvHttpDbgGetConnectionStat(conn, &stat), 0);
  EXPECT_EQ(stat.alive, 1);
  EXPECT_EQ(stat.socket, c->socket);
  // Releasing the stall lets the first scripted connection finish, after which the server side
  // closes it.
  server.ReleaseStalls();
  ASSERT_TRUE(server.WaitDone(1));
  bool alive = true;
  // Polls for up to about 1 s, because the close reaches the client some time after the server has
  // finished.
  for (int i = 0; i < 200 && alive; ++i) {
    ASSERT_EQ(quvHttpDbgGetConnectionStat(conn, &stat), 0);
    alive = stat.alive == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(alive);

  // The request's debug stat reports the connection's socket, which is still the descriptor placed
  // there by hand, and no ICM socket or resolver.
  int req = quvHttpCreateRequest(conn, 0, "/", 0);
  QuvHttpDbgRequestStat rstat;
  ASSERT_EQ(quvHttpDbgGetRequestStat(req, &rstat), 0);
  EXPECT_EQ(rstat.socket, c->socket);
  EXPECT_EQ(rstat.icmSocket, -1);
  EXPECT_EQ(rstat.resolverId, -1);
}

TEST_F(HttpSocketTest, TermEndsEverythingWhateverItsState) {
  quvtest::ScriptedServer server;
  server.SetDefault(quvtest::Script().ReadToClose());
  ASSERT_TRUE(server.Start());
  int conn = Conn();
  int req = quvHttpCreateRequest(conn, 0, "/", 0);
  // A running request, an idle request and a second connection are all live when term is called.
  Running(req, conn, Connected(server));
  quvHttpCreateRequest(conn, 0, "/idle", 0);
  quvHttpCreateConnectionWithURL(tmpl_, "https://other/", 1);
  ASSERT_EQ(quvHttpTerm(ctx_), 0);
  ASSERT_TRUE(server.WaitDone(1));
  EXPECT_TRUE(server.Connection(0).client_closed) << "the running request's socket is closed";
  // Term ended the fixture's context, so a new one is made here for the fixture's own term at
  // teardown.
  ctx_ = quvHttpInit(0, 0, 4096);  // for the fixture's term
  ASSERT_GT(ctx_, 0);
}

// ---------------------------------------------------------------------------------------------
// A pool that runs out part-way through a creation.

// Creation with every amount of room left, from none to enough: a creation either succeeds or
// fails with kQuvHttpErrorNoMemory, leaving the pool as it found it.
template <typename Create>
void SweepRoom(int ctx, Create create, int* failures, int* successes) {
  // Reads the pool's usage directly, without asserting the call's result, so it can be used inside
  // the template.
  auto in_use = [&] {
    QuvHttpMemoryPoolStats stats{};
    quvHttpGetMemoryPoolStats(ctx, &stats);
    return stats.currentInuseSize;
  };
  // The largest block the pool can give now.
  size_t lo = 0, hi = 1 << 20;
  // Bisection: lo is the largest size that allocated so far and hi the smallest that failed, until
  // the two are 1 apart. Each probe is freed again right away.
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    void* p = _quvHttpCtxMalloc(ctx, mid);
    if (p)
      lo = mid;
    else
      hi = mid;
    _quvHttpCtxFree(ctx, p);
  }
  uint32_t base = in_use();
  // Tries room from 0 to 8192 bytes in steps of 8, and stops once three creations have succeeded
  // or the room reaches the largest block.
  for (size_t left = 0; left <= 8192 && *successes < 3; left += 8) {
    if (left >= lo) break;
    // Allocating lo - left leaves about left bytes that can still be given out. For example, with
    // lo = 100000 and left = 64 the filler takes 99936.
    void* filler = _quvHttpCtxMalloc(ctx, lo - left);
    // If the filler itself cannot be placed, that amount of room is skipped.
    if (filler == nullptr) continue;
    uint32_t before = in_use();
    int32_t id = create();
    // A failure must give back everything it took, so the count equals the one measured just
    // before the creation.
    if (id == kQuvHttpErrorNoMemory) {
      ++*failures;
      EXPECT_EQ(in_use(), before) << "room " << left;
    } else {
      ASSERT_GT(id, 0) << "room " << left;
      ++*successes;
      int32_t rc = 0;
      // The new object is deleted according to the kind of its id, so that after freeing the
      // filler the pool is back at base before the next step.
      switch (_quvHttpWhichId(id)) {
        case kQuvHttpKindTemplate:
          rc = quvHttpDeleteTemplate(id);
          break;
        case kQuvHttpKindConnection:
          rc = quvHttpDeleteConnection(id);
          break;
        default:
          rc = quvHttpDeleteRequest(id);
      }
      EXPECT_EQ(rc, 0);
    }
    _quvHttpCtxFree(ctx, filler);
    ASSERT_EQ(in_use(), base) << "room " << left;
  }
}

TEST_F(HttpObjectsTest, ExhaustedPoolLeavesEverythingAsItWas) {
  // The connection carries credentials, so creating requests on it also copies a user name and
  // password.
  int conn = Conn("http://u:p@h:8080/");
  auto headers_before = Headers(Settings(tmpl_));
  struct Case {
    const char* what;
    std::function<int32_t()> create;
  } cases[] = {
      {"template", [&] { return quvHttpCreateTemplate(ctx_, "agent/2", 2, 0); }},
      {"connection",
       [&] { return quvHttpCreateConnectionWithURL(tmpl_, "https://u:pw@host:99/", 1); }},
      {"request",
       [&] { return quvHttpCreateRequestWithURL(conn, 1, "http://a:b@h/p/./q?x=1#f", 3); }},
      {"custom request", [&] { return quvHttpCreateRequest2(conn, "PROPFIND", "/dav", 0); }},
  };
  for (const auto& c : cases) {
    int failures = 0, successes = 0;
    SweepRoom(ctx_, c.create, &failures, &successes);
    // More than two failures shows that creation runs out of memory at several points, and at
    // least one success shows that enough room was reached.
    EXPECT_GT(failures, 2) << c.what;
    EXPECT_GT(successes, 0) << c.what;
  }
  // None of the attempts changed the template's header list.
  EXPECT_EQ(Headers(Settings(tmpl_)), headers_before);
  // Every request created on the connection in the sweep was deleted, so its reference count is
  // back to 0.
  EXPECT_EQ(Peek<QuvHttpConnection>(conn)->header.refCount, 0) << "no reference left behind";
  EXPECT_EQ(quvHttpSetAutoRedirect(conn, 0), 0) << "the objects still work";
}

}  // namespace
