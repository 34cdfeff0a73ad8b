// The account request list: ids and their order, holders and deletion, results, flags, the
// login accessors, aborts reaching registered sub-requests, and the list's own life cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "tests/support/log_capture.h"

namespace {

// Shorthand for the refusal most calls give on bad ids or null outputs.
constexpr int32_t kInvalid = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;

// Each test gets a fresh heap 0 and a live list. TearDown terminates the list and then requires
// the heap to be empty, which shows that records, results and locks all come from that heap and go
// back to it.
class RequestListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName), 0);
    ASSERT_EQ(_quvQonManagerInitRequestList(), 0);
  }
  void TearDown() override {
    _quvQonManagerTermRequestList();
    EXPECT_EQ(InUse(), 0u) << "every record, result and lock goes back to the heap";
    // Keeps the heap's own messages at destruction out of the output.
    quvtest::LogCapture quiet;
    _quvQonManagerDestroyMemory(0);
  }
  // Reads the heap's in-use figure through the allocator's user pointer, which holds the manager
  // memory config.
  static uint32_t InUse() {
    QuvQonAllocator* allocator = _quvQonManagerGetQonMemAllocator(0);
    QuvQonHeapStat stat = {};
    quvQonHeapGetStat(&static_cast<QuvQonManagerMemoryConfig*>(allocator->user)->heap, &stat);
    return stat.inUse;
  }
  // Built with placement new on the manager allocator, so that the list can free it with the
  // record once SetResult accepts it.
  static QuvQonManagerCoreResult* NewLoginResult() {
    return new (*_quvQonManagerGetQonMemAllocator(0)) QuvQonManagerCoreResultLoginRequest();
  }
  // Takes a hold, reads one link, then releases it. A missing neighbour reads as 0.
  static int32_t Neighbour(int32_t id, bool next) {
    QuvQonManagerRequest* r = nullptr;
    EXPECT_EQ(_quvQonManagerGetRequest(id, &r), 0);
    QuvQonManagerRequest* n = next ? r->next : r->prev;
    int32_t out = n != nullptr ? n->requestId : 0;
    _quvQonManagerDecrementRequestRef(r);
    return out;
  }
};

TEST_F(RequestListTest, IdsAreTheSmallestFreeAndStayInOrder) {
  // The first id handed out is 0x10000001.
  EXPECT_EQ(_quvQonManagerCreateRequest(-1, 0), 0x10000001);
  EXPECT_EQ(_quvQonManagerCreateRequest(-1, 0), 0x10000002);
  EXPECT_EQ(_quvQonManagerDeleteRequest(0x10000001), 0);
  EXPECT_EQ(_quvQonManagerDeleteRequest(0x10000001), kInvalid) << "gone after the first delete";
  // The freed smallest id is reused and linked in id order right after the anchor, ahead of
  // 0x10000002, not at the tail.
  EXPECT_EQ(_quvQonManagerCreateRequest(-1, 0), 0x10000001);
  EXPECT_EQ(Neighbour(0x10000001, false), kQuvQonManagerRequestIdAnchor) << "placed first";
  EXPECT_EQ(Neighbour(0x10000001, true), 0x10000002);

  EXPECT_EQ(_quvQonManagerCreateRequest(-1, 0), 0x10000003);
  EXPECT_EQ(_quvQonManagerCreateRequest(-1, 0), 0x10000004);
  EXPECT_EQ(_quvQonManagerDeleteRequest(0x10000003), 0);
  // The gap at 3 is filled between 2 and 4; the next fresh id after that is 5.
  EXPECT_EQ(_quvQonManagerCreateRequest(-1, 0), 0x10000003) << "1, 2 and 4 taken";
  EXPECT_EQ(Neighbour(0x10000003, false), 0x10000002);
  EXPECT_EQ(Neighbour(0x10000003, true), 0x10000004);
  EXPECT_EQ(_quvQonManagerCreateRequest(-1, 0), 0x10000005);

  // A non-null sentinel, so that the clearing of the output on failure can be seen.
  QuvQonManagerRequest* r = reinterpret_cast<QuvQonManagerRequest*>(1);
  EXPECT_EQ(_quvQonManagerGetRequest(0, &r), kInvalid);
  EXPECT_EQ(r, nullptr) << "the output is cleared first";
  EXPECT_EQ(_quvQonManagerGetRequest(0x10000006, &r), kInvalid);
  EXPECT_EQ(_quvQonManagerGetRequest(0x10000001, nullptr), kInvalid);
}

TEST_F(RequestListTest, ADeletedRequestLivesUntilItsHolderLetsGo) {
  // Baseline before any record: only what Init took for the list's locks.
  uint32_t locks = InUse();
  int32_t id = _quvQonManagerCreateRequest(-1, 0);
  ASSERT_EQ(_quvQonManagerRequestSetResult(id, 7, NewLoginResult()), 0);
  QuvQonManagerRequest* held = nullptr;
  ASSERT_EQ(_quvQonManagerGetRequest(id, &held), 0);
  // Now counts the record, its lock and the login result as well.
  uint32_t before = InUse();

  EXPECT_EQ(_quvQonManagerDeleteRequest(id), 0);
  int32_t code = 0;
  // Invisible at once, even though a holder still keeps the memory alive.
  EXPECT_EQ(_quvQonManagerRequestGetResultCode(id, &code), kInvalid) << "invisible at once";
  EXPECT_EQ(_quvQonManagerRequestIsLoginRequest(id), 0);
  EXPECT_EQ(InUse(), before) << "not freed while held";
  EXPECT_EQ(held->requestId, id);
  EXPECT_EQ(held->deleted, 1);
  EXPECT_EQ(held->aborted, 1) << "a delete aborts";
  EXPECT_EQ(held->resultCode, 7);

  _quvQonManagerDecrementRequestRef(held);
  EXPECT_EQ(InUse(), locks) << "the record and its result freed at the release";
  // Releasing null must be a no-op.
  _quvQonManagerDecrementRequestRef(nullptr);
}

TEST_F(RequestListTest, OneResultOnlyAndItsCode) {
  int32_t id = _quvQonManagerCreateRequest(-1, 0);
  QuvQonManagerCoreResult* first = NewLoginResult();
  QuvQonManagerCoreResult* second = NewLoginResult();
  EXPECT_EQ(_quvQonManagerRequestSetResult(id, 11, first), 0);
  // The first result stays; the second is neither stored nor freed.
  EXPECT_EQ(_quvQonManagerRequestSetResult(id, 22, second), kQuvQonManagerErrorResultSet);
  int32_t code = 0;
  EXPECT_EQ(_quvQonManagerRequestGetResultCode(id, &code), 0);
  EXPECT_EQ(code, 11);
  QuvQonManagerRequest* r = nullptr;
  ASSERT_EQ(_quvQonManagerGetRequest(id, &r), 0);
  EXPECT_EQ(r->result, first);
  _quvQonManagerDecrementRequestRef(r);
  delete second;  // still the caller's
  EXPECT_EQ(_quvQonManagerRequestSetResultCode(id, -5), 0);
  EXPECT_EQ(_quvQonManagerRequestGetResultCode(id, &code), 0);
  EXPECT_EQ(code, -5);
  EXPECT_EQ(_quvQonManagerRequestGetResultCode(id, nullptr), kInvalid);
  // Id 0 is never valid.
  EXPECT_EQ(_quvQonManagerRequestSetResult(0, 0, nullptr), kInvalid);
}

TEST_F(RequestListTest, AbortAndCancelFlags) {
  int32_t a = _quvQonManagerCreateRequest(-1, 0);
  int32_t c = _quvQonManagerCreateRequest(-1, 0);
  EXPECT_EQ(_quvQonManagerRequestCheckAbortAndCanceled(a), 0);
  // A live request passes the caller's code through unchanged.
  EXPECT_EQ(_quvQonManagerRequestReturnAbortOrCancel(-9, a), -9);
  EXPECT_EQ(_quvQonManagerRequestAbort(a), 0);
  EXPECT_EQ(_quvQonManagerRequestCancel(c), 0);
  struct Case {
    int32_t id;
    int32_t aborted, canceled;
  };
  // Abort sets only aborted; cancel sets both flags, and either one counts for the check calls.
  for (const Case& k : {Case{a, 1, 0}, Case{c, 1, 1}}) {
    int32_t aborted = -1, canceled = -1;
    EXPECT_EQ(_quvQonManagerRequestIsAborted(k.id, &aborted), 0);
    EXPECT_EQ(_quvQonManagerRequestIsCanceled(k.id, &canceled), 0);
    EXPECT_EQ(aborted, k.aborted);
    EXPECT_EQ(canceled, k.canceled);
    EXPECT_EQ(_quvQonManagerRequestCheckAbortAndCanceled(k.id), kQuvQonManagerErrorAborted);
    EXPECT_EQ(_quvQonManagerRequestReturnAbortOrCancel(0, k.id), kQuvQonManagerErrorAborted);
  }
  EXPECT_EQ(_quvQonManagerRequestCheckAbortAndCanceled(0), kInvalid);
  EXPECT_EQ(_quvQonManagerRequestReturnAbortOrCancel(kInvalid, 0), kInvalid);
  EXPECT_EQ(_quvQonManagerRequestReturnAbortOrCancel(0, 0x10000009), 0) << "not in the list";
  EXPECT_EQ(_quvQonManagerRequestAbort(0x10000009), kInvalid);
  // AbortAll flags the current requests; the one made afterwards starts clean until the next
  // AbortAll.
  EXPECT_EQ(_quvQonManagerAbortRequestList(), 0);
  int32_t third = _quvQonManagerCreateRequest(-1, 0);
  EXPECT_EQ(_quvQonManagerRequestCheckAbortAndCanceled(third), 0) << "a new request is not aborted";
  EXPECT_EQ(_quvQonManagerAbortRequestList(), 0);
  EXPECT_EQ(_quvQonManagerRequestCheckAbortAndCanceled(third), kQuvQonManagerErrorAborted);
}

// An abort reaches the authentication sub-request registered with the request, and the HTTP
// request id; the answer is that of the last abort made.
TEST_F(RequestListTest, AnAbortReachesTheRegisteredSubRequests) {
  int32_t id = _quvQonManagerCreateRequest(-1, 0);
  QuvQonAuthCoreConfig config = {*_quvQonManagerGetQonMemAllocator(0), 1, 1};
  QuvQonAuthCoreRequest* sub = nullptr;
  ASSERT_EQ(quvQonAuthCoreCreateRequest(&config, &sub), 0);
  EXPECT_EQ(_quvQonManagerRequestSetQonAuthCoreReqId(id, sub), 0);
  // Refused even for the same pointer while one is registered.
  EXPECT_EQ(_quvQonManagerRequestSetQonAuthCoreReqId(id, sub), kInvalid) << "one at a time";
  EXPECT_EQ(_quvQonManagerRequestAbort(id), 0);
  int32_t aborted = 0;
  // The abort reached the sub-request through the registered pointer.
  EXPECT_EQ(_quvQonAuthCoreRequestIsAborted(sub, &aborted), 0);
  EXPECT_EQ(aborted, 1);
  // Cleared before destruction, so the later aborts below do not touch the freed sub-request.
  EXPECT_EQ(_quvQonManagerRequestClearQonAuthCoreReqId(id), 0);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(sub), 0);

  EXPECT_EQ(_quvQonManagerRequestSetHttpRequestId(id, 3, 0x7777), 0);
  // A second HTTP id is refused while 0x7777 is registered.
  EXPECT_EQ(_quvQonManagerRequestSetHttpRequestId(id, 4, 0x7778), kInvalid);
  EXPECT_NE(_quvQonManagerRequestAbort(id), 0) << "the HTTP client's answer for an unknown id";
  EXPECT_EQ(_quvQonManagerRequestClearHttpRequestId(id), 0);
  EXPECT_EQ(_quvQonManagerRequestAbort(id), 0) << "nothing registered any more";
}

TEST_F(RequestListTest, SettingsThatAreWrittenOnce) {
  // Created as a login request with user 3, so its user id is already set.
  int32_t login = _quvQonManagerCreateRequest(3, 1);
  int32_t plain = _quvQonManagerCreateRequest(-1, 0);
  int32_t user = 0;
  EXPECT_EQ(_quvQonManagerRequestSetLocalUserId(login, 5), kInvalid);
  EXPECT_EQ(_quvQonManagerRequestGetLocalUserId(login, &user), 0);
  EXPECT_EQ(user, 3);
  EXPECT_EQ(_quvQonManagerRequestSetLocalUserId(plain, 6), 0);
  EXPECT_EQ(_quvQonManagerRequestSetLocalUserId(plain, 7), kInvalid);
  EXPECT_EQ(_quvQonManagerRequestGetLocalUserId(plain, &user), 0);
  EXPECT_EQ(user, 6);
  EXPECT_EQ(_quvQonManagerRequestIsLoginRequest(login), 1);
  EXPECT_EQ(_quvQonManagerRequestIsLoginRequest(plain), 0);
  EXPECT_EQ(_quvQonManagerRequestIsLoginRequest(0), 0);

  // After a clear, the community id can be set again.
  EXPECT_EQ(_quvQonManagerRequestSetCommunityBasicId(plain, 9), 0);
  EXPECT_EQ(_quvQonManagerRequestSetCommunityBasicId(plain, 10), kInvalid);
  EXPECT_EQ(_quvQonManagerRequestClearCommunityBasicId(plain), 0);
  EXPECT_EQ(_quvQonManagerRequestSetCommunityBasicId(plain, 10), 0);

  int32_t flag = -1;
  void* session = nullptr;
  EXPECT_EQ(_quvQonManagerRequestSetReturnCache(plain, 1), 0);
  EXPECT_EQ(_quvQonManagerRequestIsReturnCache(plain, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(_quvQonManagerRequestSetSession(plain, &flag), 0);
  EXPECT_EQ(_quvQonManagerRequestGetSession(plain, &session), 0);
  EXPECT_EQ(session, &flag);
  EXPECT_EQ(_quvQonManagerRequestSetHttpCtxId(plain, 4, 5), 0);
  // Timeouts are stored as given, including a retry count of -1.
  EXPECT_EQ(_quvQonManagerRequestSetTimeout(plain, -1, 2, 3, 4, 5), 0);
  QuvQonManagerRequest* r = nullptr;
  ASSERT_EQ(_quvQonManagerGetRequest(plain, &r), 0);
  EXPECT_EQ(r->httpCtxId, 4);
  EXPECT_EQ(r->httpTemplateId, 5);
  EXPECT_EQ(r->resolveRetry, -1);
  EXPECT_EQ(r->resolveTimeout, 2u);
  EXPECT_EQ(r->connectTimeout, 3u);
  EXPECT_EQ(r->sendTimeout, 4u);
  EXPECT_EQ(r->recvTimeout, 5u);
  _quvQonManagerDecrementRequestRef(r);
  // Null outputs and id 0 are refused.
  for (int32_t rc : {_quvQonManagerRequestIsReturnCache(plain, nullptr),
                     _quvQonManagerRequestGetSession(plain, nullptr),
                     _quvQonManagerRequestGetLocalUserId(plain, nullptr),
                     _quvQonManagerRequestSetTimeout(0, 0, 0, 0, 0, 0)}) {
    EXPECT_EQ(rc, kInvalid);
  }
}

TEST_F(RequestListTest, LoginAccessorsNeedALoginResult) {
  int32_t plain = _quvQonManagerCreateRequest(-1, 0);
  int32_t login = _quvQonManagerCreateRequest(2, 1);
  QuvQonSsoToken sso = {};
  std::strcpy(sso.token, "sso-1");
  QuvQonAccessToken access = {};
  std::strcpy(access.token, "access-1");
  QuvQonIdToken idToken = {};
  std::strcpy(idToken.token, "id-1");
  QuvQonFixedAccountInfo fixed = {};
  fixed.accountId = 0x1122334455667788u;
  QuvQonVariableAccountInfo variable = {};
  QuvQonParentalControlInfo parental = {1, 0, 1};
  QuvQonAuthorizationCode code = {};
  std::strcpy(code.code, "code-1");
  QuvQonLoginId email = {};
  std::strcpy(email.id, "a@b.example");

  // No result, another kind of result (plain), then a cleared one: all refused.
  ASSERT_EQ(_quvQonManagerRequestSetResult(
                plain, 0, new (*_quvQonManagerGetQonMemAllocator(0)) QuvQonManagerCoreResultBind()),
            0);
  // The login request has no result yet and the plain one has a bind result; every login accessor
  // refuses both.
  for (int32_t id : {login, plain}) {
    SCOPED_TRACE(id);
    QuvQonSsoToken out = {};
    uint64_t accountId = 0;
    EXPECT_EQ(_quvQonManagerRequestSetSsoToken(id, &sso), kInvalid);
    EXPECT_EQ(_quvQonManagerRequestGetSsoToken(id, &out), kInvalid);
    EXPECT_EQ(_quvQonManagerRequestSetAccessToken(id, &access, &idToken), kInvalid);
    EXPECT_EQ(_quvQonManagerRequestGetAccountId(id, &accountId), kInvalid);
    EXPECT_EQ(_quvQonManagerRequestSetEmail(id, &email), kInvalid);
  }

  ASSERT_EQ(_quvQonManagerRequestSetResult(login, 0, NewLoginResult()), 0);
  QuvQonLoginId noEmail;
  // Filled with 0x55 so that the zeroing of the caller's buffer on refusal is visible; no email
  // has been stored yet.
  std::memset(&noEmail, 0x55, sizeof noEmail);
  EXPECT_EQ(_quvQonManagerRequestGetEmail(login, &noEmail), kInvalid);
  EXPECT_EQ(noEmail.id[0], 0);
  EXPECT_EQ(noEmail.id[67], 0) << "cleared whole";

  EXPECT_EQ(_quvQonManagerRequestSetSsoToken(login, &sso), 0);
  EXPECT_EQ(_quvQonManagerRequestSetAccessToken(login, &access, &idToken), 0);
  EXPECT_EQ(_quvQonManagerRequestSetAccountInfo(login, &fixed, &variable, &parental), 0);
  EXPECT_EQ(_quvQonManagerRequestSetAuthCode(login, &code), 0);
  EXPECT_EQ(_quvQonManagerRequestSetEmail(login, &email), 0);
  // A null part refuses the call; the values set just above stay in place.
  EXPECT_EQ(_quvQonManagerRequestSetAccountInfo(login, &fixed, nullptr, &parental), kInvalid);

  QuvQonSsoToken sso2 = {};
  QuvQonAccessToken access2 = {};
  QuvQonIdToken id2 = {};
  QuvQonParentalControlInfo parental2 = {};
  QuvQonAuthorizationCode code2 = {};
  QuvQonLoginId email2 = {};
  uint64_t accountId = 0;
  EXPECT_EQ(_quvQonManagerRequestGetSsoToken(login, &sso2), 0);
  // Getters fill only the outputs given; the null ones are skipped.
  EXPECT_EQ(_quvQonManagerRequestGetAccessToken(login, &access2, nullptr), 0);
  EXPECT_EQ(_quvQonManagerRequestGetAccessToken(login, nullptr, &id2), 0);
  EXPECT_EQ(_quvQonManagerRequestGetAccountInfo(login, nullptr, nullptr, &parental2), 0);
  EXPECT_EQ(_quvQonManagerRequestGetAuthCode(login, &code2), 0);
  EXPECT_EQ(_quvQonManagerRequestGetEmail(login, &email2), 0);
  EXPECT_EQ(_quvQonManagerRequestGetAccountId(login, &accountId), 0);
  EXPECT_STREQ(sso2.token, "sso-1");
  EXPECT_STREQ(access2.token, "access-1");
  EXPECT_STREQ(id2.token, "id-1");
  EXPECT_EQ(parental2.ugc, 1);
  EXPECT_STREQ(code2.code, "code-1");
  EXPECT_STREQ(email2.id, "a@b.example");
  EXPECT_EQ(accountId, 0x1122334455667788u);

  // Cleared by the core: refused again.
  ASSERT_EQ(quvQonManagerCoreRequestClearUsedFlag(login), 0);
  // Once the core clears the result, the login accessors refuse again.
  EXPECT_EQ(_quvQonManagerRequestGetSsoToken(login, &sso2), kInvalid);
}

TEST_F(RequestListTest, LifeCycleAndLocksThatCannotBeHad) {
  // A second Init is refused without disturbing the live list.
  EXPECT_EQ(_quvQonManagerInitRequestList(), QUV_QON_MANAGER_ERROR_ALREADY_CREATED);
  EXPECT_EQ(_quvQonManagerCreateRequest(-1, 0), 0x10000001) << "still working";
  EXPECT_EQ(_quvQonManagerCreateRequest(-1, 0), 0x10000002);
  EXPECT_EQ(_quvQonManagerTermRequestList(), 0);
  EXPECT_EQ(InUse(), 0u) << "term deletes every request and both locks";
  EXPECT_EQ(_quvQonManagerTermRequestList(), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(_quvQonManagerAbortRequestList(), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  // After Term, ids from the old list are unknown.
  EXPECT_EQ(_quvQonManagerRequestSetResultCode(0x10000001, 1), kInvalid);

  // Without the account manager's heap no lock can be had.
  {
    quvtest::LogCapture quiet;
    // With heap 0 gone, Init cannot get its first lock.
    ASSERT_EQ(_quvQonManagerDestroyMemory(0), 0);
  }
  {
    quvtest::LogCapture log;
    EXPECT_EQ(_quvQonManagerInitRequestList(), QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
    // After the heap's own refusal.
    const std::string line =
        "[QonMgrCoreReq\t] _quvQonManagerInitRequestList() Cannot allocate "
        "QuvQonManagerMutex for list\n";
    // Only the tail is compared, because the heap logs its own refusal first.
    ASSERT_GE(log.Text().size(), line.size());
    EXPECT_EQ(log.Text().substr(log.Text().size() - line.size()), line);
  }
  EXPECT_EQ(_quvQonManagerTermRequestList(), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);

  // Rebuilds heap and list so TearDown has a live list to terminate.
  ASSERT_EQ(_quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName),
            0);
  ASSERT_EQ(_quvQonManagerInitRequestList(), 0);
}

// The account manager's heap refusing the n-th block from now (1: the next) to the objects made
// through its allocator record, as an exhausted heap refuses it.
class RefuseNthObject {
 public:
  // The state is static because mallocFunc is a captureless lambda, so only one instance may be
  // live at a time. Example with n = 2: the first call brings Left to 1 and passes, the second
  // brings it to 0 and is refused, and later calls go below zero and pass.
  RefuseNthObject(QuvQonAllocator* allocator, int n) : allocator_(allocator) {
    Saved() = *allocator;
    Left() = n;
    allocator->mallocFunc = [](uint32_t size, void* user) -> void* {
      return --Left() == 0 ? nullptr : Saved().mallocFunc(size, user);
    };
  }
  // Restores the saved function so later allocations succeed.
  ~RefuseNthObject() { allocator_->mallocFunc = Saved().mallocFunc; }
  RefuseNthObject(const RefuseNthObject&) = delete;
  RefuseNthObject& operator=(const RefuseNthObject&) = delete;

 private:
  static QuvQonAllocator& Saved() {
    static QuvQonAllocator saved;
    return saved;
  }
  static int& Left() {
    static int left;
    return left;
  }
  QuvQonAllocator* allocator_;
};

// Either lock refused at init: the list stays not initialised and the lock had is given back.
TEST_F(RequestListTest, ALockRefusedAtInitLeavesNothingHeld) {
  // Terminates first so that Init can be retried from nothing; before is that empty baseline.
  ASSERT_EQ(_quvQonManagerTermRequestList(), 0);
  const uint32_t before = InUse();
  const char* const locks[] = {"list", "abort"};
  // n = 1 refuses the list lock; n = 2 refuses the abort lock after the list lock was had. The log
  // names whichever lock was refused.
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    quvtest::LogCapture log;
    {
      RefuseNthObject refuse(_quvQonManagerGetQonMemAllocator(0), n);
      EXPECT_EQ(_quvQonManagerInitRequestList(), QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
    }
    EXPECT_EQ(log.Text(),
              std::string("[QonMgrCoreReq\t] _quvQonManagerInitRequestList() Cannot allocate "
                          "QuvQonManagerMutex for ") +
                  locks[n - 1] + "\n");
    EXPECT_EQ(InUse(), before) << "the list lock had goes back";
    EXPECT_EQ(_quvQonManagerCreateRequest(-1, 0), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(_quvQonManagerTermRequestList(), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  }
  // After both refusals, a normal Init works and ids start again at 0x10000001.
  ASSERT_EQ(_quvQonManagerInitRequestList(), 0);
  EXPECT_EQ(_quvQonManagerCreateRequest(-1, 0), 0x10000001);
}

// Lookups, aborts and deletes from several threads while one thread holds and releases; under
// ThreadSanitizer this shows the list and data locks cover every field they share.
TEST_F(RequestListTest, ThreadsShareTheList) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(_quvQonManagerCreateRequest(-1, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Each thread starts at a different offset, so the three threads reach the same records at
        // different moments.
        int32_t id = ids[size_t(round + t) % ids.size()];
        QuvQonManagerRequest* r = nullptr;
        // The lookup can fail once thread 0 has deleted the id; the body is then skipped.
        if (_quvQonManagerGetRequest(id, &r) == 0) {
          int32_t code = 0;
          _quvQonManagerRequestSetResultCode(id, round);
          _quvQonManagerRequestGetResultCode(id, &code);
          _quvQonManagerDecrementRequestRef(r);
        }
        // Aborting a deleted id is refused; the answer is ignored here.
        _quvQonManagerRequestAbort(id);
        // Thread 0 deletes on rounds 49, 99, 149 and 199, so four deletions race the other
        // threads.
        if (t == 0 && round % 50 == 49) {
          _quvQonManagerDeleteRequest(id);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // After the joins, the list must still answer normally.
  EXPECT_EQ(_quvQonManagerAbortRequestList(), 0);
}

}  // namespace
