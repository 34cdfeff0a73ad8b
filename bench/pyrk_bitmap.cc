// The installed-block bitmap's durable commits beside coreutils, and the chunk table's parse.
//
// Commits: the largest bitmap (a package of 200 x 2^32 bytes: 1,638,400 bytes of bits) gets one
// more block and is committed, again and again: a new digest, the backup written and synced, the
// bitmap written and synced, the folder synced. Beside it, dd writes the same file twice with
// conv=fsync (a backup and a bitmap), again and again, into the same folder. Both as operations
// per second; the goal is at least 0.9 of dd's rate.
//
// Chunk table: the parse of a nested table of 1,000 chunks and 8,000 micro-chunks (median of
// many) and the service-heap bytes that the loaded resolver holds; the goal is under 768 KiB.
//
//   pyrk_bitmap [--dir DIR] [--seconds S]   (default: $TMPDIR or /tmp, 5 seconds for each rate)
//
// Prints one line per figure: `name value`.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/path.h"
#include "pyrk/acts/obr_tesvin_bitmap.h"
#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_heap.h"
#include "tests/support/qesk_table.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kLargestPackage = 200ULL << 32;
constexpr const char* kBitmap = "/user/app/ABCD12345/app.pbm";

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void Fail(const char* what, int rc) {
  std::fprintf(stderr, "pyrk_bitmap: %s: 0x%x\n", what, unsigned(rc));
  std::exit(1);
}

// Commits per second for `seconds`.
double Commits(double seconds, uint64_t& done) {
  obr::ObrTesvinBitmap bitmap;
  if (int rc = bitmap.open(kBitmap); rc != 0) Fail("open", rc);
  const uint64_t blocks = kLargestPackage / kBlock;
  done = 0;
  Clock::time_point start = Clock::now();
  while (Seconds(start) < seconds) {
    if (int rc = bitmap.enableBlock(done % blocks * kBlock, kBlock); rc != 0) Fail("enable", rc);
    if (int rc = bitmap.commit(); rc != 0) Fail("commit", rc);
    ++done;
  }
  return double(done) / Seconds(start);
}

// dd's pairs of synced writes of the same file per second.
double DdPairs(const std::string& source, const std::string& folder, double seconds) {
  const std::string bs = "bs=" + std::to_string(std::filesystem::file_size(source));
  uint64_t pairs = 0;
  Clock::time_point start = Clock::now();
  while (Seconds(start) < seconds) {
    for (const char* name : {"/dd.backup", "/dd.pbm"}) {
      if (!Run({"dd", "if=" + source, "of=" + folder + name, bs, "conv=fsync", "status=none"})) {
        std::fprintf(stderr, "pyrk_bitmap: dd failed\n");
        std::exit(1);
      }
    }
    ++pairs;
  }
  return double(pairs) / Seconds(start);
}

void ChunkTable() {
  quvtest::QeskTable t = quvtest::QeskTable::Uniform(1000, 8, true);
  for (int s = 1; s < 32; ++s) t.scenarios.push_back(t.scenarios[0]);
  std::vector<uint8_t> bytes = t.Build();
  obr::ObrBuffer table;
  if (table.assign(bytes.data(), unsigned(bytes.size())) != 0) Fail("table", 0);

  std::vector<double> micros;
  for (int round = 0; round < 200; ++round) {
    obr::ObrTesvinChunkResolver r;
    Clock::time_point start = Clock::now();
    if (int rc = r.initialize(table); rc != 0) Fail("parse", rc);
    micros.push_back(Seconds(start) * 1e6);
  }
  std::sort(micros.begin(), micros.end());

  const unsigned before = obr::ObrHeap::getFreeSize();
  obr::ObrTesvinChunkResolver held;
  if (int rc = held.initialize(table); rc != 0) Fail("parse", rc);
  const unsigned after = obr::ObrHeap::getFreeSize();
  std::printf("chunk-table-bytes %zu\n", bytes.size());
  std::printf("chunk-table-parse-us %.0f\n", micros[micros.size() / 2]);
  std::printf("chunk-table-held-bytes %u\n", before - after);
  std::printf("chunk-table-held-goal-bytes %u\n", 768u * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.1, std::atof(argv[i + 1]));
  }
  std::string tmpl = base + "/pyrk_bitmap.XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("pyrk_bitmap: mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  platform::SetRoot(root);
  const std::string folder = root + "/user/app/ABCD12345";
  std::filesystem::create_directories(folder);
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName) != 0) {
    std::fprintf(stderr, "pyrk_bitmap: no service heap\n");
    return 1;
  }

  obr::ObrTesvinBitmap::CreateParam p;
  p.path = kBitmap;
  std::memcpy(p.title_id, "ABCD12345", 10);
  p.block_size = kBlock;
  p.package_size = kLargestPackage;
  if (int rc = obr::ObrTesvinBitmap::Create(p); rc != 0) Fail("create", rc);

  uint64_t commits = 0;
  const double ours = Commits(seconds, commits);
  const double dd = DdPairs(root + kBitmap, folder, seconds);
  std::printf("bitmap-bytes %ju\n", uintmax_t(std::filesystem::file_size(root + kBitmap)));
  std::printf("pyrk-bitmap-commit-ops/s %.1f\n", ours);
  std::printf("dd-fsync-pair-ops/s %.1f\n", dd);
  std::printf("pyrk-bitmap-commit-vs-dd %.2f\n", ours / dd);

  ChunkTable();
  obr::ObrHeap::term();
  std::filesystem::remove_all(root);
  return 0;
}
