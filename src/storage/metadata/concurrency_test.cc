// Threads on the library: two storages sharing one exclusive parser, and the media type tables'
// first use. Built once more as metadata_tsan_test for a ThreadSanitizer build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "storage/metadata/media_type.h"
#include "storage/metadata/metadata_reader_writer.h"
#include "storage/metadata/parser_double.h"
#include "storage/metadata/parser_manager.h"

namespace {

using quvMetadataReaderWriter::Metadata;
using quvMetadataReaderWriter::ParserInfoArray;
using quvmetadatatest::Eventually;
using quvmetadatatest::MakeParserInfo;
using quvmetadatatest::ParserDouble;
namespace mrw = quvMetadataReaderWriter;

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mrw::initialize(), 0);
    ParserInfoArray list = {MakeParserInfo(1, {{"jpg", 0x20001}}, {0x20001}, {1, 2})};
    ASSERT_EQ(mrw::registerParserInfo(list), 0);
    ASSERT_EQ(mrw::registerParserInterface(1, parser_.Interface()), 0);
    parser_.readFields = {{"title", "T"}};
  }
  void TearDown() override { EXPECT_EQ(mrw::finalize(), 0); }

  static int32_t Read(const std::string& path) {
    Metadata requested, output;
    return mrw::readMetadata(path, requested, 0, output);
  }

  ParserDouble parser_;
};

TEST_F(Concurrency, TwoStoragesOverlappingOnOneExclusiveParserLoadItOnce) {
  parser_.Hold();
  std::atomic<int32_t> first{-1}, second{-1};
  std::thread a([&] { first = Read("/app/a.jpg"); });
  ASSERT_TRUE(parser_.WaitInside(1));
  std::thread b([&] { second = Read("/hostapp/b.jpg"); });
  // The second caller waits for the first, counted as the parser's second user.
  auto* list = mrw::g_parserManager->loadedParserInfoList();
  ASSERT_TRUE(Eventually([&] { return list->getRefCount(1) == 2; }));
  EXPECT_EQ(parser_.inside.load(), 1);
  parser_.Let();
  a.join();
  b.join();
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(parser_.maxInside.load(), 1);
  EXPECT_EQ(parser_.initializeCalls.load(), 1);
  EXPECT_EQ(parser_.finalizeCalls.load(), 1);
}

// The second caller finds the parser unloaded while the first is loading it, then loaded and in
// use: it waits for it instead of loading it again (or failing to make room for it).
TEST_F(Concurrency, TwoStoragesAskingForTheUnloadedParserLoadItOnce) {
  parser_.HoldInitialize();
  parser_.Hold();
  std::atomic<int32_t> first{-1}, second{-1};
  std::thread a([&] { first = Read("/app/a.jpg"); });
  ASSERT_TRUE(parser_.WaitInitializing(1));
  std::thread b([&] { second = Read("/hostapp/b.jpg"); });
  // Give the second caller time to find the parser unloaded and queue for the manager; passing
  // this point late only makes the test weaker, never wrong.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  parser_.LetInitialize();
  ASSERT_TRUE(parser_.WaitInside(1));
  auto* list = mrw::g_parserManager->loadedParserInfoList();
  ASSERT_TRUE(Eventually([&] { return list->getRefCount(1) == 2 || second.load() != -1; }))
      << list->getRefCount(1) << " " << second.load() << " " << parser_.inside.load();
  EXPECT_EQ(second.load(), -1);
  parser_.Let();
  a.join();
  b.join();
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(parser_.initializeCalls.load(), 1);
  EXPECT_EQ(parser_.finalizeCalls.load(), 1);
  EXPECT_EQ(parser_.maxInside.load(), 1);
}

// Three users of the exclusive parser straight through the manager, as a storage uses it: one
// inside, two waiting. One release must let exactly one of the waiters in.
TEST_F(Concurrency, OneReleaseLetsOneOfTwoWaitersIn) {
  parser_.Hold();
  std::atomic<int> failures{0};
  auto use = [&] {
    mrw::ParserInterface parser{};
    if (mrw::g_parserManager->requestParser(1, 0, &parser) != 0) {
      ++failures;
      return;
    }
    Metadata requested, output;
    if (parser.readMetadata("/app/a.jpg", requested, output) != 0) ++failures;
    if (mrw::g_parserManager->releaseParser(1) != 0) ++failures;
  };
  std::vector<std::thread> threads;
  threads.emplace_back(use);
  ASSERT_TRUE(parser_.WaitInside(1));
  threads.emplace_back(use);
  threads.emplace_back(use);
  auto* list = mrw::g_parserManager->loadedParserInfoList();
  ASSERT_TRUE(Eventually([&] { return list->getRefCount(1) == 3; }));
  parser_.LetOne();
  ASSERT_TRUE(Eventually([&] { return parser_.readCalls.load() >= 2; }));
  // A second waiter let in by the same wake-up would be inside by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(parser_.inside.load(), 1);
  EXPECT_EQ(list->getRefCount(1), 2);
  parser_.Let();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(parser_.maxInside.load(), 1);
  EXPECT_EQ(parser_.initializeCalls.load(), 1);
}

TEST_F(Concurrency, TwoStoragesRacingNeverShareTheParser) {
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  auto run = [&](const char* path) {
    for (int i = 0; i < kRounds; ++i) {
      if (Read(path) != 0) ++failures;
    }
  };
  std::thread a(run, "/app/a.jpg");
  std::thread b(run, "/hostapp/b.jpg");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(parser_.readCalls.load(), 2 * kRounds);
  EXPECT_EQ(parser_.maxInside.load(), 1);
  EXPECT_EQ(parser_.callsWhileUnloaded.load(), 0);
  EXPECT_EQ(parser_.initializedTwice.load(), 0);
  EXPECT_EQ(parser_.initializeCalls.load(), parser_.finalizeCalls.load());
  EXPECT_EQ(mrw::g_parserManager->loadedParserInfoList()->getNum(), 0);
}

TEST(ConcurrencyMediaType, OverlappingFirstUses) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      uint32_t id = 0;
      std::string text;
      if (i % 2 == 0) {
        if (quvMediaType::getInt("video/mp4", id) != 0 || id != quvMediaType::kMp4) ++wrong;
      } else if (quvMediaType::getExtension(quvMediaType::kJpeg, text) != 0 || text != "jpeg") {
        ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
