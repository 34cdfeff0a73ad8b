// bench/json_write FILE ITERATIONS: parse the file once with quv::Json, then write the tree;
// prints "quvjson-write <MB/s>" (megabytes of the input file per second).
#include "bench/json_arena.h"
#include "bench/json_bench.h"

int main(int argc, char** argv) {
  jsonbench::Args args;
  if (!jsonbench::ReadArgs(argc, argv, args)) return 2;
  jsonbench::Arena arena(args.text.size());
  quv::Json::Value tree;
  int r = quv::Json::Parser::parse(tree, args.text.data(), static_cast<unsigned>(args.text.size()));
  if (r != quv::Json::kResultOk) {
    std::fprintf(stderr, "parse failed: 0x%x\n", static_cast<unsigned>(r));
    return 1;
  }
  arena.Mark();
  size_t written = 0;
  jsonbench::Measure("quvjson-write", args, [&](jsonbench::Timer& t) {
    arena.Rewind();
    quv::Json::String out;
    t.Start();
    tree.serialize(out);
    t.Stop();
    written = out.size();
  });
  std::fprintf(stderr, "wrote %zu bytes\n", written);
  return 0;
}
