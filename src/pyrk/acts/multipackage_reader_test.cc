// The reader over a package split into pieces: manifests it loads and those it refuses, reads
// across piece borders (through an inner reader that records every call and hands out few bytes
// a read), positioning, the end, the digest check, and local pieces read through the file reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pyrk/acts/obr_multipackage_reader.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "tests/support/heap_held.h"
#include "tests/support/json_malloc.h"
#include "tests/support/temp_root.h"

namespace {

using obr::ObrMultipackageReader;
using obr::obrstring;

constexpr int32_t kNoAct = obr::kObrErrNoAct;
constexpr int32_t kShortRead = obr::kObrErrShortRead;
constexpr int32_t kMismatch = obr::kObrErrBadBitmapFile;

// Sources by URL, served at most `piece` bytes a read; every call is written to `calls`.
class RecordingReader : public obr::ObrAbstractReader {
 public:
  RecordingReader() : ObrAbstractReader(nullptr) {}

  using ObrAbstractReader::open;
  int open(const char* url, int64_t offset) override {
    calls.push_back("open " + std::string(url) + " " + std::to_string(offset));
    auto it = sources.find(url);
    if (it == sources.end()) {
      open_ = nullptr;
      return int32_t(0x80020002u);
    }
    open_ = &it->second;
    at_ = uint64_t(offset);
    return 0;
  }
  int close() override {
    calls.push_back("close");
    open_ = nullptr;
    return closeResult;
  }
  int seek(int64_t offset, int whence, int64_t*) override {
    calls.push_back("seek " + std::to_string(offset) + " " + std::to_string(whence));
    at_ = uint64_t(offset);
    return 0;
  }
  using ObrAbstractReader::read;
  int read(void* buffer, uint64_t size, uint64_t* count) override {
    calls.push_back("read " + std::to_string(size));
    if (!open_) return obr::kObrErrInvalidState;
    uint64_t n = at_ >= open_->size() ? 0 : std::min<uint64_t>(size, open_->size() - at_);
    n = std::min(n, piece);
    std::memcpy(buffer, open_->data() + at_, size_t(n));
    at_ += n;
    *count = n;
    return 0;
  }
  using ObrAbstractReader::readOffset;
  int readOffset(void*, uint64_t, int64_t, uint64_t*) override { return obr::kObrErrNotSupported; }
  bool isEof() const override { return false; }
  int getLength(uint64_t*) const override { return obr::kObrErrNotSupported; }
  int SetFullSpeed() override { return 0; }
  int SetDefaultSpeed() override { return 0; }

  std::map<std::string, std::string> sources;
  std::vector<std::string> calls;
  uint64_t piece = 3;
  int closeResult = 0;

 private:
  const std::string* open_ = nullptr;
  uint64_t at_ = 0;
};

struct Piece {
  std::string url;
  uint64_t offset;
  uint64_t size;
};

std::string Manifest(const std::vector<Piece>& pieces, unsigned count = 0,
                     const std::string& digest = "") {
  std::string text =
      "{\"numberOfSplitFiles\":" + std::to_string(count ? count : unsigned(pieces.size())) +
      ",\"packageDigest\":\"" + digest + "\",\"pieces\":[";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) text += ",";
    text += "{\"url\":\"" + pieces[i].url +
            "\",\"fileOffset\":" + std::to_string(pieces[i].offset) +
            ",\"fileSize\":" + std::to_string(pieces[i].size) + "}";
  }
  return text + "]}";
}

constexpr size_t kLongest = size_t(ObrMultipackageReader::kMaxManifestSize);

// The text with white space before it, to `size` bytes.
std::string Padded(const std::string& text, size_t size) {
  return std::string(size - text.size(), ' ') + text;
}

class MultipackageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quvtest::InitJsonWithMalloc());
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    // A 30-byte package in three pieces of 10, 12 and 8 bytes.
    for (int i = 0; i < 30; ++i) package_ += char('A' + i);
    inner_.sources["http://cdn/p0?q"] = package_.substr(0, 10);
    inner_.sources["http://cdn/p1?q"] = package_.substr(10, 12);
    inner_.sources["http://cdn/p2?q"] = package_.substr(22, 8);
  }
  void TearDown() override { obr::ObrHeap::term(); }

  static int Load(ObrMultipackageReader& r, const std::string& text) {
    return r.SetHfsManifest(obrstring(text.data(), text.size()));
  }
  int LoadThree(ObrMultipackageReader& r) {
    return Load(
        r,
        Manifest({{"http://cdn/p0", 0, 10}, {"http://cdn/p1", 10, 12}, {"http://cdn/p2", 22, 8}}));
  }

  std::string package_;
  RecordingReader inner_;
};

TEST_F(MultipackageReaderTest, ManifestsLoadedAndRefused) {
  struct Case {
    const char* what;
    std::string text;
    int result;
    size_t pieces;
  };
  const Case cases[] = {
      {"one piece", Manifest({{"http://h/a", 0, 5}}), 0, 1},
      {"one piece off 0", Manifest({{"http://h/a", 5, 5}}), kNoAct, 0},
      {"fewer listed than counted", Manifest({{"http://h/a", 0, 5}, {"http://h/b", 5, 7}}, 3), 0,
       2},
      {"no pieces", "{\"numberOfSplitFiles\":2}", 0, 0},
      {"count 0", "{\"numberOfSplitFiles\":0,\"pieces\":[]}", obr::kObrErrInvalidArgument, 0},
      {"count missing", "{\"pieces\":[]}", obr::kObrErrInvalidArgument, 0},
      {"count a string", "{\"numberOfSplitFiles\":\"1\"}", obr::kObrErrInvalidArgument, 0},
      {"gap", Manifest({{"http://h/a", 0, 5}, {"http://h/b", 6, 5}}), kNoAct, 0},
      {"overlap", Manifest({{"http://h/a", 0, 5}, {"http://h/b", 4, 5}}), kNoAct, 0},
      {"descending", Manifest({{"http://h/b", 5, 5}, {"http://h/a", 0, 5}}), kNoAct, 0},
      {"second starts at 0", Manifest({{"http://h/a", 0, 5}, {"http://h/b", 0, 5}}), kNoAct, 0},
      {"empty piece", Manifest({{"http://h/a", 0, 5}, {"http://h/b", 5, 0}}), kNoAct, 0},
      {"beyond signed offsets",
       Manifest(
           {{"http://h/a", 0, 0x7FFFFFFFFFFFFFFFull}, {"http://h/b", 0x7FFFFFFFFFFFFFFFull, 1}}),
       kNoAct, 0},
      {"wraps around", Manifest({{"http://h/a", 0, 1}, {"http://h/b", 1, ~0ull}}), kNoAct, 0},
      {"usb file", Manifest({{"/mnt/usb/pkg/a.pkg", 0, 5}}), 0, 1},
      {"https", Manifest({{"https://h/a", 0, 5}}), 0, 1},
      {"usb escape", Manifest({{"/mnt/usb/../../user/settings/system.yol", 0, 5}}), kNoAct, 0},
      {"local file", Manifest({{"/user/pyrk/task/00000001/app.pkg", 0, 5}}), kNoAct, 0},
      {"usb itself", Manifest({{"/mnt/usb", 0, 5}}), kNoAct, 0},
      {"relative", Manifest({{"mnt/usb/a", 0, 5}}), kNoAct, 0},
      {"other scheme", Manifest({{"ftp://h/a", 0, 5}}), kNoAct, 0},
      {"no url", "{\"numberOfSplitFiles\":1,\"pieces\":[{\"fileOffset\":0,\"fileSize\":5}]}",
       kNoAct, 0},
      {"as long as taken", Padded(Manifest({{"http://h/a", 0, 5}}), kLongest), 0, 1},
      {"longer than taken", Padded(Manifest({{"http://h/a", 0, 5}}), kLongest + 1), kNoAct, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObrMultipackageReader r(inner_, "");
    // A reader with pieces from before: a refused manifest leaves none.
    ASSERT_EQ(LoadThree(r), 0);
    EXPECT_EQ(Load(r, c.text), c.result);
    if (c.result == obr::kObrErrInvalidArgument) continue;  // the old list stays
    EXPECT_EQ(r.pieces().size(), c.pieces);
    EXPECT_TRUE(r.isEof());
  }
  ObrMultipackageReader r(inner_, "");
  EXPECT_LT(Load(r, "{\"numberOfSplitFiles\":1,"), 0);  // the parser's error
  ASSERT_EQ(Load(r, Manifest({{"http://h/a", 0, 5}, {"http://h/b", 5, 7}}, 3)), 0);
  uint64_t length = 0;
  EXPECT_EQ(r.getLength(&length), 0);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(r.pieces()[1].url, "http://h/b");
  EXPECT_EQ(r.pieces()[1].fileOffset, 5u);
  EXPECT_EQ(r.pieces()[1].fileSize, 7u);
  EXPECT_EQ(r.open("ignored"), int32_t(0x80020002u));  // the inner reader's answer
  ObrMultipackageReader empty(inner_, "");
  EXPECT_EQ(empty.open("x"), kNoAct);
  EXPECT_EQ(empty.open("x", 3), kNoAct);
  EXPECT_EQ(empty.getLength(&length), 0);
  EXPECT_EQ(length, 0u);
}

// A manifest is as long as a server or a stick makes it, and most of the service heap may be held
// elsewhere: the list of pieces is made only for entries that are pieces, so a manifest of empty
// entries is refused without a list, and one of as many pieces as the length allows loads.
TEST_F(MultipackageReaderTest, ManifestsBesideAHeapHeldElsewhere) {
  std::string empty = "{\"numberOfSplitFiles\":1,\"pieces\":[{}";
  while (empty.size() + 5 < kLongest) empty += ",{}";
  empty += "]}";
  std::vector<Piece> pieces;  // some 1,200 of them
  while (Manifest(pieces).size() + 4096 < kLongest) {
    for (int k = 0; k < 64; ++k) {
      const uint64_t i = pieces.size();
      pieces.push_back({"http://h/" + std::to_string(i), i, 1});
    }
  }
  struct Case {
    const char* what;
    std::string text;
    unsigned leftKiB;  // free beside the reader
    int result;
  };
  const Case cases[] = {
      {"empty entries", empty, 512, kNoAct},
      {"empty entries, all but 64 KiB held", empty, 64, kNoAct},
      {"pieces", Manifest(pieces), 512, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.text.size(), kLongest);
    quvtest::HeapHeld held;
    held.LeaveOnly(c.leftKiB * 1024);
    ObrMultipackageReader r(inner_, "");
    EXPECT_EQ(r.SetHfsManifest(c.text.data(), c.text.size()), c.result);
    EXPECT_EQ(r.pieces().size(), c.result == 0 ? pieces.size() : 0);
  }
}

TEST_F(MultipackageReaderTest, ReadsAcrossPiecesWithTheSuffix) {
  ObrMultipackageReader r(inner_, "?q");
  ASSERT_EQ(LoadThree(r), 0);
  EXPECT_TRUE(r.isEof());
  // The first positioning always opens; 10 bytes at 6 are 4 of the first piece and 6 of the
  // second, which opens at 0; the inner reader gives 3 bytes a read.
  char buf[64] = {};
  uint64_t n = 0;
  ASSERT_EQ(r.readOffset(buf, 10, 6, &n), 0);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(std::string(buf, 10), package_.substr(6, 10));
  EXPECT_EQ(r.position(), 16u);
  EXPECT_FALSE(r.isEof());
  const std::vector<std::string> expected = {"open http://cdn/p0?q 6", "read 4", "read 1",
                                             "open http://cdn/p1?q 0", "read 6", "read 3"};
  EXPECT_EQ(inner_.calls, expected);

  // Sequential reads go on where the last ended and end at the package's end: the last read is
  // short, the next one finds nothing.
  ASSERT_EQ(r.read(buf, 64, &n), 0);
  EXPECT_EQ(n, 14u);
  EXPECT_EQ(std::string(buf, 14), package_.substr(16));
  EXPECT_TRUE(r.isEof());
  EXPECT_EQ(r.read(buf, 1, &n), kShortRead);
  EXPECT_EQ(r.read(nullptr, 1, &n), obr::kObrErrInvalidArgument);
  EXPECT_EQ(r.read(buf, 0, &n), obr::kObrErrInvalidArgument);

  // Positioned read of the whole package from the start.
  ASSERT_EQ(r.readOffset(buf, 30, 0, &n), 0);
  EXPECT_EQ(std::string(buf, 30), package_);
}

TEST_F(MultipackageReaderTest, Positioning) {
  ObrMultipackageReader r(inner_, "?q");
  ASSERT_EQ(LoadThree(r), 0);
  int64_t at = -1;
  ASSERT_EQ(r.seek(12, 0, &at), 0);
  EXPECT_EQ(at, 12);
  ASSERT_EQ(r.seek(20, 0, nullptr), 0);  // inside the current piece: the inner reader seeks
  ASSERT_EQ(r.seek(20, 0, nullptr), 0);  // where it stands already: nothing to do
  ASSERT_EQ(r.seek(3, 0, nullptr), 0);   // another piece: reopened at the local offset
  ASSERT_EQ(r.seek(10, 0, nullptr), 0);  // exactly the start of the next
  std::vector<std::string> expected = {"open http://cdn/p1?q 2", "seek 10 0",
                                       "open http://cdn/p0?q 3", "open http://cdn/p1?q 0"};
  EXPECT_EQ(inner_.calls, expected);
  char c = 0;
  uint64_t n = 0;
  ASSERT_EQ(r.read(&c, 1, &n), 0);
  EXPECT_EQ(c, package_[10]);

  EXPECT_EQ(r.seek(1, 1, nullptr), obr::kObrErrNotSupported);
  EXPECT_EQ(r.seek(-1, 0, nullptr), obr::kObrErrNotSupported);
  EXPECT_EQ(r.readOffset(&c, 1, -1, &n), obr::kObrErrNotSupported);

  // The total length: the inner reader is closed, its result returned, and reads find the end.
  inner_.calls.clear();
  inner_.closeResult = -7;
  at = -1;
  EXPECT_EQ(r.seek(30, 0, &at), -7);
  EXPECT_EQ(at, -1);  // not given on failure
  EXPECT_TRUE(r.isEof());
  EXPECT_EQ(r.position(), 30u);
  EXPECT_EQ(r.read(&c, 1, &n), kShortRead);
  inner_.closeResult = 0;
  EXPECT_EQ(r.seek(1000, 0, nullptr), 0);
  EXPECT_EQ(r.position(), 30u);
  expected = {"close", "close"};
  EXPECT_EQ(inner_.calls, expected);

  // open(path) starts at the first piece; open(path, offset) positions.
  inner_.calls.clear();
  ASSERT_EQ(r.open("ignored"), 0);
  ASSERT_EQ(r.open("ignored", 25), 0);
  expected = {"open http://cdn/p0?q 0", "open http://cdn/p2?q 3"};
  EXPECT_EQ(inner_.calls, expected);
  ASSERT_EQ(r.read(&c, 1, &n), 0);
  EXPECT_EQ(c, package_[25]);
}

TEST_F(MultipackageReaderTest, FailuresOfTheInnerReader) {
  // A piece shorter than its manifest says ends the read; one that fails to open is opened again
  // by the next positioning.
  inner_.sources["http://cdn/p1?q"] = package_.substr(10, 5);
  inner_.sources.erase("http://cdn/p2?q");
  ObrMultipackageReader r(inner_, "?q");
  ASSERT_EQ(LoadThree(r), 0);
  char buf[32];
  uint64_t n = 0;
  EXPECT_EQ(r.readOffset(buf, 10, 8, &n), kShortRead);
  EXPECT_EQ(r.readOffset(buf, 4, 23, &n), int32_t(0x80020002u));
  EXPECT_TRUE(r.isEof());
  inner_.sources["http://cdn/p2?q"] = package_.substr(22, 8);
  inner_.calls.clear();
  ASSERT_EQ(r.readOffset(buf, 4, 23, &n), 0);
  EXPECT_EQ(inner_.calls.front(), "open http://cdn/p2?q 1");
  EXPECT_EQ(std::string(buf, 4), package_.substr(23, 4));

  // A piece longer than its manifest says: the bytes beyond its size are not the package's.
  inner_.sources["http://cdn/p0?q"] = package_.substr(0, 10) + "XXXX";
  inner_.sources["http://cdn/p1?q"] = package_.substr(10, 12);
  ASSERT_EQ(r.readOffset(buf, 14, 0, &n), 0);
  EXPECT_EQ(std::string(buf, 14), package_.substr(0, 14));
}

TEST_F(MultipackageReaderTest, Digest) {
  uint8_t digest[32];
  std::string lower, upper;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    // The last byte is 0xF0, which a non-digit read as -1 before "0" would also spell.
    digest[i] = i == 31 ? 0xF0 : uint8_t(i * 37 + 11);
    lower += hex[digest[i] >> 4];
    lower += hex[digest[i] & 15];
  }
  upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  uint8_t other[32];
  std::memcpy(other, digest, 32);
  other[31] ^= 1;
  struct Case {
    std::string text;
    int result;
  };
  const Case cases[] = {{"", 0},
                        {lower, 0},
                        {upper, 0},
                        {lower.substr(0, 63), kMismatch},
                        {lower + "0", kMismatch},
                        {lower.substr(0, 62) + "g0", kMismatch},
                        {" " + lower.substr(1), kMismatch}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ObrMultipackageReader r(inner_, "");
    ASSERT_EQ(Load(r, Manifest({{"http://h/a", 0, 5}}, 1, c.text)), 0);
    EXPECT_EQ(r.VerifyPkgDigest(digest), c.result);
    if (!c.text.empty()) {
      EXPECT_EQ(r.VerifyPkgDigest(other), kMismatch);
    }
  }
}

TEST_F(MultipackageReaderTest, PiecesOnUsbThroughTheFileReader) {
  quvtest::TempRoot root;
  std::string package;
  for (int i = 0; i < 300000; ++i) package += char(i * 7 + i / 256);
  root.MakeDir("/mnt/usb/pkg");
  root.WriteFile("/mnt/usb/pkg/a.pkg", package.substr(0, 100000));
  root.WriteFile("/mnt/usb/pkg/b.pkg", package.substr(100000, 150000));
  root.WriteFile("/mnt/usb/pkg/c.pkg", package.substr(250000));
  obr::ObrFileReader file(nullptr);
  ObrMultipackageReader r(file, "");
  ASSERT_EQ(Load(r, Manifest({{"/mnt/usb/pkg/a.pkg", 0, 100000},
                              {"/mnt/usb/pkg/./b.pkg", 100000, 150000},
                              {"/mnt/usb/pkg/c.pkg", 250000, 50000}})),
            0);
  std::string got(package.size(), '\0');
  uint64_t n = 0;
  // 64 KiB blocks in scattered order, as the chunk loops read them; the last one ends the package.
  for (uint64_t at : {196608u, 0u, 131072u, 65536u, 262144u}) {
    uint64_t want = std::min<uint64_t>(65536, package.size() - at);
    ASSERT_EQ(r.readOffset(&got[at], want, int64_t(at), &n), 0) << at;
    EXPECT_EQ(n, want);
  }
  EXPECT_EQ(got, package);
  EXPECT_TRUE(r.isEof());
}

}  // namespace
