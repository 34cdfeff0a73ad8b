// Test helpers of the XML core: a counting allocator that can be told to fail, a recording
// event handler that writes every scanner event as one line of text, and documents of the store
// as one line of text. The fuzz targets use them too, so nothing here depends on GoogleTest.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "xml/core/zqle_doc.h"
#include "xml/core/zqle_mem.h"
#include "xml/core/zqle_parser.h"

namespace zqle_test {

// Thread-safe heap that counts calls, live blocks and live bytes with their peak; fails every
// request while `failing` is set, the request after `failAfter` more successful ones, and any
// request above `largest`.
class CountingHeap {
 public:
  void* take(unsigned int size, void* userData) {
    lastUser = userData;
    ++calls;
    lastSize = size;
    if (failing.load() || size > largest.load()) return nullptr;
    if (failAfter.load() >= 0 && failAfter.fetch_sub(1) == 0) {
      failAfter.store(-1);
      return nullptr;
    }
    void* p = std::malloc(size);
    std::lock_guard<std::mutex> lock(mutex);
    sizes[p] = size;
    bytes += size;
    if (bytes > peak) peak = bytes;
    return p;
  }
  void give(void* block) {
    if (block == nullptr) return;
    ++frees;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = sizes.find(block);
      if (it != sizes.end()) {
        bytes -= it->second;
        sizes.erase(it);
      }
    }
    std::free(block);
  }
  size_t live() {
    std::lock_guard<std::mutex> lock(mutex);
    return sizes.size();
  }
  // The most bytes live at once since the last call (then the bytes live now).
  size_t takePeakBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t was = peak;
    peak = bytes;
    return was;
  }

  std::atomic<int> calls{0};
  std::atomic<int> frees{0};
  std::atomic<unsigned int> lastSize{0};
  std::atomic<bool> failing{false};
  std::atomic<int> failAfter{-1};
  std::atomic<unsigned int> largest{~0u};
  std::atomic<void*> lastUser{nullptr};
  std::mutex mutex;
  std::map<void*, unsigned int> sizes;
  size_t bytes = 0;  // under mutex
  size_t peak = 0;   // under mutex
};

// The core's allocator interface over a counting heap.
class CountingAllocator : public quv::zQle::MemAllocator, public CountingHeap {
 public:
  void* Malloc(unsigned int size, void* userData) override { return take(size, userData); }
  void Free(void* block, void*) override { give(block); }
};

// Installs an allocator and one core instance for the test's life, and leaves the core empty.
class CoreInstance {
 public:
  explicit CoreInstance(quv::zQle::MemAllocator* allocator = nullptr) {
    quv::zQle::SetAllocator(allocator, nullptr);
    quv::zQle::IncrementInstanceCount();
  }
  ~CoreInstance() {
    quv::zQle::DecrementInstanceCount();
    quv::zQle::SetAllocator(nullptr, nullptr);
  }
};

// Writes the scanner's events as lines: "SD", "SE name k=v k=v", "CH text", "EE name", "ED",
// "SK<type> text", "EN<type> name", "FE<code>". Refuses the event whose index is `refuseAt`.
class RecordingProcessor : public zQleXMLProcessor {
 public:
  std::vector<std::string> events;
  int refuseAt = -1;
  std::vector<int> offsets;

  int add(std::string line) {
    events.push_back(std::move(line));
    return static_cast<int>(events.size()) - 1 == refuseAt ? 1 : 0;
  }
  int startDocument(void*) override { return add("SD"); }
  int startElement(void*, const char* name, int length, zQleAttrList& attrs) override {
    std::string line = "SE " + std::string(name, static_cast<size_t>(length));
    for (int i = 0; i < attrs.Length(); ++i) {
      const zQleAttr* a = attrs.GetAttribute(i);
      line += " " + std::string(a->name, static_cast<size_t>(a->nameLength)) + "=" +
              std::string(a->value, static_cast<size_t>(a->valueLength));
    }
    return add(line);
  }
  int characters(void*, const char* text, int length) override {
    return add("CH " + std::string(text, static_cast<size_t>(length)));
  }
  int endElement(void*, const char* name, int length) override {
    return add("EE " + std::string(name, static_cast<size_t>(length)));
  }
  int endDocument(void*) override { return add("ED"); }
  int skippedText(void*, int type, const char* text, int length) override {
    return add("SK" + std::to_string(type) + " " + std::string(text, static_cast<size_t>(length)));
  }
  int entityData(void*, int type, const char* name, int length) override {
    return add("EN" + std::to_string(type) + " " + std::string(name, static_cast<size_t>(length)));
  }
  int dataType(void*, int, const void*, int) override { return add("DT"); }
  int fatalError(void*, int code) override {
    char buf[16];
    std::snprintf(buf, sizeof buf, "FE%08X", static_cast<unsigned int>(code));
    return add(buf);
  }
  int characters(void*, const char* text, int length, int offset) override {
    offsets.push_back(offset);
    return add("CH " + std::string(text, static_cast<size_t>(length)));
  }
};

// The tree from `first` along its siblings as one line: "<name k=v ...>children</>" for elements,
// adjacent character data (texts, CDATA sections, resolved references) merged into one quoted
// run, "\\&name;" inside a run for a reference that was not resolved, "?type" for other nodes.
// Backslashes, quotes in runs, and bytes in names and values that would make the line ambiguous
// are escaped, so two trees dump alike only when they hold the same data. No recursion: deep
// documents cost heap only.
inline std::string DumpTree(const zQleDoc* doc, zQleNode* first) {
  auto escape = [](std::string* out, const char* s, size_t n, bool inRun) {
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      const bool plain =
          inRun ? c != '\\' && c != '"'
                : c > ' ' && c != '\\' && c != '=' && c != '<' && c != '>' && c != '"' && c != 0x7F;
      if (plain) {
        out->push_back(static_cast<char>(c));
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out->append(hex);
      }
    }
  };
  std::string out, run;
  bool inRun = false;
  auto flush = [&]() {
    if (inRun) out += "\"" + run + "\"";
    run.clear();
    inRun = false;
  };
  std::vector<zQleNode*> after;  // the sibling to go on with once an element's children are done
  zQleNode* n = first;
  for (;;) {
    while (n != nullptr) {
      const int type = doc->GetNodeType(n);
      if (type == kZQKindText || type == kZQKindSkipped || type == kZQKindEntity) {
        const int kind = doc->EntityKind(n);
        if (type != kZQKindEntity) {
          const char* t = type == kZQKindText ? doc->GetText(n) : doc->GetSkippedText(n);
          if (t != nullptr) escape(&run, t, static_cast<size_t>(doc->GetTextLength(n)), true);
        } else if (kind >= 0 && kind < 5) {
          escape(&run, &zQUtils::zQUtilsEntityChrsRes[kind], 1, true);
        } else if (const char* e = doc->GetEntity(n)) {
          if (kind == kZQEntityNamed) run += "\\&";
          escape(&run, e, static_cast<size_t>(doc->GetTextLength(n)), kind != kZQEntityNamed);
          if (kind == kZQEntityNamed) run += ";";
        }
        inRun = true;
        n = doc->GetSibling(n);
        continue;
      }
      flush();
      if (type != kZQKindElementPacked && type != kZQKindElement && type != kZQKindElementWide) {
        out += "?" + std::to_string(type);
        n = doc->GetSibling(n);
        continue;
      }
      const char* name = doc->GetNodeName(n);
      out += "<";
      escape(&out, name, std::strlen(name), false);
      for (zQleNode* a = doc->GetFirstAttr(n); a != nullptr; a = doc->GetNextAttr(a)) {
        const char* an = doc->GetAttrName(a);
        out += " ";
        escape(&out, an, std::strlen(an), false);
        out += "=";
        escape(&out, doc->GetAttrValue(a), static_cast<size_t>(doc->GetAttrValueLength(a)), false);
      }
      out += ">";
      after.push_back(doc->GetSibling(n));
      n = doc->GetChild(n);
    }
    flush();
    if (after.empty()) return out;
    out += "</>";
    n = after.back();
    after.pop_back();
  }
}

// The document written from its root element, optionally after the XML declaration, every byte
// of it (NUL bytes of texts included); "<failed>" when the writer fails.
inline std::string WriteDoc(const zQleDoc* doc, bool declaration = false) {
  unsigned int capacity = zQUtils::FirstBufferSize(doc);
  auto* buffer = static_cast<char*>(zQleMemAlloc(capacity));
  if (buffer == nullptr) return "<failed>";
  unsigned int used = 0;
  if (declaration) {
    used = sizeof zQUtils::xmlDeclStr - 1;
    std::memcpy(buffer, zQUtils::xmlDeclStr, used);
  }
  buffer[used] = '\0';
  zQUtils writer;
  zQleNode* root = doc->GetRoot();
  if (root != nullptr && writer.zQ2XML(doc, root, &buffer, &used, &capacity) != kZQOk) {
    return "<failed>";
  }
  std::string text(buffer, used);
  zQleMemFree(buffer);
  return text;
}

// Releases a document that the builder handed over.
inline void ReleaseDoc(zQleDoc* doc) {
  if (doc == nullptr) return;
  doc->Destroy();
  doc->~zQleDoc();
  zQleMemFree(doc);
}

}  // namespace zqle_test
