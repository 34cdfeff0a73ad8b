// The login service over the local user service's registry: loading and resynchronising the user
// list, which lookups resynchronise first, the list and its filter, the match rule's environment
// test, bound-account checks and login request ids.
#include "qon/manager/login_svc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/manager/account_workers_fixture.h"

namespace {

using namespace quvtest::workers;
using namespace QuvQonManager;

constexpr int32_t kNoSuchUser = QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
constexpr int32_t kInvalid = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
constexpr uint32_t kEveryState = kUserFilterSignedIn3 | kUserFilterSignedIn4 | kUserFilterState2 |
                                 kUserFilterState1 | kUserFilterLoggedIn;

class LoginSvcTest : public AccountWorkersTest {
 protected:
  QuvQonOnlineId Online(const char* text) {
    QuvQonOnlineId id = {};
    std::strcpy(id.data, text);
    return id;
  }
  int32_t Count(uint32_t filter = kEveryState) {
    int32_t num = -1;
    EXPECT_EQ(svc_->GetUserNum(filter, &num), 0);
    return num;
  }
};

TEST_F(LoginSvcTest, LoadsOnceAndResynchronisesOnlyWhereItShould) {
  EXPECT_EQ(svc_->SyncLocalUsers(), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(svc_->AddSyncLocalUsersJob(), 0);
  EXPECT_EQ(svc_->userCount(), 0);
  EXPECT_EQ(svc_->InitLocalUsers(), 0);
  EXPECT_EQ(svc_->userCount(), kUsers);
  EXPECT_EQ(svc_->InitLocalUsers(), QUV_QON_MANAGER_ERROR_ALREADY_CREATED);
  EXPECT_TRUE(log_.Contains("Already initialized local user"));
  // Ids that are -1, present or unknown to the user service are refused; the list is unchanged.
  EXPECT_EQ(svc_->AddUser(-1), kInvalid);
  EXPECT_EQ(svc_->AddUser(kUser), kInvalid);
  EXPECT_EQ(svc_->AddUser(0x10000100), kNoSuchUser);
  EXPECT_EQ(svc_->RemoveUser(0x10000100), kNoSuchUser);
  EXPECT_EQ(svc_->userCount(), kUsers);

  // A user that comes back to the list: the list walks and the id lookups do not resynchronise,
  // GetSigninState does.
  SignedIn(true, 60, kUser + 1);
  ASSERT_EQ(svc_->RemoveUser(kUser + 1), 0);
  EXPECT_EQ(Count(), kUsers - 1);
  int32_t userId = -1;
  const uint64_t account = kAccountId;
  EXPECT_EQ(svc_->GetUserId(&account, &userId), kNoSuchUser);
  QuvQonSigninState state = 0;
  EXPECT_EQ(svc_->GetSigninState(kUser + 1, &state), 0);
  EXPECT_EQ(Count(), kUsers);
  // Its context was made anew from its stored credentials.
  EXPECT_EQ(svc_->GetUserId(&account, &userId), 0);
  EXPECT_EQ(userId, kUser + 1);

  // A user that leaves the user service leaves the list at the next resynchronisation, and its
  // token with it.
  SignedIn(true, 60, kUser + 4);
  UserRegistry("np", kUsers - 1);
  EXPECT_EQ(svc_->GetSigninState(kUser, &state), 0);
  EXPECT_EQ(svc_->userCount(), kUsers - 1);
  EXPECT_EQ(svc_->GetSigninState(kUser + 4, &state), kNoSuchUser);
  UserRegistry("np");
  EXPECT_EQ(svc_->GetSigninState(kUser + 4, &state), 0);
  EXPECT_NE(state, QUV_QON_SIGNIN_STATE_SIGNED_IN);
  EXPECT_EQ(svc_->userCount(), kUsers);
}

TEST_F(LoginSvcTest, ListFilterAndRecords) {
  ASSERT_EQ(svc_->InitLocalUsers(), 0);
  SignedIn(true, 60, kUser);
  SignedIn(false, 60, kUser + 1);
  SignedIn(false, 60, kUser + 2);
  EXPECT_EQ(Count(kUserFilterLoggedIn), 1);
  EXPECT_EQ(Count(kUserFilterSignedIn3 | kUserFilterSignedIn4), 3);
  EXPECT_EQ(Count(0x20), 0) << "other bits select nothing";

  QuvQonManagerUserInfo list[kUsers] = {};
  int32_t num = -1;
  EXPECT_EQ(svc_->GetUserList(kEveryState, list, 0, &num), kInvalid);
  EXPECT_EQ(svc_->GetUserList(kEveryState, nullptr, 1, &num), kInvalid);
  EXPECT_EQ(svc_->GetUserList(kUserFilterSignedIn3 | kUserFilterSignedIn4, list, 1, &num), 0);
  EXPECT_EQ(num, 1);
  EXPECT_EQ(list[0].userId, kUser);
  EXPECT_EQ(list[0].loggedIn, 1);
  EXPECT_EQ(list[0].accountId, kAccountId);
  EXPECT_STREQ(list[0].qonId.handle.data, "Player_One");

  // In list order (the signed-in users were added again, so they come last); users that are not
  // signed in report account id 0 and an all-zero id.
  std::memset(list, 0xA5, sizeof list);
  EXPECT_EQ(svc_->GetUserList(kEveryState, list, kUsers, &num), 0);
  ASSERT_EQ(num, kUsers);
  const int32_t order[kUsers] = {kUser + 3, kUser + 4, kUser, kUser + 1, kUser + 2};
  for (int i = 0; i < kUsers; ++i) EXPECT_EQ(list[i].userId, order[i]) << i;
  const QuvQonId zero = {};
  EXPECT_EQ(list[0].accountId, 0u);
  EXPECT_EQ(std::memcmp(&list[0].qonId, &zero, sizeof zero), 0);

  // GetUserInfo leaves loggedIn 0 for a logged-in user.
  QuvQonOnlineId player = Online("Player_One");
  QuvQonManagerUserInfo info;
  std::memset(&info, 0xA5, sizeof info);
  EXPECT_EQ(svc_->GetUserInfo(&player, &info), 0);
  EXPECT_EQ(info.userId, kUser);
  EXPECT_EQ(info.loggedIn, 0);
  EXPECT_EQ(info.accountId, kAccountId);
  EXPECT_EQ(info.activeSigninState, QUV_QON_ACTIVE_SIGNIN_STATE_ACTIVE);
}

TEST_F(LoginSvcTest, LookupsByEveryKeyAndTheEnvironmentRule) {
  ASSERT_EQ(svc_->InitLocalUsers(), 0);
  SignedIn(true);
  QuvQonOnlineId player = Online("Player_One");
  QuvQonOnlineId other = Online("Player_Two");
  int32_t userId = -1;
  EXPECT_EQ(svc_->GetUserId(&player, &userId), 0);
  EXPECT_EQ(userId, kUser);
  EXPECT_EQ(svc_->GetUserId(&other, &userId), kNoSuchUser);
  EXPECT_EQ(svc_->GetUserId(static_cast<const QuvQonOnlineId*>(nullptr), &userId), kInvalid);
  QuvQonAccessToken access = {};
  QuvQonIdToken idToken = {};
  EXPECT_EQ(svc_->GetHulTokenNB(&player, &access, &idToken), 0);
  EXPECT_STREQ(access.token, kCachedAccess);
  EXPECT_EQ(svc_->GetHulTokenNB(nullptr, &access, &idToken), kNoSuchUser);
  int8_t age = 0;
  QuvQonParentalControlInfo parental = {};
  EXPECT_EQ(svc_->GetParentalControlInfoNB(nullptr, &age, &parental), kInvalid);
  EXPECT_EQ(svc_->CheckQonState(nullptr, 0), kInvalid);

  // Master account ids: the fixed record's, an empty one matches nobody.
  QuvQonMAccountId mAccount = {};
  EXPECT_EQ(svc_->GetUserId(&mAccount, &userId), kNoSuchUser);
  QuvQonFixedAccountInfo fixed = {};
  ASSERT_EQ(svc_->GetFixedAccountInfoByUserId(kUser, false, &fixed), 0);
  if (fixed.mAccountId[0] != '\0') {
    std::strcpy(mAccount.data, fixed.mAccountId);
    EXPECT_EQ(svc_->GetUserId(&mAccount, &userId), 0);
  }

  // Bound accounts: the user itself may hold its account id, another may not.
  const uint64_t account = kAccountId;
  EXPECT_EQ(svc_->CheckBindingAccount(kUser, &account), 0);
  EXPECT_EQ(svc_->CheckBindingAccount(kUser + 1, &account), QUV_QON_MANAGER_ERROR_ACCOUNT_BOUND);
  EXPECT_EQ(svc_->CheckBindingAccount(kUser + 1, nullptr), kInvalid);

  // Under another environment the user is not found by online id, still by account id.
  UserRegistry("sp1");
  EXPECT_EQ(svc_->GetUserId(&player, &userId), kNoSuchUser);
  EXPECT_EQ(svc_->GetHulTokenNB(&player, &access, &idToken), kNoSuchUser);
  userId = -1;
  EXPECT_EQ(svc_->GetUserId(&account, &userId), 0);
  EXPECT_EQ(userId, kUser);
  explicit_bzero(&access, sizeof access);
  explicit_bzero(&idToken, sizeof idToken);
}

TEST_F(LoginSvcTest, LoginRequestsAndCompletions) {
  ASSERT_EQ(svc_->InitLocalUsers(), 0);
  // A login request for an unknown user is deleted again: nothing is left on the heap.
  uint32_t before = HeapInUse();
  EXPECT_EQ(svc_->CreateLoginRequest(0x10000100), kNoSuchUser);
  EXPECT_EQ(HeapInUse(), before);

  int32_t system = svc_->CreateLoginRequest(-1);
  ASSERT_GT(system, 0);
  EXPECT_EQ(_quvQonManagerRequestIsLoginRequest(system), 1);
  EXPECT_EQ(svc_->DeleteRequest(system), 0);

  int32_t user = svc_->CreateLoginRequest(kUser);
  ASSERT_GT(user, 0);
  int32_t owner = -1;
  EXPECT_EQ(_quvQonManagerRequestGetLocalUserId(user, &owner), 0);
  EXPECT_EQ(owner, kUser);
  EXPECT_EQ(svc_->AbortRequest(user), 0);
  EXPECT_EQ(svc_->DeleteRequest(user), 0);

  // The completion of a user that is gone.
  EXPECT_EQ(svc_->CommandDone(0x10000100, 1, 0, nullptr), kNoSuchUser);
  // The JSON paths: a null text is refused, a sign-in needs the user.
  EXPECT_EQ(svc_->SigninByJsonUserInfo(kUser, static_cast<const char*>(nullptr), "{}"), kInvalid);
  EXPECT_EQ(svc_->BindByJsonUserInfo(kUser, "qonsso=abc", nullptr), kInvalid);
  QuvQonTitleId title = {};
  EXPECT_EQ(svc_->CheckTitleSystemUpdate(&title), 0);
  EXPECT_EQ(svc_->CheckTitlePatch(nullptr), kInvalid);
  EXPECT_EQ(svc_->CheckGildEvent(), 0);
}

TEST_F(LoginSvcTest, TokenPairsFromTheCacheAndThroughAWorker) {
  ASSERT_EQ(svc_->InitLocalUsers(), 0);
  QuvQonOnlineId player = Online("Player_One");
  EXPECT_EQ(svc_->BeginGetHulToken(1, nullptr, &journal_, Journal::Finished), kNoSuchUser);
  EXPECT_EQ(svc_->BeginUpdateHulToken(1, nullptr, &journal_, Journal::Finished), kInvalid);
  EXPECT_EQ(svc_->BeginSignin(1, 0x10000100, &journal_, Journal::Finished), kNoSuchUser);
  EXPECT_TRUE(Done().empty());

  // A valid cached token: the callback runs before Begin returns, nothing is sent.
  SignedIn(true);
  int32_t cached = NewRequest();
  EXPECT_EQ(svc_->BeginGetHulToken(cached, &player, &journal_, Journal::Finished), 0);
  ASSERT_EQ(Done().size(), 1u);
  EXPECT_EQ(Done()[0], std::make_pair(cached, 0));
  int32_t result = -1;
  QuvQonAccessToken access = {};
  QuvQonIdToken idToken = {};
  EXPECT_EQ(svc_->EndGetHulToken(cached, &result, &access, &idToken), 0);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(access.token, kCachedAccess);
  EXPECT_STREQ(idToken.token, kCachedId);
  EXPECT_TRUE(Requests().empty());

  // An expiring token: the command runs on a worker, its completion goes through CommandDone and
  // the End reads the server's tokens.
  SignedIn(true, 5);
  int32_t fresh = NewRequest();
  EXPECT_EQ(svc_->BeginGetHulToken(fresh, &player, &journal_, Journal::Finished), 0);
  ASSERT_TRUE(journal_.WaitFinished(2));
  EXPECT_EQ(Done()[1], std::make_pair(fresh, 0));
  EXPECT_EQ(svc_->EndGetHulToken(fresh, &result, &access, &idToken), 0);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(access.token, kAccessText);
  EXPECT_FALSE(Requests().empty());
  // An End on an unknown request stores its failure in *result.
  EXPECT_LT(svc_->EndResultCode(0x7FFF0000, &result), 0);
  EXPECT_LT(result, 0);
  for (int32_t id : {cached, fresh}) EXPECT_EQ(svc_->DeleteRequest(id), 0);
  explicit_bzero(&access, sizeof access);
  explicit_bzero(&idToken, sizeof idToken);
}

}  // namespace

namespace {

TEST_F(LoginSvcTest, UsersThatCannotBeMadeLeaveTheFirstLoadSuccessful) {
  // The account heap full: no user's context can be made, yet the first load succeeds, and a
  // later resynchronisation brings the users in once there is room.
  std::vector<void*> blocks;
  QuvQonAllocator& heap = Heap();
  for (uint32_t size = 4096; size >= 8; size /= 2) {
    for (void* block; (block = heap.mallocFunc(size, heap.user)) != nullptr;)
      blocks.push_back(block);
  }
  EXPECT_EQ(svc_->InitLocalUsers(), 0);
  EXPECT_EQ(svc_->userCount(), 0);
  for (void* block : blocks) heap.freeFunc(block, heap.user);
  QuvQonSigninState state = 0;
  EXPECT_EQ(svc_->GetSigninState(kUser, &state), 0);
  EXPECT_EQ(svc_->userCount(), kUsers);
}

}  // namespace
