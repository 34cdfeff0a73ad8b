// bench/xml_dom FILE ITERATIONS
//
// Builds a document from the file and writes it back as text, each ITERATIONS times, and prints
// the rates in MB/s of the input size:
//   quvxml-dom-build   zQUtils::GetDocumentFromBuffer
//   quvxml-dom-write   zQUtils::zQToXML of that document
//   libxml2-read       xmlReadMemory
//   libxml2-dump       xmlDocDumpMemory of that document
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/clock.h"
#include "xml/core/zqle_doc.h"
#include "xml/core/zqle_mem.h"

namespace {

double Rate(size_t bytes, int iterations, int64_t us) {
  if (us <= 0) us = 1;
  return static_cast<double>(bytes) * iterations / static_cast<double>(us);  // bytes/us = MB/s
}

void Release(zQleDoc* doc) {
  doc->Destroy();
  doc->~zQleDoc();
  zQleMemFree(doc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE ITERATIONS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int iterations = std::atoi(argv[2]);
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  if (text.empty() || iterations <= 0) {
    std::fprintf(stderr, "empty file or no iterations\n");
    return 2;
  }
  const int length = static_cast<int>(text.size());
  quv::zQle::SetAllocator(nullptr, nullptr);  // the process heap
  quv::zQle::IncrementInstanceCount();

  zQleDoc* doc = nullptr;
  if (zQUtils::GetDocumentFromBuffer(text.data(), length, &doc) != kZQOk) {
    std::fprintf(stderr, "%s: not a document the builder reads\n", argv[1]);
    return 1;
  }
  int64_t t0 = platform::clock::MonotonicUs();
  for (int i = 0; i < iterations; ++i) {
    zQleDoc* d = nullptr;
    zQUtils::GetDocumentFromBuffer(text.data(), length, &d);
    Release(d);
  }
  const int64_t build = platform::clock::MonotonicUs() - t0;

  zQUtils writer;
  size_t written = 0;
  t0 = platform::clock::MonotonicUs();
  for (int i = 0; i < iterations; ++i) {
    char* out = nullptr;
    unsigned int capacity = 0;
    writer.zQToXML(doc, &out, &capacity, true);
    if (out != nullptr) written = std::char_traits<char>::length(out);
    zQleMemFree(out);
  }
  const int64_t write = platform::clock::MonotonicUs() - t0;
  Release(doc);

  xmlInitParser();
  t0 = platform::clock::MonotonicUs();
  for (int i = 0; i < iterations; ++i) {
    xmlDocPtr x = xmlReadMemory(text.data(), length, "bench.xml", nullptr, 0);
    xmlFreeDoc(x);
  }
  const int64_t read = platform::clock::MonotonicUs() - t0;
  xmlDocPtr x = xmlReadMemory(text.data(), length, "bench.xml", nullptr, 0);
  t0 = platform::clock::MonotonicUs();
  for (int i = 0; i < iterations && x != nullptr; ++i) {
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemory(x, &out, &size);
    xmlFree(out);
  }
  const int64_t dump = platform::clock::MonotonicUs() - t0;
  xmlFreeDoc(x);
  xmlCleanupParser();
  quv::zQle::DecrementInstanceCount();

  std::printf("quvxml-dom-build %.1f\n", Rate(text.size(), iterations, build));
  std::printf("quvxml-dom-write %.1f\n", Rate(text.size(), iterations, write));
  std::printf("libxml2-read %.1f\n", Rate(text.size(), iterations, read));
  std::printf("libxml2-dump %.1f\n", Rate(text.size(), iterations, dump));
  std::fprintf(stderr, "input %zu bytes, written %zu bytes\n", text.size(), written);
  return 0;
}
