// The event flag and the blocking-request manager: 64 ids with a bit each, taken lowest first;
// a deleted id kept while a blocking call uses it; a completion before the wait kept; one
// blocking call per id; an uncreated flag stops the process.
#include "qon/manager/blocking_request_mgr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "qon/manager/account_workers_fixture.h"

namespace {

using namespace quvtest::workers;
using namespace QuvQonManager;

constexpr int32_t kNotInit = QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
constexpr int32_t kBusy = QUV_QON_MANAGER_ERROR_REQUEST_BUSY;

class BlockingRequestsTest : public AccountWorkersTest {
 protected:
  void SetUp() override {
    AccountWorkersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(guard_.Init("guard", 0), 0);
    mgr_ = new (Heap()) BlockingRequestMgr(&guard_);
    ASSERT_NE(mgr_, nullptr);
  }
  void TearDown() override {
    if (mgr_ != nullptr) {
      mgr_->DestroyRequests();
      delete mgr_;
    }
    guard_.Destroy();
    AccountWorkersTest::TearDown();
  }
  quv::qon::Mutex guard_;
  BlockingRequestMgr* mgr_ = nullptr;
};

TEST_F(BlockingRequestsTest, SixtyFourIdsLowestBitFirst) {
  EXPECT_EQ(mgr_->CreateRequest(), kNotInit);
  ASSERT_EQ(mgr_->Init(), 0);
  EXPECT_EQ(mgr_->Init(), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  std::vector<int32_t> ids;
  for (int i = 0; i < BlockingRequestMgr::kBits; ++i) {
    int32_t id = mgr_->CreateRequest();
    ASSERT_GT(id, 0) << i;
    ids.push_back(id);
  }
  EXPECT_EQ(mgr_->usedBits(), ~uint64_t(0));
  EXPECT_EQ(mgr_->CreateRequest(), QUV_QON_MANAGER_ERROR_NO_REQUEST_BIT);
  // The freed bits come back lowest first.
  ASSERT_EQ(mgr_->DeleteRequest(ids[40]), 0);
  ASSERT_EQ(mgr_->DeleteRequest(ids[3]), 0);
  EXPECT_EQ(mgr_->usedBits(), ~((uint64_t(1) << 40) | (uint64_t(1) << 3)));
  EXPECT_GT(mgr_->CreateRequest(), 0);
  EXPECT_EQ(mgr_->usedBits(), ~(uint64_t(1) << 40));
  EXPECT_EQ(mgr_->DeleteRequest(0x7FFF0000), kNotInit) << "no record";
}

TEST_F(BlockingRequestsTest, WaitsKeepCompletionsAndDeletesWaitForTheEnd) {
  ASSERT_EQ(mgr_->Init(), 0);
  int32_t id = mgr_->CreateRequest();
  ASSERT_GT(id, 0);
  // A wait without a Begin, a Begin on an unknown id, a second Begin on an id in use.
  EXPECT_EQ(mgr_->WaitRequest(id), kBusy);
  EXPECT_EQ(mgr_->BeginRequest(id + 1000), kNotInit);
  ASSERT_EQ(mgr_->BeginRequest(id), 0);
  EXPECT_EQ(mgr_->BeginRequest(id), kBusy);
  // A completion before the wait is kept; the wait consumes it.
  ASSERT_EQ(mgr_->SetEventFlag(id), 0);
  EXPECT_EQ(mgr_->WaitRequest(id), 0);
  // A completion from another thread ends a wait; a delete meanwhile keeps the record.
  std::thread completer([&] {
    EXPECT_EQ(mgr_->DeleteRequest(id), 0);  // the login service's delete result
    EXPECT_EQ(mgr_->SetEventFlag(id), 0);
  });
  EXPECT_EQ(mgr_->WaitRequest(id), 0);
  completer.join();
  EXPECT_EQ(mgr_->usedBits(), 1u) << "kept until EndRequest";
  EXPECT_EQ(mgr_->EndRequest(id), 0);
  EXPECT_EQ(mgr_->usedBits(), 0u);
  EXPECT_EQ(mgr_->SetEventFlag(id), kNotInit);

  // An unawaited completion never ends a later request's wait on the same bit: the bit is
  // cleared when the record goes and when the bit is taken again.
  int32_t first = mgr_->CreateRequest();
  ASSERT_GT(first, 0);
  ASSERT_EQ(mgr_->SetEventFlag(first), 0);
  EXPECT_EQ(mgr_->flag()->pattern(), 1u);
  ASSERT_EQ(mgr_->DeleteRequest(first), 0);
  EXPECT_EQ(mgr_->flag()->pattern(), 0u);
  int32_t second = mgr_->CreateRequest();
  ASSERT_GT(second, 0);
  EXPECT_EQ(mgr_->usedBits(), 1u) << "the same bit";
  EXPECT_EQ(mgr_->flag()->pattern(), 0u);
  ASSERT_EQ(mgr_->BeginRequest(second), 0);
  std::thread waiter([&] { EXPECT_EQ(mgr_->WaitRequest(second), 0); });
  ASSERT_EQ(mgr_->SetEventFlag(second), 0);
  waiter.join();
  EXPECT_EQ(mgr_->flag()->pattern(), 0u) << "consumed by the wait";
  EXPECT_EQ(mgr_->EndRequest(second), 0);
}

// A request deleted while a blocking call uses it keeps its record; the login service hands its
// id out again at once. That creation answers busy and takes no bit, so the record is never
// shared; once the call ends, the id and its bit serve a new request.
TEST_F(BlockingRequestsTest, AnIdHandedOutAgainWhileItsRecordLivesIsBusy) {
  ASSERT_EQ(mgr_->Init(), 0);
  int32_t id = mgr_->CreateRequest();
  ASSERT_GT(id, 0);
  ASSERT_EQ(mgr_->BeginRequest(id), 0);
  ASSERT_EQ(mgr_->DeleteRequest(id), 0);
  EXPECT_EQ(mgr_->CreateRequest(), kBusy);
  EXPECT_EQ(mgr_->usedBits(), 1u);
  // The record is still the call's own: its completion ends its wait.
  ASSERT_EQ(mgr_->SetEventFlag(id), 0);
  EXPECT_EQ(mgr_->WaitRequest(id), 0);
  EXPECT_EQ(mgr_->EndRequest(id), 0);
  EXPECT_EQ(mgr_->usedBits(), 0u);
  EXPECT_EQ(mgr_->CreateRequest(), id);
  EXPECT_EQ(mgr_->usedBits(), 1u);
}

TEST(EventFlagTest, TwoBitsEitherWakesBothCleared) {
  EventFlag flag;
  EXPECT_EQ(flag.Open("f"), int32_t(0x80559E00));
  ASSERT_EQ(flag.Create("f", nullptr), 0);
  EXPECT_EQ(flag.Create("f", nullptr), int32_t(0x80559E03));
  EXPECT_EQ(flag.Open("f"), int32_t(0x80559E03));
  for (int32_t rc : {flag.Poll(1, 0, nullptr), flag.Clear(1), flag.Cancel(1)})
    EXPECT_EQ(rc, int32_t(0x80559E00));
  ASSERT_EQ(flag.Set(0x2), 0);
  ASSERT_EQ(flag.Set(0x1), 0);
  EXPECT_EQ(flag.Wait(0x3, 0, nullptr, 0), 0);
  // Both were cleared: a third bit's set and wait do not see them.
  ASSERT_EQ(flag.Set(0x4), 0);
  EXPECT_EQ(flag.Wait(0x4, 0, nullptr, 0), 0);
  EXPECT_EQ(flag.Destroy(), 0);
  EXPECT_FALSE(flag.IsInit());
}

TEST(EventFlagDeathTest, AnUncreatedFlagStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::SetLogSink(
            [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); });
        EventFlag flag;
        flag.Set(1);
      },
      "Assertion in Set\\(.*blocking_request_mgr\\.cc:[0-9]+\\): ASSERT\\(IsInit\\(\\)\\)");
}

}  // namespace
