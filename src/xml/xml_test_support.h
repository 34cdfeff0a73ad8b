// Test helpers of the quv::Xml interface: a thread-safe counting allocator.
#pragma once

#include "xml/core/zqle_test_support.h"
#include "xml/xml.h"

namespace xml_test {

class CountingXmlAllocator : public quv::Xml::MemAllocator, public zqle_test::CountingHeap {
 public:
  void* allocate(unsigned int size, void* userData) override { return take(size, userData); }
  void deallocate(void* block, void*) override { give(block); }
};

}  // namespace xml_test
