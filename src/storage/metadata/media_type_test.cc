/*
 * Tests the media type lookups in both directions with tables of cases. Each case checks the
 * result code and that a failed lookup leaves the output unchanged. Every failure must log the
 * expected error text under the function's signature, and a success must log nothing.
 */
#include "storage/metadata/media_type.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/metadata/metadata_result.h"
#include "storage/metadata/test_log.h"
#include "tests/support/log_capture.h"

namespace {

using quvmetadatatest::Logged;
constexpr int32_t kUnsupported = quvMediaType::kMediaTypeErrUnsupported;

TEST(MediaType, MimeTextToId) {
  struct Case {
    std::string text;
    int32_t result;
    uint32_t id;
  };
  const Case cases[] = {
      {"video/mp4", 0, 0x4000B},
      {"image/jpeg", 0, 0x20001},
      {"IMAGE/JPEG", kUnsupported, 0},
      {"image/jpg", kUnsupported, 0},
      {"image/jpeg; charset=binary", kUnsupported, 0},
      {" video/mp4", kUnsupported, 0},
      {std::string("video/mp4\0", 10), kUnsupported, 0},
      {"", kUnsupported, 0},
  };
  quvtest::LogCapture log;
  for (const Case& c : cases) {
    log.Clear();
    // 0xDEAD is a sentinel that every failing case must leave in place.
    uint32_t id = 0xDEAD;
    EXPECT_EQ(quvMediaType::getInt(c.text, id), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_EQ(id, 0xDEADu) << "untouched on failure";
      // The expected text is built through c_str(), so for the case with a trailing NUL it reads
      // mimeType(video/mp4), matching the logged message, which stops at that NUL.
      EXPECT_TRUE(Logged(log, "ERROR",
                         "mimeType(" + std::string(c.text.c_str()) + ") is unsupported.\n",
                         "int32_t quvMediaType::getInt(const std::string &, uint32_t &)"))
          << log.Text();
    }
  }
  // Kind keeps the upper 16 bits: 0x4000B >> 16 is 4 and 0x20001 >> 16 is 2.
  EXPECT_EQ(quvMediaType::Kind(0x4000B), quvMediaType::kKindVideo);
  EXPECT_EQ(quvMediaType::Kind(0x20001), quvMediaType::kKindImage);
}

TEST(MediaType, IdToTextAndExtension) {
  struct Case {
    uint32_t id;
    int32_t result;
    std::string mime;
    std::string extension;
  };
  const Case cases[] = {
      {0x20001, 0, "image/jpeg", "jpeg"}, {0x4000B, 0, "video/mp4", "mp4"},
      {0x20002, kUnsupported, "", ""},    {0, kUnsupported, "", ""},
      {0xFFFFFFFF, kUnsupported, "", ""},
  };
  quvtest::LogCapture log;
  for (const Case& c : cases) {
    log.Clear();
    std::string mime = "kept", extension = "kept";
    EXPECT_EQ(quvMediaType::getString(c.id, mime), c.result);
    EXPECT_EQ(quvMediaType::getExtension(c.id, extension), c.result);
    if (c.result == 0) {
      EXPECT_EQ(mime, c.mime);
      EXPECT_EQ(extension, c.extension);
      continue;
    }
    EXPECT_EQ(mime, "kept");
    EXPECT_EQ(extension, "kept");
    char text[64];
    // %08x pads the id to eight digits, so id 0 appears as 0x00000000.
    std::snprintf(text, sizeof text, "mimeType(0x%08x) is unsupported.\n", c.id);
    EXPECT_TRUE(Logged(log, "ERROR", text,
                       "int32_t quvMediaType::getString(const uint32_t, std::string &)"));
    EXPECT_TRUE(Logged(log, "ERROR", text,
                       "int32_t quvMediaType::getExtension(const uint32_t, std::string &)"));
  }
  log.Clear();
  std::string mime;
  quvMediaType::getString(0x20002, mime);
  // Checks the log layout: the message follows a newline and a tab, with the id zero-padded to
  // 00020002.
  EXPECT_EQ(log.Text().substr(log.Text().find("\n\t")),
            "\n\tmimeType(0x00020002) is unsupported.\n");
}

}  // namespace
