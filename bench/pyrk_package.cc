// The package act beside Debian's tools, in one run: a game package of 1 GiB (16,384 blocks of
// 64 KiB) copied from "/mnt/usb" through the package act beside `tar -xf` of an uncompressed tar
// and `dpkg-deb -x` of a `-Znone` .deb holding the same bytes, then downloaded from nginx on
// loopback through the act beside `curl -o`. Each run's output is checked against the package
// (cmp). The act runs as a worker runs it (task restored, execute) up to run status 3, where this
// processor's install hook stops it; its package bitmap and stores are part of the time.
//
//   pyrk_package [WORKDIR]     (default: a folder made in /var/tmp)
//
// The daemon's clock runs 10 times faster than real time in this program, so that the file
// sizing request's 200 ms poll (the job thread answers within it) counts 20 ms.
//
// Prints "<name> MB/s <x>" and "<name> cpu_s <s>" (user and system CPU of the run; of the child
// for the tools) for pyrk_package_usb, tar, dpkg-deb, pyrk_package_http and curl, the HTTP run's
// data syncs and commits per GiB and largest redo (bench/durable_counts.h), then
// "ratio usb/tar MB/s", "ratio http/curl MB/s" (goal: at least 0.9 each).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/durable_counts.h"
#include "json/json.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_job_manager.h"
#include "pyrk/tasks/obr_task_download.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "tests/support/json_malloc.h"
#include "tests/support/pkg_header.h"
#include "tests/support/qesk_table.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kBlocks = 16384;
constexpr uint64_t kSize = kBlock * kBlocks;
constexpr int kTaskId = 1;
constexpr char kContentId[] = "XY0001-ABCD12345_00-0123456789ABCDEF";

struct Figures {
  double seconds = 0, cpu = 0;
  bool ok = false;
};

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The package: a game header, its chunk table in block 1 (one chunk over the blocks after it),
// then every 8 bytes from their offset.
bool WritePackage(const std::string& path) {
  quvtest::QeskTable t;
  t.chunks.push_back(quvtest::QeskChunk(true, 0, 1, 3, ~uint64_t(0), {0}));
  t.mchunks.push_back({1, 2 * kBlock, kSize - 2 * kBlock});
  t.scenarios.push_back(quvtest::QeskScenario(0, {0}));
  const std::vector<uint8_t> table = t.Build();
  quvtest::PkgHeader h;
  h.contentType = 26;
  h.packageSize = kSize;
  h.entries = {{0x1001, 0, 0, uint32_t(kBlock), uint32_t(table.size())}};
  std::vector<uint8_t> header = h.Build();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(kBlock / 8);
  for (uint64_t b = 0; b < kBlocks; ++b) {
    for (uint64_t i = 0; i < block.size(); ++i) {
      uint64_t z = (b * kBlock + i * 8) * 0x9E3779B97F4A7C15ull;
      block[i] = z ^ (z >> 29);
    }
    if (b == 0) std::memcpy(block.data(), header.data(), header.size());
    if (b == 1) std::memcpy(block.data(), table.data(), table.size());
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(kBlock));
  }
  return bool(out);
}

// Runs argv; the child's time and CPU when timed.
bool Spawn(const std::vector<std::string>& argv, Figures* figures = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage u{};
  if (pid < 0 || wait4(pid, &status, 0, &u) != pid) return false;
  if (figures) {
    figures->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures->cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Same(const std::string& a, const std::string& b) {
  return Spawn({"cmp", "-s", a, b});
}

void SetKey(obr::ObrParamTransaction& t, obr::ObrParamKey key, int value) { t.set(key, value); }
void SetKey(obr::ObrParamTransaction& t, obr::ObrParamKey key, const std::string& value) {
  t.set(key, value.data(), unsigned(value.size()));
}

// One package task from the source through the act, as a worker runs it.
Figures RunAct(const std::string& source, int sourceType) {
  Figures f;
  {
    obr::ObrParamTransaction t(kTaskId);
    if (t.open() != 0) return f;
    SetKey(t, 100, 1);
    SetKey(t, 107, 6);
    SetKey(t, 101, 1);
    SetKey(t, 120, 0);
    SetKey(t, 102, 0);
    SetKey(t, 104, 0);
    SetKey(t, 109, 0);
    SetKey(t, 112, sourceType);
    SetKey(t, 127, 1);
    SetKey(t, 116, std::string(kContentId));
    SetKey(t, 124, std::string("ABCD12345"));
    t.set(500, 1u);
    SetKey(t, 5000, source);
    if (t.commit() != 0) return f;
  }
  obr::ObrTaskEventBroadcaster broadcaster;
  auto* task = new obr::ObrTaskDownload(kTaskId, broadcaster);
  if (task->recovery() != 0) {
    task->Release();
    return f;
  }
  task->setState(QUV_PYRK_TASK_STATE_RUNNING);
  const double cpu0 = SelfCpu();
  auto start = std::chrono::steady_clock::now();
  int rc = task->execute();
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu = SelfCpu() - cpu0;
  f.ok = rc == obr::kObrActStopQuietly && task->getRunStatus() == QUV_PYRK_TASK_RUN_STATE_TRANSFERRED;
  if (!f.ok) std::fprintf(stderr, "pyrk_package: the act answered 0x%08x\n", unsigned(rc));
  task->Release();
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%s MB/s %.1f\n", name, f.seconds > 0 ? double(kSize) / 1e6 / f.seconds : 0.0);
  std::printf("%s cpu_s %.3f\n", name, f.cpu);
}

int StartNginx(const std::string& dir, int port) {
  std::ofstream conf(dir + "/nginx.conf");
  conf << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
       << "error_log " << dir << "/error.log;\nevents { worker_connections 64; }\n"
       << "http { access_log off; client_body_temp_path " << dir << "/tmp; proxy_temp_path " << dir
       << "/tmp; fastcgi_temp_path " << dir << "/tmp; uwsgi_temp_path " << dir
       << "/tmp; scgi_temp_path " << dir << "/tmp; sendfile on; tcp_nopush on;\n"
       << "default_type application/octet-stream;\n"
       << "server { listen 127.0.0.1:" << port << "; root " << dir << "/www; } }\n";
  conf.close();
  fs::create_directories(dir + "/tmp");
  pid_t pid = fork();
  if (pid == 0) {
    execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
           (dir + "/nginx.conf").c_str(), nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work;
  if (argc > 1) {
    work = fs::absolute(argv[1]).string();
    fs::create_directories(work);
  } else {
    work = "/var/tmp/pyrk_package.XXXXXX";
    if (!mkdtemp(work.data())) {
      std::perror("pyrk_package: mkdtemp");
      return 1;
    }
  }
  const std::string root = work + "/root";
  const std::string www = work + "/www";
  for (const char* d : {"/user/pyrk/task", "/mnt/usb", "/user/app"}) fs::create_directories(root + d);
  fs::create_directories(www);
  const std::string package = root + "/mnt/usb/app.pkg";
  const std::string output = root + "/user/pyrk/task/00000001/app.pkg";
  setenv("QUV_ROOT", root.c_str(), 1);
  if (!WritePackage(package)) {
    std::fprintf(stderr, "pyrk_package: cannot write the package\n");
    return 1;
  }
  // The same bytes for the tools: a tar and a .deb, untimed.
  const std::string stage = work + "/stage";
  fs::create_directories(stage + "/pkg/DEBIAN");
  fs::create_hard_link(package, stage + "/pkg/app.pkg");
  {
    std::ofstream control(stage + "/pkg/DEBIAN/control");
    control << "Package: pyrk-package\nVersion: 1\nArchitecture: all\nMaintainer: bench <b@b>\n"
            << "Description: bench\n";
  }
  bool ready = Spawn({"tar", "-cf", work + "/app.tar", "-C", stage + "/pkg", "app.pkg"}) &&
               Spawn({"dpkg-deb", "-Znone", "--root-owner-group", "--build", stage + "/pkg",
                      work + "/app.deb"});
  fs::create_hard_link(package, www + "/app.pkg");
  if (!ready) {
    std::fprintf(stderr, "pyrk_package: tar or dpkg-deb failed\n");
    return 1;
  }

  platform::clock::SetScale(10);
  if (!quvtest::InitJsonWithMalloc() ||
      obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName) != 0 ||
      obr::ObrParamBase::init(false) != 0 || quvNetInit() != 0 || obr::ObrHttp::init(-1, -1) != 0 ||
      obr::ObrJobManager::init() != 0) {
    std::fprintf(stderr, "pyrk_package: set-up failed\n");
    return 1;
  }

  Figures usb = RunAct("/mnt/usb/app.pkg", 2);
  usb.ok = usb.ok && Same(package, output);
  fs::remove_all(root + "/user/pyrk/task/00000001");

  Figures tar, deb, curl;
  fs::create_directories(work + "/tar");
  tar.ok = Spawn({"tar", "-xf", work + "/app.tar", "-C", work + "/tar"}, &tar) &&
           Same(package, work + "/tar/app.pkg");
  fs::remove_all(work + "/tar");
  deb.ok = Spawn({"dpkg-deb", "-x", work + "/app.deb", work + "/deb"}, &deb) &&
           Same(package, work + "/deb/app.pkg");
  fs::remove_all(work + "/deb");

  const int port = 20000 + int(getpid() % 20000);
  const pid_t nginx = StartNginx(work, port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/app.pkg";
  quvbench::DurableCounts::Start();
  Figures http = RunAct(url, 0);
  quvbench::DurableCounts::Stop();
  http.ok = http.ok && Same(package, output);
  fs::remove_all(root + "/user/pyrk/task/00000001");
  curl.ok = Spawn({"curl", "-s", "-o", work + "/curl.pkg", url}, &curl) &&
            Same(package, work + "/curl.pkg");
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  obr::ObrJobManager::term();
  obr::ObrHttp::term();

  Print("pyrk_package_usb", usb);
  Print("tar", tar);
  Print("dpkg-deb", deb);
  Print("pyrk_package_http", http);
  quvbench::DurableCounts::Print("pyrk_package_http", kSize);
  Print("curl", curl);
  if (tar.seconds > 0 && usb.seconds > 0) {
    std::printf("ratio usb/tar MB/s %.2f\n", tar.seconds / usb.seconds);
  }
  if (curl.seconds > 0 && http.seconds > 0) {
    std::printf("ratio http/curl MB/s %.2f\n", curl.seconds / http.seconds);
  }
  if (argc <= 1) fs::remove_all(work);
  const bool ok = usb.ok && tar.ok && deb.ok && http.ok && curl.ok;
  if (!ok) std::fprintf(stderr, "pyrk_package: a run failed or its output differs\n");
  return ok ? 0 : 1;
}
