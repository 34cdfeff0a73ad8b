/*
 * Tests the library's free entry points end to end through the global parser and storage managers,
 * with two ParserDouble parsers. Each fixture test starts from mrw::initialize and checks that
 * finalize leaves both globals null. The cases cover how a path picks its storage, how the
 * extension is taken, how a parser is chosen by id, mime type or extension, which fields a read
 * keeps and a write passes on, and that each use loads and unloads its parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/metadata/metadata_reader_writer.h"
#include "storage/metadata/parser_double.h"
#include "storage/metadata/parser_manager.h"
#include "storage/metadata/storage.h"
#include "storage/metadata/test_log.h"
#include "tests/support/log_capture.h"

namespace {

using quvMetadataReaderWriter::Metadata;
using quvMetadataReaderWriter::MimeTypeArray;
using quvMetadataReaderWriter::ParserInfoArray;
using quvMetadataReaderWriter::Storage;
using quvMetadataReaderWriter::Thumbnail;
using quvMetadataReaderWriter::Value;
using quvmetadatatest::Keys;
using quvmetadatatest::Logged;
using quvmetadatatest::MakeParserInfo;
using quvmetadatatest::ParserDouble;
namespace mrw = quvMetadataReaderWriter;

constexpr int32_t kInvalid = mrw::kMetadataErrInvalid;
constexpr int32_t kNoMimeType = mrw::kMetadataErrNoMimeType;
constexpr int32_t kNotInitialized = mrw::kMetadataErrNotInitialized;
constexpr int32_t kParserFailure = int32_t(0x80001234u);

class ReaderWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mrw::initialize(), 0); }
  void TearDown() override {
    EXPECT_EQ(mrw::finalize(), 0);
    // Checks that finalize clears both globals, so each test starts from new managers.
    EXPECT_EQ(mrw::g_parserManager, nullptr);
    EXPECT_EQ(mrw::g_storageManager, nullptr);
  }
  // The JPEG parser 1 ("jpg", "jpeg"), and parser 2 for "mp4" and an extension of both ("x").
  void RegisterParsers() {
    ParserInfoArray list = {
        MakeParserInfo(1, {{"jpg", 0x20001}, {"jpeg", 0x20001}}, {0x20001}),
        MakeParserInfo(2, {{"x", 0x20001}, {"x", 0x4000B}, {"mp4", 0x4000B}}, {0x20001, 0x4000B}),
    };
    ASSERT_EQ(mrw::registerParserInfo(list), 0);
    ASSERT_EQ(mrw::registerParserInterface(1, jpeg_.Interface()), 0);
    ASSERT_EQ(mrw::registerParserInterface(2, other_.Interface()), 0);
    // The fields the jpeg double returns from a read, in this order.
    jpeg_.readFields = {{"title", "Trip"}, {"width", "640"}, {"size", "1"}};
    jpeg_.readMimeType = 0x20001;
    other_.readFields = {{"title", "Other"}};
  }
  static uint32_t StorageOf(const std::string& path) {
    Storage* storage = nullptr;
    EXPECT_EQ(mrw::g_storageManager->getStorage(path, &storage), 0);
    // 0 marks a path for which no storage was found.
    return storage != nullptr ? storage->storageId() : 0;
  }

  ParserDouble jpeg_;
  ParserDouble other_;
  quvtest::LogCapture log_;
};

TEST(ReaderWriter, EntryPointsBeforeInitialize) {
  quvtest::LogCapture log;
  Metadata requested, output;
  // The stale field shows that even a failing read empties the output.
  ASSERT_EQ(output.setField("stale"), 0);
  EXPECT_EQ(mrw::readMetadata("/app/a.jpg", requested, 0, output), kNotInitialized);
  EXPECT_EQ(output.keyValueArray, nullptr);
  EXPECT_TRUE(Logged(log, "ERROR", "_checkStatus() returned 0x809d4011.\n",
                     "int32_t quvMetadataReaderWriter::readMetadata(const std::string &, const "
                     "quvMetadataReaderWriter::Metadata &, uint32_t, "
                     "quvMetadataReaderWriter::Metadata &)"));
  // Not empty on entry, so the check shows the failing call clears the list.
  MimeTypeArray types = {1, 2};
  EXPECT_EQ(mrw::getMimeType("/app/a.jpg", types), kNotInitialized);
  EXPECT_TRUE(types.empty());
  EXPECT_EQ(mrw::writeMetadata("/app/a.jpg", requested, 0), kNotInitialized);
  Thumbnail thumbnail;
  EXPECT_EQ(mrw::extractThumbnail("/app/a.jpg", 0, thumbnail), kNotInitialized);
  ParserInfoArray list;
  EXPECT_EQ(mrw::registerParserInfo(list), kNotInitialized);
  EXPECT_EQ(mrw::unregisterParserInfo(), kNotInitialized);
  EXPECT_EQ(mrw::registerParserInterface(1, {}), kNotInitialized);
  EXPECT_EQ(mrw::getParserInfoList(list), kNotInitialized);
  // finalize without initialize returns 0.
  EXPECT_EQ(mrw::finalize(), 0);
}

TEST_F(ReaderWriterTest, InitializeTwiceAndStoragesByPrefix) {
  // A second initialize also returns 0.
  ASSERT_EQ(mrw::initialize(), 0);
  struct Case {
    const char* path;
    uint32_t storage;
  };
  // Storage 2 is chosen for any path that starts with "/hostapp", with or without a slash after
  // it; every other path, the empty one included, goes to storage 1.
  const Case cases[] = {
      {"/hostapp/a.jpg", 2},
      {"/hostapp", 2},
      {"/hostapplication/a", 2},
      {"/app/a.jpg", 1},
      {"/apple/a.jpg", 1},
      {"/user/a.jpg", 1},
      {"", 1},
      {"/host/app/a.jpg", 1},
      {"hostapp/a", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(StorageOf(c.path), c.storage) << c.path;
}

TEST_F(ReaderWriterTest, Extensions) {
  struct Case {
    const char* path;
    int32_t result;
    const char* extension;
  };
  // The extension is the text after the last dot, even across a slash ("dir.d/file" gives
  // "d/file"). A trailing dot gives an empty extension with success; no dot gives
  // kMetadataErrInvalid and both calls log.
  const Case cases[] = {
      {"/app/a.jpg", 0, "jpg"}, {"/app/a.tar.gz", 0, "gz"}, {"/app/dir.d/file", 0, "d/file"},
      {"/app/a.", 0, ""},       {"/app/a", kInvalid, ""},   {"", kInvalid, ""},
  };
  for (const Case& c : cases) {
    log_.Clear();
    std::string extension;
    EXPECT_EQ(mrw::extractExtension(c.path, extension), c.result) << c.path;
    EXPECT_EQ(extension, c.extension);
    MimeTypeArray types;
    EXPECT_EQ(mrw::getMimeType(c.path, types), c.result);
    // No records are registered, so even a found extension gives no types.
    EXPECT_TRUE(types.empty());
    if (c.result != 0) {
      EXPECT_TRUE(
          Logged(log_, "ERROR",
                 std::string(c.path) + " has no extension and ZORA can't guess mimeType.\n"));
      EXPECT_TRUE(
          Logged(log_, "ERROR",
                 "storage->getMimeType(" + std::string(c.path) + ") returned 0x809d4002.\n"));
    }
  }
}

TEST_F(ReaderWriterTest, NoParserRegistered) {
  MimeTypeArray types;
  // An extension that no record has gives 0 and no types.
  EXPECT_EQ(mrw::getMimeType("/app/a.jpg", types), 0);
  EXPECT_TRUE(types.empty());

  Metadata input;
  ASSERT_EQ(input.setField("title", Value::String("T", 1)), 0);
  // A write needs a mime type from the extension; with none, kMetadataErrNoMimeType is returned
  // and a warning is logged.
  EXPECT_EQ(mrw::writeMetadata("/app/a.jpg", input, 0), kNoMimeType);
  EXPECT_TRUE(Logged(log_, "WARNING", "mimeTypes none\n"));

  Metadata requested, output;
  // With neither parserId nor mimeType set, the read looks up the extension and fails because no
  // record has it.
  EXPECT_EQ(mrw::readMetadata("/app/a.jpg", requested, 0, output), kInvalid);
  EXPECT_TRUE(Logged(log_, "ERROR", "specified extension(/app/a.jpg) is not registered.\n"));
  EXPECT_TRUE(Logged(log_, "ERROR", "storage->readMetadata() returned 0x809d4002.\n"));
  // A path without an extension fails before any parser, even one named by id.
  requested.parserId = 1;
  EXPECT_EQ(mrw::readMetadata("/app/a", requested, 0, output), kInvalid);
  EXPECT_TRUE(Logged(log_, "ERROR", "Storage::getMimeType() returned 0x809d4002.\n"));
}

TEST_F(ReaderWriterTest, MimeTypesOfEveryMatchingExtension) {
  RegisterParsers();
  struct Case {
    const char* path;
    MimeTypeArray types;
  };
  // Extensions compare exactly, so "JPG" finds nothing. "x" gives one type for each matching
  // entry, in registration order.
  const Case cases[] = {
      {"/app/a.jpg", {0x20001}},
      {"/app/a.x", {0x20001, 0x4000B}},
      {"/app/a.JPG", {}},
      {"/hostapp/a.jpeg", {0x20001}},
  };
  for (const Case& c : cases) {
    // Filled beforehand, so the check shows the result replaces the contents instead of appending.
    MimeTypeArray types = {99};
    EXPECT_EQ(mrw::getMimeType(c.path, types), 0);
    EXPECT_EQ(types, c.types) << c.path;
  }
  ParserInfoArray copies;
  ASSERT_EQ(mrw::getParserInfoList(copies), 0);
  ASSERT_EQ(copies.size(), 2u);
  // Copies keep every extension entry, including both entries for "x".
  EXPECT_EQ(copies[1].supportedExtensions[1].mimeType, 0x4000Bu);
}

TEST_F(ReaderWriterTest, WriteTakesOnlyWhatTheMediaTypeAllows) {
  RegisterParsers();
  Metadata input, refused;
  input.parserId = 2;  // plays no part in a write
  ASSERT_EQ(input.setField("title", Value::String("Trip", 4)), 0);
  ASSERT_EQ(input.setField("width", Value::Integer(640)), 0);
  // Only "title" reaches the jpeg parser; "width" comes back in refused with its value.
  ASSERT_EQ(mrw::writeMetadata("/app/a.jpg", input, 0, &refused), 0);
  EXPECT_EQ(jpeg_.writeCalls, 1);
  EXPECT_EQ(other_.writeCalls, 0);
  EXPECT_EQ(jpeg_.WrittenKeys(), std::vector<std::string>{"title"});
  EXPECT_EQ(Keys(refused), std::vector<std::string>{"width"});
  Value v;
  ASSERT_EQ(refused.getValue("width", v), 0);
  EXPECT_EQ(v.m_integer, 640);
  // The parser is unloaded after the write.
  EXPECT_EQ(jpeg_.initializeCalls, 1);
  EXPECT_EQ(jpeg_.finalizeCalls, 1);

  // MP4: no field can be written, the parser still runs with none.
  ASSERT_EQ(mrw::writeMetadata("/app/b.mp4", input, 0, &refused), 0);
  EXPECT_EQ(other_.WrittenKeys(), std::vector<std::string>{});
  EXPECT_EQ(Keys(refused), (std::vector<std::string>{"title", "width"}));

  other_.writeResult = kParserFailure;
  // The parser's own code comes back, and the parser is still unloaded: two loads of parser 2, two
  // finalizes.
  EXPECT_EQ(mrw::writeMetadata("/app/b.mp4", input, 0), kParserFailure);
  EXPECT_TRUE(
      Logged(log_, "ERROR", "parserInterface->writeMetadata(/app/b.mp4) returned 0x80001234.\n"));
  EXPECT_TRUE(Logged(log_, "ERROR", "storage->writeMetadata() returned 0x80001234.\n"));
  EXPECT_EQ(other_.finalizeCalls, 2);
}

TEST_F(ReaderWriterTest, ReadKeepsOnlyTheRequestedFields) {
  RegisterParsers();
  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> kept;
  };
  // An empty request keeps every field. Kept keys follow the parser's order, not the request's,
  // and unknown keys are dropped; the stale field is gone each time.
  const Case cases[] = {
      {{"title"}, {"title"}},
      {{}, {"title", "width", "size"}},
      {{"size", "title", "absent"}, {"title", "size"}},
  };
  for (const Case& c : cases) {
    Metadata requested, output;
    for (const std::string& k : c.requested) ASSERT_EQ(requested.setField(k), 0);
    ASSERT_EQ(output.setField("stale"), 0);
    ASSERT_EQ(mrw::readMetadata("/app/photo.jpg", requested, 0, output), 0);
    EXPECT_EQ(Keys(output), c.kept);
    EXPECT_EQ(output.mimeType, 0x20001);
  }
  // Each read loads parser 1 only.
  EXPECT_EQ(jpeg_.readCalls, 3);
  EXPECT_EQ(other_.readCalls, 0);

  jpeg_.readResult = kParserFailure;
  Metadata requested, output;
  EXPECT_EQ(mrw::readMetadata("/app/photo.jpg", requested, 0, output), kParserFailure);
  EXPECT_TRUE(Logged(log_, "ERROR",
                     "parserInterface->readMetadata(/app/photo.jpg) returned 0x80001234.\n"));
  // Finalized after the failing read too, just as after each successful one.
  EXPECT_EQ(jpeg_.initializeCalls, jpeg_.finalizeCalls.load());
}

TEST_F(ReaderWriterTest, ParserChoiceByIdMimeTypeAndExtension) {
  RegisterParsers();
  struct Case {
    int32_t parserId;
    int32_t mimeType;
    const char* path;
    int32_t result;
    int readsOfJpeg;
    int readsOfOther;
    const char* message;
  };
  // -1 leaves that choice open. A parserId wins over the extension. A mime type picks a parser
  // even for another extension: "x" with 0x20001 goes to parser 1, though parser 2 serves both
  // that extension and that type. Unknown ids, types and extensions fail with kMetadataErrInvalid
  // before any read.
  const Case cases[] = {
      {-1, -1, "/app/a.jpg", 0, 1, 0, nullptr},
      {2, -1, "/app/a.jpg", 0, 0, 1, nullptr},
      {7, -1, "/app/a.jpg", kInvalid, 0, 0, "specified parserId(0x7) is invalid.\n"},
      {-1, 0x4000B, "/app/a.jpg", 0, 0, 1, nullptr},
      {-1, 0x20001, "/app/a.x", 0, 1, 0, nullptr},
      {-1, 0x10001, "/app/a.jpg", kInvalid, 0, 0, "specified mimeType(0x10001) is invalid.\n"},
      {-1, -1, "/app/a.png", kInvalid, 0, 0,
       "findParserByFilePath(/app/a.png) returned 0x809d4002.\n"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    int jpegBefore = jpeg_.readCalls, otherBefore = other_.readCalls;
    Metadata requested, output;
    requested.parserId = c.parserId;
    requested.mimeType = c.mimeType;
    EXPECT_EQ(mrw::readMetadata(c.path, requested, 0, output), c.result) << c.path;
    EXPECT_EQ(jpeg_.readCalls - jpegBefore, c.readsOfJpeg) << c.parserId << " " << c.mimeType;
    EXPECT_EQ(other_.readCalls - otherBefore, c.readsOfOther) << c.parserId << " " << c.mimeType;
    if (c.message != nullptr) {
      EXPECT_TRUE(Logged(log_, "ERROR", c.message)) << log_.Text();
    }
  }
}

TEST_F(ReaderWriterTest, StoragesSeeOnlyTheirRecords) {
  // Parser 1 serves storage 2 only; the other record carries the id that reads and writes pass
  // over.
  ParserInfoArray list = {
      MakeParserInfo(1, {{"jpg", 0x20001}}, {0x20001}, {2}),
      MakeParserInfo(0xFFFFFFFF, {{"mp4", 0x4000B}}, {0x4000B}, {1}),
  };
  ASSERT_EQ(mrw::registerParserInfo(list), 0);
  ASSERT_EQ(mrw::registerParserInterface(1, jpeg_.Interface()), 0);
  ASSERT_EQ(mrw::registerParserInterface(0xFFFFFFFF, other_.Interface()), 0);
  jpeg_.readFields = {{"title", "T"}};
  Metadata requested, output;
  // Storage 1 has no record for jpg.
  EXPECT_EQ(mrw::readMetadata("/app/a.jpg", requested, 0, output), kInvalid);
  EXPECT_EQ(mrw::readMetadata("/hostapp/a.jpg", requested, 0, output), 0);
  // A record with the id that reads and writes pass over: chosen by extension, then refused...
  EXPECT_EQ(mrw::readMetadata("/app/a.mp4", requested, 0, output), kInvalid);
  requested.mimeType = 0x4000B;
  EXPECT_EQ(mrw::readMetadata("/app/a.mp4", requested, 0, output), kInvalid);
  EXPECT_TRUE(Logged(log_, "ERROR", "specified mimeType(0x4000b) is invalid.\n"));
  requested.mimeType = -1;
  // Neither refused read loaded that parser.
  EXPECT_EQ(other_.initializeCalls, 0);
  // ...but a thumbnail request takes it.
  Thumbnail thumbnail;
  EXPECT_EQ(mrw::extractThumbnail("/app/a.mp4", 0, thumbnail), 0);
  // filledBy matches the double's slot, showing which parser filled the thumbnail.
  EXPECT_EQ(thumbnail.filledBy, other_.slot());
  EXPECT_EQ(other_.thumbnailCalls, 1);
  other_.thumbnailResult = kParserFailure;
  EXPECT_EQ(mrw::extractThumbnail("/app/a.mp4", 0, thumbnail), kParserFailure);
  EXPECT_TRUE(Logged(log_, "ERROR", "parserInterface->extractThumbnail(/app/a.mp4).\n"));
  // No record has png, so kMetadataErrInvalid is returned.
  EXPECT_EQ(mrw::extractThumbnail("/app/a.png", 0, thumbnail), kInvalid);
  EXPECT_TRUE(Logged(log_, "ERROR", "storage->extractThumbnail() returned 0x809d4002.\n"));

  // Unregistering refreshes the storages: nothing is found any more, and the list registers again.
  ASSERT_EQ(mrw::unregisterParserInfo(), 0);
  MimeTypeArray types;
  // After unregistering, a known extension still gives 0 but no types.
  EXPECT_EQ(mrw::getMimeType("/hostapp/a.jpg", types), 0);
  EXPECT_TRUE(types.empty());
  // The same list registers again, and the storages see its records.
  ASSERT_EQ(mrw::registerParserInfo(list), 0);
  EXPECT_EQ(mrw::getMimeType("/hostapp/a.jpg", types), 0);
  EXPECT_EQ(types, MimeTypeArray{0x20001});
}

}  // namespace
