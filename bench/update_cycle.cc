// One system-software update cycle, from the update list to the image in place, beside the two
// curl calls that fetch the same things: `curl --compressed -o` for the list and `curl -o` for
// the image. The list comes gzip-encoded from the scripted update server (tests/support/
// update_server.py) and offers version 1.0.1 for region "us"; the image comes from nginx with
// sendfile; both on loopback, started by this program:
//
//   update_cycle [DIR] [MIB]   (a folder under the current one, 1024 MiB)
//
// DIR holds the device root (the registry of a unit of region 388 naming the list's URL, and the
// image's destination "/update/DROMUPDATE.DAK") and curl's copies; it is removed at the end. The
// servers' folders are under TMPDIR. The cycle is the update dispatcher's system-software check
// (list, decision, system-image task) and the update task manager carrying the task through the
// running transfer service until the task is gone. Prints, one run each:
//   curl seconds <s>               both calls, the first one's start to the second one's exit
//   curl MB/s <x>                  image bytes over those seconds
//   update_cycle seconds <s>       the check's start to the task's end
//   update_cycle MB/s <x>
//   update_cycle check_seconds <s> the check's start to the task's creation (list and decision)
//   ratio update_cycle/curl <r>    ours over curl's MB/s (the goal: at least 0.95)
// Exits with 0 only when both copies of the image equal the served file.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/update_image.h"
#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "net/libnet/quv_net.h"
#include "platform/path.h"
#include "pyrk/service/quv_pyrk.h"
#include "tests/support/peers.h"
#include "update/task_manager.h"
#include "update/update_task_dispatcher.h"
#include "update/update_test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using update_bench::kMiB;

constexpr const char* kListPath = "/update/drom/list/us/drom-updatelist.xml";

// Runs argv to its end; true when it exited with 0.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One cycle through the dispatcher and the task manager over the running transfer service: true
// when the task was made and ran to its end, with the seconds to the task's creation (the check)
// and to its end.
bool Cycle(double* check, double* seconds) {
  quv::Updater::Update::TaskManager manager;
  if (manager.Initialize() != 0) return false;
  quv::Updater::Checker::UpdateTaskDispatcher dispatcher;
  bool ok = dispatcher.Initialize(&manager) == 0;
  const auto start = std::chrono::steady_clock::now();
  const int rc = ok ? dispatcher.updateCheck() : -1;
  *check = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) std::fprintf(stderr, "update_cycle: check: 0x%08x\n", unsigned(rc));
  ok = rc == 0 && manager.GetNumOfTasks() == 1;
  while (ok && manager.GetNumOfTasks() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)dispatcher.Finalize();
  (void)manager.Finalize();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  uint64_t size = 0;
  if (!update_bench::BenchFolder(argc, argv, "update_cycle", {"root/user/settings", "fixtures"},
                                 &dir, &size))
    return 2;
  const std::string d = dir.string();
  setenv("QUV_ROOT", (d + "/root").c_str(), 1);
  platform::SetRoot(d + "/root");

  quvtest::Peer web, list;
  if (!web.StartNginx("", "access_log off; sendfile on; tcp_nopush on;")) {
    std::fprintf(stderr, "update_cycle: nginx: %s\n", web.why().c_str());
    return 1;
  }
  const fs::path served = web.dir() + "/www/DROMUPDATE.DAK";
  if (!update_bench::WriteServed(served, size)) {
    std::fprintf(stderr, "update_cycle: cannot write the served file in %s\n", web.dir().c_str());
    return 1;
  }
  const std::string image = "http://127.0.0.1:" + std::to_string(web.port()) + "/DROMUPDATE.DAK";
  std::ofstream(dir / "fixtures/list.xml") << update_test::InRegion(
      "<system_dak version=\"1.0.1\" label=\"1.01\"><update_data>"
      "<image size=\"" +
      std::to_string(size) + "\">" + image + "</image></update_data></system_dak>");
  std::ofstream(dir / "routes.json")
      << "{\"" << kListPath << "\": {\"fixture\": \"list.xml\", \"gzip\": true}}";
  if (!list.StartPython("update_server.py",
                        {"--fixtures", d + "/fixtures", "--routes", d + "/routes.json"})) {
    std::fprintf(stderr, "update_cycle: update server: %s\n", list.why().c_str());
    return 1;
  }
  const std::string listUrl = "http://127.0.0.1:" + std::to_string(list.port()) + kListPath;
  std::string error;
  if (!update_test::LoadUnit(platform::ResolvePath(quv::regmgr::kRegistryPath), 388,
                             {update_test::ListUrl(listUrl)}, &error)) {
    std::fprintf(stderr, "update_cycle: registry: %s\n", error.c_str());
    return 1;
  }

  // curl.
  auto t0 = std::chrono::steady_clock::now();
  bool curlOk = Run({"curl", "--compressed", "-sf", "-o", d + "/curl.xml", listUrl}) &&
                Run({"curl", "-sf", "-o", d + "/curl.dak", image});
  const double curlSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  curlOk = curlOk && update_bench::SameFile(d + "/curl.dak", served);
  std::error_code ec;
  fs::remove(d + "/curl.dak", ec);

  // The cycle.
  double checkSeconds = 0, cycleSeconds = 0;
  bool cycleOk = false;
  if (quvNetInit() == 0 && quvPyrkInit() == 0) {
    cycleOk = Cycle(&checkSeconds, &cycleSeconds) &&
              update_bench::SameFile(d + "/root/update/DROMUPDATE.DAK", served);
    (void)quvPyrkTerm();
  }
  web.Stop();
  list.Stop();
  fs::remove_all(dir, ec);

  const double mb = double(size) / 1e6;
  const double curlRate = curlOk && curlSeconds > 0 ? mb / curlSeconds : 0;
  const double cycleRate = cycleOk && cycleSeconds > 0 ? mb / cycleSeconds : 0;
  std::printf("curl seconds %.3f\n", curlSeconds);
  std::printf("curl MB/s %.1f\n", curlRate);
  std::printf("update_cycle seconds %.3f\n", cycleSeconds);
  std::printf("update_cycle MB/s %.1f\n", cycleRate);
  std::printf("update_cycle check_seconds %.3f\n", checkSeconds);
  std::printf("ratio update_cycle/curl %.3f\n", curlRate > 0 ? cycleRate / curlRate : 0);
  if (!curlOk) std::fprintf(stderr, "update_cycle: curl failed or its image differs\n");
  if (!cycleOk) std::fprintf(stderr, "update_cycle: the cycle failed or its image differs\n");
  return curlOk && cycleOk ? 0 : 1;
}
