// The task manager's Tesvin operations: calls by handle while the task's engine takes a transfer's
// progress, and reverts of a 1,000-chunk package's install state.
//
//   pyrk_tesvin_ops [--dir DIR] [--samples N] [--reverts N]
//       (default: /dev/shm when it is writable, else $TMPDIR or /tmp; 20000; 20)
//
// - handle-*: one call through the static wrapper (service lock, lookup among 64 Tesvin tasks,
//   checks, the task's forwarder, the engine) on a task whose engine a second thread keeps
//   changing as the transfer loops do (every chunk's locus raised, the to-do list walked, the
//   loci set back); each call timed alone, N times: p50 and p99 in nanoseconds, and calls per
//   second over the run. Budget: p99 under 1 ms.
// - revert-full-1000, revert-initial-1000: one revert of a package of 1,000 chunks (one
//   micro-chunk of 64 KiB each, all at locus 3 or 2, every language) with a launch hook that
//   grants it: the package header and chunk table read, the state built, the 1,002-block bitmap
//   created, marked and committed, the keys committed; median of N in microseconds.
//
// Prints one figure a line: `name unit value`.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "platform/path.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task_tesvin.h"
#include "pyrk_service_root.h"
#include "tests/support/granting_doubles.h"
#include "tests/support/pkg_header.h"
#include "tests/support/qesk_table.h"
#include "tools/regwriter.h"

namespace {

using Clock = std::chrono::steady_clock;
using obr::ObrTaskManager;
using obr::obrvector;

constexpr int kTesvinTasks = 64;
constexpr int kHandle = 40;  // the task the calls reach
constexpr unsigned kChunks = 1000;
constexpr uint64_t kBlock = 65536;
constexpr char kTitle[] = "ABCD12345";
constexpr char kPackagePath[] = "/user/tesvin/app.pkg";
constexpr uint32_t kRegKeySystemLanguage = 0x256E2DC4;

[[noreturn]] void Die(const char* what, int rc) {
  std::fprintf(stderr, "pyrk_tesvin_ops: %s: 0x%08x\n", what, unsigned(rc));
  std::exit(1);
}

// The 1,000-chunk package: header in block 0, the chunk table from block 1, chunk c in block
// c + 4; the file sparse beyond the table.
void WritePackage(const std::string& root) {
  quvtest::QeskTable t;
  quvtest::QeskScenario all(0, {}, 10);
  for (unsigned c = 0; c < kChunks; ++c) {
    quvtest::QeskChunk chunk(true, 0, 1, c % 2 ? 2 : 3, ~uint64_t(0), {uint16_t(c)});
    t.chunks.push_back(chunk);
    t.mchunks.push_back({1, (c + 4) * kBlock, kBlock});
    all.chunks.push_back(uint16_t(c));
  }
  t.scenarios.push_back(all);
  const std::vector<uint8_t> table = t.Build();
  if (table.size() > 3 * kBlock) Die("table too large", 0);
  quvtest::PkgHeader h;
  h.contentType = 26;
  h.packageSize = (kChunks + 4) * kBlock;
  h.entries = {{0x1001, 0, 0, uint32_t(kBlock), uint32_t(table.size())}};
  const std::vector<uint8_t> header = h.Build();
  const std::string path = root + kPackagePath;
  std::filesystem::create_directories(root + "/user/tesvin");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
  out.seekp(std::streamoff(kBlock));
  out.write(reinterpret_cast<const char*>(table.data()), std::streamsize(table.size()));
  out.close();
  if (truncate(path.c_str(), off_t(h.packageSize)) != 0) Die("truncate", errno);
}

int WriteTesvinTask(int id) {
  obr::ObrParamTransaction t(id);
  int rc = t.open();
  auto word = [&](obr::ObrParamKey key, int value) {
    if (rc == 0) rc = t.set(key, value);
  };
  auto text = [&](obr::ObrParamKey key, const std::string& value) {
    if (rc == 0) rc = t.set(key, value.c_str());
  };
  char title[16];
  std::snprintf(title, sizeof title, "ABCD%05d", id == kHandle ? 12345 : id);
  word(100, 3);
  word(101, 1);
  word(102, 0);
  word(104, 0);
  word(107, 6);
  word(120, 0);
  word(410, 2);
  word(500, 1);
  text(116, std::string("XY0001-") + title + "_00-0123456789ABCDEF");
  text(124, title);
  text(402, "0");
  text(5001, kPackagePath);
  if (rc == 0) rc = t.set(403, ~0ULL);
  if (rc == 0) rc = t.commit();
  return rc;
}

struct Figures {
  int64_t p50, p99;
  double perSecond;
};

Figures Time(int samples, const std::function<int()>& call) {
  std::vector<int64_t> ns(static_cast<size_t>(samples));
  const auto start = Clock::now();
  for (int i = 0; i < samples; ++i) {
    const auto t0 = Clock::now();
    const int rc = call();
    const auto t1 = Clock::now();
    if (rc < 0) Die("handle call", rc);
    ns[size_t(i)] = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(ns.begin(), ns.end());
  return {ns[ns.size() / 2], ns[ns.size() * 99 / 100], samples / seconds};
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                     : std::getenv("TMPDIR")       ? std::getenv("TMPDIR")
                                                   : "/tmp";
  int samples = 20000;
  int reverts = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--samples") == 0) samples = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--reverts") == 0) reverts = std::atoi(argv[i + 1]);
  }
  const std::string root = pyrkbench::StartServiceRoot(base, "pyrk_tesvin_ops");
  if (root.empty()) return 1;
  quvtools::RegImage image;
  image.entries = {quvtools::IntEntry(kRegKeySystemLanguage, 5)};
  std::string error;
  std::filesystem::create_directories(root + "/user/settings");
  if (!quvtools::WriteRegistry(root + quv::regmgr::kRegistryPath, image, &error)) {
    std::fprintf(stderr, "pyrk_tesvin_ops: registry: %s\n", error.c_str());
    return 1;
  }
  quvRegMgrModuleStart();
  WritePackage(root);
  for (int id = 1; id <= kTesvinTasks; ++id) {
    if (int rc = WriteTesvinTask(id); rc != 0) Die("task", rc);
  }
  if (int rc = ObrTaskManager::initialize(false); rc != 0) Die("initialize", rc);
  ObrTaskManager* manager = ObrTaskManager::getInstance();
  obr::ObrTaskTesvin* task = nullptr;
  if (!manager->findTesvinTask(kHandle, task)) Die("no task", 0);

  // The engine of the transfer, linked as a running act links it.
  obr::ObrTesvinState engine;
  obrvector<obr::ObrTesvinChunk> chunks(kChunks);
  obrvector<QuvTesvinToDo> todo;
  for (uint16_t c = 0; c < kChunks; ++c) {
    chunks[c] = {c, ~0ull, 1, 0, 1, 3, true};
    todo.push_back({c, 3, 0});
  }
  if (engine.setChunkList(chunks) != 0 || engine.setLanguageMask(~0ull) != 0 ||
      engine.setTodoList(todo) != 0) {
    Die("engine", -1);
  }
  task->linkTesvin(engine);
  std::atomic<bool> stop{false};
  std::thread transfer([&] {
    while (!stop.load()) {
      QuvTesvinToDo next{};
      while (!stop.load() && engine.PeekToDo(next)) engine.setLocusValue(next.chunkId, next.locus);
      engine.assignChunkStatus(obrvector<int8_t>(kChunks, 0));
    }
  });

  const obrvector<uint16_t> ids{3, 500, 999};
  struct Op {
    const char* name;
    std::function<int()> call;
  };
  const Op ops[] = {
      {"handle-get-locus",
       [&] {
         obrvector<int8_t> loci;
         return ObrTaskManager::tesvin_get_locus(kHandle, ids, loci);
       }},
      {"handle-get-todo",
       [&] {
         obrvector<QuvTesvinToDo> out;
         return ObrTaskManager::tesvin_get_todo_list(kHandle, out, 16);
       }},
      {"handle-prefetch", [&] { return ObrTaskManager::tesvin_prefetch(kHandle, ids, 3); }},
      {"handle-get-progress",
       [&] {
         QuvTesvinProgress progress{};
         return ObrTaskManager::tesvin_get_progress(kHandle, ids, progress);
       }},
      {"handle-set-speed", [&] { return ObrTaskManager::tesvin_set_install_speed(kHandle, 1); }},
  };
  for (const Op& op : ops) {
    const Figures f = Time(samples, op.call);
    std::printf("%s-p50 ns %lld\n%s-p99 ns %lld\n%s ops/s %.0f\n", op.name, (long long)f.p50,
                op.name, (long long)f.p99, op.name, f.perSecond);
  }
  stop = true;
  transfer.join();
  task->unlinkTesvin();

  quvtest::LaunchHookDouble hook;
  for (bool full : {true, false}) {
    std::vector<int64_t> us;
    for (int i = 0; i < reverts; ++i) {
      ObrTaskManager::serviceLock().Lock();
      const auto t0 = Clock::now();
      const int rc = full ? manager->tesvinRevertToFullState(kTitle, "", ~0ull)
                          : manager->tesvinRevertToInitialState(kTitle, "");
      const auto t1 = Clock::now();
      ObrTaskManager::serviceLock().Unlock();
      if (rc != 0) Die("revert", rc);
      us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("%s us %lld\n", full ? "revert-full-1000" : "revert-initial-1000",
                (long long)us[us.size() / 2]);
  }
  ObrTaskManager::shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
