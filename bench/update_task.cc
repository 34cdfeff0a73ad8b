// One update task driving a system-software image through the running transfer service, beside
// `curl -o` on the same URL, against one nginx on loopback that this program starts; then the CPU
// of an update task parked in phase 5 (waiting for the licence) through one hour of the daemon's
// clock, driven in one-second steps:
//
//   update_task [DIR] [MIB]   (a folder under the current one, 1024 MiB)
//
// DIR holds the served file, curl's copy and the service's device root; it is removed at the end.
// Prints, one run each:
//   curl MB/s <x>                  curl's whole run (process start to exit)
//   curl cpu_s <s>                 user and system CPU of curl
//   update_task MB/s <x>           from the task's creation to its deletion after phase 3
//   update_task cpu_s <s>          user and system CPU of this process over that time
//   update_task datasyncs_per_GiB, commits_per_GiB, largest_redo_MiB (bench/durable_counts.h)
//   ratio MB/s update_task/curl <r>
//   parked_phase5 cpu_ms <ms>      CPU of the task worker thread over the driven hour
// Exits with 0 only when both copies equal the served file.
#include "update/update_task.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/durable_counts.h"
#include "bench/update_image.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "pyrk/service/quv_pyrk.h"
#include "update/task_manager.h"
#include "update/task_queue.h"

namespace {

namespace fs = std::filesystem;
using namespace quv::Updater::Update;

using update_bench::kMiB;
using update_bench::SameFile;
using update_bench::WriteServed;
constexpr int kParkedSeconds = 3600;

double Seconds(const timeval& t) {
  return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double CpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

double CpuChildren() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

pid_t Spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The task's worker parked in phase 5 for an hour of the daemon's clock: its thread's CPU in ms.
double ParkedCpuMs() {
  platform::clock::SetScale(1e-9);
  TaskQueue queue;
  Task* task = new Task();
  task->Restore(kPhaseWaitForEula, 0);
  int id = -1;
  if (queue.CreateTask(task, &id) != 0) return -1;
  TaskWorker worker(&queue);
  if (worker.Start() != 0) return -1;
  clockid_t cpu;
  while (!task->IsBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (pthread_getcpuclockid(worker.GetID(), &cpu) != 0) return -1;
  timespec t0{}, t1{};
  clock_gettime(cpu, &t0);
  for (int s = 0; s < kParkedSeconds; ++s) {
    platform::clock::Advance(1000000);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  clock_gettime(cpu, &t1);
  bool parked = task->GetPhase() == kPhaseWaitForEula;
  (void)worker.Stop();
  platform::clock::Reset();
  if (!parked) return -1;
  return double(t1.tv_sec - t0.tv_sec) * 1e3 + double(t1.tv_nsec - t0.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  uint64_t size = 0;
  if (!update_bench::BenchFolder(argc, argv, "update_task", {"www", "tmp"}, &dir, &size)) return 2;
  if (!WriteServed(dir / "www/DROMUPDATE.DAK", size)) {
    std::fprintf(stderr, "update_task: cannot write the served file in %s\n", dir.c_str());
    return 1;
  }
  int port = FreePort();
  std::string d = dir.string();
  std::ofstream(dir / "nginx.conf")
      << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/error.log;\nevents { worker_connections 64; }\n"
      << "http { access_log off; client_body_temp_path " << d << "/tmp; proxy_temp_path " << d
      << "/tmp; fastcgi_temp_path " << d << "/tmp; uwsgi_temp_path " << d << "/tmp; scgi_temp_path "
      << d << "/tmp;\n sendfile on; tcp_nopush on;"
      << " default_type application/octet-stream;\n server { listen 127.0.0.1:" << port << "; root "
      << d << "/www; } }\n";
  pid_t nginx = Spawn({"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
  for (int i = 0; i < 200 && !Listening(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/DROMUPDATE.DAK";

  // curl.
  double cpu0 = CpuChildren();
  auto t0 = std::chrono::steady_clock::now();
  pid_t curl = Spawn({"curl", "-s", "-o", d + "/curl.out", url});
  int status = 0;
  waitpid(curl, &status, 0);
  double curlSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double curlCpu = CpuChildren() - cpu0;
  bool curlOk = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                SameFile(dir / "curl.out", dir / "www/DROMUPDATE.DAK");
  std::error_code ec;
  fs::remove(dir / "curl.out", ec);

  // The update task through the transfer service.
  setenv("QUV_ROOT", (d + "/root").c_str(), 1);
  bool taskOk = false;
  double taskSeconds = 0, taskCpu = 0;
  if (quvNetInit() == 0 && quvPyrkInit() == 0) {
    TaskManager m;
    if (m.Initialize() == 0) {
      DakDownloadTask image("System Software", "");
      (void)image.AddItem(DownloadItem(url.c_str(), "/update/DROMUPDATE.DAK", size, 0x01050000, 1));
      double c0 = CpuSelf();
      auto s0 = std::chrono::steady_clock::now();
      int id = -1;
      TaskPhase last = kPhaseWaitForStart;
      quvbench::DurableCounts::Start();
      if (m.CreateTask(&id, image) == 0) {
        while (m.GetNumOfTasks() != 0) {
          TaskPhase phase;
          if (m.GetPhase(id, &phase) == 0) last = phase;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      taskSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
      taskCpu = CpuSelf() - c0;
      quvbench::DurableCounts::Stop();
      taskOk = last >= kPhaseWaitForDownload &&
               SameFile(dir / "root/update/DROMUPDATE.DAK", dir / "www/DROMUPDATE.DAK");
      (void)m.Finalize();
    }
    (void)quvPyrkTerm();
  }
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  double parkedMs = ParkedCpuMs();
  fs::remove_all(dir, ec);

  double curlRate = curlOk && curlSeconds > 0 ? double(size) / 1e6 / curlSeconds : 0;
  double taskRate = taskOk && taskSeconds > 0 ? double(size) / 1e6 / taskSeconds : 0;
  std::printf("curl MB/s %.1f\n", curlRate);
  std::printf("curl cpu_s %.3f\n", curlCpu);
  std::printf("update_task MB/s %.1f\n", taskRate);
  std::printf("update_task cpu_s %.3f\n", taskCpu);
  quvbench::DurableCounts::Print("update_task", size);
  std::printf("ratio MB/s update_task/curl %.3f\n", curlRate > 0 ? taskRate / curlRate : 0);
  std::printf("parked_phase5 cpu_ms %.3f\n", parkedMs);
  if (!curlOk) std::fprintf(stderr, "update_task: curl's copy differs or curl failed\n");
  if (!taskOk) std::fprintf(stderr, "update_task: the task's image differs or it failed\n");
  return curlOk && taskOk && parkedMs >= 0 ? 0 : 1;
}
