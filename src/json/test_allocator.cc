#include "json/test_allocator.h"

#include <cstdlib>
#include <cstring>

namespace quvjsontest {

namespace {
// Each block is preceded by its size, so that the byte count can be kept.
constexpr size_t kHeader = 16;
}  // namespace

void* CountingAllocator::allocate(unsigned size, void* userData) {
  lastUserData = userData;
  ++calls;
  if (failOnly > 0) {
    --failOnly;
  } else if (failOnly == 0 && failRun > 0) {
    --failRun;
    return nullptr;
  }
  if (failAfter == 0) return nullptr;
  if (budget >= 0 && bytes + static_cast<long>(size) > budget) return nullptr;
  if (failAfter > 0) --failAfter;
  auto* p = static_cast<unsigned char*>(std::malloc(kHeader + size));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &size, sizeof(size));
  ++live;
  bytes += size;
  return p + kHeader;
}

void CountingAllocator::deallocate(void* block, void* userData) {
  lastUserData = userData;
  if (block == nullptr) return;
  auto* p = static_cast<unsigned char*>(block) - kHeader;
  unsigned size;
  std::memcpy(&size, p, sizeof(size));
  --live;
  bytes -= size;
  std::free(p);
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
