// bench/json_rapidjson FILE ITERATIONS: the same parse and write with RapidJSON (its default
// pool allocator), printing "rapidjson-parse <MB/s>" and "rapidjson-write <MB/s>".
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench/json_bench.h"

int main(int argc, char** argv) {
  jsonbench::Args args;
  if (!jsonbench::ReadArgs(argc, argv, args)) return 2;
  bool failed = false;
  jsonbench::Measure("rapidjson-parse", args, [&](jsonbench::Timer& t) {
    rapidjson::Document d;
    t.Start();
    d.Parse(args.text.data(), args.text.size());
    t.Stop();
    failed |= d.HasParseError();
  });
  rapidjson::Document tree;
  tree.Parse(args.text.data(), args.text.size());
  jsonbench::Measure("rapidjson-write", args, [&](jsonbench::Timer& t) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    t.Start();
    tree.Accept(w);
    t.Stop();
  });
  return failed ? 1 : 0;
}
