// bench/json_parse FILE ITERATIONS: parse the file with quv::Json, print "quvjson-parse <MB/s>".
#include <cstdlib>

#include "bench/json_arena.h"
#include "bench/json_bench.h"

// Each iteration rewinds the arena to the mark set after library initialization, then parses into
// a fresh Value and times only the parse call.
int main(int argc, char** argv) {
  jsonbench::Args args;
  if (!jsonbench::ReadArgs(argc, argv, args)) return 2;
  jsonbench::Arena arena(args.text.size());
  int failed = 0;
  jsonbench::Measure("quvjson-parse", args, [&](jsonbench::Timer& t) {
    // Rewinding first reuses the same memory on every iteration, so the arena never runs out
    // however many iterations run.
    arena.Rewind();
    quv::Json::Value v;
    t.Start();
    int r = quv::Json::Parser::parse(v, args.text.data(), static_cast<unsigned>(args.text.size()));
    t.Stop();
    // Only the last failing result code is kept, and any failure makes the program exit with 1.
    if (r != quv::Json::kResultOk) failed = r;
  });
  if (failed != 0) std::fprintf(stderr, "parse failed: 0x%x\n", static_cast<unsigned>(failed));
  return failed == 0 ? 0 : 1;
}
