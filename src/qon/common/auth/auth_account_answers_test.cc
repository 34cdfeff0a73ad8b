// The user-information members read from text, the ticket status field on header blocks, the
// commerce answers fed straight to the tokenizer, and the hexadecimal text reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "http/quv_http.h"
#include "qon/common/auth/auth_answer.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"
#include "qon/common/qon_settings_fixture.h"

namespace {

// Each test starts with the environment name "np"; OldSchemeErrorCodeIsHexadecimal replaces it
// with an empty registry to reach the other way error codes are read.
class UserInfoText : public quvtest::QonSettingsTest {
 protected:
  void SetUp() override {
    QonSettingsTest::SetUp();
    WriteEnv("np");
  }
  // Keeps one parse call's return code together with the three records it fills, so a test can
  // compare them all from one value.
  struct Records {
    int32_t rc;
    QuvQonFixedAccountInfo fixed;
    QuvQonVariableAccountInfo variable;
    QuvQonParentalControlInfo parental;
  };
  static Records Parse(const std::string& json) {
    Records r;
    // Filling every byte with 0x5A first means a field the parser never wrote reads back as
    // repeated 0x5A bytes, not as a zero that could match an expected value by chance.
    std::memset(&r, 0x5A, sizeof r);
    r.rc = quvQonAuthCoreParseJsonUserInfo(json.c_str(), uint32_t(json.size()), &r.fixed,
                                           &r.variable, &r.parental);
    return r;
  }
};

// The four identity members the parser requires. The account id is the largest unsigned 64-bit
// value, so the read must keep all 64 bits, and the online id has 20 characters against the 16 the
// handle holds.
constexpr const char* kIdentity =
    R"("accountId":"18446744073709551615","communityDomain":"a1","region":"US",)"
    R"("onlineId":"OnlineIdOfTwentyChrs")";

TEST_F(UserInfoText, MembersGoToTheirFields) {
  // Three values are longer than their fields: "en-GB-x" keeps five characters, the 70-character
  // mAccountId keeps 64, and age "300" comes back as 44, which is 300 minus 256. SUBACCOUNT and
  // RestrictStoreContent are still found in these letter cases, while dateOfBirth is not, as the
  // next test shows.
  Records r = Parse(std::string("{") + kIdentity +
                    R"(,"language":"en-GB-x","age":"300","dateOfBirth":"1990-05-17",)"
                    R"("SUBACCOUNT":true,"mAccountId":")" +
                    std::string(70, 'm') +
                    R"(","parentalControl":{"chatRestriction":"Yes","ugcRestriction":"no",)"
                    R"("RestrictStoreContent":true}})");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.fixed.accountId, UINT64_MAX);
  EXPECT_EQ(std::string(r.fixed.mAccountId), std::string(64, 'm'));
  // The 20-character online id is cut to the handle's 16 characters, and the terminator after them
  // is set to 0.
  EXPECT_EQ(std::string(r.fixed.id.handle.data, 16), "OnlineIdOfTwenty");
  EXPECT_EQ(r.fixed.id.handle.term, 0);
  EXPECT_EQ(std::string(r.fixed.id.domain, 2), "a1");
  // Region "US" is stored in lower case, both as the id's region and as the country code.
  EXPECT_EQ(std::string(r.fixed.id.region, 2), "us");
  EXPECT_EQ(std::string(r.fixed.countryCode, 2), "us");
  // Neither the platform text nor the completion mark in reserved[0] comes from the input; the
  // parser sets them itself.
  EXPECT_EQ(std::string(r.fixed.id.platform, 4), "drom");
  EXPECT_EQ(r.fixed.id.reserved[0], kQuvQonIdComplete);
  EXPECT_EQ(r.fixed.birthYear, 1990);
  EXPECT_EQ(r.fixed.birthMonth, 5);
  EXPECT_EQ(r.fixed.birthDay, 17);
  EXPECT_EQ(r.fixed.subAccount, 1);
  EXPECT_EQ(std::string(r.variable.language), "en-GB");
  EXPECT_EQ(r.variable.language[5], 0);
  EXPECT_EQ(r.variable.age, 44);
  // "Yes" and true both give 1 and "no" gives 0 for the restriction flags.
  EXPECT_EQ(r.parental.chat, 1);
  EXPECT_EQ(r.parental.ugc, 0);
  EXPECT_EQ(r.parental.storeContent, 1);
}

// The table covers dates split by any non-digit, short dates that leave the later parts 0, the
// letter-case rules for dateOfBirth and the sub-account flag, a restriction flag read from an
// "error" object, and server error codes that replace the success result.
TEST_F(UserInfoText, ConversionsAndRequiredMembers) {
  struct Case {
    const char* what;
    std::string members;
    int32_t rc;
    uint16_t year;
    uint8_t month, day, sub, chat;
  } const cases[] = {
      {"no age is fine here", "", 0, 0, 0, 0, 0, 0},
      {"date with other separators", R"(,"dateOfBirth":"y1990/7.24")", 0, 1990, 7, 24, 0, 0},
      {"date cut short", R"(,"dateOfBirth":"2001-")", 0, 2001, 0, 0, 0, 0},
      {"date groups of 4 digits", R"(,"dateOfBirth":"123456-7-8")", 0, 1234, 6, 7, 0, 0},
      {"dateOfBirth case-exact", R"(,"DATEOFBIRTH":"1990-05-17")", 0, 0, 0, 0, 0, 0},
      {"subaccount \"yes\" is 0", R"(,"subaccount":"yes")", 0, 0, 0, 0, 0, 0},
      {"subaccount \"TRUE\" is 1", R"(,"subaccount":"TRUE")", 0, 0, 0, 0, 1, 0},
      {"restriction \"YES\" under error", R"(,"error":{"RestrictChat":"YES"})", 0, 0, 0, 0, 0, 1},
      {"restriction false", R"(,"parentalControl":{"chatRestriction":false})", 0, 0, 0, 0, 0, 0},
      {"error code", R"(,"error":{"code":"4098","message":"m","messageKey":"k"})",
       kQuvQonAuthServer4098, 0, 0, 0, 0, 0},
      {"error_code", R"(,"error_code":"4165")", kQuvQonAuthServer4165, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Records r = Parse(std::string("{") + kIdentity + c.members + "}");
    EXPECT_EQ(r.rc, c.rc);
    // For error cases only the return code is compared.
    if (c.rc != 0) continue;
    EXPECT_EQ(r.fixed.birthYear, c.year);
    EXPECT_EQ(r.fixed.birthMonth, c.month);
    EXPECT_EQ(r.fixed.birthDay, c.day);
    EXPECT_EQ(r.fixed.subAccount, c.sub);
    EXPECT_EQ(r.parental.chat, c.chat);
  }
  // Each of the four identity members is required; a one-letter country or domain is not one.
  EXPECT_EQ(Parse(R"({"account_id":"1","domain":"a1","country_code":"US","online_id":"x"})").rc, 0);
  // Each text either lacks one identity member or has a one-letter domain or country, and each is
  // rejected as a bad answer. The snake_case names used here are accepted in place of the
  // camelCase ones.
  for (const char* json : {R"({"domain":"a1","country_code":"US","online_id":"x"})",
                           R"({"account_id":"1","domain":"a","country_code":"US","online_id":"x"})",
                           R"({"account_id":"1","domain":"a1","country_code":"U","online_id":"x"})",
                           R"({"account_id":"1","domain":"a1","country_code":"US"})"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(Parse(json).rc, kQuvQonAuthErrorBadAnswer);
  }
  // A null text and a zero length are each refused as an invalid argument.
  EXPECT_EQ(quvQonAuthCoreParseJsonUserInfo(nullptr, 10, nullptr, nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthCoreParseJsonUserInfo("{}", 0, nullptr, nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  // The maximum length ends the text: the last member is cut off.
  std::string json = std::string("{") + kIdentity + "}";
  QuvQonFixedAccountInfo fixed = {};
  // Passing 25 fewer bytes than the text holds ends it inside the onlineId value, so the closing
  // brace is never seen and the answer is judged bad.
  EXPECT_EQ(quvQonAuthCoreParseJsonUserInfo(json.c_str(), uint32_t(json.size() - 25), &fixed,
                                            nullptr, nullptr),
            kQuvQonAuthErrorBadAnswer);
  // Without the fixed output nothing is copied, yet the answer is judged.
  EXPECT_EQ(quvQonAuthCoreParseJsonUserInfo(json.c_str(), 4096, nullptr, nullptr, nullptr), 0);
}

// Without an environment name the error_code text is read as hexadecimal, so "1001" gives code
// 4097 instead of 1001.
TEST_F(UserInfoText, OldSchemeErrorCodeIsHexadecimal) {
  WriteRegistry({});  // no environment name
  std::string json = std::string("{") + kIdentity + R"(,"error_code":"1001"})";
  EXPECT_EQ(Parse(json).rc, kQuvQonAuthServer4097);  // 0x1001
}

// A plain heap that can be made to fail.
struct FailingHeap {
  // Number of allocations asked for so far, failed ones included.
  int taken = 0;
  // Index of the allocation that returns null. -1 is never reached, because taken starts at 0 and
  // only grows.
  int failAt = -1;
  static void* Malloc(uint32_t size, void* user) {
    auto* h = static_cast<FailingHeap*>(user);
    // The count is compared before it is incremented, so failAt 0 fails the very first allocation.
    if (h->taken++ == h->failAt) return nullptr;
    return std::malloc(size);
  }
  static void Free(void* block, void*) { std::free(block); }
  // Packs Malloc, a null second entry, Free, and this heap as the user pointer that Malloc casts
  // back.
  QuvQonAllocator allocator() { return {Malloc, nullptr, Free, this}; }
};

int32_t Status(const std::string& field, FailingHeap* heap = nullptr) {
  FailingHeap plain;
  if (heap == nullptr) heap = &plain;
  // Builds a header block with a 200 status line, Content-Length 0 and the field under test, each
  // line ending in CRLF, for TicketStatus to search for X-QON-Status.
  std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + field + "\r\n";
  return quv::qon::auth::TicketStatus(heap->allocator(), header.data(), uint32_t(header.size()));
}

// The cases show the rules. Only a value beginning with NG, in any case, refuses. A lower-case
// "reason" puts its hex value in the low byte of 0x80550400, so "1f" gives 0x8055041F, and the
// last reason wins. A reason above ff, a missing reason or "Reason" gives the unknown refusal. A
// word or reason text of 31 characters gives out-of-memory, while one of 30 is read. An empty
// value is an invalid argument.
TEST(TicketStatusField, WordsAndReasons) {
  constexpr int32_t kOom = QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  struct Case {
    std::string field;
    int32_t rc;
  } const cases[] = {
      {"X-QON-Status: OK", 0},
      {"x-qon-status: ok; reason=1f", 0},
      {"X-QON-Status: Other", 0},
      {"X-QON-Status: NG; reason=1f", int32_t(0x8055041F)},
      {"X-QON-Status: NG;reason=1f", int32_t(0x8055041F)},
      {"X-QON-Status: ng ; reason = 2 ;", int32_t(0x80550402)},
      {"X-QON-Status: NG; reason=0", int32_t(0x80550400)},
      {"X-QON-Status: NG; reason=ff", int32_t(0x805504FF)},
      {"X-QON-Status: NG; reason=100", kQuvQonTicketRefusedUnknown},
      {"X-QON-Status: NG; reason=1; reason=3", int32_t(0x80550403)},
      {"X-QON-Status: NG; Reason=1f", kQuvQonTicketRefusedUnknown},
      {"X-QON-Status: NG", kQuvQonTicketRefusedUnknown},
      {"X-QON-Status: NGX;reason=1", int32_t(0x80550401)},
      {"X-QON-Status: : NG; reason=5", int32_t(0x80550405)},
      {"X-QON-Status: NG; reason=" + std::string(30, '0') + "7", kOom},
      {"X-QON-Status: NG; reason=" + std::string(29, '0') + "7", int32_t(0x80550407)},
      {"X-QON-Status: " + std::string(31, 'N'), kOom},
      {"X-QON-Status: NG" + std::string(28, 'x'), kQuvQonTicketRefusedUnknown},
      // Not looked at: the body is read.
      {"X-QON-Status: NG; reason=1;" + std::string(250, ' ') + "x", 0},
      {"X-QON-Status:", QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT},
      {"X-Other: NG", kQuvHttpErrorFieldNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(Status(c.field), c.rc);
  }
  // A value of exactly 256 characters is looked at.
  std::string v256 = "NG; reason=1f;";
  // Pads the value with spaces to exactly 256 characters, then makes the last one a non-space so
  // the value does not end in a space.
  v256 += std::string(256 - v256.size(), ' ');
  v256.back() = 'x';
  EXPECT_EQ(Status("X-QON-Status: " + v256), int32_t(0x8055041F));
  FailingHeap failing;
  // failAt 0 makes the first allocation TicketStatus asks for fail, which comes back as
  // out-of-memory.
  failing.failAt = 0;
  EXPECT_EQ(Status("X-QON-Status: NG", &failing), QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
}

// Runs a commerce body through the tokenizer the way a finished exchange would. The response is
// zeroed, marked with status 200, filled by the callback as members arrive, then judged by
// Complete, which reads the response's start as a ResponseHead and applies the commerce key-value
// rule.
template <typename Response>
int32_t Commerce(const JsonDef* def, JsonParseCallback callback, const std::string& body,
                 Response* r) {
  std::memset(r, 0, sizeof *r);
  quv::qon::auth::ApplyStatus(&r->serverError, 200, false);
  JsonParseInfo json;
  quvQonJsonParseInit(&json, def, callback, r);
  EXPECT_EQ(quvQonJsonParse(&json, body.data(), int64_t(body.size())), 0);
  return quv::qon::auth::Complete(*reinterpret_cast<quv::qon::auth::ResponseHead*>(r),
                                  kQuvQonCommerceKeyValue, 0);
}

// Member names and the value word are found in any letter case: "trial" gives 2, "member" 1, any
// other word 0. A member_type inside "data" is skipped, a missing member_type is a bad answer, and
// a code member becomes the server error result.
TEST(CommerceAnswers, MemberTypeAndAuthorization) {
  struct Case {
    const char* body;
    int32_t rc;
    int32_t type;
  } const members[] = {
      {R"({"member_type":"trial"})", 0, 2},
      {R"({"MEMBER_TYPE":"MEMBER"})", 0, 1},
      {R"({"member_type":"gold"})", 0, 0},
      {R"({"uuid":"u"})", kQuvQonAuthErrorBadAnswer, 0},
      {R"({"data":{"member_type":"x","code":5},"member_type":"trial"})", 0, 2},
      {R"({"member_type":"member","data":{"a":[1,{"b":2}]}})", 0, 1},
      {R"({"Code":"4098","message":"no"})", kQuvQonAuthServer4098, 0},
  };
  for (const Case& c : members) {
    SCOPED_TRACE(c.body);
    QuvQonAuthCoreGetGildMemberTypeResponse r;
    EXPECT_EQ(Commerce(&gildMemberJsonDef, parsecbGildMember, c.body, &r), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.memberType, c.type);
    }
  }
  // The code text "12" is read as the number 12 and the message is copied into the server error
  // record, even though the call's result is an error.
  QuvQonAuthCoreGetGildMemberTypeResponse m;
  Commerce(&gildMemberJsonDef, parsecbGildMember, R"({"code":"12","message":"Nope"})", &m);
  EXPECT_EQ(m.serverError.serverCode, 12);
  EXPECT_STREQ(m.serverError.message, "Nope");

  // authorized takes true, or the word TRUE in any case, as 1 and anything else as 0; without the
  // member the answer is bad.
  struct Flag {
    const char* body;
    int32_t rc;
    uint8_t authorized;
  } const flags[] = {
      {R"({"authorized":true})", 0, 1},
      {R"({"Authorized":"TRUE"})", 0, 1},
      {R"({"authorized":false})", 0, 0},
      {R"({"authorized":"yes"})", 0, 0},
      {R"({"data":{}})", kQuvQonAuthErrorBadAnswer, 0},
  };
  for (const Flag& c : flags) {
    SCOPED_TRACE(c.body);
    QuvQonAuthCoreCheckGildResponse r;
    EXPECT_EQ(Commerce(&checkGildJsonDef, parsecbCheckGild, c.body, &r), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.authorized, c.authorized);
    }
  }
}

// Hex digits in either case are read in pairs into bytes. An odd last digit goes to the high
// nibble of the next byte, size caps the bytes written, and an empty text writes nothing.
TEST(HexText, PairsAndTheOddLastCharacter) {
  struct Case {
    const char* text;
    uint32_t size;
    std::string bytes;  // the buffer of 4 afterwards, from 0xEE
  } const cases[] = {
      {"0A1", 4, std::string("\x0A\x10\xEE\xEE", 4)},
      {"0a1", 4, std::string("\x0A\x10\xEE\xEE", 4)},
      {"0A0", 4, std::string("\x0A\xEE\xEE\xEE", 4)},  // a last nibble of 0 is not stored
      {"ff00Ab", 4, std::string("\xFF\x00\xAB\xEE", 4)},
      {"ff00Ab", 2, std::string("\xFF\x00\xEE\xEE", 4)},
      {"", 4, std::string("\xEE\xEE\xEE\xEE", 4)},
      {"123456789", 4, std::string("\x12\x34\x56\x78", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t buffer[4];
    // Pre-filling with 0xEE shows which bytes hexStrToBin left alone.
    std::memset(buffer, 0xEE, sizeof buffer);
    hexStrToBin(c.text, buffer, c.size);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), c.bytes);
  }
  hexStrToBin("0A1", nullptr, 4);  // no buffer: nothing written, no fault
}

}  // namespace
