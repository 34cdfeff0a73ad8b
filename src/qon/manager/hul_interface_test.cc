// The account manager's public calls over a manager started through its own interface: the
// checks before and after the initialised flag, the cached queries, blocking operations from the
// cache and through the account server, the internal family's forwarding, the content-restriction
// list, and a blocked call ended by an abort from another thread or by term.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "qon/manager/account_workers_fixture.h"
#include "qon/manager/hul_internal.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/quv_qon_manager_int.h"
#include "tests/support/clock_drive.h"

namespace {

using namespace quvtest::workers;
using namespace QuvQonManager;

// Short names for the three error codes that the tests compare against.
constexpr int32_t kNotInit = QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
constexpr int32_t kInvalid = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
constexpr int32_t kCancelled = QUV_QON_MANAGER_ERROR_CANCELLED;

class HulInterfaceTest : public AccountWorkersTest {
 protected:
  // The workers' fixture does not start the manager's parts itself, so the manager comes up only
  // through quvQonManagerHulInit in Start.
  bool StartsParts() const override { return false; }
  void SetUp() override {
    AccountWorkersTest::SetUp();
    // This online id is the one the queries below pass. It must match the name in the scripted
    // routes for lookups to find kUser.
    std::strcpy(online_.data, "Player_One");
  }
  void TearDown() override {
    // The login-service pointer is dropped before term, so no test helper reaches it after the
    // manager has ended.
    svc_ = nullptr;
    // Term only runs if the manager is initialised. A test that never called Start, or whose term
    // branch already ended the manager, must not call term again.
    if (IsInitialized()) {
      EXPECT_EQ(quvQonManagerHulTerm(), 0);
    }
    AccountWorkersTest::TearDown();
  }
  void Start() {
    // Init comes before InitSyncUsers. An ASSERT here only leaves Start, and the later calls then
    // report the failure.
    ASSERT_EQ(quvQonManagerHulInit(), 0);
    ASSERT_EQ(quvQonManagerHulInitSyncUsers(), 0);
    // The login service is taken only after init, through its singleton.
    svc_ = LoginSvc::GetInstance();
  }
  int32_t Request() {
    // A failed creation still returns its code, so a later call on it shows the failure as well.
    int32_t id = quvQonManagerHulCreateRequest();
    EXPECT_GT(id, 0);
    return id;
  }

  QuvQonOnlineId online_ = {};
};

// Every forwarder of the internal family beside its public namesake, on the same arguments; each
// gets a request of its own.
struct Forwarded {
  const char* name;
  std::function<int32_t(int32_t)> hul;
  std::function<int32_t(int32_t)> internal;
};
// clang-format off
#define FORWARDED(Op, ...)                                         \
  Forwarded{#Op,                                                   \
            [&](int32_t r) {                                       \
              (void)r;                                             \
              return quvQonManagerHul##Op(__VA_ARGS__);            \
            },                                                     \
            [&](int32_t r) {                                       \
              (void)r;                                             \
              return quvQonManagerInt##Op(__VA_ARGS__);            \
            }}
// clang-format on

TEST_F(HulInterfaceTest, TheInternalFamilyForwardsEveryCall) {
  // Every lambda captures these locals by reference. The hul and internal calls of one entry write
  // the same outputs, the later one over the earlier.
  QuvQonId qonId = {};
  QuvQonCountryCode country = {};
  QuvQonManagerUserInfo info[2] = {};
  int32_t num = 0;
  uint64_t accountId = kAccountId;
  char mAccount[QUV_QON_MACCOUNT_ID_SIZE] = {};
  QuvQonMAccountId mAccountKey = {};
  std::strcpy(mAccountKey.data, "m-account-1");
  QuvQonAccessToken access = {};
  QuvQonIdToken idToken = {};
  char ticket[64] = {};
  uint32_t len = sizeof ticket;
  int32_t userId = 0;
  QuvQonSigninState state = 0;
  QuvQonGildMemberType member = 0;
  QuvQonManagerQonEnv env = {};
  QuvQonManagerServerError error = {};
  QuvQonAuthorizationCode code = {};
  char language[16] = {};
  int8_t age = 0;
  QuvQonParentalControlInfo parental = {};
  // This points at online_, so each id-taking call sees the "Player_One" set in SetUp.
  const QuvQonOnlineId* id = &online_;
  const int32_t gone = 0x10000100;
  // Each table() call builds a new vector. Inside the macro arguments, `r` is the lambda's own
  // parameter, the request id the loop hands in.
  auto table = [&]() -> std::vector<Forwarded> {
    return {
        FORWARDED(GetOnlineId, kUser, &online_),
        FORWARDED(GetQonId, kUser, &qonId),
        FORWARDED(GetAccountCountry, id, &country),
        FORWARDED(OnlineId2QonId, id, &qonId),
        FORWARDED(GetUserInfo, id, info),
        FORWARDED(GetUserState, id, &state),
        FORWARDED(GetUserNum, 0x1F, &num),
        FORWARDED(GetUserList, 0x1F, info, 2, &num),
        FORWARDED(GetAccountId, id, &accountId),
        FORWARDED(GetMAccountId, id, mAccount),
        FORWARDED(GetHulTokenNB, id, &access, &idToken),
        FORWARDED(GetTicketNB, &qonId, nullptr, &len),
        FORWARDED(OnlineId2UserId, id, &userId),
        FORWARDED(QonId2UserId, &qonId, &userId),
        FORWARDED(AccountId2UserId, &accountId, &userId),
        FORWARDED(MAccountId2UserId, &mAccountKey, &userId),
        FORWARDED(GetSigninState, kUser, &state),
        FORWARDED(GetActiveSigninState, kUser, &state),
        FORWARDED(GetGildMemberTypeNB, id, &member),
        FORWARDED(GetQonEnv, &env),
        FORWARDED(Signout, gone),
        FORWARDED(UserSignout, nullptr),
        FORWARDED(Unbind, gone),
        FORWARDED(CreateRequest),
        FORWARDED(DeleteRequest, r),
        FORWARDED(AbortRequest, r),
        FORWARDED(GetServerError, r, &error),
        FORWARDED(ClearUsedFlag, r),
        FORWARDED(SetTimeout, r, 1, 1000000, 1000000, 1000000, 1000000),
        FORWARDED(GetHulToken, r, id, &access, &idToken),
        FORWARDED(UpdateHulToken, r, nullptr, &access, &idToken),
        FORWARDED(GetWebAppToken, r, id, &access, &idToken),
        FORWARDED(GetTicket, r, &qonId, ticket, &len),
        FORWARDED(Signin, r, -1),
        FORWARDED(UserSignin, r, nullptr),
        FORWARDED(CheckSignin, r, nullptr),
        FORWARDED(GetAuthorizationCode, r, id, &client_, nullptr, nullptr, &code),
        FORWARDED(GetGildMemberType, r, gone, &member),
        FORWARDED(GetAccountLanguage, r, id, language),
        FORWARDED(GetParentalControlInfo, r, id, &age, &parental),
    };
  };
  // The size check catches an entry dropped from the table, which the loops would otherwise skip
  // silently.
  ASSERT_EQ(table().size(), 40u);
  // Before the start: "not initialised", but for the arguments that are tested first.
  for (const Forwarded& f : table()) {
    SCOPED_TRACE(f.name);
    int32_t expected = std::string(f.name) == "GetTicketNB" ? 0 : kNotInit;
    // Before the start, GetTicketNB checks its qon id ahead of the initialised flag. A null id
    // gives kInvalid, while the table's non-null id reaches "not initialised".
    if (std::string(f.name) == "GetTicketNB") {
      EXPECT_EQ(quvQonManagerIntGetTicketNB(nullptr, nullptr, &len), kInvalid);
      expected = kNotInit;
    }
    // Only the internal family is called here. Request 1 is arbitrary, since no request manager
    // exists yet.
    EXPECT_EQ(f.internal(1), expected);
  }
  // OnlineId2QonId likewise rejects a null online id before looking at the flag.
  EXPECT_EQ(quvQonManagerIntOnlineId2QonId(nullptr, &qonId), kInvalid);

  // Started, with a signed-in user whose token the cache holds: the same answers from both.
  mAccountId_ = "m-account-1";
  Start();
  SignedIn(true);
  // With the fixed user's qon id, QonId2UserId and the ticket calls find the signed-in user.
  qonId = fixed_.id;
  for (const Forwarded& f : table()) {
    SCOPED_TRACE(f.name);
    // Each call gets a fresh request, so the hul call's use of a request cannot change what the
    // internal call sees.
    int32_t first = Request();
    int32_t second = Request();
    int32_t a = f.hul(first);
    int32_t b = f.internal(second);
    // Two CreateRequest calls return different ids, so only their positivity is compared. The
    // extra requests are then deleted.
    if (std::string(f.name) == "CreateRequest") {
      EXPECT_GT(a, 0);
      EXPECT_GT(b, 0);
      for (int32_t made : {a, b}) EXPECT_EQ(quvQonManagerHulDeleteRequest(made), 0);
    } else {
      EXPECT_EQ(a, b);
    }
    // The DeleteRequest entry has already removed both requests, and a second delete would fail.
    if (std::string(f.name) != "DeleteRequest") {
      for (int32_t used : {first, second}) EXPECT_EQ(quvQonManagerHulDeleteRequest(used), 0);
    }
  }
  // These values are what the loop's last writers left: GetMAccountId, the *2UserId lookups and
  // GetQonEnv.
  EXPECT_STREQ(mAccount, "m-account-1");
  EXPECT_EQ(userId, kUser);
  EXPECT_STREQ(env.name, "np");
  EXPECT_EQ(quvQonManagerIntIsSystem(), 1);
  quvQonManagerIntStartSystemMode();
  // The handed-out token and ticket are wiped, so no copy of them stays in this frame.
  explicit_bzero(&access, sizeof access);
  explicit_bzero(&idToken, sizeof idToken);
  explicit_bzero(ticket, sizeof ticket);
}

TEST_F(HulInterfaceTest, ChecksAndCachedQueries) {
  // Before the start there is no user state to update, and the call still answers 0.
  EXPECT_EQ(quvQonManagerHulUpdateLocalUserState(), 0) << "nothing before the start";
  Start();
  // Required arguments, before anything is touched.
  QuvQonAccessToken access = {};
  QuvQonIdToken idToken = {};
  uint32_t len = 0;
  int32_t req = Request();
  // Each call must give kInvalid on its arguments alone, before the request or any user is
  // touched.
  const std::pair<const char*, std::function<int32_t()>> refusals[] = {
      {"online id out", [&] { return quvQonManagerHulGetOnlineId(kUser, nullptr); }},
      {"user info", [&] { return quvQonManagerHulGetUserInfo(&online_, nullptr); }},
      {"user list max 0",
       [&] {
         QuvQonManagerUserInfo list[1];
         int32_t num = 0;
         // A capacity of 0 is refused even with a valid list and count pointer.
         return quvQonManagerHulGetUserList(0x1F, list, 0, &num);
       }},
      {"m account", [&] { return quvQonManagerHulGetMAccountId(nullptr, nullptr); }},
      {"gild NB", [&] { return quvQonManagerHulGetGildMemberTypeNB(&online_, nullptr); }},
      {"ticket NB", [&] { return quvQonManagerHulGetTicketNB(nullptr, nullptr, &len); }},
      {"server error", [&] { return quvQonManagerHulGetServerError(req, nullptr); }},
      {"hul token", [&] { return quvQonManagerHulGetHulToken(req, &online_, &access, nullptr); }},
      {"signin -1", [&] { return quvQonManagerHulSignin(req, -1); }},
      {"validate -1",
       [&] { return quvQonManagerHulValidateCredential(req, -1, &login_, &password_); }},
      {"bind",
       [&] { return quvQonManagerHulBind(req, 0, nullptr, &login_, nullptr, nullptr, nullptr); }},
      {"code",
       [&] {
         QuvQonAuthorizationCode code;
         return quvQonManagerHulGetAuthorizationCode(req, &online_, &client_, nullptr, "s", &code);
       }},
  };
  for (const auto& [name, call] : refusals) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), kInvalid);
  }
  // None of them touched the request: it still carries a blocking operation.
  SignedIn(true);
  EXPECT_EQ(quvQonManagerHulGetHulToken(req, &online_, &access, &idToken), 0);
  EXPECT_STREQ(access.token, kCachedAccess);
  // No server request was sent: the token in the cache is still valid.
  EXPECT_TRUE(Requests().empty()) << "from the cache";
  // A request the blocking-request manager does not hold.
  EXPECT_EQ(quvQonManagerHulGetHulToken(0x7FFF0000, &online_, &access, &idToken), kNotInit);

  // The master account id: empty is "not available", the output untouched.
  char mAccount[QUV_QON_MACCOUNT_ID_SIZE];
  // The 'x' fill shows whether the call writes anything.
  std::memset(mAccount, 'x', sizeof mAccount);
  // No master id was set in this test, so the call reports it missing and leaves the buffer as it
  // was.
  EXPECT_EQ(quvQonManagerHulGetMAccountId(&online_, mAccount),
            QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID);
  EXPECT_EQ(mAccount[0], 'x');
  QuvQonGildMemberType member = 77;
  // A null online id gives 0, and member keeps its 77.
  EXPECT_EQ(quvQonManagerHulGetGildMemberTypeNB(nullptr, &member), 0);
  EXPECT_EQ(member, 77);

  // The user's records.
  QuvQonManagerUserInfo info = {};
  EXPECT_EQ(quvQonManagerHulGetUserInfo(&online_, &info), 0);
  EXPECT_EQ(info.userId, kUser);
  EXPECT_EQ(info.accountId, kAccountId);
  QuvQonId qonId = {};
  EXPECT_EQ(quvQonManagerHulOnlineId2QonId(&online_, &qonId), 0);
  EXPECT_EQ(std::memcmp(&qonId, &fixed_.id, sizeof qonId), 0);
  int32_t num = 0;
  EXPECT_EQ(quvQonManagerHulGetUserNum(QUV_QON_MANAGER_USER_FILTER_ACTIVE, &num), 0);
  EXPECT_EQ(num, 1);
  // The birth date is seeded with nonzero values, so year 0 shows the call wrote it.
  QuvQonManagerDateOfBirth birth = {1, 1, 1};
  EXPECT_EQ(quvQonManagerHulGetAccountDateOfBirth(&online_, &birth), 0);
  EXPECT_EQ(birth.year, 0);
  // The value 9 is overwritten with 0, so the call did write.
  uint8_t sub = 9;
  EXPECT_EQ(quvQonManagerHulIsSubAccount(&online_, &sub), 0);
  EXPECT_EQ(sub, 0);
  QuvQonOnlineId unknown = {};
  std::strcpy(unknown.data, "Nobody");
  uint64_t accountId = 0;
  EXPECT_EQ(quvQonManagerHulGetAccountId(&unknown, &accountId), QUV_QON_MANAGER_ERROR_NO_SUCH_USER);

  // The content-restriction list.
  QuvQonAgeRestriction list[3] = {};
  // A negative count, the large count and a null list with count 2 are each refused.
  EXPECT_EQ(_quvQonManagerIntSetContentRestriction(0, -1, list), kInvalid);
  EXPECT_EQ(_quvQonManagerIntSetContentRestriction(0, 0x20000000, list), kInvalid);
  EXPECT_EQ(_quvQonManagerIntSetContentRestriction(0, 2, nullptr), kInvalid);
  // The heap in use before the set is recorded, so growth after it shows the list took heap.
  uint32_t inUse = HeapInUse();
  EXPECT_EQ(_quvQonManagerIntSetContentRestriction(0, 3, list), 0);
  EXPECT_GT(HeapInUse(), inUse);
  // A count of 0 with a null list clears the list. The heap drops back to its earlier level.
  EXPECT_EQ(_quvQonManagerIntSetContentRestriction(0, 0, nullptr), 0);
  EXPECT_EQ(HeapInUse(), inUse) << "the old list freed";
  EXPECT_EQ(_quvQonManagerIntSetContentRestriction(0, 3, list), 0);  // freed at term
  explicit_bzero(&access, sizeof access);
  explicit_bzero(&idToken, sizeof idToken);
}

TEST_F(HulInterfaceTest, BlockingOperationsThroughTheAccountServer) {
  Start();
  SignedIn(true, 5);  // the cached token counts as expired
  QuvQonAccessToken access = {};
  QuvQonIdToken idToken = {};
  int32_t req = Request();
  // The cached token is expired, so the call goes to the account server and returns the route's
  // token texts.
  EXPECT_EQ(quvQonManagerHulGetHulToken(req, &online_, &access, &idToken), 0);
  EXPECT_STREQ(access.token, kAccessText);
  EXPECT_STREQ(idToken.token, kIdText);
  // Between blocking calls the tests clear the request's used flag before reusing the same
  // request.
  EXPECT_EQ(quvQonManagerHulClearUsedFlag(req), 0);
  QuvQonId qonId = fixed_.id;
  uint32_t len = 0;
  // A null buffer with len 0 asks only for the size. len comes back as strlen(kTicketBytes).
  EXPECT_EQ(quvQonManagerHulGetTicket(req, &qonId, nullptr, &len), 0);
  EXPECT_EQ(len, std::strlen(kTicketBytes));
  EXPECT_EQ(quvQonManagerHulClearUsedFlag(req), 0);
  char ticket[64] = {};
  // len is set to the buffer's capacity before the copying call.
  len = sizeof ticket;
  EXPECT_EQ(quvQonManagerHulGetTicket(req, &qonId, ticket, &len), 0);
  EXPECT_STREQ(ticket, kTicketBytes);
  EXPECT_EQ(quvQonManagerHulClearUsedFlag(req), 0);
  QuvQonGildMemberType member = 0;
  EXPECT_EQ(quvQonManagerHulGetGildMemberType(req, kUser, &member), 0);
  EXPECT_EQ(member, 2) << "trial";
  QuvQonManagerServerError error;
  // The 0x7F fill makes errorFlag 0 a sign that the call wrote the struct.
  std::memset(&error, 0x7F, sizeof error);
  EXPECT_EQ(quvQonManagerHulGetServerError(req, &error), 0);
  EXPECT_EQ(error.errorFlag, 0);
  EXPECT_EQ(quvQonManagerHulDeleteRequest(req), 0);
  // Once deleted, the request id is refused as an argument.
  EXPECT_EQ(quvQonManagerHulGetServerError(req, &error), kInvalid);
  explicit_bzero(&access, sizeof access);
  explicit_bzero(&idToken, sizeof idToken);
  explicit_bzero(ticket, sizeof ticket);
}

TEST_F(HulInterfaceTest, ABlockedCallEndsByAbortAndByTerm) {
  Start();
  // Abort runs first because the term pass leaves the manager ended. TearDown then skips its own
  // term.
  for (bool term : {false, true}) {
    SCOPED_TRACE(term ? "term" : "abort");
    SignedIn(true, 5);
    // Every route answers 200 with a token body but stalls partway, so the token call blocks
    // inside the server exchange.
    AllRoutes(200, TokenBody(), R"(, "stall": 10)");
    // The stall count is taken before the call. WaitForStall returns once one more stall is seen,
    // or once the caller has finished.
    size_t stalls = Stalls();
    int32_t req = Request();
    // The thread writes rc, and rc is read only after join.
    std::atomic<bool> done{false};
    int32_t rc = 0;
    std::thread caller([&] {
      QuvQonAccessToken access = {};
      QuvQonIdToken idToken = {};
      rc = quvQonManagerHulGetHulToken(req, &online_, &access, &idToken);
      done = true;
    });
    ASSERT_TRUE(WaitForStall(stalls, done));
    EXPECT_FALSE(done) << "the call waits for the rest of the answer";
    if (term) {
      // The service pointer is cleared before term, as in TearDown.
      svc_ = nullptr;
      EXPECT_EQ(quvQonManagerHulTerm(), 0);
      // Term waits until every caller has left the interface, so the blocked call has returned by
      // now.
      EXPECT_TRUE(done) << "term returns after the caller has left";
      // After term the gate is closed, and new calls report "not initialised".
      EXPECT_EQ(quvQonManagerHulCreateRequest(), kNotInit);
    } else {
      EXPECT_EQ(quvQonManagerHulAbortRequest(req), 0);
    }
    EXPECT_TRUE(quvtest::WaitForDone(done));
    caller.join();
    // Both the abort and the term end the blocked call as cancelled.
    EXPECT_EQ(rc, kCancelled);
    // Only the abort pass still has a request manager holding req to delete.
    if (!term) {
      EXPECT_EQ(quvQonManagerHulDeleteRequest(req), 0);
    }
  }
}

}  // namespace
