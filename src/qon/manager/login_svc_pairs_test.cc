// The login service's command pairs beyond the token pairs: the immediate title-check answers,
// the ticket's End under both schemes, Ends that copy only a successful command's outputs, the
// login-request operations and the login flow that ends in a bound local user.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "qon/common/core/quv_qon_manager_core_result.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/manager/account_workers_fixture.h"
#include "qon/manager/login_svc.h"

namespace {

using namespace quvtest::workers;
using namespace QuvQonManager;

constexpr int32_t kNoSuchUser = QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
constexpr int32_t kInvalid = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
constexpr int32_t kNoMemory = QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
constexpr int32_t kHoldsResult = QUV_QON_MANAGER_ERROR_ACCOUNT_BOUND;  // 0x80559B06
// A ticket of 15 bytes and its base64url text (computed apart: python3 base64.urlsafe_b64encode).
constexpr char kTicket[] = "hello ticket!\xfb\xff";
constexpr uint32_t kTicketSize = 15;
constexpr const char* kTicketText = "aGVsbG8gdGlja2V0Ifv_";

class LoginSvcPairsTest : public AccountWorkersTest {
 protected:
  // A request holding `result` with the command's result code `code`.
  int32_t Holding(QuvQonManagerCoreResult* result, int32_t code = 0) {
    int32_t id = NewRequest();
    EXPECT_GT(id, 0);
    EXPECT_EQ(_quvQonManagerRequestSetResult(id, code, result), 0);
    return id;
  }
  int32_t Login(int32_t userId) {
    int32_t id = svc_->CreateLoginRequest(userId);
    EXPECT_GT(id, 0);
    return id;
  }
};

TEST_F(LoginSvcPairsTest, ImmediateTitleChecksCallBackBeforeReturning) {
  ASSERT_EQ(svc_->InitLocalUsers(), 0);
  // No user is looked up: a null online id is fine.
  int32_t update = NewRequest();
  EXPECT_EQ(svc_->BeginCheckTitleSystemUpdate(update, nullptr, true, "01.00", false, &journal_,
                                              Journal::Finished),
            0);
  ASSERT_EQ(Done().size(), 1u) << "called back before Begin returned";
  EXPECT_EQ(Done()[0], std::make_pair(update, 0));
  int32_t result = -1;
  bool needed = true;
  QuvQonManagerSystemUpdateLevel level = 0;
  EXPECT_EQ(svc_->EndCheckTitleSystemUpdate(update, &result, &needed, &level), 0);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(needed);
  EXPECT_EQ(level, 6);

  int32_t patch = NewRequest();
  EXPECT_EQ(svc_->BeginCheckTitlePatch(patch, nullptr, true, "TITLE00001", "01.00", "C", true,
                                       &journal_, Journal::Finished),
            0);
  ASSERT_EQ(Done().size(), 2u);
  bool first = true;
  bool second = true;
  EXPECT_EQ(svc_->EndCheckTitlePatch(patch, &result, &first, &second), 0);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);

  // On a request that already holds a result: the callback and Begin carry the attach's failure,
  // the first result stays, nothing is left on the heap.
  uint32_t inUse = HeapInUse();
  EXPECT_EQ(svc_->BeginCheckTitleSystemUpdate(patch, nullptr, true, "01.00", false, &journal_,
                                              Journal::Finished),
            kHoldsResult);
  EXPECT_EQ(svc_->BeginCheckTitlePatch(update, nullptr, true, "T", "V", "C", false, &journal_,
                                       Journal::Finished),
            kHoldsResult);
  ASSERT_EQ(Done().size(), 4u);
  EXPECT_EQ(Done()[2], std::make_pair(patch, kHoldsResult));
  EXPECT_EQ(Done()[3], std::make_pair(update, kHoldsResult));
  EXPECT_EQ(HeapInUse(), inUse);
  EXPECT_EQ(svc_->EndCheckTitlePatch(patch, &result, &first, &second), 0);
  // Not answered at once: the user by online id, as the other pairs.
  EXPECT_EQ(svc_->BeginCheckTitlePatch(NewRequest(), nullptr, false, "T", "V", "C", false,
                                       &journal_, Journal::Finished),
            kNoSuchUser);
  EXPECT_EQ(Done().size(), 4u);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(LoginSvcPairsTest, TicketEndUnderBothSchemes) {
  ASSERT_EQ(quvQonManagerCoreIsNewAuth(), 1);
  auto* ticket = new (Heap()) QuvQonManagerCoreResultUpdateTicket();
  ticket->m_ticket.length = kTicketSize;
  std::memcpy(ticket->m_ticket.data, kTicket, kTicketSize);
  int32_t id = Holding(ticket);
  struct Case {
    const char* name;
    int32_t sizeOnly;
    uint32_t bufSize;
    int32_t result;
  };
  for (const Case& c :
       {Case{"size only", 1, 0, 0}, Case{"one byte short", 0, kTicketSize - 1, kNoMemory},
        Case{"exact", 0, kTicketSize, 0}}) {
    SCOPED_TRACE(c.name);
    char buf[64] = {};
    uint32_t len = 0;
    int32_t result = -1;
    EXPECT_EQ(svc_->EndGetTicket(id, c.sizeOnly, c.bufSize, &result, buf, &len), 0);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(len, kTicketSize);
    if (c.result == 0 && c.sizeOnly == 0) {
      EXPECT_EQ(std::memcmp(buf, kTicket, kTicketSize), 0);
    } else {
      EXPECT_EQ(buf[0], 0) << "nothing copied";
    }
  }
  // A result of another type, and an unknown request.
  int32_t other = Holding(new (Heap()) QuvQonManagerCoreResultCheckGild());
  int32_t result = 0;
  uint32_t len = 0;
  EXPECT_EQ(svc_->EndGetTicket(other, 1, 0, &result, nullptr, &len), 0);
  EXPECT_EQ(result, int32_t(0x80559B00));
  EXPECT_EQ(svc_->EndGetTicket(0x7FFF0000, 1, 0, &result, nullptr, &len), 0);
  EXPECT_LT(result, 0);

  // The earlier scheme: the ticket is the command's id token, base64url-decoded.
  UserRegistry("");
  ASSERT_EQ(quvQonManagerCoreIsNewAuth(), 0);
  auto* legacy = new (Heap()) QuvQonManagerCoreResultUpdateAccessTokenAndTicket();
  std::strcpy(legacy->m_idToken.token, kTicketText);
  int32_t old = Holding(legacy);
  char buf[64] = {};
  EXPECT_EQ(svc_->EndGetTicket(old, 1, 0, &result, nullptr, &len), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(len, kTicketSize);
  EXPECT_EQ(svc_->EndGetTicket(old, 0, kTicketSize - 1, &result, buf, &len), 0);
  EXPECT_EQ(result, kNoMemory);
  EXPECT_EQ(svc_->EndGetTicket(old, 0, sizeof buf, &result, buf, &len), 0);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(len, kTicketSize);
  EXPECT_EQ(std::memcmp(buf, kTicket, kTicketSize), 0);
  // A failed command: its code stays in *result, nothing decoded.
  auto* failed = new (Heap()) QuvQonManagerCoreResultUpdateAccessTokenAndTicket();
  std::strcpy(failed->m_idToken.token, kTicketText);
  int32_t bad = Holding(failed, int32_t(0x80552A11));
  len = 0;
  EXPECT_EQ(svc_->EndGetTicket(bad, 1, 0, &result, nullptr, &len), 0);
  EXPECT_EQ(result, int32_t(0x80552A11));
  EXPECT_EQ(len, 0u);
  for (int32_t r : {id, other, old, bad}) EXPECT_EQ(quvQonManagerCoreDeleteRequest(r), 0);
}

TEST_F(LoginSvcPairsTest, EndsCopyOnlyWhatASuccessfulCommandLeft) {
  // An authorization code of a failed command stays with the request; the End reads 0 and the
  // failure, and leaves the caller's record alone.
  auto* code = new (Heap()) QuvQonManagerCoreResultGetAuthorizationCode();
  std::strcpy(code->m_authCode.code, kGrant);
  int32_t failed = Holding(code, int32_t(0x80552A11));
  QuvQonAuthorizationCode out;
  std::memset(&out, 'x', sizeof out);
  int32_t result = 0;
  EXPECT_EQ(svc_->EndGetAuthorizationCode(failed, &result, &out), 0);
  EXPECT_EQ(result, int32_t(0x80552A11));
  EXPECT_EQ(out.code[0], 'x');
  EXPECT_EQ(quvQonManagerCoreRequestClearUsedFlag(failed), 0);
  auto* good = new (Heap()) QuvQonManagerCoreResultGetAuthorizationCode();
  std::strcpy(good->m_authCode.code, kGrant);
  ASSERT_EQ(_quvQonManagerRequestSetResult(failed, 0, good), 0);
  EXPECT_EQ(svc_->EndGetAuthorizationCode(failed, &result, &out), 0);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(out.code, kGrant);

  // The parental-control End: the age's low 8 bits and the record, only for a successful command.
  auto* account = new (Heap()) QuvQonManagerCoreResultUpdateAccessToken();
  account->m_variable.age = 44;
  account->m_parental = {1, 0, 1};
  int32_t parental = Holding(account);
  int8_t age = 0;
  QuvQonParentalControlInfo info = {};
  EXPECT_EQ(svc_->EndGetParentalControlInfo(parental, &result, &age, &info), 0);
  EXPECT_EQ(age, 44);
  EXPECT_EQ(info.storeContent, 1);
  EXPECT_EQ(info.ugc, 1);

  // Every End on a request the core does not hold: the read's failure, also in *result.
  const int32_t unknown = 0x7FFF0000;
  QuvQonAccessToken access = {};
  QuvQonIdToken idToken = {};
  QuvQonVariableAccountInfo variable = {};
  QuvQonTitleToken title = {};
  QuvQonGildMemberType member = 0;
  QuvQonId qonId = {};
  uint64_t accountId = 0;
  bool flag = false;
  char text[16] = {};
  QuvQonManagerSystemUpdateLevel level = 0;
  const std::pair<const char*, std::function<int32_t(int32_t*)>> ends[] = {
      {"hul token",
       [&](int32_t* r) { return svc_->EndGetHulToken(unknown, r, &access, &idToken); }},
      {"result code", [&](int32_t* r) { return svc_->EndResultCode(unknown, r); }},
      {"code", [&](int32_t* r) { return svc_->EndGetAuthorizationCode(unknown, r, &out); }},
      {"redirect",
       [&](int32_t* r) { return svc_->EndGetAuthorizationCodeRedirect(unknown, r, 16, text); }},
      {"app token",
       [&](int32_t* r) { return svc_->EndGetAppAccessToken(unknown, r, &access, &idToken); }},
      {"variable",
       [&](int32_t* r) { return svc_->EndGetVariableAccountInfo(unknown, r, &variable); }},
      {"parental",
       [&](int32_t* r) { return svc_->EndGetParentalControlInfo(unknown, r, &age, &info); }},
      {"title token", [&](int32_t* r) { return svc_->EndGetGameTitleToken(unknown, r, &title); }},
      {"system update",
       [&](int32_t* r) { return svc_->EndCheckTitleSystemUpdate(unknown, r, &flag, &level); }},
      {"patch", [&](int32_t* r) { return svc_->EndCheckTitlePatch(unknown, r, &flag, &flag); }},
      {"member", [&](int32_t* r) { return svc_->EndGetGildMemberType(unknown, r, &member); }},
      {"gild", [&](int32_t* r) { return svc_->EndCheckGild(unknown, r, &flag); }},
      {"by request",
       [&](int32_t* r) { return svc_->EndGetWebAppTokenByRequest(unknown, &access, r); }},
      {"bind", [&](int32_t* r) { return svc_->EndBind(unknown, &qonId, &accountId, r); }},
      {"bind token", [&](int32_t* r) { return svc_->EndBindGetWebAppToken(unknown, &access, r); }},
      {"pf auth", [&](int32_t* r) { return svc_->EndPfAuth(unknown, r); }},
      {"login", [&](int32_t* r) { return svc_->EndLoginGetWebAccessToken(unknown, r, &access); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    result = 0;
    int32_t rc = end(&result);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(result, rc);
  }
  for (int32_t r : {failed, parental}) EXPECT_EQ(quvQonManagerCoreDeleteRequest(r), 0);
}

TEST_F(LoginSvcPairsTest, LoginOperationsNeedALoginRequest) {
  ASSERT_EQ(svc_->InitLocalUsers(), 0);
  int32_t plain = NewRequest();
  int32_t system = Login(-1);
  const std::pair<const char*, std::function<int32_t(int32_t)>> begins[] = {
      {"validate",
       [&](int32_t id) {
         return svc_->BeginLoginValidateCredential(id, &login_, &password_, &journal_,
                                                   Journal::Finished);
       }},
      {"check",
       [&](int32_t id) { return svc_->BeginLoginCheckSignin(id, &journal_, Journal::Finished); }},
      {"web token",
       [&](int32_t id) {
         return svc_->BeginLoginGetWebAccessToken(id, &journal_, Journal::Finished);
       }},
      {"by client",
       [&](int32_t id) {
         return svc_->BeginLoginGetWebAccessTokenByClientId(id, &client_, "https://a/", "s",
                                                            &journal_, Journal::Finished);
       }},
      {"code",
       [&](int32_t id) {
         return svc_->BeginLoginGetAuthorizationCode(id, &client_, "https://a/", "s", &journal_,
                                                     Journal::Finished);
       }},
  };
  for (const auto& [name, begin] : begins) {
    SCOPED_TRACE(name);
    EXPECT_EQ(begin(plain), kInvalid);
  }
  // The system has no sign-in check.
  EXPECT_EQ(svc_->BeginLoginCheckSignin(system, &journal_, Journal::Finished), kNoSuchUser);
  EXPECT_TRUE(Done().empty());
  QuvQonLoginId email = {};
  EXPECT_EQ(svc_->LoginGetEmail(system, nullptr), kInvalid);
  EXPECT_EQ(svc_->LoginGetEmail(system, &email), kInvalid) << "none stored yet";

  // LoginAddJsonInfo: an empty cookie keeps the request's token, another one replaces it; the
  // account records are read back.
  EXPECT_EQ(svc_->LoginAddJsonInfo(system, nullptr, "{}"), kInvalid);
  ASSERT_EQ(_quvQonManagerRequestSetSsoToken(system, &sso_), 0);
  std::string json = UserInfoBody();
  for (size_t at; (at = json.find("\\\"")) != std::string::npos;) json.replace(at, 2, "\"");
  EXPECT_EQ(svc_->LoginAddJsonInfo(system, "", json.c_str()), 0);
  QuvQonSsoToken held = {};
  EXPECT_EQ(_quvQonManagerRequestGetSsoToken(system, &held), 0);
  EXPECT_STREQ(held.token, kSso);
  EXPECT_EQ(svc_->LoginAddJsonInfo(system, "qonsso=OtherCookie-1; Max-Age=3600", json.c_str()), 0);
  EXPECT_EQ(_quvQonManagerRequestGetSsoToken(system, &held), 0);
  EXPECT_STREQ(held.token, "OtherCookie-1");
  uint64_t accountId = 0;
  QuvQonOnlineId online = {};
  EXPECT_EQ(svc_->LoginGetAccountInfo(system, &accountId, &online), 0);
  EXPECT_EQ(accountId, kAccountId);
  EXPECT_STREQ(online.data, "Player_One");
  // On a plain request: refused after parsing, nothing stored.
  EXPECT_EQ(svc_->LoginAddJsonInfo(plain, "", json.c_str()), kInvalid);
  // For a local user, the user is signed in with them: one that is not signed up refuses, a
  // signed-out one is signed in.
  int32_t user = Login(kUser + 2);
  EXPECT_EQ(svc_->LoginAddJsonInfo(user, "", json.c_str()), int32_t(0x8055000A));
  SignedIn(false, 60, kUser + 2);
  ASSERT_EQ(svc_->Signout(kUser + 2), 0);
  svc_->DeleteRequest(user);
  user = Login(kUser + 2);
  EXPECT_EQ(svc_->LoginAddJsonInfo(user, "qonsso=OtherCookie-1; Max-Age=3600", json.c_str()), 0);
  QuvQonSigninState state = 0;
  EXPECT_EQ(svc_->GetSigninState(kUser + 2, &state), 0);
  EXPECT_EQ(state, QUV_QON_SIGNIN_STATE_SIGNED_IN);
  for (int32_t r : {plain, system, user}) EXPECT_EQ(svc_->DeleteRequest(r), 0);
  explicit_bzero(&held, sizeof held);
}

TEST_F(LoginSvcPairsTest, LoginFlowBindsALocalUser) {
  ASSERT_EQ(svc_->InitLocalUsers(), 0);
  QuvQonSigninState state = 0;
  ASSERT_EQ(svc_->GetSigninState(kUser + 1, &state), 0);
  ASSERT_EQ(state, QUV_QON_SIGNIN_STATE_NOT_SIGNED_UP);

  // The system's password sign-in on the login request, then its web token.
  int32_t login = Login(-1);
  EXPECT_EQ(
      svc_->BeginLoginValidateCredential(login, &login_, &password_, &journal_, Journal::Finished),
      0);
  ASSERT_TRUE(journal_.WaitFinished(1));
  EXPECT_EQ(Done().back(), std::make_pair(login, 0));
  int32_t result = -1;
  EXPECT_EQ(svc_->EndLoginValidateCredential(login, &result), 0);
  EXPECT_EQ(result, 0);
  QuvQonLoginId email = {};
  EXPECT_EQ(svc_->LoginGetEmail(login, &email), 0);
  EXPECT_STREQ(email.id, kLoginText);
  uint64_t accountId = 0;
  QuvQonOnlineId online = {};
  EXPECT_EQ(svc_->LoginGetAccountInfo(login, &accountId, &online), 0);
  EXPECT_EQ(accountId, kAccountId);
  EXPECT_STREQ(online.data, "Player_One");
  EXPECT_EQ(svc_->BeginLoginGetWebAccessToken(login, &journal_, Journal::Finished), 0);
  ASSERT_TRUE(journal_.WaitFinished(2));
  EXPECT_EQ(Done().back(), std::make_pair(login, 0));
  QuvQonAccessToken access = {};
  EXPECT_EQ(svc_->EndLoginGetWebAccessToken(login, &result, &access), 0);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(access.token, kAccessText);
  // The built-in redirect URI and the system client went out.
  bool redirect = false;
  for (const Sent& s : Requests())
    redirect |=
        s.target.find("zirun") != std::string::npos || s.body.find("zirun") != std::string::npos;
  EXPECT_TRUE(redirect);

  // The hand-over binds the user; a user the user service does not know is not added.
  EXPECT_EQ(svc_->LoginBind(login, 0x10000100), kNoSuchUser);
  EXPECT_EQ(svc_->userCount(), kUsers);
  EXPECT_EQ(svc_->LoginBind(login, kUser + 1), 0);
  EXPECT_EQ(svc_->GetSigninState(kUser + 1, &state), 0);
  EXPECT_EQ(state, QUV_QON_SIGNIN_STATE_SIGNED_IN);
  int32_t userId = -1;
  EXPECT_EQ(svc_->GetUserId(&online, &userId), 0);
  EXPECT_EQ(userId, kUser + 1);
  EXPECT_EQ(svc_->DeleteRequest(login), 0);
  explicit_bzero(&access, sizeof access);
}

}  // namespace
