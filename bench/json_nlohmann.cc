// bench/json_nlohmann FILE ITERATIONS: the same parse and write with nlohmann-json, printing
// "nlohmann-parse <MB/s>" and "nlohmann-write <MB/s>".
#include <nlohmann/json.hpp>

#include "bench/json_bench.h"

int main(int argc, char** argv) {
  jsonbench::Args args;
  if (!jsonbench::ReadArgs(argc, argv, args)) return 2;
  bool failed = false;
  jsonbench::Measure("nlohmann-parse", args, [&](jsonbench::Timer& t) {
    t.Start();
    nlohmann::json j = nlohmann::json::parse(args.text, nullptr, false);
    t.Stop();
    failed |= j.is_discarded();
  });
  nlohmann::json tree = nlohmann::json::parse(args.text, nullptr, false);
  jsonbench::Measure("nlohmann-write", args, [&](jsonbench::Timer& t) {
    t.Start();
    std::string out = tree.dump();
    t.Stop();
  });
  return failed ? 1 : 0;
}
