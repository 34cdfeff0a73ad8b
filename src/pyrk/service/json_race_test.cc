// JSON requests from four threads while the workers run tasks and notifications come in: every
// answer is whole and every result one that its request may give. Run once more under
// ThreadSanitizer as pyrk_json_tsan_test (ctest -L tsan in that build).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/service/manager_test_support.h"
#include "pyrk/service/obr_history_manager.h"
#include "pyrk/service/quv_pyrk.h"
#include "pyrk/tasks/obr_task_download.h"
#include "pyrk/tasks/obr_task_result.h"
#include "pyrk/tasks/obr_task_upload.h"

namespace {

using namespace tasktest;
using managertest::ManagerFixture;
using obr::ObrTaskDownload;
using obr::ObrTaskUpload;
using quvtest::ActScript;

class MallocAllocator : public quv::Json::MemAllocator {
 public:
  void* allocate(unsigned size, void*) override { return std::malloc(size == 0 ? 1 : size); }
  void deallocate(void* block, void*) override { std::free(block); }
};

class JsonRaceTest : public ManagerFixture {
 protected:
  void SetUp() override {
    quv::Json::InitParameter param;
    param.allocator = &alloc_;
    ASSERT_EQ(init_.initialize(&param), 0);
    ManagerFixture::SetUp();
  }
  void TearDown() override {
    ManagerFixture::TearDown();
    EXPECT_EQ(init_.terminate(), 0);
  }
  MallocAllocator alloc_;
  quv::Json::Initializer init_;
};

// The request's result; the response must be one object with the facade's members.
int Request(uint32_t id, const std::string& data) {
  std::string text = "{\"data\":" + data + "}";
  quv::Json::String request(text.data(), text.size());
  quv::Json::String response;
  int rc = quvPyrkSyncCall(QuvPyrkApiId(id), request, response);
  quv::Json::Value answer;
  EXPECT_EQ(quv::Json::Parser::parse(answer, response.data(), unsigned(response.size())), 0);
  EXPECT_EQ(answer["stat"].getString(), "stat");
  EXPECT_EQ(answer["code"].getInteger(), rc);
  return rc;
}

// 100 rounds on each of four threads: queries and progress, values and parameters, starts and
// stops, notification events and game notifications; the workers run the tasks meanwhile (each
// run stops at once, so every start runs it again).
TEST_F(JsonRaceTest, FourThreadsBesideWorkers) {
  constexpr int kRounds = 100;
  ASSERT_EQ(obr::ObrHistoryManager::init(), 0);
  ActScript::Set({{.answer = obr::kObrActStopQuietly, .pending = false}});
  for (int id = 1; id <= 3; ++id) Add<ObrTaskDownload>(id, Package(6));
  for (int id = 4; id <= 5; ++id) {
    Add<ObrTaskUpload>(id, With(Base(2, 1), {Key::I32(300, 1), Key::I32(117, 5)}));
  }
  ASSERT_EQ(Startup(), 0);
  const int none = obr::kObrErrNoSuchTask;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(Request(QUV_PYRK_API_QUERY_TASK, "{\"limit\":4}"), 0);
      EXPECT_EQ(Request(QUV_PYRK_API_QUERY_UPLOAD_TASK, "{}"), 0);
      EXPECT_EQ(
          Request(QUV_PYRK_API_GET_PROGRESS, "{\"task_id\":" + std::to_string(round % 5 + 1) + "}"),
          0);
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      std::string task = "{\"task_id\":" + std::to_string(round % 6 + 1) + ",\"value_id\":0}";
      // Uploads store no title id.
      int rc = Request(QUV_PYRK_API_GET_TASK_INFO_VALUE_STRING, task);
      EXPECT_TRUE(rc == 0 || rc == none || rc == obr::kObrErrKeyAbsent) << rc;
      rc = Request(QUV_PYRK_API_GET_TASK_PARAM, task);
      EXPECT_TRUE(rc == 0 || rc == none) << rc;
      EXPECT_EQ(Request(QUV_PYRK_API_IS_FULL_QUEUE, "{}"), 0);
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      std::string task = "{\"task_id\":" + std::to_string(round % 3 + 1) + "}";
      int rc = Request(QUV_PYRK_API_START_DOWNLOAD_TASK, task);
      EXPECT_GE(rc, 0);
      rc = Request(round % 2 ? QUV_PYRK_API_STOP_DOWNLOAD_TASK : QUV_PYRK_API_CHANGE_TASK_PRIORITY,
                   task);
      EXPECT_TRUE(rc >= 0 || rc == obr::kObrErrInvalidState) << rc;
      EXPECT_GE(Request(QUV_PYRK_API_START_UPLOAD_ALL, "{}"), 0);
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(Request(QUV_PYRK_API_GET_NOTIFICATION_EVENT, "{\"limit\":-1}"), 0);
      EXPECT_GE(quvPyrkNotifyGameStartBoot(kTitleId, QUV_PYRK_GAME_BOOT_TYPE_2), 0);
      EXPECT_GE(quvPyrkNotifySystemReady(), 0);
      EXPECT_EQ(Request(QUV_PYRK_API_TESVIN_GET_PROGRESS, "{\"task_id\":1}"),
                obr::kTesvinErrNoTask);
    }
  });
  for (std::thread& t : threads) t.join();
  Shutdown();
  obr::ObrHistoryManager::term();
}

}  // namespace
