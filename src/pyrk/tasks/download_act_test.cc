// A system-image task run with the download act's double against nginx: a transfer cut short
// stores where it stopped, and the next run resumes from there with a Range request and ends
// with the served bytes in the destination; a task registered through the factory and killed
// mid-transfer is restored and resumes the same way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/tasks/obr_task_progress.h"
#include "pyrk/tasks/factory_test_support.h"
#include "tests/support/crash_child.h"
#include "tests/support/download_act.h"
#include "tests/support/netctl_info.h"
#include "tests/support/netctl_state.h"
#include "tests/support/peers.h"

namespace {

using namespace tasktest;
using factorytest::FactoryFixture;
using obr::ObrTaskDownload;
using quvtest::ActScript;

class DownloadActTest : public factorytest::FactoryFixture {
 protected:
  void SetUp() override {
    FactoryFixture::SetUp();
    if (HasFatalFailure()) return;
    // The HTTP client's waits run on the daemon's clock, which the factory's fixture all but
    // stops: here it runs at the real pace.
    platform::clock::SetScale(1);
    ASSERT_EQ(quvNetInit(), 0);
    quvtest::SetNetCtlState(3);
    quvtest::SetNetCtlProxy({});
    ASSERT_EQ(obr::ObrHttp::init(-1, -1), 0);
    ASSERT_TRUE(web_.StartNginx("access_log ranges.log ranges;",
                                "log_format ranges '$uri $http_range $status';"))
        << web_.why();
  }
  void TearDown() override {
    obr::ObrHttp::term();
    FactoryFixture::TearDown();
  }
  // nginx's lines once there are n of them (it writes each as its request ends).
  std::vector<std::string> Log(size_t n) {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      std::istringstream in(quvtest::ReadHostFile(web_.dir() + "/ranges.log"));
      out.clear();
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }

  quvtest::Peer web_;
};

std::string Pattern(size_t n, uint32_t x) {
  std::string data(n, '\0');
  for (char& c : data) c = char((x = x * 1103515245u + 12345u) >> 24);
  return data;
}

TEST_F(DownloadActTest, ACutTransferResumesFromItsStoredOffset) {
  std::string data = Pattern(3 * 1024 * 1024 + 777, 7);
  web_.WriteFile("www/image.bin", data);
  root_.MakeDir("/update");
  std::string url = "http://127.0.0.1:" + std::to_string(web_.port()) + "/image.bin";
  auto task = Restored<ObrTaskDownload>(
      1, With(Image(2), {Key::I32(500, 1), Key::I32(501, 0), Key::Text(5000, url),
                         Key::Text(5001, "/update/image.bin"), Key::U64(5002, data.size())}));
  ASSERT_TRUE(task);

  ActScript::Set({{.run = [](obr::ObrTask& t, const mox::common::cancel_obj::CancelObj& c) {
                     return quvtest::DownloadActCut(t, c, 1000000);
                   }},
                  {.run = quvtest::DownloadAct}});
  EXPECT_EQ(task->execute(), kQuvHttpErrorBadResponse);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_WAITING);
  unsigned long long stored = 0;
  ASSERT_EQ(obr::ObrParamExtraction::get(1, 5003, stored), 0);
  EXPECT_EQ(stored, 16u * 65536u);  // the pieces that came before the cut
  EXPECT_EQ(root_.ReadFile("/update/image.bin").substr(0, stored), data.substr(0, stored));

  ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
  EXPECT_EQ(task->execute(), 0);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_FINISHED);
  EXPECT_TRUE(root_.ReadFile("/update/image.bin") == data);
  ASSERT_EQ(obr::ObrParamExtraction::get(1, 5003, stored), 0);
  EXPECT_EQ(stored, data.size());
  EXPECT_TRUE(task->isProgressFinish());
  std::vector<std::string> log = Log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "/image.bin - 200");
  EXPECT_EQ(log[1], "/image.bin bytes=1048576- 206");
}

// A crash: a system-image task registered through the factory runs in a child that is SIGKILLed
// after a random piece past the store at 32 MiB (a kill before it resumes from 0, as the first
// run does). The task restored from its database resumes from the offset stored before the
// crash with a Range request and ends with the served bytes. One kill a run: each costs a
// transfer of 32 MiB or more.
TEST_F(DownloadActTest, ResumesAfterAKillFromTheStoredOffset) {
  constexpr uint64_t kStore = obr::ObrTaskProgressUpdater::kStoreInterval;
  constexpr int kPieces = int((kStore + 2 * 1024 * 1024) / 65536);  // 34 MiB in 64 KiB pieces
  std::string data = Pattern(size_t(kPieces) * 65536 - 1000, 11);
  web_.WriteFile("www/image.bin", data);
  root_.MakeDir("/update");
  std::string url = "http://127.0.0.1:" + std::to_string(web_.port()) + "/image.bin";
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("QUV_CRASH_SEED")) seed = unsigned(std::strtoul(s, nullptr, 10));
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  int kill = std::uniform_int_distribution<int>(int(kStore / 65536), kPieces - 2)(random);
  SCOPED_TRACE("killed after piece " + std::to_string(kill));
  QuvPyrkDownloadItemParam item{url.c_str(), "/update/image.bin", data.size(), 1, 1};
  QuvPyrkDownloadDakParam record{QUV_PYRK_TASK_SUB_TYPE_DAK,
                                 QUV_PYRK_DOWNLOAD_SOURCE_NETWORK,
                                 data.size(),
                                 nullptr,
                                 nullptr,
                                 &item,
                                 1,
                                 0};
  obr::ObrTask* registered = nullptr;
  ASSERT_EQ(factory_->CreateNewTaskDownloadDak(record, registered), 0);
  TaskPtr<obr::ObrTask> task(registered);
  int id = task->getTaskId();
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_WAITING);
  // What a worker does with the waiting task: mark it running and run it.
  ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
  ActScript::Set({{.run = quvtest::DownloadAct}});
  quvtest::CrashResult r =
      quvtest::CrashChild::KillAt([&] { task->execute(); }, "download piece", kill);
  ASSERT_TRUE(r.Crashed() && r.reached) << r.failure;
  task.reset();
  unsigned long long stored = 0;
  ASSERT_EQ(obr::ObrParamExtraction::get(id, 5003, stored), 0);
  EXPECT_EQ(stored, kStore);

  // The restart: the task restored from its database, as at start-up.
  obr::ObrTask* restored = nullptr;
  ASSERT_EQ(factory_->RestoreTask(id, restored, true), 0);
  task.reset(restored);
  ASSERT_EQ(task->setState(QUV_PYRK_TASK_STATE_RUNNING), 0);
  ActScript::Set({{.run = quvtest::DownloadAct}});
  EXPECT_EQ(task->execute(), 0);
  EXPECT_TRUE(root_.ReadFile("/update/image.bin") == data);
  std::vector<std::string> log = Log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "/image.bin bytes=" + std::to_string(kStore) + "- 206");
}

}  // namespace
