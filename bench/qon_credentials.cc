// Durable rewrites of a user's "auth.dat" beside python3 doing the same, in the same run and the
// same folder; then cached token answers on 8 threads.
//
//   qon_credentials [--dir DIR] [--rewrites N] [--queries N]
//   (default: $TMPDIR or /tmp, 500 rewrites, 200000 queries per thread)
//
// Ours: each rewrite is UserData::saveSsoToken (the file read, the cached token put in,
// "auth.dat.new" written and synced, renamed over "auth.dat", the folder synced). python3: the
// same file read, a token put in, the same four steps with os.fsync and os.rename.
//
// Cached answers: 8 threads ask UserContext::GetHulTokenNB of one signed-in user, each call under
// one shared recursive mutex as the login service holds its own around every call (the cache
// check with its clock reads, the state gate, the copy of both tokens).
//
// Prints one figure a line: `name ops/s`, and the ratio of ours to python3's.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/quv_rtc.h"
#include "core/quv_user_service.h"
#include "core/regmgr_format.h"
#include "platform/path.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/quv_qon_util.h"
#include "qon/common/thread.h"
#include "qon/manager/hul_cb_mgr.h"
#include "qon/manager/user_context.h"
#include "qon/manager/user_data.h"
#include "tools/regwriter.h"

namespace {

constexpr int kUser = 0x10000003;
constexpr uint32_t kSlotUserId = 0x2A447CA1;
constexpr uint32_t kSlotName = 0x239D256C;
constexpr uint32_t kSlotAccountId = 0x1AA7692D;
constexpr uint64_t kAccount = 0x1122334455667788ULL;
constexpr int kThreads = 8;
constexpr uint64_t kHourTicks = 3600ULL * 1000 * 1000;

constexpr const char kPythonScript[] = R"(import os, sys, time
path, n = sys.argv[1], int(sys.argv[2])
folder = os.path.dirname(path)
start = time.perf_counter()
for i in range(n):
    with open(path, 'rb') as f:
        image = bytearray(f.read(1176))
    token = ('py-token-%d' % i).encode()
    image[24:24 + len(token) + 1] = token + b'\0'
    fd = os.open(path + '.new', os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, image)
    os.fsync(fd)
    os.close(fd)
    os.rename(path + '.new', path)
    d = os.open(folder, os.O_RDONLY)
    os.fsync(d)
    os.close(d)
print(n / (time.perf_counter() - start))
)";

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "qon_credentials: %s\n", what);
  std::exit(1);
}

void Settings() {
  for (const char* dir : {"/user", "/user/home", "/user/settings", "/system_data",
                          "/system_data/priv", "/system_data/priv/home"}) {
    mkdir(platform::ResolvePath(dir).c_str(), 0700);
  }
  quvtools::RegImage image;
  int64_t offset = 0;
  uint64_t account = kAccount;
  image.entries = {
      quvtools::IntEntry(kSlotUserId, kUser),
      quvtools::StrEntry(kSlotName, "Bench"),
      quvtools::BinEntry(kSlotAccountId, std::string(reinterpret_cast<const char*>(&account), 8)),
      quvtools::BinEntry(QUV_RTC_REG_NETWORK_OFFSET,
                         std::string(reinterpret_cast<const char*>(&offset), 8)),
      quvtools::StrEntry(kQuvQonRegKeyEnv, "np"),
  };
  std::string error;
  if (!quvtools::WriteRegistry(platform::ResolvePath(quv::regmgr::kRegistryPath), image, &error)) {
    Die(error.c_str());
  }
  if (quvRegMgrModuleStart() != 0 || quvUserServiceInitialize(nullptr) != 0) Die("settings");
}

double RunOurs(int rewrites) {
  QuvQonManager::UserData user;
  if (user.Init(kUser) != 0) Die("Init");
  if (user.saveQonEnv(true) != 0) Die("first write");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rewrites; ++i) {
    if (user.saveSsoToken() != 0) Die("rewrite");
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rewrites / seconds;
}

double RunPython(const std::string& root, int rewrites) {
  std::string script = root + "/rewrite.py";
  std::ofstream(script) << kPythonScript;
  std::string cmd = "python3 '" + script + "' '" +
                    platform::ResolvePath("/system_data/priv/home/10000003/qon/auth.dat") + "' " +
                    std::to_string(rewrites);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) Die("python3");
  double ops = 0;
  int got = std::fscanf(p, "%lf", &ops);
  if (pclose(p) != 0 || got != 1) Die("python3 run");
  return ops;
}

// A signed-in user whose tokens stay valid for the run, asked by kThreads threads at once.
double RunCachedQueries(int perThread) {
  if (_quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName) !=
          0 ||
      QuvQonManager::HulCbMgr::GetInstance() == nullptr ||
      QuvQonManager::HulCbMgr::GetInstance()->Init() != 0) {
    Die("account manager heap");
  }
  QuvQonAllocator* heap = _quvQonManagerGetQonMemAllocator(0);
  auto* lock = new (*heap) quv::qon::Mutex();
  auto* ctx = new (*heap) QuvQonManager::UserContext(kUser);
  if (lock == nullptr || lock->Init("QuvQonLoginSvc", 1) != 0 || ctx == nullptr) Die("objects");
  QuvRtcTick now = 0;
  if (ctx->Init() < 0 || quvRtcGetCurrentNetworkTick(&now) != 0) Die("user");
  // Bound by the settings and left with python3's token, or not bound yet: signed in either way.
  QuvQonFixedAccountInfo fixed{};
  fixed.accountId = kAccount;
  std::snprintf(fixed.id.handle.data, sizeof fixed.id.handle.data, "bench");
  QuvQonSsoToken sso{};
  std::snprintf(sso.token, sizeof sso.token, "bench-sso-token");
  sso.expiry = now + 2 * kHourTicks;
  int32_t signin = ctx->state() == QuvQonManager::UserContext::NOT_SIGN_UP
                       ? ctx->BindByData(&sso, &fixed)
                       : ctx->SigninByData(&sso, &fixed);
  if (signin != 0) Die("sign-in");
  QuvQonAccessToken access{};
  QuvQonIdToken id{};
  std::snprintf(access.token, sizeof access.token, "bench-access-token");
  std::snprintf(id.token, sizeof id.token, "bench-id-token");
  access.expiry = id.expiry = now + kHourTicks;
  if (ctx->refreshVyrToken(&access, &id, &fixed, nullptr, nullptr) != 0) Die("tokens");

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      QuvQonAccessToken a{};
      QuvQonIdToken i{};
      for (int n = 0; n < perThread; ++n) {
        lock->Lock();
        int32_t rc = ctx->GetHulTokenNB(&a, &i);
        lock->Unlock();
        if (rc != 0) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures.load() != 0) Die("a cached answer failed");
  delete ctx;
  delete lock;
  QuvQonManager::HulCbMgr::DeleteInstance();
  _quvQonManagerDestroyMemory(0);
  return double(perThread) * kThreads / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int rewrites = 500;
  int queries = 200000;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--rewrites") == 0) rewrites = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--queries") == 0) queries = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string tmpl = base + "/qon_credentials.XXXXXX";
  if (!mkdtemp(tmpl.data())) Die("mkdtemp");
  const std::string root = tmpl;
  platform::SetRoot(root);
  Settings();
  double ours = RunOurs(rewrites);
  double python = RunPython(root, rewrites);
  std::printf("qon-auth-rewrite-ops/s %.0f\n", ours);
  std::printf("python3-auth-rewrite-ops/s %.0f\n", python);
  std::printf("qon-vs-python3-x %.2f\n", ours / python);
  std::printf("qon-cached-hul-token-8-threads-ops/s %.0f\n", RunCachedQueries(queries));
  std::string cleanup = "rm -rf '" + root + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
