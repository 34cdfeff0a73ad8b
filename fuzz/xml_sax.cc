// libFuzzer target: the first bytes choose the scanner's options and a seed for the piece sizes;
// the rest is the document. Options: bit 0 skips ignorable white space, bit 1 resolves references
// in content, bit 2 in attribute values; bit 3 sets a markup limit of 16 to 256 bytes (bits 4-7).
// The document is read whole and in random pieces; both readings must give the same result and
// the same events once adjacent text and skipped-text pieces are joined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "xml/core/zqle_mem.h"
#include "xml/core/zqle_parser.h"

namespace {

class Recorder : public zQleXMLProcessor {
 public:
  std::vector<std::string> events;
  void add(char kind, const char* text, int length, int type = 0) {
    std::string e(1, kind);
    e += static_cast<char>('0' + type);
    e.append(text, static_cast<size_t>(length));
    if (!events.empty()) {
      std::string& prev = events.back();
      const bool chars = kind == 'C' && prev[0] == 'C';
      const bool pieces = kind == 'K' && prev[0] == 'K' && (prev[1] - '0') % 2 == 0 &&
                          (type == prev[1] - '0' || type == prev[1] - '0' + 1);
      const bool starts = kind == 'D' && prev[0] == 'D';
      if (chars || pieces || starts) {
        prev[1] = static_cast<char>('0' + type);
        prev.append(text, static_cast<size_t>(length));
        return;
      }
    }
    events.push_back(e);
  }
  int startDocument(void*) override { return add('D', "", 0), 0; }
  int startElement(void*, const char* name, int length, zQleAttrList& attrs) override {
    add('S', name, length);
    for (int i = 0; i < attrs.Length(); ++i) {
      const zQleAttr* a = attrs.GetAttribute(i);
      add('A', a->name, a->nameLength);
      add('V', a->value, a->valueLength);
    }
    return 0;
  }
  int characters(void*, const char* text, int length) override { return add('C', text, length), 0; }
  int endElement(void*, const char* name, int length) override { return add('E', name, length), 0; }
  int endDocument(void*) override { return add('F', "", 0), 0; }
  int skippedText(void*, int type, const char* text, int length) override {
    return add('K', text, length, type), 0;
  }
  int entityData(void*, int type, const char* name, int length) override {
    return add('N', name, length, type), 0;
  }
  int dataType(void*, int, const void*, int) override { return 0; }
  int fatalError(void*, int code) override {
    const std::string c = std::to_string(code);
    return add('X', c.data(), static_cast<int>(c.size())), 0;
  }
  int characters(void*, const char*, int, int) override { return 0; }
};

struct Reading {
  zQResult result;
  std::vector<std::string> events;
};

Reading Read(const char* doc, size_t size, uint8_t options, uint32_t seed, bool whole) {
  zQleXMLParser p;
  p.Initialize();
  p.SkipIgnorableWhiteSpace(options & 1);
  p.SetResolveEntity(options & 2);
  p.SetResolveAttributeEntity(options & 4);
  if ((options & 8) != 0) p.SetMarkupLimit(16 * (1 + (options >> 4)));
  Recorder r;
  p.SetHandler(&r, false);
  std::mt19937 rng(seed);
  zQResult result = kZQNeedMoreData;
  size_t at = 0;
  while (result == kZQNeedMoreData) {
    size_t n = whole ? size - at : rng() % 64;
    if (n > size - at) n = size - at;
    const bool last = at + n == size;
    result = p.Parse(doc + at, static_cast<int>(n), last);
    at += n;
  }
  p.Destroy();
  return {result, r.events};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static const int kInstance = quv::zQle::IncrementInstanceCount();
  (void)kInstance;
  const uint8_t options = data[0];
  const uint32_t seed = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                        static_cast<uint32_t>(data[3]) << 16;
  const char* doc = reinterpret_cast<const char*>(data + 4);
  const size_t length = size - 4;
  const Reading whole = Read(doc, length, options, seed, true);
  const Reading pieces = Read(doc, length, options, seed, false);
  if (whole.result != pieces.result || whole.events != pieces.events) std::abort();
  return 0;
}
