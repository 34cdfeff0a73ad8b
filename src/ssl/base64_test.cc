#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ssl/quv_base64.h"

namespace {

std::string Encode(const std::string& bytes, int32_t* result = nullptr) {
  std::vector<char> out(quvBase64EncodedSize(uint32_t(bytes.size())) + 8, '\x55');
  int32_t n = quvBase64Encoder(out.data(), reinterpret_cast<const uint8_t*>(bytes.data()),
                               uint32_t(bytes.size()));
  if (result) *result = n;
  EXPECT_EQ(out[size_t(n)], '\0');
  EXPECT_EQ(out[size_t(n) + 1], '\x55') << "nothing written past the NUL";
  return std::string(out.data(), size_t(n));
}

// The decoded bytes; *result gets the call's result.
std::string Decode(const std::string& text, int32_t* result) {
  std::vector<uint8_t> out(quvBase64DecodedSize(uint32_t(text.size())) + 8, 0x55);
  *result = quvBase64Decoder(out.data(), text.data(), uint32_t(text.size()));
  if (*result < 0) return {};
  EXPECT_EQ(out[size_t(*result)], 0) << "a NUL follows the bytes";
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(*result));
}

TEST(Base64Test, Rfc4648VectorsBothWays) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    int32_t n = -1;
    EXPECT_EQ(Encode(c.bytes, &n), c.text) << c.bytes;
    EXPECT_EQ(n, int32_t(std::strlen(c.text)));
    EXPECT_EQ(Decode(c.text, &n), c.bytes) << c.text;
    EXPECT_EQ(n, int32_t(std::strlen(c.bytes)));
  }
}

// OpenSSL's block encoder is the independent reference for every length and byte value.
TEST(Base64Test, MatchesOpenSslOnRandomInput) {
  std::mt19937 rng(4648);
  for (size_t len = 0; len < 400; ++len) {
    std::string bytes(len, '\0');
    for (auto& b : bytes) b = char(rng());
    std::vector<unsigned char> ref(4 * ((len + 2) / 3) + 1);
    int ref_len =
        EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char*>(bytes.data()), int(len));
    std::string ref_text(reinterpret_cast<char*>(ref.data()), size_t(ref_len));
    int32_t n = -1;
    ASSERT_EQ(Encode(bytes, &n), ref_text) << "length " << len;
    ASSERT_EQ(Decode(ref_text, &n), bytes) << "length " << len;
  }
}

TEST(Base64Test, LongInputStaysOnOneLine) {
  for (size_t len : {57u, 58u, 300u}) {
    std::string text = Encode(std::string(len, 'x'));
    EXPECT_EQ(text.size(), 4 * ((len + 2) / 3));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << len;
  }
  EXPECT_EQ(Encode(std::string(57, 'x')).size(), 76u);
}

TEST(Base64Test, DecoderGroupRules) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"Zm9vYm", "foo"},  // a partial group at the end is ignored
      {"Zm9", ""},        // so is a text shorter than a group
      {"Zg==Zm9v", "f"},  // padding in a group ends the decoding there
      {"Zm8=Zm9v", "fo"},
      {"Zm9vZg=x", "foof"},     // "=" third: one byte, the fourth character is not looked at
      {"Zm9v Zm9v", "foo"},     // a group with a blank ends the decoding before it
      {"Zm9v\r\nZm9v", "foo"},  // so does a line end
      {"Zm\x80vZm9v", ""},      // and a byte above 0x7F
      {"==Zm", std::string("\0\x06"
                           "f",
                           3)},  // "=" first or second counts as the value 0
  };
  for (const auto& c : cases) {
    int32_t n = -1;
    EXPECT_EQ(Decode(c.text, &n), c.bytes) << c.text;
    EXPECT_EQ(n, int32_t(c.bytes.size())) << c.text;
  }
}

TEST(Base64Test, NullPointersWriteNothing) {
  char text[8] = "keep";
  uint8_t bytes[8] = {7, 7, 7, 7};
  EXPECT_EQ(quvBase64Encoder(nullptr, bytes, 3), kQuvBase64ErrorNullPointer);
  EXPECT_EQ(quvBase64Encoder(text, nullptr, 3), kQuvBase64ErrorNullPointer);
  EXPECT_EQ(quvBase64Decoder(nullptr, "Zm9v", 4), kQuvBase64ErrorNullPointer);
  EXPECT_EQ(quvBase64Decoder(bytes, nullptr, 4), kQuvBase64ErrorNullPointer);
  EXPECT_STREQ(text, "keep");
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(kQuvBase64ErrorNullPointer, int32_t(0x80830002));
}

}  // namespace
