/*
 * Tests ParserManager on its own, using ParserDouble parsers whose results the tests set and whose
 * calls they count, and LogCapture to check error lines. Each test gets a fresh manager from
 * SetUp. TearDown clears any failing finalize so the closing finalize can unload whatever is still
 * loaded.
 */
#include "storage/metadata/parser_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "storage/metadata/metadata_result.h"
#include "storage/metadata/parser_double.h"
#include "storage/metadata/test_log.h"
#include "tests/support/log_capture.h"

namespace {

using quvMetadataReaderWriter::ParserInfo;
using quvMetadataReaderWriter::ParserInfoArray;
using quvMetadataReaderWriter::ParserInterface;
using quvMetadataReaderWriter::ParserManager;
using quvmetadatatest::Eventually;
using quvmetadatatest::Logged;
using quvmetadatatest::MakeParserInfo;
using quvmetadatatest::ParserDouble;
namespace mrw = quvMetadataReaderWriter;

constexpr int32_t kInvalid = mrw::kMetadataErrInvalid;
constexpr int32_t kAlreadySetUp = mrw::kMetadataErrAlreadySetUp;
constexpr int32_t kBusy = mrw::kMetadataErrBusy;
constexpr int32_t kNotInitialized = mrw::kMetadataErrNotInitialized;
constexpr uint32_t kShared = mrw::kParserAttrShared;
constexpr uint32_t kNoWait = mrw::kRequestNoWait;
// The failure code the doubles return when told to fail; the tests check that it comes back
// unchanged and is logged in hex.
constexpr int32_t kParserFailure = int32_t(0x80001234u);

class ParserManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pm_.initialize(), 0); }
  void TearDown() override {
    // Without this, a failing finalize left set by a test would stop the manager's finalize with
    // the parser still loaded.
    first_.finalizeResult = 0;
    second_.finalizeResult = 0;
    EXPECT_EQ(pm_.finalize(), 0);
  }
  // Parsers 1 and 2 with the doubles' interfaces, exclusive unless told.
  void Register(uint32_t attributes1 = 0, uint32_t attributes2 = 0) {
    ParserInfoArray list = {MakeParserInfo(1, {{"jpg", 0x20001}}, {0x20001}, {1}, attributes1),
                            MakeParserInfo(2, {{"mp4", 0x4000B}}, {0x4000B}, {1}, attributes2)};
    ASSERT_EQ(pm_.registerParserInfo(list), 0);
    ASSERT_EQ(pm_.registerParserInterface(1, first_.Interface()), 0);
    ASSERT_EQ(pm_.registerParserInterface(2, second_.Interface()), 0);
  }
  // Gives -1 for a parser that is not loaded.
  int32_t RefCount(uint32_t id) { return pm_.loadedParserInfoList()->getRefCount(id); }
  int32_t Loaded() { return pm_.loadedParserInfoList()->getNum(); }

  ParserManager pm_;
  ParserDouble first_;
  ParserDouble second_;
  quvtest::LogCapture log_;
};

TEST_F(ParserManagerTest, RegistrationOnceUntilUnregistered) {
  ParserInfoArray list = {MakeParserInfo(1, {{"jpg", 0x20001}})};
  ASSERT_EQ(pm_.registerParserInfo(list), 0);
  ParserInfoArray other = {MakeParserInfo(5, {{"png", 0x20002}})};
  // While the table holds records, any list is refused, even one with a different id, and the
  // first registration stays.
  EXPECT_EQ(pm_.registerParserInfo(other), kAlreadySetUp);
  EXPECT_TRUE(Logged(log_, "ERROR", "g_parserInfoTable has already been set up.\n"));
  EXPECT_TRUE(
      Logged(log_, "ERROR", "g_parserInfoTable->registerParserInfo() returned 0x809d4003.\n"));
  ParserInfoArray copies;
  ASSERT_EQ(pm_.getParserInfoList(copies), 0);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].parserId, 1u);
  EXPECT_EQ(pm_.unregisterParserInfo(), 0);
  EXPECT_EQ(pm_.registerParserInfo(other), 0);
  // An empty list is refused the same way while records are held.
  EXPECT_EQ(pm_.registerParserInfo({}), kAlreadySetUp);
  // The list is appended to, never emptied; copies carry no interface.
  ASSERT_EQ(pm_.registerParserInterface(5, first_.Interface()), 0);
  ASSERT_EQ(pm_.getParserInfoList(copies), 0);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1].parserId, 5u);
  EXPECT_EQ(copies[1].parserInterface, nullptr);
}

TEST_F(ParserManagerTest, InterfacesAndUnknownParsers) {
  ParserInfoArray list = {MakeParserInfo(1, {{"jpg", 0x20001}})};
  ASSERT_EQ(pm_.registerParserInfo(list), 0);
  // An interface for an id without a record changes nothing.
  EXPECT_EQ(pm_.registerParserInterface(9, first_.Interface()), 0);
  // Id 9 has no record, so the request fails at the table lookup before any load.
  EXPECT_EQ(pm_.requestParser(9, 0), kInvalid);
  EXPECT_TRUE(Logged(log_, "ERROR", "g_parserInfoTable->getParserInfo() returned 0x809d4002.\n"));
  // The record exists but has no interface, so it is refused before initialize and nothing is
  // listed.
  EXPECT_EQ(pm_.requestParser(1, 0), kNotInitialized);
  EXPECT_TRUE(Logged(log_, "ERROR", "parser's interface is not registered yet. parserId=0x1.\n"));
  EXPECT_EQ(Loaded(), 0);
  EXPECT_EQ(first_.initializeCalls, 0);
  // A release of a parser that is not loaded counts for nothing.
  EXPECT_EQ(pm_.releaseParser(1), 0);
}

TEST_F(ParserManagerTest, ExclusiveParserIsAwaitedOrRefused) {
  Register();
  ASSERT_EQ(pm_.requestParser(1, 0), 0);
  EXPECT_EQ(first_.initializeCalls, 1);
  EXPECT_EQ(RefCount(1), 1);

  // The parser is exclusive and in use: a no-wait request fails and the caller is not counted.
  EXPECT_EQ(pm_.requestParser(1, kNoWait), kBusy);
  EXPECT_EQ(RefCount(1), 1);

  std::atomic<int32_t> waited{-1};
  std::thread waiter([&] { waited = pm_.requestParser(1, 0); });
  ASSERT_TRUE(Eventually([&] { return RefCount(1) == 2; }));  // counted as a waiter
  EXPECT_EQ(waited.load(), -1);
  // A waiter also makes a no-wait request fail, the count unchanged.
  EXPECT_EQ(pm_.requestParser(1, kNoWait), kBusy);
  EXPECT_EQ(RefCount(1), 2);
  // The release hands the parser to the waiter rather than unloading it: the count goes from 2 to
  // 1 and finalize is not called.
  ASSERT_EQ(pm_.releaseParser(1), 0);
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_EQ(RefCount(1), 1);
  EXPECT_EQ(first_.finalizeCalls, 0);
  // The last user is gone, so with keep limit 0 the parser is unloaded.
  ASSERT_EQ(pm_.releaseParser(1), 0);
  EXPECT_EQ(Loaded(), 0);
  EXPECT_EQ(first_.initializeCalls, 1);
  EXPECT_EQ(first_.finalizeCalls, 1);
}

TEST_F(ParserManagerTest, SharedParserIsUnloadedAfterBothUsers) {
  Register(kShared);
  // Shared: both no-wait requests succeed and each is counted.
  ASSERT_EQ(pm_.requestParser(1, kNoWait), 0);
  ASSERT_EQ(pm_.requestParser(1, kNoWait), 0);
  EXPECT_EQ(RefCount(1), 2);
  // The first release leaves a user: no failure, nothing unloaded.
  log_.Clear();
  EXPECT_EQ(pm_.releaseParser(1), 0);
  EXPECT_EQ(log_.Text(), "");
  EXPECT_EQ(Loaded(), 1);
  EXPECT_EQ(first_.finalizeCalls, 0);
  EXPECT_EQ(pm_.releaseParser(1), 0);
  EXPECT_EQ(Loaded(), 0);
  EXPECT_EQ(first_.initializeCalls, 1);
  EXPECT_EQ(first_.finalizeCalls, 1);
}

TEST_F(ParserManagerTest, SecondParserWhileTheFirstIsUsed) {
  Register();
  ASSERT_EQ(pm_.requestParser(1, 0), 0);
  // Load limit 1 means parser 1 must be unloaded first, but it has a user, so no candidate is
  // found and parser 2 is never initialized.
  EXPECT_EQ(pm_.requestParser(2, 0), kBusy);
  EXPECT_TRUE(
      Logged(log_, "ERROR", "loadedParserInfoList->getUnloadCandidate() returned 0x809d4004.\n"));
  EXPECT_EQ(second_.initializeCalls, 0);
  ASSERT_EQ(pm_.releaseParser(1), 0);
  EXPECT_EQ(first_.finalizeCalls, 1);
  ASSERT_EQ(pm_.requestParser(2, 0), 0);
  EXPECT_EQ(second_.initializeCalls, 1);
  // Parser 1 was unloaded to make room, so its count reads -1.
  EXPECT_EQ(RefCount(1), -1);
  ASSERT_EQ(pm_.releaseParser(2), 0);
  EXPECT_EQ(Loaded(), 0);
}

TEST_F(ParserManagerTest, ParserFunctionsFailing) {
  Register();
  first_.initializeResult = kParserFailure;
  EXPECT_EQ(pm_.requestParser(1, 0), kParserFailure);
  EXPECT_TRUE(
      Logged(log_, "ERROR", "parserInterface->initialize() returned 0x80001234. parserId=0x1.\n"));
  EXPECT_EQ(Loaded(), 0);
  first_.initializeResult = 0;

  // A failing finalize keeps the parser loaded; the release reports the parser's code.
  ASSERT_EQ(pm_.requestParser(1, 0), 0);
  first_.finalizeResult = kParserFailure;
  EXPECT_EQ(pm_.releaseParser(1), kParserFailure);
  EXPECT_TRUE(
      Logged(log_, "ERROR", "parserInterface->finalize() returned 0x80001234. parserId=0x1.\n"));
  EXPECT_TRUE(Logged(log_, "ERROR", "_unloadLruParser() returned 0x80001234.\n"));
  EXPECT_EQ(Loaded(), 1);
  // The parser is still listed but idle, with count 0.
  EXPECT_EQ(RefCount(1), 0);
  // Still usable, and the manager's finalize reports the code with the parser kept.
  ASSERT_EQ(pm_.requestParser(1, kNoWait), 0);
  // Two initialize calls: the failed first load and the successful one. This request found the
  // parser still loaded.
  EXPECT_EQ(first_.initializeCalls, 2);
  EXPECT_EQ(pm_.releaseParser(1), kParserFailure);
  EXPECT_EQ(pm_.finalize(), kParserFailure);
  EXPECT_NE(pm_.loadedParserInfoList(), nullptr);
  EXPECT_NE(pm_.parserInfoTable(), nullptr);
  first_.finalizeResult = 0;
  EXPECT_EQ(pm_.finalize(), 0);
  EXPECT_EQ(pm_.loadedParserInfoList(), nullptr);
  // Four finalize calls: the two failing releases, the failing manager finalize and this
  // successful one.
  EXPECT_EQ(first_.finalizeCalls, 4);
  // Re-creates what SetUp made, so TearDown runs on the same state as in every other test.
  ASSERT_EQ(pm_.initialize(), 0);
}

TEST_F(ParserManagerTest, UnregisterWaitsForNoUserAndFinalisesIdleParsers) {
  Register(kShared);
  ASSERT_EQ(pm_.requestParser(1, 0), 0);
  // The shared parser is still in use, so unregistering is refused and the record stays.
  EXPECT_EQ(pm_.unregisterParserInfo(), kBusy);
  EXPECT_TRUE(Logged(log_, "ERROR", "a parser is in use.\n"));
  EXPECT_EQ(first_.finalizeCalls, 0);
  ParserInfo* record = nullptr;
  EXPECT_EQ(pm_.parserInfoTable()->getParserInfo(1, &record), 0);
  // Kept loaded (finalize fails) and idle: unregistering finalises it first.
  first_.finalizeResult = kParserFailure;
  EXPECT_EQ(pm_.releaseParser(1), kParserFailure);
  first_.finalizeResult = 0;
  EXPECT_EQ(pm_.unregisterParserInfo(), 0);
  // Two finalize calls: the failing release and the unregistering.
  EXPECT_EQ(first_.finalizeCalls, 2);
  EXPECT_EQ(Loaded(), 0);
  EXPECT_EQ(pm_.parserInfoTable()->getParserInfo(1, nullptr), kInvalid);
}

TEST_F(ParserManagerTest, ALoadedParserRunsOnTheInterfaceItWasLoadedWith) {
  Register();
  ASSERT_EQ(pm_.requestParser(1, 0), 0);
  ParserDouble replacement;
  // Replaces the table's interface while parser 1 runs on the copy taken when it was loaded.
  ASSERT_EQ(pm_.registerParserInterface(1, replacement.Interface()), 0);
  ParserInterface used{};
  ASSERT_EQ(pm_.requestParser(1, kNoWait, &used), kBusy);
  ASSERT_EQ(pm_.releaseParser(1), 0);
  // The unload used the loaded copy: first_ is finalised and the replacement is not.
  EXPECT_EQ(first_.finalizeCalls, 1);
  EXPECT_EQ(replacement.finalizeCalls, 0);
  ASSERT_EQ(pm_.requestParser(1, 0, &used), 0);
  // The reload took a new copy, which is the replacement's.
  EXPECT_EQ(used.readMetadata, replacement.Interface().readMetadata);
  EXPECT_EQ(replacement.initializeCalls, 1);
  ASSERT_EQ(pm_.releaseParser(1), 0);
}

TEST(ParserManager, NotInitialised) {
  quvtest::LogCapture log;
  ParserManager pm;
  // Before initialize every call is refused, and finalize still returns 0.
  EXPECT_EQ(pm.requestParser(1, 0), kNotInitialized);
  EXPECT_EQ(pm.registerParserInfo({}), kNotInitialized);
  EXPECT_TRUE(Logged(log, "ERROR",
                     "not initialized yet. g_parserInfoTable=(nil), loadeParserInfoList=(nil).\n"));
  EXPECT_EQ(pm.finalize(), 0);
}

}  // namespace
