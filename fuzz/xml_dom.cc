// libFuzzer target: the document builder and the text writer. The first four bytes choose the
// piece sizes and whether the declaration is written; the rest is the document.
// - Built whole and in random pieces, the document gives the same result and the same tree.
// - A document that builds is written; the text must build again to the same tree, but for what
//   the writer cannot express (below), and be written again the same.
// - Converted to the writable form (the form the DOM writes), it writes the same text; the only
//   refusal allowed is an attribute block longer than the writable form holds.
// Names are C strings in the store's interface, so a document with a NUL byte is built and
// written but not compared.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "xml/core/zqle_builder.h"
#include "xml/core/zqle_doc.h"
#include "xml/core/zqle_test_support.h"

namespace {

zQleDoc* Build(const char* text, size_t size, std::mt19937* pieces, zQResult* result) {
  zQleXMLToD builder;
  *result = builder.Initialize();
  if (*result != kZQOk) return nullptr;
  size_t at = 0;
  do {
    size_t n = pieces == nullptr ? size - at : (*pieces)() % 96;
    if (n > size - at) n = size - at;
    const bool last = at + n == size;
    *result = builder.Parse(text + at, static_cast<int>(n), last);
    at += n;
  } while (*result == kZQNeedMoreData);
  return *result == kZQOk ? builder.TakeDocument() : nullptr;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// The tree as the writer can express it: a run of character data without text (an empty CDATA
// section, alone or between elements) is written as nothing, so it does not read back. In a
// dump, quotation marks inside a run are escaped and runs never stand side by side, so "" is
// always such a run.
std::string Expressible(std::string tree) {
  for (size_t at = tree.find("\"\""); at != std::string::npos; at = tree.find("\"\"", at)) {
    tree.erase(at, 2);
  }
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static const int kInstance = quv::zQle::IncrementInstanceCount();
  (void)kInstance;
  const uint32_t seed = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                        static_cast<uint32_t>(data[3]) << 16;
  const bool declaration = (data[0] & 1) != 0;
  const char* text = reinterpret_cast<const char*>(data + 4);
  const size_t length = size - 4;
  const bool compare = std::memchr(text, '\0', length) == nullptr;

  zQResult result;
  zQleDoc* doc = Build(text, length, nullptr, &result);
  const std::string tree = doc != nullptr ? zqle_test::DumpTree(doc, doc->GetRoot()) : "";

  std::mt19937 rng(seed);
  zQResult piecesResult;
  zQleDoc* pieces = Build(text, length, &rng, &piecesResult);
  if (compare) {
    Check(piecesResult == result);
    Check(pieces == nullptr || zqle_test::DumpTree(pieces, pieces->GetRoot()) == tree);
  }
  zqle_test::ReleaseDoc(pieces);
  if (doc == nullptr) return 0;

  const std::string written = zqle_test::WriteDoc(doc, declaration);
  Check(written != "<failed>");
  zQResult againResult;
  zQleDoc* again = Build(written.data(), written.size(), nullptr, &againResult);
  if (compare) {
    Check(again != nullptr);
    Check(zqle_test::DumpTree(again, again->GetRoot()) == Expressible(tree));
    Check(zqle_test::WriteDoc(again, declaration) == written);
  }
  zqle_test::ReleaseDoc(again);

  if (doc->SetWritable() != nullptr) {
    Check(!compare || zqle_test::WriteDoc(doc, declaration) == written);
  } else {
    Check(doc->Status() == kZQSizeLimit && doc->IsReadOnly());
  }
  zqle_test::ReleaseDoc(doc);
  return 0;
}
