// bench/metadata [ROUNDS]: media metadata in its JSON form, 10, 100 and 1,000 fields a document.
//
// For each size, per document and side by side:
//   metadata   quv::Json parses the text (over a heap like the daemon's JSON heap),
//              Metadata::Deserialize fills a Metadata, getValue finds every key;
//   nlohmann   nlohmann::json parses the same text, a std::multimap<std::string, Field> is
//              filled from "field_list", find() finds every key.
// Both check every value they find. The `-fill` figures time only the step from a parsed tree to
// the lookups. Fields are searched linearly in a Metadata, so the 1,000-field figures are
// reported, not aimed at. Blocks per field are process-heap allocations (the JSON heap is one
// block of its own, as in the daemon).
//
// Prints one line per figure: `name value` (documents per second, blocks per field).
#include "storage/metadata/metadata.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "bench/malloc_count.h"
#include "json/json.h"
#include "mox/heap_allocator.h"
#include "platform/clock.h"

namespace {

namespace mrw = quvMetadataReaderWriter;

class HeapJsonAllocator : public quv::Json::MemAllocator {
 public:
  HeapJsonAllocator() : m_heap(nullptr, 8u << 20, "QuvYolCore") {}
  void* allocate(unsigned size, void*) override { return m_heap.quv_mox_malloc(size); }
  void deallocate(void* block, void*) override { m_heap.quv_mox_free(block); }

 private:
  mox::memory::HeapAllocator m_heap;
};

const char* const kBaseKeys[] = {
    "title",        "comment",      "appli_title_id",    "appli_content_id",
    "mime_type",    "created_time", "last_updated_time", "size",
    "width",        "height",       "orientation_type",  "imported_time",
    "content_type", "content_path", "content_path_ext",  "container_type",
    "genre_type"};

struct Document {
  std::string text;
  std::vector<std::string> keys;
};

// Fields of the three JSON types in turn: integers, reals and strings of a few words.
Document Make(int fields) {
  Document d;
  d.text = R"({"parserId":1,"mimeType":131073,"mimeTypeFormatVersion":1,)"
           R"("promoterFormatVersion":1,"field_list":[)";
  for (int i = 0; i < fields; ++i) {
    std::string key = kBaseKeys[i % 17];
    if (i >= 17) key += "_" + std::to_string(i / 17);
    d.keys.push_back(key);
    if (i != 0) d.text += ",";
    d.text += R"({"key":")" + key + R"(","type":)" + std::to_string(i % 3) + ",";
    if (i % 3 == 0) {
      d.text += R"("size":8,"data":)" + std::to_string(1000003LL * i);
    } else if (i % 3 == 1) {
      d.text += R"("size":8,"data":)" + std::to_string(i) + ".25";
    } else {
      std::string value = "Holiday photo number " + std::to_string(i);
      d.text += R"("size":)" + std::to_string(value.size()) + R"(,"data":")" + value + R"(")";
    }
    d.text += "}";
  }
  d.text += "]}";
  return d;
}

using Payload = std::variant<int64_t, double, std::string>;
struct Field {
  uint32_t type;
  uint32_t size;
  Payload data;
};
using FieldMap = std::multimap<std::string, Field>;

void FillPeer(const nlohmann::json& j, FieldMap& map) {
  const auto& list = j["field_list"];
  for (const auto& e : list) {
    Field f{e["type"].get<uint32_t>(), e.value("size", 0u), int64_t{0}};
    if (f.type == 0) {
      f.data = e["data"].get<int64_t>();
    } else if (f.type == 1) {
      f.data = e["data"].get<double>();
    } else if (f.type == 2) {
      f.data = e["data"].get<std::string>().substr(0, f.size);
    } else {
      continue;
    }
    map.emplace(e["key"].get<std::string>(), std::move(f));
  }
}

// Both sides sum what they find, so that the lookups cannot be dropped and agree.
double LookupPeer(const FieldMap& map, const std::vector<std::string>& keys) {
  double sum = 0;
  for (const std::string& k : keys) {
    auto it = map.find(k);
    if (it == map.end()) std::abort();
    const Field& f = it->second;
    if (f.type == 0) sum += static_cast<double>(std::get<int64_t>(f.data) % 7);
    if (f.type == 1) sum += std::get<double>(f.data);
    if (f.type == 2) sum += std::get<std::string>(f.data).size();
  }
  return sum;
}

double LookupOurs(const mrw::Metadata& m, const std::vector<std::string>& keys) {
  double sum = 0;
  mrw::Value v;
  for (const std::string& k : keys) {
    if (m.getValue(k, v) != 0) std::abort();
    if (v.m_type == mrw::kValueInteger) sum += static_cast<double>(v.m_integer % 7);
    if (v.m_type == mrw::kValueReal) sum += v.m_real;
    if (v.m_type == mrw::kValueString) sum += v.m_size;
  }
  return sum;
}

// Runs `body` `count` times per batch, five batches; documents per second of the best batch.
template <class Body>
double Rate(int count, Body body) {
  int64_t best = INT64_MAX;
  for (int batch = 0; batch < 5; ++batch) {
    int64_t start = platform::clock::MonotonicUs();
    for (int i = 0; i < count; ++i) body();
    best = std::min(best, platform::clock::MonotonicUs() - start);
  }
  return count * 1e6 / static_cast<double>(std::max<int64_t>(best, 1));
}

template <class Body>
double BlocksPerField(int fields, Body body) {
  long before = quvbench::Mallocs();
  body();
  return static_cast<double>(quvbench::Mallocs() - before) / fields;
}

double g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
    return 2;
  }
  HeapJsonAllocator allocator;
  quv::Json::InitParameter param;
  param.allocator = &allocator;
  quv::Json::Initializer init;
  if (init.initialize(&param) != 0) return 1;

  for (int fields : {10, 100, 1000}) {
    const Document doc = Make(fields);
    const int count = std::max(3, rounds / fields);
    const auto text = doc.text.data();
    const auto length = static_cast<unsigned>(doc.text.size());

    auto ours = [&] {
      quv::Json::Value json;
      if (quv::Json::Parser::parse(json, text, length) != 0) std::abort();
      mrw::Metadata m;
      mrw::Metadata::Deserialize(json, m);
      g_sink += LookupOurs(m, doc.keys);
    };
    auto peer = [&] {
      nlohmann::json j = nlohmann::json::parse(doc.text);
      FieldMap map;
      FillPeer(j, map);
      g_sink += LookupPeer(map, doc.keys);
    };
    quv::Json::Value json;
    if (quv::Json::Parser::parse(json, text, length) != 0) return 1;
    const nlohmann::json tree = nlohmann::json::parse(doc.text);
    auto oursFill = [&] {
      mrw::Metadata m;
      mrw::Metadata::Deserialize(json, m);
      g_sink += LookupOurs(m, doc.keys);
    };
    auto peerFill = [&] {
      FieldMap map;
      FillPeer(tree, map);
      g_sink += LookupPeer(map, doc.keys);
    };
    // The same documents give the same sums on both sides.
    double a = g_sink;
    ours();
    double b = g_sink;
    peer();
    if (g_sink - b != b - a) {
      std::fprintf(stderr, "the two sides disagree on %d fields\n", fields);
      return 1;
    }

    std::printf("metadata-%d %.0f\n", fields, Rate(count, ours));
    std::printf("nlohmann-%d %.0f\n", fields, Rate(count, peer));
    std::printf("metadata-fill-%d %.0f\n", fields, Rate(count, oursFill));
    std::printf("nlohmann-fill-%d %.0f\n", fields, Rate(count, peerFill));
    if (quvbench::CountsMallocs()) {
      std::printf("metadata-blocks-per-field-%d %.2f\n", fields, BlocksPerField(fields, ours));
      std::printf("nlohmann-blocks-per-field-%d %.2f\n", fields, BlocksPerField(fields, peer));
    }
  }
  return g_sink == 0.5 ? 1 : 0;
}
