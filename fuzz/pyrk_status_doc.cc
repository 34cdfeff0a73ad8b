// libFuzzer target: status documents as a damaged or hostile file might hold them. The first
// byte gives the chunk table's size (0 to 63 chunks) and the second the size of the pieces in
// which the rest is fed to the SAX parser, each piece copied to a block of its own length so that
// a read past it is caught (run with -close_fd_mask=1: the reader reports on standard output).
// Whatever the parse answers, the reader's results must stay inside
// the table: one locus per chunk, each 0, 2 or 3, to-do entries naming chunks of the table.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/tesvin_status_check.h"
#include "pyrk/acts/obr_tesvin_status_xml_doc.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_xml.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") != 0) return false;
    obr::ObrXml::init();
    return obr::ObrXml::getInitializer() != nullptr;
  }();
  if (!ready || size < 2) return 0;
  const unsigned count = data[0] & 63;
  const size_t piece = data[1] ? data[1] : 4096;
  data += 2;
  size -= 2;
  const obr::obrvector<obr::ObrTesvinChunk> chunks = quvfuzz::StatusChunks(count);
  obr::ObrTesvinStatusXmlDocHandler handler(chunks);
  int rc = 0;
  {
    obr::ObrXmlParser parser(handler, nullptr);
    parser.setResolveEntity(true);
    parser.setSkipIgnorableWhiteSpace(true);
    for (size_t at = 0; at < size; at += piece) {
      const size_t n = size - at < piece ? size - at : piece;
      std::vector<char> copy(data + at, data + at + n);
      rc = parser.parse(copy.data(), unsigned(n), at + n == size);
      if (rc != 0 && rc != 0x00850001) break;
    }
  }
  quvfuzz::CheckStatusResults(handler, count);
  if (rc == 0) Check(handler.getLastError() == 0);
  return 0;
}
