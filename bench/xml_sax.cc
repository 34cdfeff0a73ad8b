// bench/xml_sax FILE ITERATIONS
//
// Reads FILE ITERATIONS times with the high-level SAX parser, fed in 512-byte pieces (as the
// update service reads its list) and in one piece, with a handler that counts elements,
// attributes and text bytes; then expat fed the same way. Prints one "name MB/s" line each and
// the number of allocations the quvxml runs made after their first document.
#include "xml/xml_sax.h"

#include <expat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace {

struct Counts {
  long elements = 0;
  long attributes = 0;
  long textBytes = 0;
};

class CountingHandler : public quv::Xml::Sax::DocumentHandler {
 public:
  int startElement(void*, const quv::Xml::String*, const quv::Xml::AttributeList* attrs) override {
    ++counts.elements;
    counts.attributes += attrs->getLength();
    return 0;
  }
  int characters(void*, const quv::Xml::String* text) override {
    counts.textBytes += text->length;
    return 0;
  }
  int endElement(void*, const quv::Xml::String*) override { return 0; }
  int endDocument(void*) override { return 0; }
  Counts counts;
};

class MallocAllocator : public quv::Xml::MemAllocator {
 public:
  void* allocate(unsigned int size, void*) override {
    ++calls;
    return std::malloc(size);
  }
  void deallocate(void* block, void*) override { std::free(block); }
  std::atomic<long> calls{0};
};

bool ReadFile(const char* path, std::string* out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

double Rate(size_t bytes, int iterations, int64_t us) {
  return us > 0 ? static_cast<double>(bytes) * iterations / static_cast<double>(us) : 0.0;
}

bool RunQuv(quv::Xml::Sax::Parser& parser, CountingHandler& handler, const std::string& doc,
            size_t piece, Counts* counts) {
  handler.counts = Counts();
  int r = quv::Xml::kNeedMoreData;
  for (size_t at = 0; at < doc.size() && r == quv::Xml::kNeedMoreData; at += piece) {
    const bool last = at + piece >= doc.size();
    const quv::Xml::String chunk(doc.data() + at,
                                 static_cast<unsigned int>(last ? doc.size() - at : piece));
    r = parser.parse(&chunk, last);
  }
  *counts = handler.counts;
  return r == quv::Xml::kOk;
}

bool RunExpat(const std::string& doc, size_t piece, Counts* counts) {
  XML_Parser p = XML_ParserCreate(nullptr);
  Counts c;
  XML_SetUserData(p, &c);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char*, const XML_Char** attrs) {
        auto* c = static_cast<Counts*>(u);
        ++c->elements;
        for (int i = 0; attrs[i] != nullptr; i += 2) ++c->attributes;
      },
      [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(
      p, [](void* u, const XML_Char*, int n) { static_cast<Counts*>(u)->textBytes += n; });
  bool ok = true;
  for (size_t at = 0; ok && at < doc.size(); at += piece) {
    const bool last = at + piece >= doc.size();
    ok = XML_Parse(p, doc.data() + at, static_cast<int>(last ? doc.size() - at : piece), last) ==
         XML_STATUS_OK;
  }
  XML_ParserFree(p);
  *counts = c;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE ITERATIONS\n", argv[0]);
    return 2;
  }
  std::string doc;
  if (!ReadFile(argv[1], &doc) || doc.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const int iterations = std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 1;

  MallocAllocator heap;
  quv::Xml::InitParameter param{};
  param.allocator = &heap;
  quv::Xml::Initializer init;
  if (init.initialize(&param) != quv::Xml::kOk) return 1;

  struct Form {
    const char* quv;
    const char* expat;
    size_t piece;
  };
  const Form forms[] = {{"quvxml-sax512", "expat-sax512", 512},
                        {"quvxml-sax", "expat-sax", doc.size()}};
  for (const Form& form : forms) {
    quv::Xml::Sax::Parser parser;
    if (parser.initialize(&init) != quv::Xml::kOk) return 1;
    // Whitespace between tags is reported and references resolved, as expat does, so both see
    // the same text.
    parser.setSkipIgnorableWhiteSpace(false);
    parser.setResolveEntity(true);
    CountingHandler handler;
    parser.setDocumentHandler(&handler);
    Counts quv, expat;
    if (!RunQuv(parser, handler, doc, form.piece, &quv)) {
      std::fprintf(stderr, "%s: parse failed\n", form.quv);
      return 1;
    }
    const long warm = heap.calls.load();
    int64_t start = platform::clock::MonotonicUs();
    for (int i = 0; i < iterations; ++i) RunQuv(parser, handler, doc, form.piece, &quv);
    const int64_t quvUs = platform::clock::MonotonicUs() - start;
    const long steady = heap.calls.load() - warm;
    if (!RunExpat(doc, form.piece, &expat)) {
      std::fprintf(stderr, "%s: parse failed\n", form.expat);
      return 1;
    }
    start = platform::clock::MonotonicUs();
    for (int i = 0; i < iterations; ++i) RunExpat(doc, form.piece, &expat);
    const int64_t expatUs = platform::clock::MonotonicUs() - start;
    std::printf("%s %.1f\n", form.quv, Rate(doc.size(), iterations, quvUs));
    std::printf("%s %.1f\n", form.expat, Rate(doc.size(), iterations, expatUs));
    std::fprintf(stderr,
                 "%s: %ld elements, %ld attributes, %ld text bytes (expat %ld, %ld, %ld); "
                 "%ld allocations after the first document\n",
                 form.quv, quv.elements, quv.attributes, quv.textBytes, expat.elements,
                 expat.attributes, expat.textBytes, steady);
    parser.terminate();
  }
  init.terminate();
  return 0;
}
