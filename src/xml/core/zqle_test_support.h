// Test helpers of the XML core: a counting allocator that can be told to fail, and a recording
// event handler that writes every scanner event as one line of text.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "xml/core/zqle_mem.h"
#include "xml/core/zqle_parser.h"

namespace zqle_test {

// Thread-safe heap that counts calls and live blocks; fails every request while `failing` is
// set, or the request after `failAfter` more successful ones.
class CountingHeap {
 public:
  void* take(unsigned int size, void* userData) {
    lastUser = userData;
    ++calls;
    lastSize = size;
    if (failing.load()) return nullptr;
    if (failAfter.load() >= 0 && failAfter.fetch_sub(1) == 0) {
      failAfter.store(-1);
      return nullptr;
    }
    void* p = std::malloc(size);
    std::lock_guard<std::mutex> lock(mutex);
    sizes[p] = size;
    return p;
  }
  void give(void* block) {
    if (block == nullptr) return;
    ++frees;
    {
      std::lock_guard<std::mutex> lock(mutex);
      sizes.erase(block);
    }
    std::free(block);
  }
  size_t live() {
    std::lock_guard<std::mutex> lock(mutex);
    return sizes.size();
  }

  std::atomic<int> calls{0};
  std::atomic<int> frees{0};
  std::atomic<unsigned int> lastSize{0};
  std::atomic<bool> failing{false};
  std::atomic<int> failAfter{-1};
  std::atomic<void*> lastUser{nullptr};
  std::mutex mutex;
  std::map<void*, unsigned int> sizes;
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

}  // namespace zqle_test
