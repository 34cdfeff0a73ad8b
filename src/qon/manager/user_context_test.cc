/*
 * Tests UserContext against a fixture-built user service and clock: each test builds a context on
 * the manager's heap, drives it through binding, sign-in, token refresh, log-in and clock
 * advances, and checks its internal state, the public states it maps to and the events it queues
 * in HulCbMgr, which Events() drains into short strings. SetUp builds the heap, the callback
 * manager and the core in that order, and TearDown undoes them after deleting the context, so the
 * context never outlives the heap it was allocated from. SignedIn and StoreOnDisk give the two
 * usual starting points: a user bound and refreshed in this run, or records left by an earlier
 * run.
 */
#include "qon/manager/user_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/core/quv_qon_manager_core_result.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/manager/hul_cb_mgr.h"
#include "qon/manager/qon_manager_test_fixture.h"
#include "qon/manager/quv_qon_manager.h"
#include "tests/support/ticket_builder.h"

namespace {

using namespace quvtest_qon;
using QuvQonManager::HulCbMgr;
using QuvQonManager::UserContext;
using State = UserContext::UserSigninState;

// Short names for the codes the state tables below expect.
constexpr int32_t kNotSignedUp = QUV_QON_MANAGER_ERROR_NOT_SIGNED_UP;
constexpr int32_t kSignedOut = QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN;
constexpr int32_t kNotLoggedIn = QUV_QON_MANAGER_ERROR_NOT_LOGGED_IN;
constexpr int32_t kNotCached = QUV_QON_MANAGER_ERROR_NOT_CACHED;
constexpr int32_t kNoData = QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID;

class UserContextTest : public UserFixture {
 protected:
  void SetUp() override {
    UserFixture::SetUp();
    // The heap must exist before NewContext, which allocates contexts from allocator 0; each step
    // is asserted, so a failed setup stops the test.
    ASSERT_EQ(
        _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName), 0);
    ASSERT_NE(HulCbMgr::GetInstance(), nullptr);
    ASSERT_EQ(HulCbMgr::GetInstance()->Init(), 0);
    ASSERT_EQ(quvQonManagerCoreInit(), 0);
  }
  void TearDown() override {
    // The context goes first, while the heap it came from and the callback manager it queues into
    // still exist.
    delete ctx_;
    ctx_ = nullptr;
    quvQonManagerCoreTerm();
    _quvQonManagerTermRequestList();
    HulCbMgr::DeleteInstance();
    _quvQonManagerDestroyMemory(0);
    // Clears the flag the callback test sets, so each test starts with registration refused.
    QuvQonManager::SetInitialized(false);
    UserFixture::TearDown();
  }

  // A context of kUser made from the manager's heap and initialised with `expect`.
  UserContext* NewContext(int32_t expect = 0, int user = kUser) {
    // Deletes any earlier context first, so at most one context is alive and TearDown frees the
    // last.
    delete ctx_;
    ctx_ = new (*_quvQonManagerGetQonMemAllocator(0)) UserContext(user);
    // Init's code is checked against expect; the list head and unknown users return errors yet
    // still yield a context the test can inspect.
    EXPECT_EQ(ctx_->Init(), expect);
    return ctx_;
  }

  // The events queued since the last call: "S:<state>", "A:<state>", "U:<online id>:<state>".
  static std::vector<std::string> Events() {
    std::vector<std::string> out;
    HulCbMgr::HulEventInfo e{};
    int32_t rest = 0;
    // Drains until dequeueEvent fails; calling it discards queued events, which the tests use to
    // start a step with an empty queue.
    while (HulCbMgr::GetInstance()->dequeueEvent(&e, rest) == 0) {
      switch (e.kind) {
        case HulCbMgr::kSigninEvent:
          out.push_back("S:" + std::to_string(e.signinState));
          break;
        case HulCbMgr::kActiveSigninEvent:
          out.push_back("A:" + std::to_string(e.activeSigninState));
          break;
        // Any other kind is rendered as a user-state event with the online id.
        default:
          out.push_back("U:" + std::string(e.onlineId.data) + ":" +
                        std::to_string(e.activeSigninState));
      }
    }
    return out;
  }

  static QuvQonAccessToken Access(const char* text, QuvRtcTick expiry) {
    QuvQonAccessToken t{};
    // snprintf truncates to the buffer and terminates it, so long text cannot overflow the token.
    snprintf(t.token, sizeof t.token, "%s", text);
    t.expiry = expiry;
    return t;
  }
  static QuvQonIdToken IdToken(const char* text, QuvRtcTick expiry) {
    QuvQonIdToken t{};
    snprintf(t.token, sizeof t.token, "%s", text);
    t.expiry = expiry;
    return t;
  }

  // A user bound to kAccount with an SSO token for two hours and an access token for an hour, in
  // state 6 (not logged in) or 3 (logged in); the queue emptied.
  UserContext* SignedIn(bool loggedIn) {
    UserContext* ctx = NewContext();
    // The SSO token lasts two hours and the access token one; the clock tests count from these.
    QuvQonSsoToken sso = Token("sso-token-1", NowPlusUs(120 * kMinuteUs));
    fixed_ = Record(kAccount, "alice");
    memcpy(fixed_.countryCode, "gb", 2);
    // Binding by data leaves the user not validated in the background (state 9) until a token
    // refresh.
    EXPECT_EQ(ctx->BindByData(&sso, &fixed_), 0);
    EXPECT_EQ(ctx->state(), UserContext::SIGNED_IN_NOT_VALIDATED_BG);
    QuvQonAccessToken access = Access("access-1", NowPlusUs(60 * kMinuteUs));
    // The id token doubles as the older-scheme ticket; age 17 and the parental flags are what the
    // parental query must return.
    QuvQonIdToken id = IdToken("aGVsbG8", NowPlusUs(60 * kMinuteUs));  // "hello"
    QuvQonVariableAccountInfo variable{};
    variable.age = 17;
    QuvQonParentalControlInfo parental{1, 0, 1};
    // The refresh validates the user: state 9 becomes 6, and Login below moves 6 to 3.
    EXPECT_EQ(ctx->refreshVyrToken(&access, &id, &fixed_, &variable, &parental), 0);
    EXPECT_EQ(ctx->state(), UserContext::SIGNED_IN_BG);
    if (loggedIn) {
      EXPECT_EQ(ctx->Login(), 0);
    }
    // Drains the setup's events so each test sees only its own.
    Events();
    return ctx;
  }

  // What an earlier run left: kAccount bound with an SSO token valid for `ahead_us`, under the
  // environment kEnv.
  void StoreOnDisk(int64_t ahead_us) {
    Registry(0, kEnv);
    // A bare UserData writes the records without a context, so nothing is queued until the next
    // NewContext reads them.
    QuvQonManager::UserData data;
    ASSERT_EQ(data.Init(kUser), 0);
    QuvQonFixedAccountInfo fixed = Record(kAccount, "alice");
    ASSERT_EQ(data.BindAccount(&fixed), 0);
    QuvQonSsoToken sso = Token("sso-token-1", NowPlusUs(ahead_us));
    ASSERT_EQ(data.StoreSsoToken(&sso, &fixed.id), 0);
    Registry(kAccount, kEnv);
  }

  UserContext* ctx_ = nullptr;
  QuvQonFixedAccountInfo fixed_{};
};

TEST_F(UserContextTest, PublicStatesOfEveryInternalState) {
  // Indexed by internal state, with 10 beyond the last: e.g. state 2 maps to sign-in state 2,
  // active state 2 and Qon state 1, and 10 maps to 0 in all three.
  const QuvQonSigninState signin[] = {1, 2, 2, 3, 3, 3, 3, 3, 3, 3, 0};
  const QuvQonActiveSigninState active[] = {1, 2, 2, 3, 3, 3, 4, 4, 3, 4, 0};
  const int32_t qon[] = {1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 0};
  for (int s = 0; s <= 10; ++s) {
    EXPECT_EQ(UserContext::convQonSigninState(State(s)), signin[s]) << s;
    EXPECT_EQ(UserContext::convQonActiveSigninState(State(s)), active[s]) << s;
    EXPECT_EQ(UserContext::convQonState(State(s)), qon[s]) << s;
  }
  EXPECT_STREQ(UserContext::getStateString(UserContext::SIGNED_IN_NOT_VALIDATED_BG),
               "SIGNED_IN_NOT_VALIDATED_BG");
  // Out-of-range values on either side, 10 and -1, share one name.
  EXPECT_STREQ(UserContext::getStateString(State(10)), "UNKNOWN_STATE");
  EXPECT_STREQ(UserContext::getStateString(State(-1)), "UNKNOWN_STATE");
}

TEST_F(UserContextTest, InitStartsFromTheCache) {
  // No account bound: state 0, no event.
  UserContext* ctx = NewContext();
  EXPECT_EQ(ctx->state(), UserContext::NOT_SIGN_UP);
  EXPECT_TRUE(Events().empty());
  ASSERT_NE(ctx->commandMutex(), nullptr);

  // A valid token left by an earlier run under the same environment: not validated, in the
  // background.
  delete ctx_;
  ctx_ = nullptr;
  StoreOnDisk(120 * kMinuteUs);
  // A valid token from disk restores the user unvalidated (state 9); the events come sign-in,
  // active, then user-state.
  ctx = NewContext();
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_IN_NOT_VALIDATED_BG);
  EXPECT_EQ(Events(), (std::vector<std::string>{"S:3", "A:4", "U:alice:4"}));
  delete ctx_;
  ctx_ = nullptr;

  // The same token under another environment is not used.
  Events();
  StoreOnDisk(120 * kMinuteUs);
  // Changing the environment name after storing makes the stored token unusable: state 1.
  Registry(kAccount, "sp-int");
  ctx = NewContext();
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_OUT_INVALID_SSO);
  EXPECT_EQ(Events(), (std::vector<std::string>{"S:2", "A:2", "U:alice:2"}));
  delete ctx_;
  ctx_ = nullptr;

  // A token expired by the clock.
  StoreOnDisk(120 * kMinuteUs);
  // 111 minutes into a 120-minute token leaves 9 minutes, which already counts as expired.
  platform::clock::Advance(111 * kMinuteUs);
  ctx = NewContext();
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_OUT_INVALID_SSO);
  delete ctx_;
  ctx_ = nullptr;
  Events();

  // The list head and users the user service does not know.
  NewContext(QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT, UserContext::kListHeadUserId);
  EXPECT_EQ(ctx_->state(), UserContext::NOT_SIGN_UP);
  EXPECT_EQ(ctx_->commandMutex(), nullptr);
  NewContext(QUV_QON_MANAGER_ERROR_NO_SUCH_USER, 0x10000009);
  EXPECT_EQ(ctx_->commandMutex(), nullptr);
  EXPECT_TRUE(Events().empty());
}

TEST_F(UserContextTest, TransitionsQueueTheEventsOfThePublicStatesThatChange) {
  UserContext* ctx = SignedIn(true);
  ASSERT_EQ(ctx->state(), UserContext::SIGNED_IN_ACTIVE);

  // Passing 1 queues the events of public states that changed; staying in 3 changes none.
  ctx->changeState(UserContext::SIGNED_IN_ACTIVE, 1);
  EXPECT_TRUE(Events().empty()) << "no change";
  // 3 and 4 both map to sign-in 3 and active 3, so no event.
  ctx->changeState(UserContext::SIGNED_IN_REFRESHING_TOKEN, 1);
  EXPECT_TRUE(Events().empty()) << "3 to 4: both public states stay";
  ctx->changeState(UserContext::SIGNED_IN_ACTIVE, 1);

  // Logging out and in moves only the active state.
  EXPECT_EQ(ctx->Logout(), 0);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_IN_BG);
  EXPECT_EQ(Events(), (std::vector<std::string>{"A:4", "U:alice:4"}));
  EXPECT_EQ(ctx->Login(), 0);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_IN_ACTIVE);
  EXPECT_EQ(Events(), (std::vector<std::string>{"A:3", "U:alice:3"}));
  EXPECT_EQ(ctx->Login(), 0);
  EXPECT_TRUE(Events().empty()) << "already logged in";
  // No user-state event for "not signed up", even while the record is still readable.
  ctx->changeState(UserContext::NOT_SIGN_UP, 1);
  EXPECT_EQ(Events(), (std::vector<std::string>{"S:1", "A:1"}));
  ctx->changeState(UserContext::SIGNED_IN_ACTIVE, 1);
  EXPECT_EQ(Events(), (std::vector<std::string>{"S:3", "A:3", "U:alice:3"}));

  // Unbinding from a signed-in state passes through state 1.
  EXPECT_EQ(ctx->Unbind(), 0);
  EXPECT_EQ(ctx->state(), UserContext::NOT_SIGN_UP);
  EXPECT_EQ(Events(), (std::vector<std::string>{"S:2", "A:2", "U:alice:2", "S:1", "A:1"}));
  EXPECT_TRUE(log_.Contains("[QonMgrUser\t] Unbind() start(userId = 10000003, state = 3)\n"));
  // Starting at 1 shows the call overwrote it with 0: the user service no longer holds the
  // account.
  uint64_t account = 1;
  ASSERT_EQ(quvUserServiceGetQonAccountId(kUser, &account), 0);
  EXPECT_EQ(account, 0u);
}

TEST_F(UserContextTest, SignOutsAndBindingRefusals) {
  UserContext* ctx = SignedIn(true);
  // A temporary sign-out keeps the SSO token but serves no access token: state 2.
  EXPECT_EQ(ctx->TemporarySignout(), 0);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_OUT_VALID_SSO);
  EXPECT_EQ(Events(), (std::vector<std::string>{"S:2", "A:2", "U:alice:2"}));
  QuvQonAccessToken access{};
  EXPECT_EQ(ctx->getValidVyrToken(&access, nullptr, nullptr, nullptr), kNotCached);
  QuvQonSsoToken sso{};
  EXPECT_EQ(ctx->getValidSsoToken(&sso), 0);
  EXPECT_STREQ(sso.token, "sso-token-1");

  QuvQonFixedAccountInfo fixed = Record(kAccount, "alice");
  // Already bound, so a second bind is refused; a null SSO token is refused as an invalid
  // argument.
  EXPECT_EQ(ctx->BindByData(&sso, &fixed), QUV_QON_MANAGER_ERROR_ALREADY_BOUND);
  EXPECT_EQ(ctx->BindByData(nullptr, &fixed), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);

  // Signout erases the SSO token; 2 to 1 keeps both public states at 2, so no event, and a second
  // call changes nothing.
  EXPECT_EQ(ctx->Signout(), 0);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_OUT_INVALID_SSO);
  EXPECT_TRUE(Events().empty()) << "2 to 1: the public states stay";
  EXPECT_EQ(ctx->Signout(), 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(ctx->getValidSsoToken(&sso), kSignedOut);
  // The erased token is gone from the file too.
  std::string auth = File(kAuthPath);
  // The file keeps its 1176 bytes; the 1040-byte range from offset 24 where the token was is
  // zeroed.
  ASSERT_EQ(auth.size(), 1176u);
  EXPECT_EQ(auth.substr(24, 1040), std::string(1040, '\0'));

  // Signing in again with records of the bound account: not validated; another account refused.
  QuvQonSsoToken fresh = Token("sso-token-2", NowPlusUs(120 * kMinuteUs));
  QuvQonFixedAccountInfo other = Record(kAccount + 1, "bob");
  // Signing in again must match the bound account id; the matching one leaves the user unvalidated
  // with active state 3 (state 8).
  EXPECT_EQ(ctx->SigninByData(&fresh, &other), QUV_QON_MANAGER_ERROR_ACCOUNT_ID_DIFFERS);
  EXPECT_EQ(ctx->SigninByData(&fresh, &fixed), 0);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_IN_NOT_VALIDATED_ACTIVE);
  EXPECT_EQ(Events(), (std::vector<std::string>{"S:3", "A:3", "U:alice:3"}));

  // Unusable records bind nothing.
  ASSERT_EQ(ctx->Unbind(), 0);
  Events();
  // A record with an empty handle or an empty SSO token is refused; signing in without a bound
  // account gives kNotSignedUp, and the user stays in state 0 with no event.
  QuvQonFixedAccountInfo noHandle = Record(kAccount, "");
  QuvQonSsoToken empty = Token("", NowPlusUs(120 * kMinuteUs));
  EXPECT_EQ(ctx->BindByData(&fresh, &noHandle), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ctx->BindByData(&empty, &fixed), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ctx->SigninByData(&fresh, &fixed), kNotSignedUp);
  EXPECT_EQ(ctx->state(), UserContext::NOT_SIGN_UP);
  EXPECT_TRUE(Events().empty());
}

TEST_F(UserContextTest, TheCacheCheckFollowsTheClock) {
  UserContext* ctx = SignedIn(true);
  // The access token (an hour) counts as expired 1 us after 50 minutes: 3 becomes 4, no event.
  platform::clock::Advance(50 * kMinuteUs);
  ctx->checkSignin();
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_IN_ACTIVE);
  platform::clock::Advance(1);
  QuvQonAccessToken access{};
  // The query's cache check moves 3 to 4 and answers NOT_CACHED; both map to the same public
  // states, so no event.
  EXPECT_EQ(ctx->GetHulTokenNB(&access, nullptr), kNotCached);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_IN_REFRESHING_TOKEN);
  EXPECT_TRUE(Events().empty());
  // Logging out while refreshing goes to 7, whose active state is 4.
  EXPECT_EQ(ctx->Logout(), 0);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_IN_WAITING);
  EXPECT_EQ(Events(), (std::vector<std::string>{"A:4", "U:alice:4"}));

  // A fresh token brings the user back; the SSO token (two hours) expires after 110 minutes.
  QuvQonAccessToken fresh = Access("access-2", NowPlusUs(120 * kMinuteUs));
  QuvQonIdToken id = IdToken("aGVsbG8", NowPlusUs(120 * kMinuteUs));
  // A refresh after logout lands in the background state 6; a null access token is refused.
  EXPECT_EQ(ctx->refreshVyrToken(&fresh, &id, &fixed_, nullptr, nullptr), 0);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_IN_BG);
  EXPECT_EQ(ctx->refreshVyrToken(nullptr, &id, &fixed_, nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  Events();
  // Total since SignedIn: 50 min + 1 us + 60 min, past the 110-minute point of the 120-minute SSO
  // token, so the check signs the user out to state 1 with events.
  platform::clock::Advance(60 * kMinuteUs);
  EXPECT_EQ(ctx->CheckSigninNB(), kSignedOut);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_OUT_INVALID_SSO);
  EXPECT_EQ(Events(), (std::vector<std::string>{"S:2", "A:2", "U:alice:2"}));
}

TEST_F(UserContextTest, FailedCommandsSignTheUserOutByCodeAndType) {
  // Each case: command type, its failing result, the state it leaves and whether the SSO token
  // survives; kQuvQonAuthServer28 signs out under kGetHulToken but not under kGetAppAccessToken.
  struct Case {
    int32_t type;
    int32_t result;
    State after;
    bool ssoKept;
  } cases[] = {
      {UserContext::kGetHulToken, kQuvQonAuthServer28, UserContext::SIGNED_OUT_VALID_SSO, true},
      {UserContext::kCheckSignin, int32_t(0x8055044F), UserContext::SIGNED_OUT_VALID_SSO, true},
      {UserContext::kGetHulToken, kQuvQonAuthServer20, UserContext::SIGNED_OUT_INVALID_SSO, false},
      {UserContext::kGetParentalControlInfo, kQuvQonAuthServer4165,
       UserContext::SIGNED_OUT_INVALID_SSO, false},
      {UserContext::kGetAppAccessToken, kQuvQonAuthServer28, UserContext::SIGNED_IN_ACTIVE, true},
      {UserContext::kGetHulToken, int32_t(0x80550010), UserContext::SIGNED_IN_ACTIVE, true},
  };
  for (const Case& c : cases) {
    // Each case starts from an unbound registry so SignedIn can bind afresh.
    Registry(0, kEnv);
    UserContext* ctx = SignedIn(true);
    // forceSignoutOnError returns the result it was given, whatever it does to the state.
    EXPECT_EQ(ctx->forceSignoutOnError(c.type, c.result), c.result);
    EXPECT_EQ(ctx->state(), c.after) << c.type << " " << std::hex << c.result;
    QuvQonSsoToken sso{};
    EXPECT_EQ(ctx->getValidSsoToken(&sso) == 0, c.ssoKept) << c.type << " " << c.result;
  }
  std::vector<int> types;
  // Which of the command types 0 to 27 force a sign-out at all.
  for (int t = 0; t <= 27; ++t) {
    if (UserContext::needsForceSignout(t)) types.push_back(t);
  }
  EXPECT_EQ(types, (std::vector<int>{1, 2, 3, 5, 6, 7, 8, 9, 15, 16, 21}));
}

TEST_F(UserContextTest, TermErasesTheStoredTokenOfASignedInUser) {
  UserContext* ctx = SignedIn(false);
  // The token region is non-zero before Term, so the zero check after it shows Term erased it.
  ASSERT_NE(File(kAuthPath).substr(24, 11), std::string(11, '\0'));
  // Term signs the user out (state 1), drops the command mutex and queues the sign-out events.
  EXPECT_EQ(ctx->Term(), 0);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_OUT_INVALID_SSO);
  EXPECT_EQ(ctx->commandMutex(), nullptr);
  EXPECT_EQ(File(kAuthPath).substr(24, 1040), std::string(1040, '\0'));
  EXPECT_EQ(Events(), (std::vector<std::string>{"S:2", "A:2", "U:alice:2"}));
  // The account stays bound: the next start finds the user signed out.
  Registry(kAccount, kEnv);
  EXPECT_EQ(NewContext()->state(), UserContext::SIGNED_OUT_INVALID_SSO);

  // A context that outlives the callback manager queues nothing and makes no new manager.
  QuvQonSsoToken sso = Token("sso-token-2", NowPlusUs(120 * kMinuteUs));
  // Signing in queues events; with the callback manager deleted first, Instance() staying null
  // shows the context's destructor created no new one.
  ASSERT_EQ(ctx_->SigninByData(&sso, &fixed_), 0);
  HulCbMgr::DeleteInstance();
  delete ctx_;
  ctx_ = nullptr;
  EXPECT_EQ(HulCbMgr::Instance(), nullptr);
}

TEST_F(UserContextTest, BindCompletedTakesTheRecordsOfTheFinishedRequest) {
  // A login request carries the token and records; the user is bound, not validated.
  UserContext* ctx = NewContext();
  // A login request whose result carries an SSO token and records, as a finished request would.
  int32_t login = quvQonManagerCoreCreateLoginRequest(kUser);
  ASSERT_GT(login, 0);
  auto* heap = _quvQonManagerGetQonMemAllocator(0);
  ASSERT_EQ(
      _quvQonManagerRequestSetResult(login, 0, new (*heap) QuvQonManagerCoreResultLoginRequest()),
      0);
  QuvQonSsoToken sso = Token("sso-login", NowPlusUs(120 * kMinuteUs));
  QuvQonFixedAccountInfo fixed = Record(kAccount, "alice");
  ASSERT_EQ(_quvQonManagerRequestSetSsoToken(login, &sso), 0);
  QuvQonVariableAccountInfo variable{};
  QuvQonParentalControlInfo parental{};
  ASSERT_EQ(_quvQonManagerRequestSetAccountInfo(login, &fixed, &variable, &parental), 0);
  // BindCompleted binds from the request's records; with no access token the user is left not
  // validated (state 9).
  EXPECT_EQ(ctx->BindCompleted(login), 0);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_IN_NOT_VALIDATED_BG);
  ASSERT_EQ(ctx->Unbind(), 0);

  // A bind request brings the tokens as well: signed in with a valid token.
  int32_t bind = quvQonManagerCoreCreateRequest();
  auto* result = new (*heap) QuvQonManagerCoreResultBind();
  result->m_ssoToken = sso;
  result->m_fixed = fixed;
  result->m_accessToken = Access("access-bind", NowPlusUs(60 * kMinuteUs));
  ASSERT_EQ(_quvQonManagerRequestSetResult(bind, 0, result), 0);
  // With an access token in the result the user is validated in the background (state 6) and the
  // token is served from the cache.
  EXPECT_EQ(ctx->BindCompleted(bind), 0);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_IN_BG);
  QuvQonAccessToken access{};
  EXPECT_EQ(ctx->GetHulTokenNB(&access, nullptr), 0);
  EXPECT_STREQ(access.token, "access-bind");
  ASSERT_EQ(ctx->Unbind(), 0);

  // A rejected sign-in and records without an online id bind nothing.
  int32_t rejected = quvQonManagerCoreCreateRequest();
  ASSERT_EQ(_quvQonManagerRequestSetResult(rejected, kQuvQonAuthServer20,
                                           new (*heap) QuvQonManagerCoreResultBind()),
            0);
  // A server error in the result is reported as SIGNIN_REJECTED; a result with no records succeeds
  // but binds nothing, and an unknown request id is refused.
  EXPECT_EQ(ctx->BindCompleted(rejected), QUV_QON_MANAGER_ERROR_SIGNIN_REJECTED);
  int32_t empty = quvQonManagerCoreCreateRequest();
  ASSERT_EQ(_quvQonManagerRequestSetResult(empty, 0, new (*heap) QuvQonManagerCoreResultBind()), 0);
  EXPECT_EQ(ctx->BindCompleted(empty), 0);
  EXPECT_EQ(ctx->state(), UserContext::NOT_SIGN_UP);
  EXPECT_EQ(ctx->BindCompleted(0x7fff), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
}

// Every state forced on a user whose cache is entirely valid, so the cache check keeps it.
TEST_F(UserContextTest, StateTablesOfTheQueries) {
  const int32_t checkSignin[] = {kNotSignedUp, kSignedOut, kSignedOut, 0,       kNoData,
                                 kNoData,      0,          kNoData,    kNoData, kNoData};
  const int32_t checkQonLoggedIn[] = {kNotSignedUp, kSignedOut,   kSignedOut, 0,           0, 0,
                                      kNotLoggedIn, kNotLoggedIn, 0,          kNotLoggedIn};
  const int32_t hulToken[] = {kNotSignedUp, kSignedOut, kSignedOut, 0,          kNotCached,
                              kNotCached,   0,          kNotCached, kNotCached, kNotCached};
  const int32_t parental[] = {kNotSignedUp, kSignedOut, kSignedOut, 0, 0, 0, 0, 0,
                              kNoData,      kNoData};
  UserContext* ctx = SignedIn(true);
  for (int s = 0; s < UserContext::kStateCount; ++s) {
    // Passing 0 moves the state without queuing events, and the valid cache keeps the cache check
    // from moving it back.
    ctx->changeState(State(s), 0);
    EXPECT_EQ(ctx->CheckSigninNB(), checkSignin[s]) << s;
    EXPECT_EQ(ctx->CheckQonState(0), 0) << s;
    EXPECT_EQ(ctx->CheckQonState(2), checkQonLoggedIn[s]) << s;
    QuvQonAccessToken access{};
    // Filled with 'x' so any write by the query shows: 'a' from access-1 appears only where the
    // answer is 0.
    memset(access.token, 'x', sizeof access.token);
    EXPECT_EQ(ctx->GetHulTokenNB(&access, nullptr), hulToken[s]) << s;
    EXPECT_EQ(access.token[0], hulToken[s] == 0 ? 'a' : 'x') << s << ": read only when answered";
    int8_t age = 0;
    QuvQonParentalControlInfo info{};
    EXPECT_EQ(ctx->GetParentalControlInfoNB(&age, &info), parental[s]) << s;
    // The values set in SignedIn come back only where the parental query answered.
    if (parental[s] == 0) {
      EXPECT_EQ(age, 17);
      EXPECT_EQ(info.storeContent, 1);
      EXPECT_EQ(info.ugc, 1);
    }
    QuvQonId id{};
    // Every signed-in state passes the gate, not-validated ones included.
    EXPECT_EQ(ctx->GetQonIdNB(&id), s >= 3 ? 0 : checkSignin[s]) << s;
    EXPECT_EQ(ctx->state(), State(s)) << "the cache check kept the state";
  }
  EXPECT_TRUE(Events().empty());

  // Not logged in: any condition but "bound" alone needs the log-in.
  ASSERT_EQ(ctx->Logout(), 0);
  ctx->changeState(UserContext::SIGNED_IN_ACTIVE, 0);
  EXPECT_EQ(ctx->CheckQonState(1), kNotLoggedIn);
  EXPECT_EQ(ctx->CheckQonState(4), kNotLoggedIn);
  ASSERT_EQ(ctx->Login(), 0);
  EXPECT_EQ(ctx->CheckQonState(1), 0);
  EXPECT_EQ(ctx->CheckQonState(7), 0);
  ctx->changeState(UserContext::NOT_SIGN_UP, 0);
  EXPECT_EQ(ctx->CheckQonState(1), kNotSignedUp);
  EXPECT_EQ(ctx->CheckGildEvent(), 0);
}

TEST_F(UserContextTest, AccountRecordQueries) {
  UserContext* ctx = SignedIn(true);
  // Signed out but still bound: reads with requireSignedIn false succeed, and the gated forms
  // return kSignedOut.
  ASSERT_EQ(ctx->TemporarySignout(), 0);
  QuvQonCountryCode country{};
  EXPECT_EQ(ctx->GetAccountCountry(false, &country), 0);
  EXPECT_EQ(std::string(country.data, 2), "gb");
  EXPECT_EQ(ctx->GetAccountCountry(true, &country), kSignedOut);
  uint64_t account = 0;
  EXPECT_EQ(ctx->GetAccountId(false, &account), 0);
  EXPECT_EQ(account, kAccount);
  EXPECT_EQ(ctx->GetAccountId(true, &account), kSignedOut);
  QuvQonFixedAccountInfo fixed{};
  EXPECT_EQ(ctx->GetFixedAccountInfo(true, &fixed), kSignedOut);
  EXPECT_EQ(ctx->GetFixedAccountInfo(false, &fixed), 0);
  EXPECT_EQ(fixed.accountId, kAccount);
  QuvQonId id{};
  EXPECT_EQ(ctx->GetQonIdNB(&id), kSignedOut);
  EXPECT_EQ(ctx->GetQonId(&id), 0);
  EXPECT_STREQ(id.handle.data, "alice");
  // GetQonId accepts a null out; GetQonIdNBInternal refuses it.
  EXPECT_EQ(ctx->GetQonId(nullptr), 0);
  EXPECT_EQ(ctx->GetQonIdNBInternal(nullptr), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  QuvQonManagerQonEnv env{};
  EXPECT_EQ(ctx->GetQonEnv(&env), 0);
  EXPECT_STREQ(env.name, "np");
  EXPECT_EQ(ctx->CheckQonEnv(), 0);

  // The account unbound behind the context's back: the record reads move the user to state 0,
  // unless told not to.
  ctx->userData().UnbindAccount();
  Events();
  // noStateChange 1 reports NOT_BOUND but leaves state 2; GetQonIdNBInternal then moves the user
  // to 0, with sign-in and active events only.
  EXPECT_EQ(ctx->getQonId(&id, 1), QUV_QON_MANAGER_ERROR_NOT_BOUND);
  EXPECT_EQ(ctx->getFixedAccountInfo(&fixed, 1), QUV_QON_MANAGER_ERROR_NOT_BOUND);
  EXPECT_EQ(ctx->state(), UserContext::SIGNED_OUT_VALID_SSO);
  EXPECT_EQ(ctx->GetQonIdNBInternal(&id), QUV_QON_MANAGER_ERROR_NOT_BOUND);
  EXPECT_EQ(ctx->state(), UserContext::NOT_SIGN_UP);
  EXPECT_EQ(Events(), (std::vector<std::string>{"S:1", "A:1"}));
}

TEST_F(UserContextTest, TicketsUnderTheCurrentScheme) {
  UserContext* ctx = SignedIn(true);
  uint32_t length = 0;
  char buf[1600];
  // No ticket stored yet: NOT_CACHED. Empty, null and 1537-byte tickets are refused.
  EXPECT_EQ(ctx->GetTicketNB(1, 0, &length, nullptr), kNotCached);
  EXPECT_EQ(ctx->refreshTicket(0, "t"), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ctx->refreshTicket(1, nullptr), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  std::string big(1537, 't');
  EXPECT_EQ(ctx->refreshTicket(1537, big.data()), QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);

  quvtest::TicketFields fields;
  // Expiry in milliseconds since 1970, 30 minutes ahead: now's ticks since QUV_RTC_TICK_1970
  // divided by 1000, plus 1800000.
  fields.expires = (NowPlusUs(0) - QUV_RTC_TICK_1970) / 1000 + 30 * 60 * 1000;
  std::string ticket = quvtest::BuildTicket(quvtest::TicketVersion::k30, fields);
  ASSERT_EQ(ctx->refreshTicket(uint32_t(ticket.size()), ticket.data()), 0);
  EXPECT_EQ(ctx->GetTicketNB(1, 0, &length, nullptr), 0);
  EXPECT_EQ(length, ticket.size());
  length = 0;
  // One byte short is refused, but length still reports the size needed.
  EXPECT_EQ(ctx->GetTicketNB(0, uint32_t(ticket.size() - 1), &length, buf),
            QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(length, ticket.size());
  EXPECT_EQ(ctx->GetTicketNB(0, sizeof buf, &length, buf), 0);
  EXPECT_EQ(std::string(buf, length), ticket);

  // Expired (20 minutes before its end) it is dropped.
  platform::clock::Advance(20 * kMinuteUs);
  EXPECT_EQ(ctx->getValidTicket(sizeof buf, &length, buf), kNotCached);
  ctx->changeState(UserContext::SIGNED_IN_NOT_VALIDATED_ACTIVE, 0);
  EXPECT_EQ(ctx->GetTicketNB(1, 0, &length, nullptr), kNotCached);
}

TEST_F(UserContextTest, TicketsUnderTheOlderSchemeAreTheDecodedIdToken) {
  // Without an environment name the older scheme applies; the stored token stays usable.
  StoreOnDisk(120 * kMinuteUs);
  // An empty environment name selects the older scheme, confirmed by IsNewAuth returning 0.
  Registry(kAccount, "");
  fixed_ = Record(kAccount, "alice");
  UserContext* ctx = NewContext();
  ASSERT_EQ(ctx->state(), UserContext::SIGNED_IN_NOT_VALIDATED_BG);
  QuvQonAccessToken access = Access("access-1", NowPlusUs(60 * kMinuteUs));
  QuvQonIdToken id = IdToken("aGVsbG8", NowPlusUs(60 * kMinuteUs));
  ASSERT_EQ(ctx->refreshVyrToken(&access, &id, &fixed_, nullptr, nullptr), 0);
  ASSERT_EQ(quvQonManagerCoreIsNewAuth(), 0);

  uint32_t length = 0;
  char buf[16] = {};
  EXPECT_EQ(ctx->GetTicketNB(1, 0, &length, nullptr), 0);
  // The 7-character id token decodes to 5 bytes, so a 4-byte buffer is refused and a 16-byte one
  // gets the whole ticket.
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(ctx->GetTicketNB(0, 4, &length, buf), QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(ctx->GetTicketNB(0, sizeof buf, &length, buf), 0);
  EXPECT_EQ(std::string(buf, length), "hello");

  // An id token that does not decode has no size.
  id = IdToken("a", NowPlusUs(60 * kMinuteUs));
  ASSERT_EQ(ctx->refreshVyrToken(&access, &id, &fixed_, nullptr, nullptr), 0);
  length = 99;
  EXPECT_LT(ctx->GetTicketNB(1, 0, &length, nullptr), 0);
  EXPECT_EQ(length, 99u);
}

TEST_F(UserContextTest, LoginRequestsGetTheCachedTokenOnceTheUserHasOne) {
  auto* heap = _quvQonManagerGetQonMemAllocator(0);
  UserContext* ctx = SignedIn(true);
  // After Signout (state 1) the query succeeds but leaves the request's SSO token empty; after
  // signing in again the cached token is copied in.
  ASSERT_EQ(ctx->Signout(), 0);
  int32_t req = quvQonManagerCoreCreateLoginRequest(kUser);
  ASSERT_EQ(
      _quvQonManagerRequestSetResult(req, 0, new (*heap) QuvQonManagerCoreResultLoginRequest()), 0);
  QuvQonSsoToken sso{};
  EXPECT_EQ(ctx->StoreLoginRequestInfo(req), 0);
  ASSERT_EQ(_quvQonManagerRequestGetSsoToken(req, &sso), 0);
  EXPECT_STREQ(sso.token, "");

  QuvQonSsoToken fresh = Token("sso-token-2", NowPlusUs(120 * kMinuteUs));
  ASSERT_EQ(ctx->SigninByData(&fresh, &fixed_), 0);
  EXPECT_EQ(ctx->StoreLoginRequestInfo(req), 0);
  ASSERT_EQ(_quvQonManagerRequestGetSsoToken(req, &sso), 0);
  EXPECT_STREQ(sso.token, "sso-token-2");
}

// What the callbacks saw, in order.
std::vector<std::string> g_seen;
UserContext* g_ctx = nullptr;

void SigninSeen(int, QuvQonSigninState state, void*) {
  g_seen.push_back("S:" + std::to_string(state));
  // Signing out from the callback: the login service would deliver the new events at once.
  if (state == QUV_QON_SIGNIN_STATE_SIGNED_OUT && g_ctx->state() != UserContext::NOT_SIGN_UP) {
    g_ctx->Unbind();
    HulCbMgr::GetInstance()->NotifyEvents();
  }
}
void ActiveSeen(int, QuvQonActiveSigninState state, void*) {
  g_seen.push_back("A:" + std::to_string(state));
}

TEST_F(UserContextTest, PublicCallbackRegistrationNeedsAnInitialisedManager) {
  // Registration and removal are refused until the manager is marked initialised.
  EXPECT_EQ(quvQonManagerHulAddSigninStateCallback(kUser, SigninSeen, nullptr),
            QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(quvQonManagerHulRemoveUserStateCallback(1), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  QuvQonManager::SetInitialized(true);
  // Sign-in and active callbacks are numbered separately, each from 1; user -1 is accepted, while
  // a null callback and an unknown id are refused.
  EXPECT_EQ(quvQonManagerHulAddSigninStateCallback(kUser, SigninSeen, nullptr), 1);
  EXPECT_EQ(quvQonManagerHulAddActiveSigninStateCallback(-1, ActiveSeen, nullptr), 1);
  EXPECT_EQ(quvQonManagerHulAddActiveSigninStateCallback(-1, nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonManagerHulRemoveActiveSigninStateCallback(2),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);

  g_seen.clear();
  g_ctx = SignedIn(true);
  ASSERT_EQ(g_ctx->TemporarySignout(), 0);
  // The nested NotifyEvents inside SigninSeen delivers A:2 and the unbind's S:1, A:1; the outer
  // delivery then adds nothing, so no event is seen twice.
  HulCbMgr::GetInstance()->NotifyEvents();
  // The sign-in callback unbinds the user; the nested delivery hands out the rest first.
  EXPECT_EQ(g_seen, (std::vector<std::string>{"S:2", "A:2", "S:1", "A:1"}));
  g_ctx = nullptr;

  EXPECT_EQ(quvQonManagerHulRemoveSigninStateCallback(1), 0);
  // Removing an id twice fails the second time; a user-state callback without a function is
  // refused.
  EXPECT_EQ(quvQonManagerHulRemoveSigninStateCallback(1), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonManagerHulRemoveActiveSigninStateCallback(1), 0);
  QuvQonOnlineId online{};
  EXPECT_EQ(quvQonManagerHulAddUserStateCallback(&online, nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
}

}  // namespace
