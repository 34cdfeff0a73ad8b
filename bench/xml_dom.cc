// bench/xml_dom [FILE [ITERATIONS]]
//
// The document builder and the text writer beside libxml2. Each reader runs in a process of its
// own (this program started again with --run), so that the peak memory of one is not the other's.
// Without FILE a document of about 30 MB is made, within the builder's limits (texts and values
// below 16 MiB, a few distinct names, short attribute blocks), and written to a temporary file.
//
// Lines printed, rates in MB/s of the input size, memory in MiB. A rate is the best of the
// ITERATIONS runs (default 5) in the process's CPU time (page faults included), so that other
// work on a shared machine disturbs it little; both processes keep freed memory (see Run):
//   quvxml-dom-build, libxml2-dom-build     zQleXMLToD (GetDocumentFromBuffer), xmlReadMemory
//   quvxml-dom-write, libxml2-dom-write     zQUtils::zQToXML, xmlDocDumpMemory
//   quvxml-peak-rss, libxml2-peak-rss       the process's peak resident size (input included)
//   quvxml-peak-over-input, libxml2-...     the same less the resident size once the input is read
//   quvxml-build-peak-over-input, ...       the same once the builds are done, before writing
//   quvxml-memory-share                     quvxml's peak over input as a share of libxml2's
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "xml/core/zqle_doc.h"
#include "xml/core/zqle_mem.h"

namespace {

constexpr size_t kGeneratedSize = 30u << 20;

double Rate(size_t bytes, int64_t us) {
  if (us <= 0) us = 1;
  return static_cast<double>(bytes) / static_cast<double>(us);  // bytes/us = MB/s
}

int64_t CpuUs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

// Runs `step` `iterations` times; the shortest run in microseconds of CPU time.
template <class Step>
int64_t Best(int iterations, Step step) {
  int64_t best = INT64_MAX;
  for (int i = 0; i < iterations; ++i) {
    const int64_t t0 = CpuUs();
    if (!step()) return -1;
    best = std::min(best, CpuUs() - t0);
  }
  return best;
}

double PeakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// A catalogue of content packages with their chunk tables: mostly markup, so that the texts and
// values stay well below the builder's 16 MiB character table.
std::string MakeDocument() {
  std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<catalog version=\"1000\">\n";
  char buf[512];
  for (unsigned i = 0; d.size() < kGeneratedSize; ++i) {
    std::snprintf(buf, sizeof buf,
                  "  <item id=\"%08u\" kind=\"%s\" size=\"%u\">\n"
                  "    <title>Content %u &amp; extras</title>\n"
                  "    <url>http://cdn.example.net/c/%08u/pkg?sig=%x&amp;v=2</url>\n"
                  "    <chunks count=\"8\">",
                  i, i % 3 == 0 ? "patch" : "package", i * 7919u % 1000000u, i, i, i * 2654435761u);
    d += buf;
    for (unsigned c = 0; c < 8; ++c) {
      std::snprintf(buf, sizeof buf, "<chunk id=\"%u\" locus=\"%u\"/>", c, (i + c) % 4);
      d += buf;
    }
    d += "</chunks>\n  </item>\n";
  }
  return d + "</catalog>\n";
}

void Release(zQleDoc* doc) {
  doc->Destroy();
  doc->~zQleDoc();
  zQleMemFree(doc);
}

// One reader over the file, in this process: prints its lines, returns the exit status.
int Run(const std::string& reader, const std::string& text, int iterations) {
  // Freed memory stays with the process, as it does in the daemon's fixed heaps, so that the
  // best run of either reader measures its own work rather than the kernel mapping fresh pages
  // for every large block. The peak resident size is not changed by it.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT32_MAX);
  const double baseline = PeakMiB();
  const int length = static_cast<int>(text.size());
  int64_t build = 0, write = 0;
  double buildPeak = 0;
  if (reader == "quvxml") {
    quv::zQle::SetAllocator(nullptr, nullptr);  // the process heap
    quv::zQle::IncrementInstanceCount();
    zQleDoc* doc = nullptr;
    build = Best(iterations, [&] {
      if (doc != nullptr) Release(doc);
      const zQResult r = zQUtils::GetDocumentFromBuffer(text.data(), length, &doc);
      if (r != kZQOk) {
        std::fprintf(stderr, "the builder refuses the document: 0x%08x\n",
                     static_cast<unsigned>(r));
      }
      return r == kZQOk;
    });
    if (build < 0) return 1;
    buildPeak = PeakMiB();
    zQUtils writer;
    write = Best(iterations, [&] {
      char* out = nullptr;
      unsigned int capacity = 0;
      if (writer.zQToXML(doc, &out, &capacity, true) != kZQOk || out == nullptr) return false;
      zQleMemFree(out);
      return true;
    });
    Release(doc);
    quv::zQle::DecrementInstanceCount();
  } else {
    xmlInitParser();
    xmlDocPtr doc = nullptr;
    build = Best(iterations, [&] {
      if (doc != nullptr) xmlFreeDoc(doc);
      doc = xmlReadMemory(text.data(), length, "bench.xml", nullptr, XML_PARSE_HUGE);
      return doc != nullptr;
    });
    if (build < 0) return 1;
    buildPeak = PeakMiB();
    write = Best(iterations, [&] {
      xmlChar* out = nullptr;
      int size = 0;
      xmlDocDumpMemory(doc, &out, &size);
      xmlFree(out);
      return out != nullptr;
    });
    xmlFreeDoc(doc);
    xmlCleanupParser();
  }
  if (write < 0) return 1;
  const double peak = PeakMiB();
  std::printf("%s-dom-build %.1f\n", reader.c_str(), Rate(text.size(), build));
  std::printf("%s-dom-write %.1f\n", reader.c_str(), Rate(text.size(), write));
  std::printf("%s-peak-rss %.1f\n", reader.c_str(), peak);
  std::printf("%s-peak-over-input %.1f\n", reader.c_str(), peak - baseline);
  std::printf("%s-build-peak-over-input %.1f\n", reader.c_str(), buildPeak - baseline);
  return 0;
}

// Starts this program again for one reader and returns its lines by name.
bool RunApart(const std::string& reader, const std::string& path, int iterations,
              std::map<std::string, double>* figures) {
  const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --run " + reader + " '" +
                              path + "' " + std::to_string(iterations);
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char name[64];
  double value;
  while (std::fscanf(p, "%63s %lf", name, &value) == 2) {
    std::printf("%s %.1f\n", name, value);
    (*figures)[name] = value;
  }
  return pclose(p) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--run") == 0) {
    // Read in one piece of the file's size, so that the resident size once it is read is the
    // input's and nothing more.
    std::error_code ec;
    std::string text(std::filesystem::file_size(argv[3], ec), '\0');
    std::ifstream in(argv[3], std::ios::binary);
    if (ec || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) return 1;
    return Run(argv[2], text, std::atoi(argv[4]));
  }
  if (argc > 3) {
    std::fprintf(stderr, "usage: %s [FILE [ITERATIONS]]\n", argv[0]);
    return 2;
  }
  std::string path;
  bool made = false;
  if (argc >= 2) {
    path = argv[1];
  } else {
    path = (std::filesystem::temp_directory_path() / "quv_xml_dom_bench.xml").string();
    std::ofstream(path, std::ios::binary) << MakeDocument();
    made = true;
  }
  const int iterations = argc == 3 ? std::atoi(argv[2]) : 5;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size == 0 || iterations <= 0) {
    std::fprintf(stderr, "cannot read %s, or no iterations\n", path.c_str());
    return 2;
  }
  std::fprintf(stderr, "input %.1f MB, %d iterations\n", static_cast<double>(size) / 1e6,
               iterations);
  std::map<std::string, double> f;
  const bool ok =
      RunApart("quvxml", path, iterations, &f) && RunApart("libxml2", path, iterations, &f);
  if (made) std::filesystem::remove(path, ec);
  if (!ok) {
    std::fprintf(stderr, "a reader failed\n");
    return 1;
  }
  if (f["libxml2-peak-over-input"] > 0) {
    std::printf("quvxml-memory-share %.2f\n",
                f["quvxml-peak-over-input"] / f["libxml2-peak-over-input"]);
  }
  return 0;
}
