// Test helpers: an allocator over malloc that counts its blocks and can be told to refuse (after a
// number of blocks, or beyond a byte budget, as a full heap does), and a fixture that keeps the
// library initialised with it for each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace quvjsontest {

class CountingAllocator : public quv::Json::MemAllocator {
 public:
  void* allocate(unsigned size, void* userData) override;
  void deallocate(void* block, void* userData) override;

  long live = 0;        // blocks handed out and not yet returned
  long bytes = 0;       // their sizes together
  long calls = 0;       // allocate calls
  long failAfter = -1;  // refuse every allocate after this many more (-1: never)
  long failOnly = -1;   // refuse the allocates after this many more (-1: none), ...
  long failRun = 1;     // ... this many of them, and grant the rest
  long budget = -1;     // refuse a block that would take `bytes` beyond this (-1: no limit)
  void* lastUserData = nullptr;
};

// Initialises the library for one test and checks at the end that every block came back.
class JsonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  CountingAllocator alloc_;
  quv::Json::Initializer init_;
  long baseline_ = 0;
};

// The compact text of a value.
std::string Text(quv::Json::Value& v);
quv::Json::String S(const std::string& s);

}  // namespace quvjsontest
