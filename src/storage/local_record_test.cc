/*
 * Checks the local record round trip against in-memory and on-disk contents. The fixture builds a
 * "/user" storage and registers a parser that maps "jpg" to one mime type. It also keeps a marker
 * folder so tests can see whether Deserialize left *out alone. The cases pin the exact record
 * bytes, how foreign and malformed records are told apart, the 4096-byte limit with its piecewise
 * reading, and that a target's or source's own failure codes reach the caller.
 */
#include "storage/local_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/local_storage.h"
#include "storage/metadata/metadata_reader_writer.h"
#include "storage/metadata/parser_double.h"
#include "storage/storage_result.h"
#include "storage/storage_test_support.h"

namespace {

using namespace quvstoragetest;
namespace as = AbstractStorage;
namespace mrw = quvMetadataReaderWriter;

class LocalRecordTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // The directory must exist before the storage over it is built.
    root_.MakeDir("/user");
    storage_ = std::dynamic_pointer_cast<as::LocalStorage>(LocalStorage("/user"));
    ASSERT_TRUE(storage_);
    // Parser 1 maps the "jpg" extension to mime type 0x20001, which RecordsToTheByte expects from
    // a deserialized content.
    mrw::ParserInfoArray list = {quvmetadatatest::MakeParserInfo(1, {{"jpg", 0x20001}})};
    ASSERT_EQ(mrw::registerParserInfo(list), 0);
    ASSERT_EQ(mrw::registerParserInterface(1, parser_.Interface()), 0);
    // Any item of the storage's own kind works as the marker; only its identity is compared.
    marker_ = std::shared_ptr<as::Item>(new as::LocalFolder(as::string("/user/marker")));
  }
  void TearDown() override {
    storage_.reset();
    marker_.reset();
    StorageTest::TearDown();
  }
  // Deserialize of a record in memory; *out starts as a marker item so that "kept" shows.
  int Deserialize(const std::string& text, std::shared_ptr<as::Item>* out) {
    *out = marker_;
    return storage_->Deserialize(std::make_shared<MemoryContent>(text), out);
  }

  quvmetadatatest::ParserDouble parser_;
  std::shared_ptr<as::LocalStorage> storage_;
  std::shared_ptr<as::Item> marker_;
};

TEST_F(LocalRecordTest, RecordsToTheByte) {
  struct Case {
    std::shared_ptr<as::Item> item;
    const char* bytes;
  } cases[] = {
      {std::shared_ptr<as::Item>(new as::LocalFolder(S("/user/d"))),
       "AbstractStorage\n0\n2\n/user/d/\n"},
      {std::shared_ptr<as::Item>(new as::LocalContent(S("/user/a/b.jpg"))),
       "AbstractStorage\n0\n3\n/user/a/b.jpg\njpg\n"},
      {std::shared_ptr<as::Item>(new as::LocalContent(S("/user/a/noext"))),
       "AbstractStorage\n0\n3\n/user/a/noext\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The old text is longer than every record, so equal data afterwards shows the open truncated
    // it.
    auto target =
        std::make_shared<MemoryContent>("old text, longer than the record that replaces it");
    ASSERT_EQ(storage_->Serialize(target, c.item), 0);
    EXPECT_EQ(target->data, c.bytes);
    // One open with the record writer's flags and mode, one write taking the whole record, then a
    // close.
    EXPECT_EQ(target->calls, (std::vector<std::string>{
                                 "open 0x602 0666",
                                 "write " + std::to_string(std::string(c.bytes).size()), "close"}));

    // Read back into a new item of the same kind, path and extension.
    std::shared_ptr<as::Item> back;
    ASSERT_EQ(Deserialize(target->data, &back), 0);
    EXPECT_EQ(back->GetType(), c.item->GetType());
    EXPECT_EQ(P(back->GetPathName()), P(c.item->GetPathName()));
    // Folders carry no extension, so only contents are checked for mime types and a rewrite.
    if (auto content = std::dynamic_pointer_cast<as::Content>(back)) {
      EXPECT_EQ(content->GetMimeTypes(),
                std::dynamic_pointer_cast<as::Content>(c.item)->GetMimeTypes());
      // The record's extension, re-written, gives the same bytes.
      auto again = std::make_shared<MemoryContent>();
      ASSERT_EQ(content->writeExternal(again), 0);
      EXPECT_EQ(again->data, c.bytes);
    }
  }
  std::shared_ptr<as::Item> jpeg;
  // The extension "jpg" from the record gives the mime type registered for it in SetUp.
  ASSERT_EQ(Deserialize("AbstractStorage\n0\n3\n/user/a/b.jpg\njpg\n", &jpeg), 0);
  EXPECT_EQ(std::dynamic_pointer_cast<as::Content>(jpeg)->GetMimeTypes(),
            (std::vector<unsigned>{0x20001}));
}

TEST_F(LocalRecordTest, ARecordInALocalFile) {
  RecordingListener listener("L", &events_);
  ASSERT_EQ(manager()->RegisterListener(static_cast<as::ItemEventListener*>(&listener)), 0);
  std::shared_ptr<as::Item> target;
  // Makes only the "/user/records" directory; the file itself appears when Serialize opens the
  // content with the create flag.
  ASSERT_EQ(storage_->CreateRecursive(S("/user/records/r.txt"), as::kItemContent, &target), 0);
  std::shared_ptr<as::Item> folder(new as::LocalFolder(S("/user/d")));
  ASSERT_EQ(storage_->Serialize(std::dynamic_pointer_cast<as::Content>(target), folder), 0);
  EXPECT_EQ(root_.ReadFile("/user/records/r.txt"), "AbstractStorage\n0\n2\n/user/d/\n");
  // Creating the directory notifies as recursive; the content's close then reports both the
  // creation and the write.
  EXPECT_EQ(events_, (std::vector<std::string>{"L created-recursive /user/records",
                                               "L created /user/records/r.txt",
                                               "L write-closed /user/records/r.txt"}));
  std::shared_ptr<as::Item> back;
  ASSERT_EQ(storage_->Deserialize(std::dynamic_pointer_cast<as::Content>(target), &back), 0);
  // The folder record stores the path with a closing slash, and it is read back as written.
  EXPECT_EQ(P(back->GetPathName()), "/user/d/");
}

TEST_F(LocalRecordTest, ForeignRecordsAndItems) {
  struct Case {
    const char* text;
    int32_t result;
    bool kept;  // *out as it was, else emptied
  } cases[] = {
      {"abstractstorage\n0\n3\n/user/a.jpg\njpg\n", as::kStorageErrNotImplemented, true},
      {"ABSTRACTSTORAGE\n0\n2\n/user/d/\n", as::kStorageErrNotImplemented, true},
      {"AbstractStorage\n1\n3\nfacebook:/me/1\n\n", as::kStorageErrNotImplemented, true},
      {"AbstractStorage\n4294967296\n3\n/user/a.jpg\njpg\n", as::kStorageErrNotImplemented, true},
      {"AbstractStorage\n0\n4294967299\n/user/a.jpg\njpg\n", as::kStorageErrNotImplemented, true},
      {"AbstractStorage\n+0\n3\n/user/a.jpg\njpg\n", as::kStorageErrNotImplemented, true},
      {"AbstractStorage\n0\n0x3\n/user/a.jpg\njpg\n", as::kStorageErrNotImplemented, true},
      {"AbstractStorage\n0\n3a\n/user/a.jpg\njpg\n", as::kStorageErrNotImplemented, true},
      {"AbstractStorage\n0\n", as::kStorageErrNotImplemented, true},
      {"", as::kStorageErrNotImplemented, true},
      {"AbstractStorage\n0\n1\n/user\n", as::kStorageErrNotImplemented, false},
      {"AbstractStorage\n0\n5\n/user/a\n", as::kStorageErrNotImplemented, false},
      {"AbstractStorage\n0\n3\n", as::kStorageErrInvalid, false},
      {"AbstractStorage\n0\n3\n/user/../etc/passwd\n\n", as::kStorageErrInvalid, false},
      {"AbstractStorage\n0\n2\n/hostfs/../user/\n", as::kStorageErrInvalid, false},
      {"AbstractStorage\n0\n2\n/tmp/\n", as::kStorageErrInvalid, false},
      // Split at white space, leading zeros and any blanks are a record all the same.
      {"  AbstractStorage 00\t3 /user/a.jpg jpg trailing", 0, false},
  };
  // "00" parses as 0 and the sixth token "trailing" is dropped, so the last case yields
  // "/user/a.jpg" with extension "jpg".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::shared_ptr<as::Item> out;
    EXPECT_EQ(Deserialize(c.text, &out), c.result);
    if (c.result == 0) {
      ASSERT_TRUE(out);
      EXPECT_EQ(P(out->GetPathName()), "/user/a.jpg");
    } else if (c.kept) {
      EXPECT_EQ(out, marker_);
    } else {
      EXPECT_FALSE(out);
    }
  }
  // A content reading a folder record or a foreign one keeps what it had.
  as::LocalContent content(S("/user/keep.jpg"));
  for (const char* text :
       {"AbstractStorage\n0\n2\n/user/d/\n", "abstractstorage\n0\n3\n/user/a.jpg\njpg\n"}) {
    // The folder record fails the type check and the lowercase one the magic check; both leave the
    // content's path unchanged.
    EXPECT_EQ(content.readExternal(std::make_shared<MemoryContent>(text)), as::kStorageErrInvalid);
    EXPECT_EQ(P(content.GetPathName()), "/user/keep.jpg");
  }
  // A path with a blank is read up to the blank: the rest becomes the extension.
  ASSERT_EQ(content.readExternal(
                std::make_shared<MemoryContent>("AbstractStorage\n0\n3\n/user/a b.jpg\njpg\n")),
            0);
  // The tokens become "/user/a" as the path and "b.jpg" as the extension, and the final "jpg" is
  // ignored.
  EXPECT_EQ(P(content.GetPathName()), "/user/a");

  auto target = std::make_shared<MemoryContent>();
  // A foreign item fails the service check, the storage itself passes it but is neither folder nor
  // content, and null fails at once.
  EXPECT_EQ(storage_->Serialize(target, std::make_shared<ForeignItem>()), as::kStorageErrInvalid);
  EXPECT_EQ(storage_->Serialize(target, storage_), as::kStorageErrNotImplemented);
  EXPECT_EQ(storage_->Serialize(target, nullptr), as::kStorageErrInvalid);
  EXPECT_TRUE(target->calls.empty());
}

TEST_F(LocalRecordTest, SourcesReadInPiecesUpToTheLimit) {
  // 300 bytes: 256 and 44, then the end.
  std::string path = "/user/" + std::string(300 - 28, 'p');
  std::string text = "AbstractStorage\n0\n2\n" + path + "/\n";
  ASSERT_EQ(text.size(), 300u);
  auto source = std::make_shared<MemoryContent>(text);
  std::shared_ptr<as::Item> out;
  ASSERT_EQ(storage_->Deserialize(source, &out), 0);
  EXPECT_EQ(P(out->GetPathName()), path + "/");
  const std::vector<std::string> one_read = {"open 0x0 00", "read 256 -> 256", "read 256 -> 44",
                                             "read 256 -> 0", "close"};
  std::vector<std::string> twice = one_read;
  twice.insert(twice.end(), one_read.begin(), one_read.end());
  // Deserialize reads the source once to check the record and once more through the new folder's
  // readExternal, hence two identical sequences.
  EXPECT_EQ(source->calls, twice);  // once to classify, once by the new item

  // A source that gives smaller pieces is read as one text all the same.
  source = std::make_shared<MemoryContent>(text);
  // Seven-byte pieces take many more reads but are joined into the same text.
  source->readPiece = 7;
  ASSERT_EQ(storage_->Deserialize(source, &out), 0);
  EXPECT_EQ(P(out->GetPathName()), path + "/");

  // 4096 bytes are a record; one more is refused without reading further.
  for (size_t size : {size_t(4096), size_t(4097), size_t(100000)}) {
    SCOPED_TRACE(size);
    // The fixed parts are 26 bytes and the newline 1, so size minus 27 'q's make the total; the
    // folder path adds "/user/" and a closing slash, giving size - 27 + 7.
    std::string big = "AbstractStorage\n0\n2\n/user/" + std::string(size - 27, 'q') + "\n";
    ASSERT_EQ(big.size(), size);
    source = std::make_shared<MemoryContent>(big);
    int result = Deserialize(big, &out);
    auto counted = std::make_shared<MemoryContent>(big);
    as::LocalFolder folder(S("/user/keep"));
    int direct = folder.readExternal(counted);
    if (size <= as::kRecordMaxSize) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(direct, 0);
      EXPECT_EQ(P(folder.GetPathName()).size(), size - 27 + 7);
    } else {
      // Through the storage an oversized source reads as not a record, so the marker stays;
      // through the folder's readExternal the same source is invalid.
      EXPECT_EQ(result, as::kStorageErrNotImplemented);
      EXPECT_EQ(out, marker_);
      EXPECT_EQ(direct, as::kStorageErrInvalid);
      EXPECT_EQ(P(folder.GetPathName()), "/user/keep/");
      // Sixteen full pieces reach 4096 bytes and the seventeenth read crosses the limit, so at
      // most open, 17 reads and close are recorded.
      EXPECT_LE(counted->calls.size(), 2 + 17u);  // open, 17 reads at most, close
    }
  }
  // Nor is a record written that could not be read back.
  auto target = std::make_shared<MemoryContent>();
  // A 4076-character path makes a record over 4096 bytes, so it is refused before the target is
  // even opened.
  std::shared_ptr<as::Item> long_folder(new as::LocalFolder(S("/user/" + std::string(4070, 'r'))));
  EXPECT_EQ(storage_->Serialize(target, long_folder), as::kStorageErrInvalid);
  EXPECT_TRUE(target->calls.empty());
}

TEST_F(LocalRecordTest, TheTargetsAndSourcesOwnCodes) {
  std::shared_ptr<as::Item> folder(new as::LocalFolder(S("/user/d")));
  struct Case {
    int open, write, close, piece;
    int result;
    std::vector<std::string> calls;
  } cases[] = {
      {-7, 0, 0, 1 << 30, -7, {"open 0x602 0666"}},
      {0, -9, -3, 1 << 30, -9, {"open 0x602 0666", "write 29", "close"}},
      {0, 0, -3, 1 << 30, -3, {"open 0x602 0666", "write 29", "close"}},
      // A target that takes part of a write is given the rest; one that takes nothing fails.
      {0, 0, 0, 20, 0, {"open 0x602 0666", "write 29", "write 9", "close"}},
      {0, 0, 0, 0, as::kStorageErrInvalid, {"open 0x602 0666", "write 29", "close"}},
  };
  for (const Case& c : cases) {
    auto target = std::make_shared<MemoryContent>();
    target->openResult = c.open;
    target->writeResult = c.write;
    target->closeResult = c.close;
    target->writePiece = c.piece;
    EXPECT_EQ(storage_->Serialize(target, folder), c.result);
    EXPECT_EQ(target->calls, c.calls);
    if (c.result == 0) {
      EXPECT_EQ(target->data, "AbstractStorage\n0\n2\n/user/d/\n");
    }
  }
  auto source = std::make_shared<MemoryContent>("AbstractStorage\n0\n2\n/user/d/\n");
  source->openResult = -5;
  std::shared_ptr<as::Item> out = marker_;
  // Deserialize returns the open failure before deciding anything, so the marker stays.
  EXPECT_EQ(storage_->Deserialize(source, &out), -5);
  EXPECT_EQ(out, marker_);
  EXPECT_EQ(folder->readExternal(source), -5);
  EXPECT_EQ(storage_->Deserialize(nullptr, &out), as::kStorageErrInvalid);
}

}  // namespace
