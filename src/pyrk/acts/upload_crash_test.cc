// A Facebook upload of 64 MiB killed again and again: each life is a child that restores the task
// as the service does after a restart (a running task goes back to waiting) and runs it with the
// token double against the scripted Graph server. The child is SIGKILLed at 10 random places (a
// random durable step after a random byte of its upload); the last life is left alone.
//
// After every kill the task is stored as running, with run status 5 or 6, and the count stored
// under key 5003 is a multiple of the step (1 MiB), or the whole length, and never more than the
// child had sent. Every restart finds the task waiting and sends from the first byte; the last
// life's upload is the whole file (its digest), and the task ends with run status 6 and the id.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/durable.h"
#include "pyrk/acts/upload_test_support.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "pyrk/tasks/obr_task_factory.h"
#include "tests/support/crash_child.h"
#include "tests/support/token_double.h"

namespace {

using platform::durable::Step;

constexpr uint64_t kLength = 64ULL << 20;
constexpr int kKills = 10;
constexpr char kAnswer[] = R"({"id":"5","gender":"x"})";  // a folder, and an upload's id

// The child's plan: the random kill once the task has sent `target` bytes in this life and
// `steps` more durable steps have begun.
struct ChildPlan {
  std::atomic<obr::ObrTask*> task{nullptr};
  uint64_t target = UINT64_MAX;
  int steps = 0;
  int countdown = -1;
};
ChildPlan g_plan;

void ChildHook(Step, const std::string&, bool done, int) {
  obr::ObrTask* task = g_plan.task.load();
  if (done || !task) return;
  QuvPyrkTaskProgress progress{};
  task->getProgress(progress);
  if (g_plan.countdown < 0 && progress.transferred_total >= g_plan.target) {
    g_plan.countdown = g_plan.steps;
  }
  if (g_plan.countdown == 0) {
    quvtest::CrashChild::Ack(progress.transferred_total);
    quvtest::CrashChild::Point("random");
  }
  if (g_plan.countdown > 0) --g_plan.countdown;
}

// The scripted Graph server in a process of its own, forked before this one has any thread:
// the lives fork from this process, and a thread of a server allocating or inside OpenSSL at a
// fork would leave its locks held in the child. At the end it writes, for each connection, a
// line "method path complete body-length body-sha256" to "summary" and the body's first bytes
// to "start<i>" in the given host folder.
class GraphServerProcess {
 public:
  static constexpr size_t kStartBytes = 70000;

  bool Start(int answers, const std::string& folder) {
    folder_ = folder;
    int portPipe[2], commandPipe[2];
    if (pipe(portPipe) != 0 || pipe(commandPipe) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(portPipe[0]);
      close(commandPipe[1]);
      Serve(answers, portPipe[1], commandPipe[0]);
      _exit(0);
    }
    close(portPipe[1]);
    close(commandPipe[0]);
    command_ = commandPipe[1];
    char text[64] = {};
    ssize_t n = read(portPipe[0], text, sizeof text - 1);
    close(portPipe[0]);
    host_ = n > 0 ? std::string(text, size_t(n)) : "";
    return pid_ > 0 && !host_.empty();
  }
  const std::string& host() const { return host_; }
  // Ends the server once its connections are done; their records are then in the folder.
  bool Finish() {
    close(command_);
    int status = 0;
    return waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  void Serve(int answers, int portFd, int commandFd) {
    quvtest::GraphServer server;
    for (int i = 0; i < answers; ++i) server.Answer(200, kAnswer);
    if (!server.Start()) _exit(1);
    std::string host = server.host();
    if (write(portFd, host.data(), host.size()) != ssize_t(host.size())) _exit(1);
    close(portFd);
    char c;
    while (read(commandFd, &c, 1) > 0) {
    }
    if (!server.WaitDone(server.Accepted(), 30000)) _exit(1);
    std::ofstream summary(folder_ + "/summary");
    for (size_t i = 0; i < server.Accepted(); ++i) {
      quvtest::GraphRequest r = server.Request(i);
      summary << r.method << " " << r.path << " " << r.complete << " " << r.body_length << " "
              << r.body_sha256 << "\n";
      std::string received = server.Received(i);
      size_t body = received.find("\r\n\r\n");
      std::ofstream start(folder_ + "/start" + std::to_string(i), std::ios::binary);
      if (body != std::string::npos) start << received.substr(body + 4, kStartBytes);
    }
  }

  std::string folder_;
  std::string host_;
  pid_t pid_ = -1;
  int command_ = -1;
};

class UploadCrashTest : public uploadtest::UploadFixture {
 protected:
  UploadCrashTest() { serversInProcess_ = false; }
  void TearDown() override {
    platform::durable::SetStepHook(nullptr);
    UploadFixture::TearDown();
  }
};

TEST_F(UploadCrashTest, KilledUploadIsWaitingAgainAndSentWholeFromTheStart) {
  quvtest::TokenDouble tokens;  // the children inherit it
  const std::string data = Photo("movie.mp4", acttest::Words(kLength, 31));
  const int id = Register(QUV_PYRK_UPLOAD_SERVICE_FACEBOOK, QUV_PYRK_TASK_SUB_TYPE_UPLOAD_3,
                          "/av_contents/movie.mp4", R"({"meta":[{"description":"D"}]})");
  ASSERT_NE(id, 0);
  // Two connections a life at most: the folder and the upload.
  GraphServerProcess graph;
  const std::string records = root_.Path("/records");
  root_.MakeDir("/records");
  ASSERT_TRUE(graph.Start(2 * (kKills + 1), records));
  WriteSettings(graph.host(), "localhost:9");
  unsigned seed = quvtest::CrashChild::Seed();
  SCOPED_TRACE("QUV_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  // One life: the task restored as after a restart (its state acked), then run.
  auto life = [&](uint64_t target, int steps) {
    g_plan.target = target;
    g_plan.steps = steps;
    platform::durable::SetStepHook(&ChildHook);
    obr::ObrTaskEventBroadcaster broadcaster;
    obr::ObrTaskFactory factory(broadcaster);
    obr::ObrTask* task = nullptr;
    if (int rc = obr::restoreTask(factory, id, task); rc != 0) {
      quvtest::CrashChild::Fail("restore: " + std::to_string(rc));
    }
    quvtest::CrashChild::Ack("state " + std::to_string(task->getState()));
    g_plan.task = task;
    task->setState(QUV_PYRK_TASK_STATE_RUNNING);
    int answer = task->execute();
    g_plan.task = nullptr;
    quvtest::CrashChild::Ack("answer " + std::to_string(answer));
    task->Release();
  };

  for (int k = 0; k < kKills; ++k) {
    uint64_t target = std::uniform_int_distribution<uint64_t>(0, kLength - 1)(random);
    int steps = std::uniform_int_distribution<int>(0, 7)(random);
    SCOPED_TRACE("kill " + std::to_string(k) + " at " + std::to_string(target) + "+" +
                 std::to_string(steps));
    quvtest::CrashResult r =
        quvtest::CrashChild::KillAt([&] { life(target, steps); }, "random", 1, 120000000);
    ASSERT_TRUE(r.Crashed() && r.reached) << r.failure << " " << r.status;
    ASSERT_GE(r.acks.size(), 2u);
    // The first life finds the registered task waiting; every later one the killed run's.
    EXPECT_EQ(r.acks[0], "state " + std::to_string(QUV_PYRK_TASK_STATE_WAITING));
    uint64_t sent = r.LastAck();
    EXPECT_EQ(Int(id, 101), QUV_PYRK_TASK_STATE_RUNNING);
    int runStatus = Int(id, 109);
    EXPECT_TRUE(runStatus == QUV_PYRK_TASK_RUN_STATE_UPLOADING ||
                runStatus == QUV_PYRK_TASK_RUN_STATE_UPLOADED)
        << runStatus;
    uint64_t stored = Wide(id, 5003);
    EXPECT_LE(stored, sent);
    EXPECT_TRUE(stored % 1048576 == 0 || stored == kLength) << stored;
  }

  quvtest::CrashResult last =
      quvtest::CrashChild::KillAt([&] { life(UINT64_MAX, 0); }, "none", 1, 120000000);
  ASSERT_TRUE(last.finished) << last.failure << " status " << last.status;
  ASSERT_EQ(last.acks.size(), 2u);
  EXPECT_EQ(last.acks[0], "state " + std::to_string(QUV_PYRK_TASK_STATE_WAITING));
  EXPECT_EQ(Int(id, 101), QUV_PYRK_TASK_STATE_STOPPED);
  EXPECT_EQ(Int(id, 104), 0);
  EXPECT_EQ(Int(id, 109), QUV_PYRK_TASK_RUN_STATE_UPLOADED);
  if (last.acks[1] == "answer " + std::to_string(obr::kObrActStopQuietly)) {
    // The last life uploaded (unless a kill came after the id was stored): the whole file from
    // its first byte.
    EXPECT_EQ(Wide(id, 5003), kLength);
    EXPECT_EQ(Wide(id, 122), kLength);
    EXPECT_EQ(Text(id, 307), "5");
  }
  // Every upload began with the multipart head and the file's first bytes; one carried the
  // whole file.
  ASSERT_TRUE(graph.Finish());
  const std::string head = uploadtest::PhotoHead("movie.mp4");
  const std::string start = head + data.substr(0, GraphServerProcess::kStartBytes - head.size());
  const std::string wholeSha = quvtest::GraphServer::Sha256(head + data + "\r\n--AaB03x--");
  std::istringstream summary(quvtest::ReadHostFile(records + "/summary"));
  bool whole = false;
  int uploads = 0;
  size_t i = 0;
  for (std::string method, path, sha; summary >> method;) {
    int complete = 0;
    size_t length = 0;
    summary >> path >> complete >> length >> sha;
    std::string sent = quvtest::ReadHostFile(records + "/start" + std::to_string(i++));
    if (method != "POST") continue;
    ++uploads;
    EXPECT_EQ(path, "/me/photos");
    EXPECT_EQ(sent, start.substr(0, sent.size())) << "upload " << uploads;
    whole = whole || (complete && sha == wholeSha);
  }
  EXPECT_GE(uploads, kKills / 2) << "most kills come during an upload";
  EXPECT_TRUE(whole) << "the file whole in one upload";
}

}  // namespace
