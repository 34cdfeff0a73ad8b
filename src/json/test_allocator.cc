#include "json/test_allocator.h"

#include <cstdlib>

namespace quvjsontest {

void* CountingAllocator::allocate(unsigned size, void* userData) {
  lastUserData = userData;
  ++calls;
  if (failAfter == 0) return nullptr;
  if (failAfter > 0) --failAfter;
  ++live;
  return std::malloc(size == 0 ? 1 : size);
}

void CountingAllocator::deallocate(void* block, void* userData) {
  lastUserData = userData;
  if (block == nullptr) return;
  --live;
  std::free(block);
}

void JsonTest::SetUp() {
  quv::Json::InitParameter p;
  p.allocator = &alloc_;
  p.userData = &alloc_;
  p.fileBufferSize = 64;
  ASSERT_EQ(init_.initialize(&p), quv::Json::kResultOk);
  baseline_ = alloc_.live;
}

void JsonTest::TearDown() {
  // Every value of the test is gone by now: only the set-up blocks may remain.
  EXPECT_EQ(alloc_.live, baseline_);
  init_.terminate();
  EXPECT_EQ(alloc_.live, 0);
}

std::string Text(quv::Json::Value& v) {
  quv::Json::String out;
  v.serialize(out);
  return std::string(out.data(), out.size());
}

quv::Json::String S(const std::string& s) {
  return quv::Json::String(s.data(), s.size());
}

}  // namespace quvjsontest
