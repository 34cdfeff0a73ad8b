// Shared by the JSON benchmark programs (ours and the peers'), so that every library is timed the
// same way: the file is read once, each iteration is timed alone, and the median is reported as
// megabytes of the input file per second.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace jsonbench {

struct Args {
  std::string text;
  int iterations = 0;
};

inline bool ReadArgs(int argc, char** argv, Args& args) {
  if (argc != 3 || std::atoi(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: %s FILE ITERATIONS\n", argv[0]);
    return false;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  args.text = ss.str();
  args.iterations = std::atoi(argv[2]);
  return true;
}

// Runs body(timer) `iterations` times; body calls timer.Start() and timer.Stop() around the part
// that is measured (set-up and clean-up stay outside). Prints "<name> <MB/s>" of the median.
struct Timer {
  int64_t start = 0;
  int64_t elapsed = 0;
  void Start() { start = platform::clock::MonotonicUs(); }
  void Stop() { elapsed = platform::clock::MonotonicUs() - start; }
};

template <class Body>
void Measure(const char* name, const Args& args, Body body) {
  std::vector<int64_t> times;
  for (int i = 0; i < args.iterations; ++i) {
    Timer t;
    body(t);
    times.push_back(std::max<int64_t>(t.elapsed, 1));
  }
  std::sort(times.begin(), times.end());
  int64_t median = times[times.size() / 2];
  std::printf("%s %.1f\n", name, static_cast<double>(args.text.size()) / median);
}

}  // namespace jsonbench
