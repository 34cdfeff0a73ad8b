#include "daemon/json_module.h"

#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
