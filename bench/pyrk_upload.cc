// The Facebook upload act beside curl, in one run: a file of 256 MiB registered as an upload task
// and run through the act (test credentials from the token double) to a TLS sink that answers
// as the Graph API does, then `curl -F source=@FILE` posting the same file to the same sink. The
// act pauses 1 ms after each 65,536-byte piece, so its ceiling is 65.5 MB/s; the goal is 0.9 of
// the lower of that and curl's rate.
//
//   pyrk_upload [--mib N]   (default 256)
//
// Prints `name value` lines: MB/s (10^6 bytes a second) and CPU seconds (user + system) of the
// act's process and of curl. Before the act, the thread that runs it times the act's own pause
// (1 ms, 500 times): its mean and the rate that pause alone would allow, one piece per pause, so
// that the machine's share of a shortfall (late wake-ups) is seen apart from the act's work.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/tls_sink_setup.h"
#include "net/libnet/quv_net.h"
#include "platform/settings.h"
#include "pyrk/acts/obr_act_up_storage.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "pyrk/tasks/obr_task_factory.h"
#include "storage/storage_manager.h"
#include "tests/support/json_malloc.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_certs.h"
#include "tests/support/token_double.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  long long mib = 256;
  if (argc == 3 && std::strcmp(argv[1], "--mib") == 0) mib = std::atoll(argv[2]);
  const long long size = mib << 20;
  if (!quvtest::InitJsonWithMalloc()) return 1;
  quvtest::TempRoot root;
  int port = 0;
  int listener = benchsupport::PrepareTlsSink(root, &port);
  if (listener < 0) return 1;
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  pid_t server = fork();
  if (server == 0) {
    benchsupport::ServeTlsSink(listener, certs.Path("server-chain.pem"), certs.Path("server.key"));
  }
  close(listener);
  const std::string host = "localhost:" + std::to_string(port);
  root.WriteFile(
      "/etc/yolcore.conf",
      "storage_facebook_graph_host = " + host + "\nstorage_facebook_video_host = " + host + "\n",
      0600);
  platform::settings::Reload();
  root.MakeDir("/user/pyrk/task");
  root.MakeDir("/user/av_contents");
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName) != 0 ||
      obr::ObrParamBase::init(false) != 0 || quvNetInit() != 0 ||
      AbstractStorage::StorageManager::GetInstance() == nullptr) {
    std::fprintf(stderr, "pyrk_upload: set-up failed\n");
    return 1;
  }
  {
    std::ofstream out(root.Path("/user/av_contents/bench.jpg"), std::ios::binary);
    std::vector<char> piece(65536);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = char(i * 7 + 3);
    for (long long at = 0; at < size; at += static_cast<long long>(piece.size())) {
      out.write(piece.data(), std::streamsize(piece.size()));
    }
  }
  root.WriteFile("/user/av_contents/meta.json", R"({"meta":[{"description":"bench"}]})");

  quvtest::TokenDouble tokens;
  obr::ObrTaskEventBroadcaster broadcaster;
  obr::ObrTaskFactory factory(broadcaster);
  QuvPyrkUploadItemParam item{"/av_contents/bench.jpg", 0, 0};
  QuvPyrkUploadParam record{QUV_PYRK_TASK_SUB_TYPE_UPLOAD_3,
                            QUV_PYRK_UPLOAD_SERVICE_FACEBOOK,
                            0,
                            nullptr,
                            "bench",
                            &item,
                            1,
                            0,
                            "/av_contents/meta.json",
                            "image/jpeg",
                            0};
  obr::ObrTask* task = nullptr;
  int rc = factory.CreateNewTaskUpload(record, task);
  if (rc != 0) {
    std::fprintf(stderr, "pyrk_upload: registration 0x%08x\n", unsigned(rc));
    return 1;
  }
  constexpr int kPauses = 500;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPauses; ++i) obr::ObrUT::sleep(obr::ObrActUpStorage::kPiecePauseMs);
  const double pauseUs = Seconds(start) / kPauses * 1e6;

  double cpu = CpuSeconds(RUSAGE_SELF);
  start = std::chrono::steady_clock::now();
  task->setState(QUV_PYRK_TASK_STATE_RUNNING);
  int answer = task->execute();
  double ours = Seconds(start);
  double oursCpu = CpuSeconds(RUSAGE_SELF) - cpu;
  bool ok = answer == obr::kObrActStopQuietly && task->getErrorResult() == 0;
  if (!ok) std::fprintf(stderr, "pyrk_upload: the act answered 0x%08x\n", unsigned(answer));
  task->Release();

  std::string curl = "curl -s -o /dev/null -H 'Expect:' --cacert '" + certs.Path("ca.pem") +
                     "' -F 'source=@" + root.Path("/user/av_contents/bench.jpg") +
                     ";type=image/jpeg' 'https://" + host + "/me/photos?access_token=bench'";
  cpu = CpuSeconds(RUSAGE_CHILDREN);
  start = std::chrono::steady_clock::now();
  bool curlOk = std::system(curl.c_str()) == 0;
  double theirs = Seconds(start);
  double theirsCpu = CpuSeconds(RUSAGE_CHILDREN) - cpu;

  const double ceiling = double(obr::ObrActUpStorage::kPieceSize) / 1e-3 / 1e6;
  const double oursRate = double(size) / ours / 1e6, curlRate = double(size) / theirs / 1e6;
  std::printf("facebook_act_%lldMiB_MB/s %.1f%s\n", mib, oursRate, ok ? "" : " (failed)");
  std::printf("curl_form_%lldMiB_MB/s %.1f%s\n", mib, curlRate, curlOk ? "" : " (failed)");
  std::printf("facebook_act_cpu_s %.2f\n", oursCpu);
  std::printf("curl_form_cpu_s %.2f\n", theirsCpu);
  std::printf("act_ceiling_MB/s %.1f\n", ceiling);
  std::printf("pause_1ms_mean_us %.1f\n", pauseUs);
  std::printf("pause_only_ceiling_MB/s %.1f\n", double(obr::ObrActUpStorage::kPieceSize) / pauseUs);
  std::printf("facebook_act_vs_goal %.2f\n", oursRate / std::min(ceiling, curlRate));
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  AbstractStorage::StorageManager::ReleaseInstance();
  return ok && curlOk ? 0 : 1;
}
