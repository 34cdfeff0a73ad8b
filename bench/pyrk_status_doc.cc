// The progressive-install status document: a state of 1,000 chunks with 1,000 to-do entries is
// written (built, written to a temporary file, synced and renamed) and parsed back, again and
// again, and the same file is read by xmllint (libxml2, `--noout --repeat`: 100 parses in one
// process) and by python3's xml.etree.ElementTree (parses in a loop in one process). All as
// parses (or writes) per second from one run; the goal is a parse at least as fast as xmllint's
// and a document under 50,000 bytes.
//
//   pyrk_status_doc [--dir DIR] [--seconds S]   (default: $TMPDIR or /tmp, 2 seconds each)
//
// Prints one line per figure: `name value`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/path.h"
#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/acts/obr_tesvin_status_xml_doc.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_xml.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kChunks = 1000;
constexpr char kDoc[] = "/user/data/quv_coredumps/tesvin-status.xml";

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The figure a peer prints as its last line ("<count> <seconds>"), as operations per second.
double PeerRate(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return 0;
  char line[256] = {0};
  double count = 0, seconds = 0;
  while (std::fgets(line, sizeof line, p)) std::sscanf(line, "%lf %lf", &count, &seconds);
  pclose(p);
  return seconds > 0 ? count / seconds : 0;
}

int Fail(const char* what, int rc) {
  std::fprintf(stderr, "pyrk_status_doc: %s: 0x%x\n", what, unsigned(rc));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  double budget = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0)
      dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--seconds") == 0)
      budget = std::atof(argv[i + 1]);
  }
  const std::string root = dir + "/pyrk_status_doc." + std::to_string(getpid());
  std::filesystem::create_directories(root + "/user/data/quv_coredumps");
  platform::SetRoot(root);
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") != 0) {
    return Fail("service heap", -1);
  }
  obr::ObrXml::init();
  int status = 0;
  {
    obr::obrvector<obr::ObrTesvinChunk> chunks(kChunks);
    for (unsigned i = 0; i < kChunks; ++i) {
      chunks[i].id = uint16_t(i);
      chunks[i].language = ~0ULL;
      chunks[i].valid = true;
    }
    obr::ObrTesvinState state;
    state.setChunkList(chunks);
    state.setLanguageMask(0xC000000000000001ULL);
    obr::obrvector<QuvTesvinToDo> todo;
    for (unsigned i = 0; i < kChunks; ++i) {
      todo.push_back({uint16_t((i * 7) % kChunks), int8_t(i % 2 ? 2 : 3), 0});
    }
    state.setTodoList(todo);
    for (unsigned i = 0; i < kChunks; i += 3) state.setLocusValue(uint16_t(i), 2);

    unsigned writes = 0;
    auto start = Clock::now();
    do {
      if (int rc = state.snapshot(kDoc); rc != 0) return Fail("snapshot", rc);
      ++writes;
    } while (Seconds(start) < budget);
    const double writeRate = writes / Seconds(start);

    unsigned parses = 0;
    start = Clock::now();
    do {
      obr::ObrTesvinStatusXmlDocHandler handler(chunks);
      if (int rc = obr::ObrTesvinXmlParser().parse(kDoc, handler); rc != 0) {
        return Fail("parse", rc);
      }
      ++parses;
    } while (Seconds(start) < budget);
    const double parseRate = parses / Seconds(start);

    const std::string file = root + kDoc;
    const double xmllint = PeerRate(
        "python3 -c 'import subprocess,sys,time\n"
        "s=time.monotonic()\n"
        "subprocess.run([\"xmllint\",\"--noout\",\"--repeat\",sys.argv[1]],check=True)\n"
        "print(100, time.monotonic()-s)' '" +
        file + "'");
    const double etree = PeerRate(
        "python3 -c 'import sys,time,xml.etree.ElementTree as E\n"
        "f=sys.argv[1]; b=float(sys.argv[2]); n=0; s=time.monotonic()\n"
        "while True:\n"
        "  E.parse(f); n+=1\n"
        "  if time.monotonic()-s>=b: break\n"
        "print(n, time.monotonic()-s)' '" +
        file + "' " + std::to_string(budget));

    std::printf("status-doc-bytes %ju\n", uintmax_t(std::filesystem::file_size(file)));
    std::printf("status-doc-goal-bytes %u\n", 50000u);
    std::printf("pyrk-status-doc-write-ops/s %.1f\n", writeRate);
    std::printf("pyrk-status-doc-parse-ops/s %.1f\n", parseRate);
    std::printf("xmllint-noout-ops/s %.1f\n", xmllint);
    std::printf("python3-etree-ops/s %.1f\n", etree);
    if (xmllint > 0) std::printf("pyrk-status-doc-parse-vs-xmllint %.2f\n", parseRate / xmllint);
    if (xmllint <= 0 || etree <= 0) status = 1;
  }
  obr::ObrXml::term();
  obr::ObrHeap::term();
  std::filesystem::remove_all(root);
  return status;
}
