// The account request core: life cycle, the request operations and the accessors over results of
// every kind; the fixed-answer operations; the subscription queries against the scripted account
// server, with the request's time-outs and an abort from another thread in a stalled exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/quv_regmgr.h"
#include "qon/common/auth/account_server_fixture.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/quv_qon_util.h"
#include "tests/support/log_capture.h"
#include "tools/regwriter.h"

namespace {

constexpr int32_t kInvalid = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
constexpr int32_t kNotInit = QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
constexpr int32_t kNoMemory = QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;

uint32_t HeapInUse() {
  QuvQonAllocator* allocator = _quvQonManagerGetQonMemAllocator(0);
  QuvQonHeapStat stat = {};
  quvQonHeapGetStat(&static_cast<QuvQonManagerMemoryConfig*>(allocator->user)->heap, &stat);
  return stat.inUse;
}

// Attaches a cleared result of the kind with the code.
template <class Result>
Result* Attach(int32_t reqId, int32_t code) {
  // Placement new draws the result from manager memory 0, so it counts in HeapInUse. The tests
  // never free an attached result, and the heap check in TearDown expects the request teardown to
  // release it.
  auto* result = new (*_quvQonManagerGetQonMemAllocator(0)) Result();
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a helper that returns a value. On
  // failure the pointer is still returned, so the caller goes on writing into an unattached
  // result.
  EXPECT_EQ(_quvQonManagerRequestSetResult(reqId, code, result), 0);
  return result;
}

class ManagerCoreTest : public ::testing::Test {
 protected:
  // Memory 0 must exist before init, because HeapInUse and Attach reach the heap through allocator
  // 0.
  void SetUp() override {
    ASSERT_EQ(
        _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName), 0);
    ASSERT_EQ(quvQonManagerCoreInit(), 0);
  }
  void TearDown() override {
    // Order matters: the core and the request list are ended before the heap is measured.
    // HeapInUse reads through allocator 0, so it has to run before _quvQonManagerDestroyMemory
    // removes that memory.
    quvQonManagerCoreTerm();
    // BeforeInitOnlyTheForwardingCallsWork ends the core itself and rebuilds the request list
    // alone, so TearDown ends the list as a separate step.
    _quvQonManagerTermRequestList();
    EXPECT_EQ(HeapInUse(), 0u);
    // Swallows whatever destroying the memory logs, so it does not show in the test output.
    quvtest::LogCapture quiet;
    _quvQonManagerDestroyMemory(0);
    // Clears the cached environment name, so the next test starts from whatever registry it
    // writes.
    quvQonUtilResetEnvCacheForTest();
  }
  // The registry with an environment name (the current scheme) or without one (the old).
  void Env(const std::string& env) {
    // Without this reset the lookup would keep the name cached from an earlier Env call, and the
    // scheme switch in TicketsUnderTheCurrentSchemeOnly would not be seen.
    quvQonUtilResetEnvCacheForTest();
    quvtools::RegImage image;
    // An empty name writes no entry at all rather than an empty value, and that is what selects
    // the old scheme.
    if (!env.empty()) image.entries.push_back(quvtools::StrEntry(kQuvQonRegKeyEnv, env));
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    // The registry module is started after the image is written, so it reads the new entries.
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }
  // Temporary root under which the registry path is resolved, kept separate for each test.
  quvtest::TempRoot root_;
};

TEST_F(ManagerCoreTest, LifeCycle) {
  {
    quvtest::LogCapture log;
    EXPECT_EQ(quvQonManagerCoreInit(), QUV_QON_MANAGER_ERROR_ALREADY_CREATED);
    EXPECT_EQ(log.Text(), "[QonMgrCore\t] quvQonManagerCoreInit() Already initialized\n");
  }
  // Request ids count up from 0x10000001 in creation order, and plain and login requests share one
  // sequence.
  EXPECT_EQ(quvQonManagerCoreCreateRequest(), 0x10000001);
  EXPECT_EQ(quvQonManagerCoreCreateLoginRequest(4), 0x10000002);
  EXPECT_EQ(_quvQonManagerRequestIsLoginRequest(0x10000002), 1);
  int32_t user = 0;
  EXPECT_EQ(_quvQonManagerRequestGetLocalUserId(0x10000001, &user), 0);
  // A plain request reports local user -1, since it is created with no user.
  EXPECT_EQ(user, -1);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(0x10000001), 0);
  // The second delete is refused because the first one removed the id from the list.
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(0x10000001), kInvalid);
  // Term succeeds even though 0x10000002 is still alive.
  EXPECT_EQ(quvQonManagerCoreTerm(), 0);
  EXPECT_EQ(HeapInUse(), 0u) << "term deletes the requests left";
  EXPECT_EQ(quvQonManagerCoreTerm(), kNotInit);
  // TearDown's own Term then closes this second initialization.
  EXPECT_EQ(quvQonManagerCoreInit(), 0) << "the pair repeats";
}

// Before init every operation answers 0x80550002 and leaves the request as it was, while the
// forwarding calls and the accessors work on a request that exists.
TEST_F(ManagerCoreTest, BeforeInitOnlyTheForwardingCallsWork) {
  // Ending the core and rebuilding only the request list leaves requests able to exist while the
  // core reports not initialized.
  ASSERT_EQ(quvQonManagerCoreTerm(), 0);
  ASSERT_EQ(_quvQonManagerInitRequestList(), 0);
  // Created through the list directly, since the core's create call is refused here.
  int32_t id = _quvQonManagerCreateRequest(-1, 0);
  bool flag = true;
  QuvQonManagerSystemUpdateLevel level = 0;
  QuvQonAccessToken access = {};
  QuvQonTitleToken title = {};
  // A braced list evaluates its elements left to right, so each call runs once, in order, before
  // the loop checks that every one answered kNotInit.
  for (int32_t rc : {quvQonManagerCoreCreateRequest(), quvQonManagerCoreCreateLoginRequest(1),
                     quvQonManagerCoreDeleteRequest(id), quvQonManagerCorePfAuth(id, 0),
                     quvQonManagerCoreCheckTitlePatch(id, "", "", "", false, &flag, &flag),
                     quvQonManagerCoreCheckSystemUpdate(id, 3, "", false, &flag, &level),
                     quvQonManagerCoreValidateQrCodeSession(id, nullptr, nullptr),
                     quvQonManagerCoreGetGildMemberType(id, &access),
                     quvQonManagerCoreCheckGild(id, 1, &title, &access, &flag)}) {
    EXPECT_EQ(rc, kNotInit);
  }
  // Neither the used flag nor a result was set by the refused calls.
  EXPECT_EQ(quvQonManagerCoreRequestIsUsed(id), 0);
  EXPECT_EQ(quvQonManagerCoreRequestIsSetResult(id), 0);
  EXPECT_TRUE(flag) << "outputs untouched";
  EXPECT_EQ(level, 0);

  int32_t code = 0;
  // The result code is stored on the request itself, so setting and reading it needs no core.
  EXPECT_EQ(quvQonManagerCoreSetResultCode(id, -77), 0);
  EXPECT_EQ(quvQonManagerCoreGetResultCode(id, &code), 0);
  EXPECT_EQ(code, -77);
  // The five arguments are the retry count, then the resolve, connect, send and receive time-outs,
  // as the checks below read them back.
  EXPECT_EQ(quvQonManagerCoreSetTimeout(id, 2, 3, 4, 5, 6), 0);
  QuvQonManagerRequest* r = nullptr;
  // The lookup takes a reference, which is released below with _quvQonManagerDecrementRequestRef.
  ASSERT_EQ(_quvQonManagerGetRequest(id, &r), 0);
  EXPECT_EQ(r->resolveRetry, 2) << "the time-outs kept in the caller's order";
  EXPECT_EQ(r->resolveTimeout, 3u);
  EXPECT_EQ(r->connectTimeout, 4u);
  EXPECT_EQ(r->sendTimeout, 5u);
  EXPECT_EQ(r->recvTimeout, 6u);
  _quvQonManagerDecrementRequestRef(r);
  // Abort only marks the request, and the abort check then reports it as aborted.
  EXPECT_EQ(quvQonManagerCoreAbortRequest(id), 0);
  EXPECT_EQ(_quvQonManagerRequestCheckAbortAndCanceled(id), kQuvQonManagerErrorAborted);
  // Attached by hand, because the PfAuth operation itself is refused before init.
  Attach<QuvQonManagerCoreResultPfAuth>(id, 0);
  EXPECT_EQ(quvQonManagerCorePfAuthGetResult(id, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(quvQonManagerCoreGetTitleToken(id, nullptr, nullptr, 0, nullptr, nullptr), 0)
      << "the title token answers 0 even before init";
}

// The accessors' rule over a table of requests and results.
TEST_F(ManagerCoreTest, AccessorsWriteTheCodeThenTestTheResult) {
  // none holds only a stored code, -3, and never a result. app holds a type-10 result with code 5
  // and known token strings.
  int32_t none = quvQonManagerCoreCreateRequest();
  ASSERT_EQ(quvQonManagerCoreSetResultCode(none, -3), 0);
  int32_t app = quvQonManagerCoreCreateRequest();
  auto* appResult = Attach<QuvQonManagerCoreResultGetAppAccessToken>(app, 5);
  std::strcpy(appResult->m_accessToken.token, "app-access");
  std::strcpy(appResult->m_idToken.token, "app-id");

  // An id not in the list: nothing written.
  int32_t code = 1234;
  QuvQonAccessToken access;
  // Filled with 0x41 so that a buffer the accessor never wrote can be recognized.
  std::memset(&access, 0x41, sizeof access);
  // 0x10000009 was never created in this test, since only three requests are. The lookup fails
  // before anything is written, so code keeps 1234.
  EXPECT_EQ(quvQonManagerCoreUpdateAccessTokenResult(0x10000009, &code, &access, nullptr, nullptr,
                                                     nullptr, nullptr),
            kInvalid);
  EXPECT_EQ(code, 1234);
  // Id 0 is refused the same way as an unknown id.
  EXPECT_EQ(quvQonManagerCoreBindGetResult(0, &code, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr),
            kInvalid);
  EXPECT_EQ(code, 1234);

  // No result: the code written, then refused.
  struct NoResult {
    const char* name;
    int32_t rc;
  } const noResults[] = {
      {"Bind", quvQonManagerCoreBindGetResult(none, &code, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr)},
      {"PfAuth", quvQonManagerCorePfAuthGetResult(none, &code)},
      {"CheckGild", quvQonManagerCoreCheckGildGetResult(none, &code, nullptr)},
      {"AuthCode", quvQonManagerCoreGetAuthorizationCodeGetResult(none, &code, nullptr)},
  };
  for (const NoResult& c : noResults) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rc, kInvalid);
  }
  EXPECT_EQ(code, -3);

  // A type-10 result: the type-2 accessor refuses after the code; Bind's copies access and id.
  code = 0;
  // The access-token accessor accepts only type 2. It writes the stored 5 into code and then
  // refuses app's type 10.
  EXPECT_EQ(quvQonManagerCoreUpdateAccessTokenResult(app, &code, &access, nullptr, nullptr, nullptr,
                                                     nullptr),
            kQuvQonManagerErrorWrongType);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(access.token[0], 0x41) << "untouched";
  QuvQonSsoToken sso;
  std::memset(&sso, 0x42, sizeof sso);
  QuvQonIdToken id = {};
  QuvQonFixedAccountInfo fixed;
  std::memset(&fixed, 0x43, sizeof fixed);
  // Bind's accessor accepts type 10 and copies only the fields that type carries. Outputs the
  // result does not hold keep their fill bytes, 0x42 and 0x43.
  EXPECT_EQ(
      quvQonManagerCoreBindGetResult(app, &code, &sso, &access, &id, &fixed, nullptr, nullptr), 0);
  EXPECT_STREQ(access.token, "app-access");
  EXPECT_STREQ(id.token, "app-id");
  EXPECT_EQ(sso.token[0], 0x42) << "a result without an SSO token leaves it";
  EXPECT_EQ(fixed.mAccountId[0], 0x43);
  QuvQonManagerCoreResultType type = QuvQonManagerCoreResultType(0);
  EXPECT_EQ(quvQonManagerCoreRequestGetResultType(app, &type), 0);
  EXPECT_EQ(type, kQuvQonResultGetAppAccessToken);
  // GetResultType needs both a result on the request and a non-null output.
  EXPECT_EQ(quvQonManagerCoreRequestGetResultType(none, &type), kInvalid);
  EXPECT_EQ(quvQonManagerCoreRequestGetResultType(app, nullptr), kInvalid);

  // Temporary tokens: type 10 holds an access token and no SSO token.
  QuvQonAccessToken replacement = {};
  std::strcpy(replacement.token, "replaced");
  // The temporary setter stores both the code 9 and the token in the type-10 result, and the
  // getter returns both.
  EXPECT_EQ(quvQonManagerCoreSetTemporaryAccessToken(app, 9, &replacement), 0);
  EXPECT_EQ(quvQonManagerCoreGetTemporaryAccessToken(app, &code, &access), 0);
  EXPECT_EQ(code, 9);
  EXPECT_STREQ(access.token, "replaced");
  // The SSO output is zeroed before the type check refuses, so the caller never sees the 0x42
  // fill.
  EXPECT_EQ(quvQonManagerCoreGetTemporarySsoToken(app, &sso), kInvalid);
  EXPECT_EQ(sso.token[0], 0) << "cleared first";

  // Type 8 holds no access token: the code is written (and stored), the token zeroed.
  int32_t authCode = quvQonManagerCoreCreateRequest();
  Attach<QuvQonManagerCoreResultGetAuthorizationCode>(authCode, 8);
  std::memset(&access, 0x44, sizeof access);
  // Type 8 carries no access token: the code 8 is written out and the token zeroed, expiry
  // included, before the refusal.
  EXPECT_EQ(quvQonManagerCoreGetTemporaryAccessToken(authCode, &code, &access), kInvalid);
  EXPECT_EQ(code, 8);
  EXPECT_EQ(access.token[0], 0);
  EXPECT_EQ(access.expiry, 0u);
  // With a result present, the setter stores code 10 even though it then refuses the token. With
  // no result, as on none, nothing is stored and -3 remains.
  EXPECT_EQ(quvQonManagerCoreSetTemporaryAccessToken(authCode, 10, &replacement), kInvalid);
  EXPECT_EQ(quvQonManagerCoreGetResultCode(authCode, &code), 0);
  EXPECT_EQ(code, 10) << "the code stored before the refusal";
  EXPECT_EQ(quvQonManagerCoreSetTemporaryAccessToken(none, 11, &replacement), kInvalid);
  EXPECT_EQ(quvQonManagerCoreGetResultCode(none, &code), 0);
  EXPECT_EQ(code, -3) << "no result: the code not stored";

  // The server error of the result.
  QuvQonManagerServerError error;
  // The output is cleared before the refusal. With a result present, the server error kept in the
  // result is copied out, so setting 404 on appResult shows through.
  std::memset(&error, 0x45, sizeof error);
  EXPECT_EQ(quvQonManagerCoreGetServerError(none, &error), kInvalid);
  EXPECT_EQ(error.httpStatus, 0) << "cleared first";
  appResult->m_serverError.httpStatus = 404;
  EXPECT_EQ(quvQonManagerCoreGetServerError(app, &error), 0);
  EXPECT_EQ(error.httpStatus, 404);

  // The title token: the stored code when it is negative, else the accessor's own refusal.
  QuvQonTitleToken title = {};
  // none's stored code -3 is negative, so it is returned as is. app's code 5 is not negative, so
  // the accessor's own wrong-type refusal comes back instead.
  EXPECT_EQ(quvQonManagerCoreGetTitleTokenGetResult(none, &code, &title), -3);
  EXPECT_EQ(quvQonManagerCoreGetTitleTokenGetResult(app, &code, &title),
            kQuvQonManagerErrorWrongType);
  EXPECT_EQ(quvQonManagerCoreGetTitleTokenGetResult(0x10000009, &code, &title), kInvalid);
}

TEST_F(ManagerCoreTest, RedirectTextNeedsRoomForItsTerminator) {
  int32_t id = quvQonManagerCoreCreateRequest();
  auto* result = Attach<QuvQonManagerCoreResultGetAuthorizationCodeRedirect>(id, 0);
  const std::string text = "zirun://local/hul?code=abc";
  // The redirect is held without a terminator: its size is the text length, 26 characters.
  result->m_redirectSize = uint32_t(text.size());
  result->m_redirect = static_cast<char*>(_quvQonManagerDefaultMallocImpl(result->m_redirectSize));
  std::memcpy(result->m_redirect, text.data(), text.size());
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  int32_t code = -1;
  // A 26-byte buffer leaves no room for the terminator, so the call is refused with kNoMemory and
  // the buffer is left untouched. A 27-byte buffer takes the text plus the terminator.
  EXPECT_EQ(quvQonManagerCoreGetAuthorizationCodeRedirectGetResult(id, &code, uint32_t(text.size()),
                                                                   buffer),
            kNoMemory);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(quvQonManagerCoreGetAuthorizationCodeRedirectGetResult(
                id, &code, uint32_t(text.size() + 1), buffer),
            0);
  EXPECT_EQ(std::string(buffer), text);
  EXPECT_EQ(code, 0);
}

// Tickets are handed out under the current scheme only, and only when they fit.
TEST_F(ManagerCoreTest, TicketsUnderTheCurrentSchemeOnly) {
  // both carries an access token and a 5-byte ticket. only carries a 3-byte ticket alone. Neither
  // ticket is terminated.
  int32_t both = quvQonManagerCoreCreateRequest();
  auto* r3 = Attach<QuvQonManagerCoreResultUpdateAccessTokenAndTicket>(both, 0);
  std::strcpy(r3->m_accessToken.token, "access-3");
  r3->m_ticket.length = 5;
  std::memcpy(r3->m_ticket.data, "TICKT", 5);
  int32_t only = quvQonManagerCoreCreateRequest();
  auto* r4 = Attach<QuvQonManagerCoreResultUpdateTicket>(only, 0);
  r4->m_ticket.length = 3;
  std::memcpy(r4->m_ticket.data, "abc", 3);

  Env("");  // old scheme
  uint32_t len = 99;
  uint8_t buf[8] = {};
  int32_t code = -1;
  // Under the old scheme the ticket accessors succeed but write neither the length nor the buffer,
  // so 99 and the zeroed buffer remain. The access token is still copied.
  EXPECT_EQ(quvQonManagerCoreUpdateTicketGetResult(only, &code, sizeof buf, &len, buf), 0);
  EXPECT_EQ(len, 99u);
  EXPECT_EQ(buf[0], 0);
  QuvQonAccessToken access = {};
  EXPECT_EQ(quvQonManagerCoreUpdateAccessTokenAndTicketGetResult(
                both, &code, &access, nullptr, nullptr, nullptr, nullptr, sizeof buf, &len, buf),
            0);
  EXPECT_STREQ(access.token, "access-3");
  EXPECT_EQ(len, 99u);

  // Any non-empty environment name selects the current scheme, and the ticket and its length are
  // then handed out.
  Env("np");
  EXPECT_EQ(quvQonManagerCoreUpdateTicketGetResult(only, &code, sizeof buf, &len, buf), 0);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
  // A capacity of 4 is one short of the 5-byte ticket. The length is written first so the caller
  // learns the size needed, and then the call is refused. A capacity of exactly 5 fits, because no
  // terminator is added.
  EXPECT_EQ(quvQonManagerCoreUpdateAccessTokenAndTicketGetResult(
                both, &code, nullptr, nullptr, nullptr, nullptr, nullptr, 4, &len, buf),
            kNoMemory);
  EXPECT_EQ(len, 5u) << "the length written before the refusal";
  EXPECT_EQ(quvQonManagerCoreUpdateAccessTokenAndTicketGetResult(
                both, &code, nullptr, nullptr, nullptr, nullptr, nullptr, 5, &len, buf),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "TICKT");
  // The ticket-only accessor refuses the combined result type.
  EXPECT_EQ(quvQonManagerCoreUpdateTicketGetResult(both, &code, sizeof buf, &len, buf),
            kQuvQonManagerErrorWrongType);
}

TEST_F(ManagerCoreTest, FixedAnswers) {
  // System update: levels 2 and 3 answer, 1 and 4 are refused with no result, the request used.
  for (QuvQonManagerSystemUpdateLevel level : {2, 3, 1, 4}) {
    SCOPED_TRACE(level);
    int32_t id = quvQonManagerCoreCreateRequest();
    bool needed = true;
    QuvQonManagerSystemUpdateLevel answer = 0;
    bool accepted = level == 2 || level == 3;
    EXPECT_EQ(quvQonManagerCoreCheckSystemUpdate(id, level, "1.00", true, &needed, &answer),
              accepted ? 0 : kInvalid);
    EXPECT_FALSE(needed);
    EXPECT_EQ(answer, kQuvQonSystemUpdateLevelNone);
    EXPECT_EQ(quvQonManagerCoreRequestIsUsed(id), 1);
    EXPECT_EQ(quvQonManagerCoreRequestIsSetResult(id), accepted ? 1 : 0);
    int32_t code = -1;
    needed = true;
    answer = 0;
    // A refused level left the request with kInvalid as its stored code and no result, so the
    // accessor writes that code and then refuses. The accepted levels yield answer 6.
    EXPECT_EQ(quvQonManagerCoreCheckSystemUpdateGetResult(id, &code, &needed, &answer),
              accepted ? 0 : kInvalid);
    EXPECT_EQ(code, accepted ? 0 : kInvalid);
    if (accepted) {
      EXPECT_FALSE(needed);
      EXPECT_EQ(answer, 6);
    }
    // A used request refuses any further operation until its flag is cleared.
    EXPECT_EQ(quvQonManagerCorePfAuth(id, 0), kInvalid) << "used until cleared";
    EXPECT_EQ(quvQonManagerCoreRequestClearUsedFlag(id), 0);
    EXPECT_EQ(quvQonManagerCoreRequestIsUsed(id), 0);
    QuvQonManagerCoreResultType type;
    // Even for the accepted levels no result type remains after clearing, so clearing the flag
    // also drops the result.
    EXPECT_EQ(quvQonManagerCoreRequestGetResultType(id, &type), kInvalid);
    EXPECT_EQ(quvQonManagerCorePfAuth(id, 0), 0);
  }
  int32_t id = quvQonManagerCoreCreateRequest();
  bool b = false;
  QuvQonManagerSystemUpdateLevel l = 0;
  // A null required output or the invalid id 0 is refused before the request is looked up, so the
  // request is not marked used and the title patch below can still run on it.
  EXPECT_EQ(quvQonManagerCoreCheckSystemUpdate(id, 3, nullptr, false, nullptr, &l), kInvalid);
  EXPECT_EQ(quvQonManagerCoreCheckSystemUpdate(0, 3, nullptr, false, &b, &l), kInvalid);
  EXPECT_EQ(quvQonManagerCoreRequestIsUsed(id), 0) << "refused before the lookup";

  // Title patch with both outputs null: its result says false and false.
  EXPECT_EQ(quvQonManagerCoreCheckTitlePatch(id, "T", "V", "C", true, nullptr, nullptr), 0);
  bool first = true, second = true;
  int32_t code = -1;
  EXPECT_EQ(quvQonManagerCoreCheckTitlePatchGetResult(id, &code, &first, &second), 0);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  // A second operation on the used request: refused, the code stored, the result kept.
  EXPECT_EQ(quvQonManagerCorePfAuth(id, 0), kInvalid);
  EXPECT_EQ(quvQonManagerCoreCheckTitlePatchGetResult(id, &code, &first, &second), 0);
  EXPECT_EQ(code, kInvalid);

  // With both outputs given, both are written false.
  int32_t patch = quvQonManagerCoreCreateRequest();
  first = second = true;
  EXPECT_EQ(quvQonManagerCoreCheckTitlePatch(patch, "T", "V", "C", true, &first, &second), 0);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);

  int32_t pf = quvQonManagerCoreCreateRequest();
  // The second argument does not change the fixed answer: the result code is 0.
  EXPECT_EQ(quvQonManagerCorePfAuth(pf, 7), 0);
  EXPECT_EQ(quvQonManagerCorePfAuthGetResult(pf, &code), 0);
  EXPECT_EQ(code, 0);

  // The QR-code session always fails, with a zeroed type-6 result.
  int32_t qr = quvQonManagerCoreCreateRequest();
  uint64_t accountId = 77;
  // The account id output is not written on this failure, so it stays 77.
  EXPECT_EQ(quvQonManagerCoreValidateQrCodeSession(qr, nullptr, &accountId),
            kQuvQonManagerErrorQrCodeSession);
  EXPECT_EQ(accountId, 77u);
  QuvQonSsoToken sso;
  std::memset(&sso, 0x33, sizeof sso);
  QuvQonParentalControlInfo parental = {1, 1, 1};
  // The result exists even though the operation failed, and every field in it is zeroed: the 0x33
  // SSO fill and the parental values set to 1 come back as 0.
  EXPECT_EQ(quvQonManagerCoreValidateQrCodeSessionGetResult(qr, &code, &sso, nullptr, nullptr,
                                                            nullptr, nullptr, &parental),
            0);
  EXPECT_EQ(code, kQuvQonManagerErrorQrCodeSession);
  EXPECT_EQ(sso.token[0], 0);
  EXPECT_EQ(parental.chat, 0);

  // The title token: nothing done, so its accessor finds no result.
  int32_t title = quvQonManagerCoreCreateRequest();
  QuvQonTitleToken token = {};
  // Returns 0 without marking the request used or attaching a result.
  EXPECT_EQ(quvQonManagerCoreGetTitleToken(title, nullptr, nullptr, 0, nullptr, &token), 0);
  EXPECT_EQ(quvQonManagerCoreRequestIsUsed(title), 0);
  EXPECT_EQ(quvQonManagerCoreGetTitleTokenGetResult(title, &code, &token), kInvalid);

  // Member type with a null token: refused, the request used, a type-11 result holding 0.
  int32_t member = quvQonManagerCoreCreateRequest();
  // Refused, yet the request is still marked used and given a result whose member type is 0 and
  // whose code is kInvalid.
  EXPECT_EQ(quvQonManagerCoreGetGildMemberType(member, nullptr), kInvalid);
  EXPECT_EQ(quvQonManagerCoreRequestIsUsed(member), 1);
  QuvQonGildMemberType memberType = -1;
  EXPECT_EQ(quvQonManagerCoreGetGildMemberTypeGetResult(member, &code, &memberType), 0);
  EXPECT_EQ(code, kInvalid);
  EXPECT_EQ(memberType, 0);

  // An aborted request answers 0x80559b02 over its stored success.
  int32_t aborted = quvQonManagerCoreCreateRequest();
  ASSERT_EQ(quvQonManagerCoreAbortRequest(aborted), 0);
  // The operation reports the abort, but the result it stored holds code 0, and that is what the
  // accessor reads.
  EXPECT_EQ(quvQonManagerCorePfAuth(aborted, 0), kQuvQonManagerErrorAborted);
  EXPECT_EQ(quvQonManagerCorePfAuthGetResult(aborted, &code), 0);
  EXPECT_EQ(code, 0);
}

TEST_F(ManagerCoreTest, NoRoomForTheResult) {
  int32_t id = quvQonManagerCoreCreateRequest();
  std::vector<void*> fill;
  while (void* block = _quvQonManagerDefaultMallocImpl(512)) fill.push_back(block);
  {
    quvtest::LogCapture quiet;
    // The allocation failure is logged, and this capture keeps that line out of the test output.
    EXPECT_EQ(quvQonManagerCorePfAuth(id, 0), kNoMemory);
  }
  // Every block is returned so that TearDown's zero-in-use check holds.
  for (void* block : fill) _quvQonManagerDefaultFreeImpl(block);
  int32_t code = 0;
  EXPECT_EQ(quvQonManagerCoreGetResultCode(id, &code), 0);
  // The failure code is stored on the request even though no result could be attached, and the
  // request is left not used.
  EXPECT_EQ(code, kNoMemory);
  EXPECT_EQ(quvQonManagerCoreRequestIsUsed(id), 0);
}

using namespace quvtest::account;

// Keys of the scripted server's routes: the method and the path of the request line, without the
// query.
constexpr const char* kMemberTypePath = "GET /commerce/api/v1/users/me/vyrsubscriptions";
constexpr const char* kGildPath = "GET /commerce/api/v1/users/me/gildpass";

// The subscription queries over the scripted account server.
class ManagerCoreServerTest : public AccountServerTest {
 protected:
  void SetUp() override {
    AccountServerTest::SetUp();
    // If the base fixture skipped or failed, the core is never initialized. TearDown's Term then
    // answers nonzero, so it skips the heap check and the memory teardown.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string port = std::to_string(server_.port());
    // Points the auth and commerce host patterns at the scripted server's port, and the settings
    // are reloaded so the core's exchanges reach it.
    root_.WriteFile("/etc/yolcore.conf",
                    "qon_auth_host_pattern = auth-%s.wild.example.test:" + port +
                        "\nqon_commerce_host_pattern = shop-%s.wild.example.test:" + port + "\n",
                    0600);
    platform::settings::Reload();
    ASSERT_EQ(
        _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName), 0);
    ASSERT_EQ(quvQonManagerCoreInit(), 0);
    // The plus, slash and equals signs show that the Authorization header carries the token
    // exactly as written.
    std::strcpy(access_.token, "Acc+/Token=");
    // Every byte but the last is filled, and the last stays 0 from the zero initialization as the
    // terminator.
    std::memset(title_.data, 'x', sizeof title_.data - 1);
  }
  void TearDown() override {
    if (quvQonManagerCoreTerm() == 0) {
      EXPECT_EQ(HeapInUse(), 0u);
      quvtest::LogCapture quiet;
      _quvQonManagerDestroyMemory(0);
    }
    AccountServerTest::TearDown();
  }
  void Route(const std::string& key, const std::string& route) {
    // Wraps one route into a JSON object keyed by its request line. Each call replaces the earlier
    // routes, as the later refusal routes for kGildPath rely on.
    Routes("{\"" + key + "\": {" + route + "}}");
  }
  int32_t NewRequest() {
    int32_t id = quvQonManagerCoreCreateRequest();
    // Binds the request to the fixture's HTTP context and template, which the subscription
    // operations use for their exchange.
    EXPECT_EQ(_quvQonManagerRequestSetHttpCtxId(id, http_, template_), 0);
    return id;
  }
  QuvQonAccessToken access_ = {};
  QuvQonTitleToken title_ = {};
};

TEST_F(ManagerCoreServerTest, MemberTypeAndSubscriptionCheck) {
  // The body's "trial" comes back as member type 2.
  Route(kMemberTypePath, R"("status": 200, "body": "{\"member_type\":\"trial\"}")");
  int32_t id = NewRequest();
  EXPECT_EQ(quvQonManagerCoreGetGildMemberType(id, &access_), 0);
  int32_t code = -1;
  QuvQonGildMemberType type = 0;
  EXPECT_EQ(quvQonManagerCoreGetGildMemberTypeGetResult(id, &code, &type), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(type, 2);
  ASSERT_EQ(Requests().size(), 1u);
  // The access token is sent as a bearer token, unchanged.
  EXPECT_EQ(Requests()[0].Header("Authorization"), "Bearer Acc+/Token=");

  Route(kGildPath, R"("status": 200, "body": "{\"authorized\":true}")");
  int32_t gild = NewRequest();
  bool answer = false;
  // The answer is written directly by the operation and again by the accessor from the stored
  // result.
  EXPECT_EQ(quvQonManagerCoreCheckGild(gild, 1, &title_, &access_, &answer), 0);
  EXPECT_TRUE(answer);
  answer = false;
  EXPECT_EQ(quvQonManagerCoreCheckGildGetResult(gild, &code, &answer), 0);
  EXPECT_TRUE(answer);
  ASSERT_EQ(Requests().size(), 2u);
  // The feature argument 1 appears as the features query on the target.
  EXPECT_EQ(Requests()[1].target, "/commerce/api/v1/users/me/gildpass?features=ONLINE_MULTIPLAYER");

  // A refusal: its code, the server error kept in the result, the answer not written.
  Route(kGildPath, R"("status": 403, "body": "{\"code\":\"4162\",\"message\":\"not yours\"}")");
  // Clearing the used flag lets the same request run the operation again.
  ASSERT_EQ(quvQonManagerCoreRequestClearUsedFlag(gild), 0);
  answer = true;
  // The 403 body's code "4162" becomes the return value and the stored code. The answer output is
  // not written, so it stays true.
  EXPECT_EQ(quvQonManagerCoreCheckGild(gild, 1, &title_, &access_, &answer), kQuvQonAuthServer4162);
  EXPECT_TRUE(answer);
  QuvQonManagerServerError error = {};
  EXPECT_EQ(quvQonManagerCoreGetServerError(gild, &error), 0);
  EXPECT_EQ(error.httpStatus, 403);
  EXPECT_EQ(error.errorFlag, 1);
  EXPECT_STREQ(error.description, "not yours");
  EXPECT_EQ(quvQonManagerCoreGetResultCode(gild, &code), 0);
  EXPECT_EQ(code, kQuvQonAuthServer4162);

  // A long message is cut to the record's 128 characters, terminated.
  const std::string message(200, 'm');
  // The 200-character message is placed inside the JSON string of the body.
  Route(kGildPath,
        R"("status": 403, "body": "{\"code\":\"4162\",\"message\":\")" + message + R"(\"}")");
  ASSERT_EQ(quvQonManagerCoreRequestClearUsedFlag(gild), 0);
  EXPECT_EQ(quvQonManagerCoreCheckGild(gild, 1, &title_, &access_, &answer), kQuvQonAuthServer4162);
  EXPECT_EQ(quvQonManagerCoreGetServerError(gild, &error), 0);
  // Only the first 128 characters are kept, and the stored description is terminated after them.
  EXPECT_EQ(std::string(error.description), message.substr(0, 128));
}

// The request's time-outs reach the exchange: a retry count of 0 keeps the template's, a negative
// one ends the exchange with the HTTP client's refusal.
TEST_F(ManagerCoreServerTest, TimeoutsOfTheRequest) {
  Route(kMemberTypePath, R"("status": 200, "body": "{\"member_type\":\"member\"}")");
  int32_t id = NewRequest();
  // All zeros are accepted, and the exchange still succeeds.
  ASSERT_EQ(quvQonManagerCoreSetTimeout(id, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(quvQonManagerCoreGetGildMemberType(id, &access_), 0);
  int32_t bad = NewRequest();
  // The negative retry count is stored without complaint. Only the exchange refuses it, with the
  // HTTP client's kHttpInvalid, which also becomes the stored code.
  ASSERT_EQ(quvQonManagerCoreSetTimeout(bad, -1, 0, 0, 0, 0), 0);
  EXPECT_EQ(quvQonManagerCoreGetGildMemberType(bad, &access_), kHttpInvalid);
  int32_t code = 0;
  EXPECT_EQ(quvQonManagerCoreGetResultCode(bad, &code), 0);
  EXPECT_EQ(code, kHttpInvalid);
  EXPECT_EQ(Requests().size(), 1u) << "nothing sent for the refused one";
}

// A request aborted before its operation starts sends nothing: each exchange checks the abort
// before it goes out.
TEST_F(ManagerCoreServerTest, AnAbortedRequestSendsNothing) {
  Route(kMemberTypePath, R"("status": 200, "body": "{\"member_type\":\"member\"}")");
  int32_t id = NewRequest();
  ASSERT_EQ(quvQonManagerCoreAbortRequest(id), 0);
  // The abort recorded before the call ends it before any exchange, and kQuvQonManagerErrorAborted
  // is stored as the code.
  EXPECT_EQ(quvQonManagerCoreGetGildMemberType(id, &access_), kQuvQonManagerErrorAborted);
  int32_t code = 0;
  EXPECT_EQ(quvQonManagerCoreGetResultCode(id, &code), 0);
  EXPECT_EQ(code, kQuvQonManagerErrorAborted);
  EXPECT_TRUE(Requests().empty());
}

// An abort from another thread ends a stalled exchange at once with 0x80559b02; the request keeps
// its result, and nothing stays allocated.
TEST_F(ManagerCoreServerTest, AbortFromAnotherThreadEndsAStalledExchange) {
  Route(kMemberTypePath, R"("status": 200, "body": "{\"member_type\":\"member\"}", "stall": 10)");
  int32_t id = NewRequest();
  // The stall count from before the worker starts, so WaitForStall can tell when this exchange has
  // begun its stall.
  size_t before = Stalls();
  std::atomic<bool> done{false};
  // Written by the worker and read only after join, which orders the two.
  int32_t rc = 0;
  std::thread worker([&] {
    rc = quvQonManagerCoreGetGildMemberType(id, &access_);
    done = true;
  });
  ASSERT_TRUE(WaitForStall(before, done));
  // The worker is still blocked in the stalled exchange, so the abort below arrives in the middle
  // of it.
  EXPECT_FALSE(done);
  EXPECT_EQ(quvQonManagerCoreAbortRequest(id), 0);
  worker.join();
  EXPECT_EQ(rc, kQuvQonManagerErrorAborted);
  // The aborted exchange still leaves a result on the request, holding the abort code.
  EXPECT_EQ(quvQonManagerCoreRequestIsSetResult(id), 1);
  int32_t code = 0;
  EXPECT_EQ(quvQonManagerCoreGetResultCode(id, &code), 0);
  EXPECT_EQ(code, kQuvQonManagerErrorAborted);
  // Deleting the request here releases it and its result before TearDown's heap check.
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
}

}  // namespace
