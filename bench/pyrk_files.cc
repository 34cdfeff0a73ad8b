// The transfer service's file copy (ObrFileUT::copy, 32 KiB blocks through the framework's
// files) beside coreutils: dd with the same 32 KiB blocks, and cp (whatever it does best) as the
// ceiling. All three copy the same source file, in turns, from the page cache to a new file in
// the same folder; each copier runs `rounds` times and the medians count.
//
//   pyrk_files [--size MiB] [--dir DIR] [--rounds N]   (default: 1024 MiB under $TMPDIR or
//                                                        /tmp, 5 rounds)
//
// Prints one line per figure: `name value`, MB/s (10^6 bytes per second) and CPU seconds (user
// plus system) of one copy.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/path.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_heap.h"

namespace {

struct Figures {
  double seconds;
  double cpu;
};

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double Cpu(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Runs a program and returns its wall time and the CPU it used.
Figures RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double seconds = Now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pyrk_files: %s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return {seconds, Cpu(usage)};
}

Figures RunOurs(const char* src, const char* dst) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  double start = Now();
  int rc = obr::ObrFileUT::copy(src, dst, false);
  double seconds = Now() - start;
  getrusage(RUSAGE_SELF, &after);
  if (rc != 0) {
    std::fprintf(stderr, "pyrk_files: copy failed: 0x%x\n", unsigned(rc));
    std::exit(1);
  }
  return {seconds, Cpu(after) - Cpu(before)};
}

// The median time and, apart, the median processor time.
Figures Median(std::vector<Figures> runs) {
  Figures out;
  std::sort(runs.begin(), runs.end(),
            [](const Figures& a, const Figures& b) { return a.seconds < b.seconds; });
  out.seconds = runs[runs.size() / 2].seconds;
  std::sort(runs.begin(), runs.end(),
            [](const Figures& a, const Figures& b) { return a.cpu < b.cpu; });
  out.cpu = runs[runs.size() / 2].cpu;
  return out;
}

bool SameBytes(const std::string& a, const std::string& b) {
  std::string cmd = "cmp -s '" + a + "' '" + b + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  int rounds = 5;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string tmpl = base + "/pyrk_files.XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("pyrk_files: mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  platform::SetRoot(root);
  std::filesystem::create_directories(root + "/user/pyrk");
  const std::string src = root + "/user/pyrk/src";
  const std::string dst = root + "/user/pyrk/dst";

  // The source: pieces of pseudo-random bytes, so that nothing can be skipped as zeros.
  {
    std::ofstream out(src, std::ios::binary);
    std::vector<uint64_t> piece(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (uint64_t written = 0; written < mib << 20; written += piece.size() * 8) {
      for (auto& w : piece) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size() * 8));
    }
  }
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName) != 0) {
    std::fprintf(stderr, "pyrk_files: no service heap\n");
    return 1;
  }

  // Before each copy the previous destination goes and everything dirty is written back, so
  // that no copier pays for another's write-back.
  auto fresh = [&] {
    std::filesystem::remove(dst);
    sync();
  };
  std::vector<Figures> ours, dd, cp;
  for (int round = 0; round < rounds; ++round) {
    fresh();
    ours.push_back(RunOurs("/user/pyrk/src", "/user/pyrk/dst"));
    if (round == 0 && !SameBytes(src, dst)) {
      std::fprintf(stderr, "pyrk_files: our copy differs\n");
      return 1;
    }
    fresh();
    dd.push_back(RunProgram({"dd", "if=" + src, "of=" + dst, "bs=32K", "status=none"}));
    fresh();
    cp.push_back(RunProgram({"cp", src, dst}));
  }
  obr::ObrHeap::term();
  std::filesystem::remove_all(root);

  double mb = double(mib << 20) / 1e6;
  struct Row {
    const char* name;
    Figures f;
  } rows[] = {{"pyrk-copy", Median(ours)}, {"dd-32k", Median(dd)}, {"cp", Median(cp)}};
  for (const Row& r : rows) {
    std::printf("%s-MB/s %.0f\n", r.name, mb / r.f.seconds);
    std::printf("%s-cpu-s %.3f\n", r.name, r.f.cpu);
  }
  return 0;
}
