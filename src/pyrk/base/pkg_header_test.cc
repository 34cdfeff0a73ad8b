// The package header reader on synthetic headers (tests/support/pkg_header): fields, kinds and
// sizes, the checks in their order, the entry table's refusals, and lengths that would take a
// read outside the bytes given.
#include "tests/support/pkg_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/libnet/quv_net.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/quv_qon_drm_content.h"
#include "tests/support/netctl_info.h"
#include "tests/support/netctl_state.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"

namespace {

using obr::ObrPkgInformation;
using obr::ObrQonResolver;
using quvtest::PkgEntry;
using quvtest::PkgHeader;

// The parser's result codes, each equal to a kQuvQonDrmErr constant in quv_qon_drm_content.h:
// kShort for too few bytes or a range outside them, kNull for a null input, kMagic for a bad
// magic, kNoEntry for a missing entry and kRefused for a refused entry.
constexpr int32_t kShort = int32_t(0x80F00010u);
constexpr int32_t kNull = int32_t(0x80F00011u);
constexpr int32_t kMagic = int32_t(0x80F00100u);
constexpr int32_t kNoEntry = int32_t(0x80F00401u);
constexpr int32_t kRefused = int32_t(0x80F00403u);

// Fields in PkgEntry order: id, flags 1, flags 2, data offset, data size. The 0x1001 entry's data
// is at 0x3000 (0x200 bytes) and the 0x1008 entry's data is at 0x3200 (0x80 bytes). Both have
// clear flags, so neither is refused.
const PkgEntry kTesvin{0x1001, 0, 0, 0x3000, 0x200};
const PkgEntry kTesvinPatch{0x1008, 0, 0, 0x3200, 0x80};

// Each test gets a fresh 1 MiB heap, which is ended after the test. Parse builds a header and
// hands its bytes to getPkgInfo.
class PkgHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(obr::ObrHeap::init(1024 * 1024, "QuvPyrkHeap"), 0); }
  void TearDown() override { obr::ObrHeap::term(); }

  // Parses the header's bytes (exactly as many as built, so that a read past them is seen by
  // the address sanitizer).
  int Parse(const PkgHeader& h, ObrPkgInformation& info) {
    std::vector<uint8_t> bytes = h.Build();
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    return ObrQonResolver::getPkgInfo(exact.data(), exact.size(), info);
  }
};

// Each field gets a distinct byte pattern, so a swapped, shortened or byte-reversed field shows
// up. The table puts a 0x10 entry ahead of two 0x1001 entries, so the lookup must skip the first
// and stop at the earlier 0x1001.
TEST_F(PkgHeaderTest, AnApplicationHeaderGivesEveryField) {
  PkgHeader h;
  h.prepromoteSize = 0x01020304;
  h.innerOffset = 0x1112131415161718;
  h.innerSize = 0x2122232425262728;
  h.outerOffset = 0x3132333435363738;
  h.outerSize = 0x4142434445464748;
  h.packageSize = 0x5152535455565758;
  for (int i = 0; i < 32; ++i) h.digest[i] = uint8_t(0xA0 + i);
  h.entries = {{0x10, 0, 0, 1, 1}, kTesvin, {0x1001, 0, 0, 0x9999, 1}};
  ObrPkgInformation info;
  // Set beforehand, so the last expectation proves the parse clears a stale second entry rather
  // than leaving it.
  info.m_tesvinSecond.m_present = true;
  ASSERT_EQ(Parse(h, info), 0);
  EXPECT_EQ(info.m_contentId.str(), "XY0001-ABCD12345_00-0123456789ABCDEF");
  EXPECT_EQ(info.m_kind, 1u);
  EXPECT_EQ(info.m_packageSize, 0x5152535455565758u);
  EXPECT_EQ(info.m_prepromoteSize, 0x01020304u);
  // With PkgHeader's defaults, the words at 0x400 and 0x404 are both 1, which passes the checks
  // that RefusesInTheOrderOfItsChecks shows.
  EXPECT_EQ(info.m_headerWord400, 1u);
  EXPECT_EQ(info.m_headerWord404, 1u);
  EXPECT_EQ(info.m_innerOffset, 0x1112131415161718u);
  EXPECT_EQ(info.m_innerSize, 0x2122232425262728u);
  EXPECT_EQ(info.m_outerOffset, 0x3132333435363738u);
  EXPECT_EQ(info.m_outerSize, 0x4142434445464748u);
  EXPECT_EQ(std::memcmp(info.m_packageDigest, h.digest, 32), 0);
  // The first of two entries 0x1001.
  EXPECT_TRUE(info.m_tesvinFirst.m_present);
  EXPECT_EQ(info.m_tesvinFirst.m_offset, 0x3000u);
  EXPECT_EQ(info.m_tesvinFirst.m_size, 0x200u);
  EXPECT_FALSE(info.m_tesvinSecond.m_present);
}

// Content type 26 gives kind 1, or kind 2 when flag bit 30 is set. Types 27 and 28 give kinds 3
// and 4, and those kinds need no entries. For type 28, a declared size of 0 is replaced by the
// body's end, unless flag bit 25 is set; then it stays 0.
TEST_F(PkgHeaderTest, KindsAndPackageSizes) {
  struct Case {
    const char* name;
    uint32_t type, flags;
    uint64_t declared;
    std::vector<PkgEntry> entries;
    uint32_t kind;
    uint64_t size;
    bool first, second;
  };
  // The body's end for the default body offset 0x2000 and size 0x100000: 0x102000. This is what a
  // type-28 header without a declared size is expected to report.
  const uint64_t kBodyEnd = 0x2000 + 0x100000;
  const Case cases[] = {
      {"application", 26, 0, 77, {kTesvin}, 1, 77, true, false},
      {"patch", 26, 0x40000000, 77, {kTesvin, kTesvinPatch}, 2, 77, true, true},
      {"additional 27, no lookup", 27, 0, 0, {}, 3, 0, false, false},
      {"additional 28 with a size", 28, 0, 99, {}, 4, 99, false, false},
      {"additional 28 without", 28, 0, 0, {}, 4, kBodyEnd, false, false},
      {"additional 28, bit 25", 28, 0x02000000, 0, {}, 4, 0, false, false},
      {"28 skips the words", 28, 0, 5, {}, 4, 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PkgHeader h;
    h.contentType = c.type;
    h.contentFlags = c.flags;
    h.packageSize = c.declared;
    h.entries = c.entries;
    // The words are set to 7 and 9. For a type-26 header those values would fail the 0x404 check,
    // so type 28 passing shows that those checks are not made for it.
    if (std::string(c.name) == "28 skips the words") h.word400 = 7, h.word404 = 9;
    ObrPkgInformation info;
    ASSERT_EQ(Parse(h, info), 0);
    EXPECT_EQ(info.m_kind, c.kind);
    EXPECT_EQ(info.m_packageSize, c.size);
    EXPECT_EQ(info.m_tesvinFirst.m_present, c.first);
    EXPECT_EQ(info.m_tesvinSecond.m_present, c.second);
    // For a patch, the 0x1008 entry is reported first (0x3200) and the 0x1001 entry second
    // (0x3000), although 0x1001 comes first in the table.
    if (c.kind == 2) {
      EXPECT_EQ(info.m_tesvinFirst.m_offset, 0x3200u) << "0x1008 first";
      EXPECT_EQ(info.m_tesvinSecond.m_offset, 0x3000u);
    }
  }
}

// Each case changes a valid one-entry application header and expects the code of the first check
// that fails. Where a case has two faults, the code shows which check comes first: a bad magic
// with a 100-byte size gives kShort, so the length is checked before the magic.
TEST_F(PkgHeaderTest, RefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* name;
    void (*change)(PkgHeader&);
    int32_t result;
  };
  // For a refused entry (bit 31 of flags 1), a value other than 3 in bits 12-15 of flags 2 gives
  // kRefused, as with 0x2000. A 3 there, as in 0x3000 or 0x3FFF, gives kNoEntry without an entry
  // 0x10 and kRefused with one. Flags 1 of 0x7FFFFFFF sets every bit but 31 and is accepted.
  const Case cases[] = {
      {"8191 bytes", [](PkgHeader& h) { h.size = 8191; }, kShort},
      {"bad magic", [](PkgHeader& h) { h.magic = 0x7F434E55; }, kMagic},
      {"bad magic, short too", [](PkgHeader& h) { h.magic = 0, h.size = 100; }, kShort},
      {"0x070 not 15", [](PkgHeader& h) { h.word070 = 14; }, obr::kObrErrNotSupported},
      {"0x400 above 0x404", [](PkgHeader& h) { h.word400 = 2, h.word404 = 1; }, obr::kObrErrNoAct},
      {"0x400 zero", [](PkgHeader& h) { h.word400 = 0; }, obr::kObrErrNoAct},
      {"0x404 above 1", [](PkgHeader& h) { h.word400 = 2, h.word404 = 2; },
       obr::kObrErrNotSupported},
      {"lower case in the id",
       [](PkgHeader& h) { h.contentId = "XY0001-ABCD12345_00-0123456789abcdef"; },
       obr::kObrErrBadContentId},
      {"unknown content type", [](PkgHeader& h) { h.contentType = 29; }, obr::kObrErrNotSupported},
      {"patch without 0x1008",
       [](PkgHeader& h) { h.contentFlags = 0x40000000, h.entries = {kTesvin}; }, kNoEntry},
      {"application without 0x1001", [](PkgHeader& h) { h.entries = {kTesvinPatch}; }, kNoEntry},
      {"refused 0x1001, flags 2 not 3",
       [](PkgHeader& h) { h.entries = {{0x1001, 0x80000000, 0x2000, 1, 1}}; }, kRefused},
      {"refused 0x1001, flags 2 = 3, no entry 0x10",
       [](PkgHeader& h) { h.entries = {{0x1001, 0x80000000, 0x3000, 1, 1}}; }, kNoEntry},
      {"refused 0x1001, flags 2 = 3, entry 0x10",
       [](PkgHeader& h) { h.entries = {{0x1001, 0x80000000, 0x3FFF, 1, 1}, {0x10}}; }, kRefused},
      {"other flag bits do not refuse",
       [](PkgHeader& h) { h.entries = {{0x1001, 0x7FFFFFFF, 0xFFFFFFFF, 1, 1}}; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PkgHeader h;
    h.entries = {kTesvin};
    c.change(h);
    ObrPkgInformation info;
    EXPECT_EQ(Parse(h, info), c.result);
  }
  // A null header is refused with kNull even with a full 65536-byte length.
  ObrPkgInformation info;
  EXPECT_EQ(ObrQonResolver::getPkgInfo(nullptr, 65536, info), kNull);
}

// Where the package size is the body's end, a body offset and size that wrap have none.
TEST_F(PkgHeaderTest, ABodyEndBeyondSixtyFourBitsIsMalformed) {
  // With offset 0x2000, a body size of max minus 0x2000 sums to exactly 2^64 - 1 and is accepted.
  // A size of max minus 0x1FFF sums to 2^64, which wraps to 0. A size of max wraps to 0x1FFF. Both
  // wrapping cases must give kShort.
  struct Case {
    uint64_t bodySize;
    int32_t result;
    uint64_t packageSize;
  } cases[] = {
      {~uint64_t(0) - 0x2000, 0, ~uint64_t(0)},  // ends at the last byte there is
      {~uint64_t(0) - 0x1FFF, kShort, 0},
      {~uint64_t(0), kShort, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bodySize);
    PkgHeader h;
    h.contentType = 28;
    h.packageSize = 0;
    h.bodyOffset = 0x2000;
    h.bodySize = c.bodySize;
    ObrPkgInformation info;
    EXPECT_EQ(Parse(h, info), c.result);
    if (c.result == 0) {
      EXPECT_EQ(info.m_packageSize, c.packageSize);
    }
  }
}

TEST_F(PkgHeaderTest, LengthsAreCheckedInsideTheBytesGiven) {
  // A package shorter than the 64 KiB read is parsed from what there is.
  PkgHeader h;
  // The header is 8192 bytes, the least accepted. Body offset 0x1800 plus entry data 0x800 ends at
  // 0x2000, exactly the last byte given.
  h.size = 8192;
  h.bodyOffset = 0x1800;
  h.entryDataSize = 0x800;
  h.entries = {kTesvin};
  ObrPkgInformation info;
  EXPECT_EQ(Parse(h, info), 0);

  // Entry data one byte past the read: refused after the id and the kind were set.
  h.entryDataSize = 0x801;
  // A fresh record, so the id and kind seen afterwards were set by this refused parse. That shows
  // those fields are filled before the range check fails, while no entry is recorded.
  ObrPkgInformation late;
  EXPECT_EQ(Parse(h, late), kShort);
  EXPECT_EQ(late.m_contentId.str(), "XY0001-ABCD12345_00-0123456789ABCDEF");
  EXPECT_EQ(late.m_kind, 1u);
  EXPECT_FALSE(late.m_tesvinFirst.m_present);

  struct Case {
    const char* name;
    void (*change)(PkgHeader&);
  };
  // Each case pushes a range beyond the 65536 bytes Build gives by default. 2^64 - 17 + 0x20 wraps
  // to 15. A table at 65504 with two 32-byte entries ends at 65568. 32 × 0x08000000 is 2^32, which
  // is 0 in 32 bits. 32 × 0xFFFFFFFF wraps to 0xFFFFFFE0 in 32 bits.
  const Case cases[] = {
      {"body offset + data size wraps",
       [](PkgHeader& h) { h.bodyOffset = ~uint64_t(0) - 0x10, h.entryDataSize = 0x20; }},
      {"body offset beyond", [](PkgHeader& h) { h.bodyOffset = 65537, h.entryDataSize = 0; }},
      {"table offset beyond", [](PkgHeader& h) { h.entryTableOffset = 0xFFFFFFF0; }},
      {"table reaches past the end by one entry",
       [](PkgHeader& h) { h.entryTableOffset = 65536 - 32, h.entryCount = 2; }},
      {"32 x count is 2^32", [](PkgHeader& h) { h.entryCount = 0x08000000; }},
      {"count 2^32 - 1", [](PkgHeader& h) { h.entryCount = 0xFFFFFFFF; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PkgHeader bad;
    bad.entries = {kTesvin};
    c.change(bad);
    ObrPkgInformation info;
    EXPECT_EQ(Parse(bad, info), kShort);
    // The same bad bytes go straight to the entry lookup, which must refuse them with the same
    // code as getPkgInfo.
    std::vector<uint8_t> bytes = bad.Build();
    QuvQonDrmContentEntryInfo e;
    EXPECT_EQ(quvQonDrmContentGetEntryInfo(&e, 0x1001, bytes.data(), unsigned(bytes.size())),
              kShort);
  }
  // A table that ends exactly at the end of the bytes is read whole.
  PkgHeader edge;
  // Two 32-byte entries from 65472 end at byte 65535. The 0x1001 entry is second, so reading it
  // touches the last 32 bytes given.
  edge.entryTableOffset = 65536 - 64;
  edge.entries = {{0x10}, kTesvin};
  EXPECT_EQ(Parse(edge, info), 0);
  EXPECT_EQ(info.m_tesvinFirst.m_offset, 0x3000u);
}

TEST_F(PkgHeaderTest, EntryLookup) {
  PkgHeader h;
  // Two 0x1001 entries: the one at index 1 must be found, not the one at index 2. Its 32-bit
  // offset 0xFFFFFFFF must reach the 64-bit field as 4294967295.
  h.entries = {{0x10, 0, 0, 5, 6},
               {0x1001, 0, 0, 0xFFFFFFFF, 0xFFFFFFFE},
               {0x1001, 0, 0, 1, 1},
               {0x2000, 0x80000000, 0x3000, 9, 10}};
  std::vector<uint8_t> bytes = h.Build();
  QuvQonDrmContentEntryInfo e;
  // Filled with 0xEE, so any field the lookup fails to write shows up as a 0xEE pattern.
  std::memset(&e, 0xEE, sizeof e);
  ASSERT_EQ(quvQonDrmContentGetEntryInfo(&e, 0x1001, bytes.data(), unsigned(bytes.size())), 0);
  EXPECT_EQ(e.index, 1u);
  EXPECT_EQ(e.id, 0x1001u);
  EXPECT_EQ(e.m_offset, 0xFFFFFFFFu) << "widened, not sign-extended";
  EXPECT_EQ(e.m_size, 0xFFFFFFFEu);
  // A refused entry still fills the record.
  EXPECT_EQ(quvQonDrmContentGetEntryInfo(&e, 0x2000, bytes.data(), unsigned(bytes.size())),
            kRefused);
  // Entry 0x2000 is refused with 0x3000 in flags 2, so bits 12-15 hold 3. The table has an entry
  // 0x10, so the result is kRefused rather than kNoEntry, and the record is still filled.
  EXPECT_EQ(e.index, 3u);
  EXPECT_EQ(e.m_offset, 9u);
  EXPECT_EQ(quvQonDrmContentGetEntryInfo(&e, 0x1002, bytes.data(), unsigned(bytes.size())),
            kNoEntry);
  EXPECT_EQ(quvQonDrmContentGetEntryInfo(nullptr, 0x10, bytes.data(), unsigned(bytes.size())),
            kNull);
  EXPECT_EQ(quvQonDrmContentGetEntryInfo(&e, 0x10, nullptr, 65536), kNull);
  // The buffer holds more, but a stated length of 8191, one under the 8192 minimum, gives kShort.
  EXPECT_EQ(quvQonDrmContentGetEntryInfo(&e, 0x10, bytes.data(), 8191), kShort);
}

// GetPkgInfo reads the first 64 KiB through a byte reader: a local file, or HTTP from nginx.
TEST_F(PkgHeaderTest, ThroughReaders) {
  quvtest::TempRoot root;
  PkgHeader h;
  h.size = 20000;  // shorter than the read: parsed from what there is
  h.bodyOffset = 0x2000;
  h.entryDataSize = 20000 - 0x2000;
  h.entries = {kTesvin};
  h.packageSize = 0xABCDEF;
  std::vector<uint8_t> bytes = h.Build();
  std::string package(bytes.begin(), bytes.end());
  package += std::string(100000, 'z');  // the package goes on past the header read
  root.WriteFile("/pkg/whole.pkg", package);
  root.WriteFile("/pkg/short.pkg", package.substr(0, 8191));

  ObrPkgInformation info;
  {
    obr::ObrFileReader reader("/pkg/whole.pkg", nullptr);
    ASSERT_EQ(ObrQonResolver::GetPkgInfo(reader, info), 0);
    EXPECT_EQ(info.m_kind, 1u);
    EXPECT_EQ(info.m_packageSize, 0xABCDEFu);
  }
  {
    // The range check counts the bytes read, not the header's own size: 65536 here.
    PkgHeader wide = h;
    // Entry data ending at 65536 fits the 65536 bytes read from the longer file. It fails for the
    // 20000-byte file, because the check counts the bytes read.
    wide.entryDataSize = 65536 - 0x2000;
    std::vector<uint8_t> b = wide.Build();
    root.WriteFile("/pkg/wide.pkg", std::string(b.begin(), b.end()) + std::string(50000, 'z'));
    obr::ObrFileReader reader("/pkg/wide.pkg", nullptr);
    EXPECT_EQ(ObrQonResolver::GetPkgInfo(reader, info), 0);
    root.WriteFile("/pkg/wide.pkg", std::string(b.begin(), b.end()));  // now 20000 bytes
    obr::ObrFileReader shorter("/pkg/wide.pkg", nullptr);
    EXPECT_EQ(ObrQonResolver::GetPkgInfo(shorter, info), kShort);
  }
  {
    obr::ObrFileReader reader("/pkg/short.pkg", nullptr);
    EXPECT_EQ(ObrQonResolver::GetPkgInfo(reader, info), kShort);
  }
  {
    obr::ObrFileReader reader("/pkg/none.pkg", nullptr);
    // A missing file gives a code outside the 0x80F0 family, not kShort, so the reader's failure
    // is told apart from a short header.
    EXPECT_EQ(ObrQonResolver::GetPkgInfo(reader, info), int32_t(0x80020002u));
  }

  // HTTP: one GET of nginx's file.
  quvtest::Peer web;
  ASSERT_TRUE(web.StartNginx("access_log req.log;")) << web.why();
  web.WriteFile("www/app.pkg", package);
  // The network library, the network-control state and an empty proxy setting are prepared before
  // ObrHttp::init. ObrHttp::term ends it after the HTTP block.
  ASSERT_EQ(quvNetInit(), 0);
  quvtest::SetNetCtlState(3);
  quvtest::SetNetCtlProxy({});
  ASSERT_EQ(obr::ObrHttp::init(-1, -1), 0);
  {
    obr::ObrHttpReader reader(nullptr);
    // The same package bytes are served over HTTP, so the parse must give the same id, size and
    // entry offset as the file reader did.
    ASSERT_EQ(reader.open(("http://127.0.0.1:" + std::to_string(web.port()) + "/app.pkg").c_str(),
                          0),
              0);
    ObrPkgInformation over_http;
    ASSERT_EQ(ObrQonResolver::GetPkgInfo(reader, over_http), 0);
    EXPECT_EQ(over_http.m_contentId.str(), "XY0001-ABCD12345_00-0123456789ABCDEF");
    EXPECT_EQ(over_http.m_packageSize, 0xABCDEFu);
    EXPECT_EQ(over_http.m_tesvinFirst.m_offset, 0x3000u);
  }
  obr::ObrHttp::term();
}

}  // namespace
