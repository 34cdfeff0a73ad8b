// The sign-on cookie rules, and the token answer's members and completion fed straight to the
// tokenizer, on a frozen network clock.
#include "qon/common/auth/auth_answer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/quv_rtc.h"
#include "http/quv_http.h"
#include "platform/clock.h"
#include "platform/rtc.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"
#include "qon/common/qon_settings_fixture.h"
#include "tests/support/clock_drive.h"

namespace {

// The frozen hardware clock starts here in SetUp, so every network tick a test reads, and every
// expiry it expects, is reproducible.
constexpr int64_t kHwUs = 1372636800500000;  // 2013-07-01 00:00:00.5 UTC
// Seconds in a day: the expiry TokenAnswers expects when an sso_cookie member alone fills the
// token.
constexpr int64_t kDay = 24 * 3600;

// Each test starts from frozen clocks and a stored network offset of zero, and TearDown resets
// both clocks so no test sees another's time.
class AuthAnswer : public quvtest::QonSettingsTest {
 protected:
  void SetUp() override {
    QonSettingsTest::SetUp();
    // Cleared before the offset entry is written, so an offset left by an earlier test is not used
    // in place of the one written below.
    quvRtcClearNetworkOffsetCache();
    quvtest::FreezeClock();
    platform::hwclock::Reset();
    platform::hwclock::SetUs(kHwUs);
    int64_t offset = 0;
    // The offset goes into the registry as the 8 raw bytes of the int64, in host byte order.
    WriteRegistry({quvtools::BinEntry(QUV_RTC_REG_NETWORK_OFFSET,
                                      std::string(reinterpret_cast<const char*>(&offset), 8))});
  }
  void TearDown() override {
    platform::hwclock::Reset();
    platform::clock::Reset();
    quvRtcClearNetworkOffsetCache();
    QonSettingsTest::TearDown();
  }

  // The expiry a parser should store for a lifetime of `seconds`: the current network tick
  // advanced by that many seconds. With the clock frozen, calling this after the parse gives the
  // same tick the parser read.
  static QuvRtcTick NowPlus(int64_t seconds) {
    QuvRtcTick now = 0;
    // A clock without a valid time fails the calling test here rather than returning a silent
    // zero.
    EXPECT_EQ(quvRtcGetCurrentNetworkTick(&now), 0);
    QuvRtcTick out = 0;
    quvRtcTickAddSeconds(&out, &now, seconds);
    return out;
  }

  // A token answer read as the reader does, the body in two pieces.
  static int32_t Token(int32_t status, const std::string& body,
                       QuvQonAuthCoreAuthenticateResponse* r, int32_t lastRead = 0) {
    // The status goes into serverError before any byte is parsed, which is why every case can
    // check httpStatus, even for an empty "{}" body.
    quv::qon::auth::ApplyStatus(&r->serverError, status, true);
    JsonParseInfo json;
    quvQonJsonParseInit(&json, &authenticateJsonDef, parsecbAuthenticate, r);
    // Cutting at size/2 makes most bodies break inside a key or string, so the parser must keep
    // its state across calls; "{}" is cut into "{" and "}".
    size_t half = body.size() / 2;
    int32_t rc = quvQonJsonParse(&json, body.data(), int64_t(half));
    if (rc >= 0) rc = quvQonJsonParse(&json, body.data() + half, int64_t(body.size() - half));
    // A parse error returns before Complete runs, leaving keyBits and the token as the callback
    // left them.
    if (rc < 0) return rc;
    // The required mask is token type, scope and sso token. In the cases below token_type counts
    // 0x2, scope 0x4, qonsso_token 0x8 and sso_cookie 0x1, so all three required keys give 0xE.
    // lastRead stands for the final read's result.
    return quv::qon::auth::Complete(
        *reinterpret_cast<quv::qon::auth::ResponseHead*>(r),
        kQuvQonAuthCoreKeyTokenType | kQuvQonAuthCoreKeyScope | kQuvQonAuthCoreKeyQonssoToken,
        lastRead);
  }
};

TEST_F(AuthAnswer, CookieRules) {
  const std::string t40(40, 'T');
  // The attribute that begins at the last character allowed, and one further.
  std::string atLimit = "qonsso=abc;";
  // "qonsso=abc;" is 11 characters, so after this padding atLimit is kCookieAttributeLimit - 1
  // long and the Max-Age appended next starts at that index; pastLimit's extra space moves it to
  // the limit itself.
  atLimit += std::string(quv::qon::auth::kCookieAttributeLimit - 1 - atLimit.size(), ' ');
  std::string pastLimit = atLimit + " ";
  atLimit += "Max-Age=7";
  pastLimit += "Max-Age=7";
  // The cases show that the token is the text after the first '=' up to ';', that the name may be
  // empty, and that only the exact "Max-Age=" counts. Its value reads leading digits only: empty
  // or "x5" give 0 and "12x" gives 12. A cookie without ';', without Max-Age, or with a
  // 1100-character token is refused.
  struct Case {
    std::string cookie;
    int32_t rc;
    std::string token;
    int64_t seconds;
  } const cases[] = {
      {"qonsso=" + t40 + "; Max-Age=3600", 0, t40, 3600},
      {"qonsso=" + t40 + ";Max-Age=3600;Path=/", 0, t40, 3600},
      {"qonsso=abc; Path=/; Secure; Max-Age=60", 0, "abc", 60},
      {"qonsso=abc; Max-Age=", 0, "abc", 0},
      {"qonsso=abc; Max-Age=x5", 0, "abc", 0},
      {"qonsso=abc; Max-Age=12x", 0, "abc", 12},
      {"=abc; Max-Age=1", 0, "abc", 1},
      {"qonsso=; Max-Age=1", 0, "", 1},
      {"qonsso=a=b; Max-Age=2", 0, "a=b", 2},
      {atLimit, 0, "abc", 7},
      {"qonsso=" + std::string(1000, 'L') + "; Max-Age=5", 0, std::string(1000, 'L'), 5},
      {"qonsso=" + std::string(1100, 'L') + "; Max-Age=5", kQuvQonAuthErrorBadAnswer, "", 0},
      {pastLimit, kQuvQonAuthErrorBadAnswer, "", 0},
      {"qonsso", kQuvQonAuthErrorBadAnswer, "", 0},
      {"qonsso=" + t40, kQuvQonAuthErrorBadAnswer, "", 0},
      {"qonsso=abc; max-age=60", kQuvQonAuthErrorBadAnswer, "", 0},
      {"qonsso=abc; Max-Age", kQuvQonAuthErrorBadAnswer, "", 0},
      {"qonsso=abc; Path=/", kQuvQonAuthErrorBadAnswer, "", 0},
      {"qonsso=abc;", kQuvQonAuthErrorBadAnswer, "", 0},
  };
  for (const Case& c : cases) {
    // Only 60 characters are traced because some cookies are over a thousand characters long.
    SCOPED_TRACE(c.cookie.substr(0, 60));
    QuvQonSsoToken token;
    // The 0x5A fill shows whether a refused cookie wrote anything into the token.
    std::memset(&token, 0x5A, sizeof token);
    int32_t rc = quvQonAuthCoreParseSsoCookie(c.cookie.c_str(), uint32_t(c.cookie.size()), &token);
    EXPECT_EQ(rc, c.rc);
    if (rc != 0) {
      EXPECT_EQ(token.token[0], 0x5A) << "a refused cookie left the token alone";
      continue;
    }
    // strnlen keeps the read inside the array whether or not the parser terminated the token.
    EXPECT_EQ(std::string(token.token, strnlen(token.token, sizeof token.token)), c.token);
    // For an empty or non-numeric Max-Age the lifetime is 0, so the expiry equals the current
    // tick.
    EXPECT_EQ(token.expiry, NowPlus(c.seconds));
    // Starting from 99 catches a Max-Age reader that returns 0 without writing the result.
    uint64_t seconds = 99;
    // The Max-Age reader on its own must give the same lifetime the full parser turned into the
    // expiry.
    EXPECT_EQ(_parseCookieMaxAge(c.cookie.c_str(), &seconds), 0);
    EXPECT_EQ(seconds, uint64_t(c.seconds));
  }
}

TEST_F(AuthAnswer, CookieArgumentsHugeNumbersAndClockErrors) {
  const char* good = "qonsso=abc; Max-Age=60";
  QuvQonSsoToken token = {};
  // A length of zero is refused even when the text itself is good.
  EXPECT_EQ(quvQonAuthCoreParseSsoCookie(good, 0, &token), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthCoreParseSsoCookie(nullptr, 5, &token),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  // Neither refused call wrote to the token, so it is still all zero.
  EXPECT_EQ(token.token[0], '\0');
  // The length is not otherwise used; without a token nothing is stored.
  EXPECT_EQ(quvQonAuthCoreParseSsoCookie(good, 1, nullptr), 0);

  // Only the first 31 characters of the number count; a number beyond 64 bits saturates.
  uint64_t seconds = 0;
  // Thirty-one ones already exceed 2^64 (about 1.8e19), so the value saturates and the trailing
  // 999 is never read.
  EXPECT_EQ(_parseCookieMaxAge(("a=b; Max-Age=" + std::string(31, '1') + "999").c_str(), &seconds),
            0);
  EXPECT_EQ(seconds, UINT64_MAX);
  // The 31-character window ends on the '1', so the value is 1 and the '2' is dropped.
  EXPECT_EQ(_parseCookieMaxAge(("a=b; Max-Age=" + std::string(30, '0') + "12").c_str(), &seconds),
            0);
  EXPECT_EQ(seconds, 1u);
  // With 31 zeros the window holds only zeros, giving 0.
  EXPECT_EQ(_parseCookieMaxAge(("a=b; Max-Age=" + std::string(31, '0') + "12").c_str(), &seconds),
            0);
  EXPECT_EQ(seconds, 0u);
  // Twenty-five nines also exceed 64 bits, yet the parse still succeeds; the cookie name "a" is
  // accepted, and the token is "b".
  EXPECT_EQ(
      quvQonAuthCoreParseSsoCookie(("a=b; Max-Age=" + std::string(25, '9')).c_str(), 1, &token), 0);
  EXPECT_EQ(std::string(token.token), "b");

  // A clock without a valid time: the error, after the text was stored.
  platform::hwclock::SetValid(false);
  // Zeroed first so that "abc" below can only come from this failing call.
  std::memset(&token, 0, sizeof token);
  EXPECT_EQ(quvQonAuthCoreParseSsoCookie(good, 1, &token), QUV_RTC_ERROR_NO_VALID_TIME);
  EXPECT_EQ(std::string(token.token), "abc");
}

TEST_F(AuthAnswer, TokenAnswers) {
  const std::string t40(40, 'S');
  // The two required members besides qonsso_token, with a trailing comma so each case can append
  // further members.
  const std::string keys = R"("token_type":"Bearer","scope":"openid",)";
  // The outcomes show that an sso_cookie member fills the token with a day's lifetime, and a later
  // qonsso_token replaces it. The cases also show that a refused qonsso cookie still counts its
  // key but leaves the token alone, and that an error_code on a 200 answer wins even when every
  // key is present.
  struct Case {
    const char* what;
    int32_t status;
    std::string body;
    int32_t rc;
    uint32_t bits;
    std::string token;
    int64_t expirySeconds;  // -1: the token untouched
  } const cases[] = {
      {"all keys", 200,
       "{" + keys + R"("access_token":"A","qonsso_token":"qonsso=)" + t40 + R"(; Max-Age=3600"})",
       0, 0xE, t40, 3600},
      {"a 302 is JSON", 302, "{" + keys + R"("qonsso_token":"n=v; Max-Age=10"})", 0, 0xE, "v", 10},
      {"sso_cookie: a day", 200,
       "{" + keys + R"("sso_cookie":"CookieText","qonsso_token":"n=v; Max-Age=10"})", 0, 0xF, "v",
       10},
      {"sso_cookie alone", 200, "{" + keys + R"("sso_cookie":"CookieText"})",
       kQuvQonAuthErrorBadAnswer, 0x7, "CookieText", kDay},
      {"sso_cookie cut", 200, "{" + keys + R"("sso_cookie":")" + std::string(1100, 'C') + R"("})",
       kQuvQonAuthErrorBadAnswer, 0x7, std::string(1024, 'C'), kDay},
      {"cookie without ;", 200, "{" + keys + R"("qonsso_token":"qonsso=)" + t40 + R"("})",
       kQuvQonAuthErrorBadAnswer, 0xE, "", -1},
      {"no scope", 200, R"({"token_type":"Bearer","qonsso_token":"n=v; Max-Age=1"})",
       kQuvQonAuthErrorBadAnswer, 0xA, "v", 1},
      {"keys compared exactly", 200,
       R"({"Token_Type":"Bearer","scope":"s","qonsso_token":"n=v; Max-Age=1"})",
       kQuvQonAuthErrorBadAnswer, 0xC, "v", 1},
      {"nested members ignored", 200,
       R"({"x":{"token_type":"a","scope":"b"},"qonsso_token":"n=v; Max-Age=1"})",
       kQuvQonAuthErrorBadAnswer, 0x8, "v", 1},
      {"invalid_grant", 400, R"({"error":"invalid_grant","error_description":"bad password"})",
       kQuvQonAuthServerInvalidGrant, 0, "", -1},
      {"error on 200", 200, "{" + keys + R"("error_code":"4165","qonsso_token":"n=v; Max-Age=1"})",
       kQuvQonAuthServer4165, 0xE, "v", 1},
      {"status alone", 503, "{}", kQuvQonAuthServerUnavailable, 0, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuvQonSsoToken token;
    // The token starts zeroed, with expiry 77 as a marker, so a case whose token must stay
    // untouched can be told from one that was filled.
    std::memset(&token, 0, sizeof token);
    token.expiry = 77;
    QuvQonAuthCoreAuthenticateResponse r = {};
    r.ssoToken = &token;
    EXPECT_EQ(Token(c.status, c.body, &r), c.rc);
    EXPECT_EQ(r.keyBits, c.bits);
    // httpStatus is checked for every case, including the 503 whose body holds no members.
    EXPECT_EQ(r.serverError.httpStatus, c.status);
    EXPECT_EQ(std::string(token.token), c.token);
    EXPECT_EQ(token.expiry, c.expirySeconds < 0 ? 77 : NowPlus(c.expirySeconds));
  }

  // Fresh response with no token, to check the error record itself.
  QuvQonAuthCoreAuthenticateResponse r = {};
  EXPECT_EQ(Token(400, R"({"error":"invalid_grant","error_description":"bad password"})", &r),
            kQuvQonAuthServerInvalidGrant);
  EXPECT_EQ(r.serverError.errorFlag, 1);
  EXPECT_EQ(r.serverError.serverCode, kQuvQonAuthServerInvalidGrant);
  // The message is the error_description text.
  EXPECT_STREQ(r.serverError.message, "bad password");

  // A description keeps 256 characters; the later error member wins.
  r = {};
  // "error" comes first, then "error_code" with 4098; the result shows the later member decides
  // the code, while the 300-character description is cut to 256.
  std::string body = R"({"error":"invalid_grant","error_code":"4098","error_description":")" +
                     std::string(300, 'd') + R"("})";
  EXPECT_EQ(Token(200, body, &r), kQuvQonAuthServer4098);
  EXPECT_EQ(std::string(r.serverError.message), std::string(256, 'd'));

  // Every key seen: a failed last read (an answer without a length) is the result.
  r = {};
  EXPECT_EQ(Token(200, "{" + keys + R"("qonsso_token":"n=v; Max-Age=1"})", &r, -5), -5);
  // Without a token to fill the keys still count.
  r = {};
  // With ssoToken null the qonsso_token member is still counted, so Complete succeeds.
  EXPECT_EQ(Token(200, "{" + keys + R"("qonsso_token":"n=v; Max-Age=1"})", &r), 0);
  // The parse callback refuses a null user pointer rather than writing through it.
  EXPECT_EQ(
      parsecbAuthenticate(nullptr, QUV_QON_JSON_EVENT_VALUE, 1, 0, "scope", nullptr, -1, nullptr),
      QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
}

}  // namespace

namespace {

// The allocator of the authorization reader: the process heap; one allocation can fail.
struct FailingHeap {
  // Zero-based index of the allocation to refuse; -1 refuses none.
  int failAt = -1;
  // Allocations so far, including a refused one.
  int taken = 0;
  static void* Malloc(uint32_t size, void* user) {
    auto* h = static_cast<FailingHeap*>(user);
    // The post-increment compares the index before counting, so failAt 0 refuses the very first
    // allocation.
    if (h->taken++ == h->failAt) return nullptr;
    return std::malloc(size);
  }
  // Blocks come from std::malloc, so they go back through std::free whatever the user pointer.
  static void Free(void* block, void*) { std::free(block); }
  // The heap itself is the user pointer handed back to Malloc.
  QuvQonAllocator allocator() { return {Malloc, nullptr, Free, this}; }
};

// A complete 302 header block: status line, an empty body length, the case's fields, then the
// blank line that ends the block.
std::string Found(const std::string& fields) {
  return "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n" + fields + "\r\n";
}

// The response is zeroed first, so any field the reader leaves alone reads as empty; without a
// heap, one that never fails is used.
int32_t Authorize(const std::string& header, QuvQonAuthCoreAuthorizeResponse* r,
                  FailingHeap* heap = nullptr) {
  FailingHeap plain;
  if (heap == nullptr) heap = &plain;
  std::memset(r, 0, sizeof *r);
  return quv::qon::auth::ReadAuthorizeHeaders(heap->allocator(), header.data(),
                                              uint32_t(header.size()), r);
}

TEST(AuthAuthorizeAnswer, GrantCodeAndLocationErrors) {
  // The trailing '?' lets each case append its query text directly.
  const std::string at = "Location: https://cb.example/done?";
  // The outcomes show the length limits: a grant code of 128 characters fits and 129 is refused, a
  // Location of 8,192 fits and 8,193 is refused, and a query value of 255 fits and 256 is refused.
  // Parameter names match only at their start. error_code decides the code in either order with
  // error.
  struct Case {
    const char* what;
    std::string fields;
    int32_t rc;
    std::string code;
  } const cases[] = {
      {"code of 128", at + "state=s\r\nX-QON-GRANT-CODE: " + std::string(128, 'g') + "\r\n", 0,
       std::string(128, 'g')},
      {"code of 129", at + "state=s\r\nX-QON-GRANT-CODE: " + std::string(129, 'g') + "\r\n",
       QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY, ""},
      {"no code", at + "state=s\r\n", kQuvHttpErrorFieldNotFound, ""},
      {"no query", "Location: https://cb.example/done\r\nX-QON-GRANT-CODE: g1\r\n", 0, "g1"},
      {"no location", "X-QON-GRANT-CODE: g1\r\n", kQuvHttpErrorFieldNotFound, ""},
      {"empty location", "Location: \r\nX-QON-GRANT-CODE: g1\r\n",
       QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY, ""},
      {"location of 8,193",
       "Location: https://cb.example/" /* 19 characters */ + std::string(8193 - 19, 'p') +
           "\r\nX-QON-GRANT-CODE: g\r\n",
       QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY, ""},
      {"location of 8,192",
       "Location: https://cb.example/" + std::string(8192 - 19, 'p') +
           "\r\nX-QON-GRANT-CODE: g\r\n",
       0, "g"},
      {"a longer name is not error=",
       at + "redirect_error=x&xerror_code=4165\r\nX-QON-GRANT-CODE: g\r\n", 0, "g"},
      {"value of 255", at + "state=" + std::string(255, 's') + "\r\nX-QON-GRANT-CODE: g\r\n", 0,
       "g"},
      {"value of 256", at + "state=" + std::string(256, 's') + "\r\nX-QON-GRANT-CODE: g\r\n",
       QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY, ""},
      {"error_code", at + "error_code=4165\r\nX-QON-GRANT-CODE: g\r\n", kQuvQonAuthServer4165, ""},
      {"error_code wins", at + "error=invalid_request&error_code=4098\r\n", kQuvQonAuthServer4098,
       ""},
      {"first error stays", at + "error_code=4098&error=invalid_request\r\n", kQuvQonAuthServer4098,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuvQonAuthCoreAuthorizeResponse r;
    // strnlen keeps the read inside the code array even when the 128-character code leaves it
    // unterminated.
    EXPECT_EQ(Authorize(Found(c.fields), &r), c.rc);
    EXPECT_EQ(std::string(r.code.code, strnlen(r.code.code, sizeof r.code.code)), c.code);
  }

  QuvQonAuthCoreAuthorizeResponse r;
  // The error is found in the Location query before the grant header is read, so the code stays
  // empty even though X-QON-GRANT-CODE is present.
  EXPECT_EQ(
      Authorize(Found(at + "error=access_denied&error_description=x\r\nX-QON-GRANT-CODE: g\r\n"),
                &r),
      kQuvQonAuthServerAccessDenied);
  EXPECT_EQ(r.serverError.errorFlag, 1);
  EXPECT_EQ(r.serverError.serverCode, kQuvQonAuthServerAccessDenied);
  EXPECT_STREQ(r.serverError.message, "x");
  EXPECT_EQ(r.code.code[0], '\0');
  // An OAuth word in "error_code=" ends the reading with its code, the record untouched.
  EXPECT_EQ(Authorize(Found(at + "error_description=y&error_code=access_denied\r\n"), &r),
            kQuvQonAuthServerAccessDenied);
  // The error_code value parses to a negative result, so the scan returns it before writing the
  // flag or copying the earlier description.
  EXPECT_EQ(r.serverError.errorFlag, 0);
  EXPECT_STREQ(r.serverError.message, "");

  // Either block of the allocator missing.
  for (int fail : {0, 1}) {
    // Index 0 refuses the first Block ReadAuthorizeHeaders takes, the Location copy, and index 1
    // the URI pool.
    FailingHeap heap;
    heap.failAt = fail;
    EXPECT_EQ(Authorize(Found(at + "state=s\r\nX-QON-GRANT-CODE: g\r\n"), &r, &heap),
              QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
  }
}

TEST(AuthAuthorizeAnswer, RedirectLocationFitsTheCallersBuffer) {
  // The caller's buffer: 32 bytes hold a 31-character Location plus its terminator.
  char buffer[32];
  struct Case {
    std::string fields;
    int32_t rc;
  } const cases[] = {
      {"Location: " + std::string(31, 'L') + "\r\n", 0},
      {"Location: " + std::string(32, 'L') + "\r\n", QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY},
      {"Location: \r\n", kQuvQonAuthErrorNoLocation},
      {"Other: x\r\n", kQuvHttpErrorFieldNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // Filling with 'z' shows whether a refused Location wrote anything into the buffer.
    std::memset(buffer, 'z', sizeof buffer);
    QuvQonAuthCoreAuthorizeRedirectResponse r = {};
    // The reader gets the capacity and the buffer, as the redirect request passes them.
    r.locationCapacity = sizeof buffer;
    r.location = buffer;
    std::string header = Found(c.fields);
    EXPECT_EQ(quv::qon::auth::ReadRedirectHeaders(header.data(), uint32_t(header.size()), &r),
              c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(buffer), std::string(31, 'L'));
    } else {
      EXPECT_EQ(buffer[0], 'z');
    }
  }
}

}  // namespace
