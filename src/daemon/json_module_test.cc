/*
 * Checks the JSON module against its heap. Values parsed after init take blocks from the module's
 * heap and give them back when destroyed. File parses fail with 0x80848101 because of the zero
 * file buffer. A second init is refused, and the first allocator is kept. The second test sends
 * documents larger than the heap through the parser and expects the same code, every block
 * returned and the heap still usable.
 */
#include "daemon/json_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

TEST(JsonModule, ValuesLiveOnTheModuleHeapAndASecondInitIsRefused) {
  quvtest::TempRoot root;
  quvtest::LogCapture log;
  ASSERT_EQ(quv::daemon::jsonInit(), 0);
  quv::daemon::MyAllocator* allocator = quv::daemon::JsonAllocator();
  ASSERT_NE(allocator, nullptr);
  EXPECT_EQ(allocator->m_result, 0);
  unsigned before = allocator->m_heap.GetInUseSize();
  {
    quv::Json::Value value;
    const char text[] = R"({"tasks":[{"id":1,"url":"http://example.invalid/a"}],"n":2})";
    ASSERT_EQ(quv::Json::Parser::parse(value, text, std::strlen(text)), 0);
    EXPECT_GT(allocator->m_heap.GetInUseSize(), before);
    EXPECT_EQ(value["n"].getInteger(), 2);
  }
  // The value was destroyed at the end of the block, so every block it took has come back and the
  // in-use size equals the baseline again.
  EXPECT_EQ(allocator->m_heap.GetInUseSize(), before);
  // The file buffer size of the daemon's set-up is 0: file parses are refused.
  root.WriteFile("/hostfs/updater_config.json", R"({"interval":86400})");
  quv::Json::Value from_file;
  EXPECT_EQ(quv::Json::Parser::parse(from_file, "/hostfs/updater_config.json"),
            static_cast<int>(0x80848101));

  EXPECT_EQ(quv::daemon::jsonInit(), -1);
  EXPECT_TRUE(log.Contains("[QuvYolCore] JsonManager: already initialized.\n"));
  EXPECT_EQ(quv::daemon::JsonAllocator(), allocator);
}

// A document larger than the whole heap is refused with the parser's failure code: the daemon
// goes on, every block comes back, and the next document parses.
TEST(JsonModule, ADocumentLargerThanTheHeapFailsCleanly) {
  quvtest::TempRoot root;
  quvtest::LogCapture log;
  // Both tests share one allocator for the whole process; whichever runs first performs the init,
  // since a second jsonInit would return -1.
  if (quv::daemon::JsonAllocator() == nullptr) {
    ASSERT_EQ(quv::daemon::jsonInit(), 0);
  }
  quv::daemon::MyAllocator* allocator = quv::daemon::JsonAllocator();
  ASSERT_EQ(allocator->m_result, 0);
  unsigned before = allocator->m_heap.GetInUseSize();
  std::string records = "[";
  // Twenty thousand objects, each with a string, a number and a two-element array, make a document
  // whose parsed values must not fit in the heap.
  for (int i = 0; i < 20000; ++i) {
    records += "{\"id\":\"UP0000-TEST" + std::to_string(i) +
               "_00-0000000000000000\",\"size\":" + std::to_string(i) + ",\"tags\":[\"a\",\"b\"]},";
  }
  records += "null]";
  // 2 << 20 is 2 MiB of characters, twice the 1 MiB heap, so even the single string cannot be
  // held.
  const std::string text = "\"" + std::string(2 << 20, 'x') + "\"";
  for (const std::string* doc : {static_cast<const std::string*>(&records), &text}) {
    {
      quv::Json::Value value;
      EXPECT_EQ(quv::Json::Parser::parse(value, doc->data(), static_cast<unsigned>(doc->size())),
                static_cast<int>(0x80848101));
    }
    // Checked after each document: a failed parse must leave no blocks behind on the heap.
    EXPECT_EQ(allocator->m_heap.GetInUseSize(), before);
  }
  // A small document parsed afterwards shows the heap still serves allocations after being
  // exhausted.
  quv::Json::Value value;
  const char small[] = R"({"n":2})";
  ASSERT_EQ(quv::Json::Parser::parse(value, small, std::strlen(small)), 0);
  EXPECT_EQ(value["n"].getInteger(), 2);
}

}  // namespace
