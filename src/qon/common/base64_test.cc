/*
 * Tests the base64 codec and its token-client wrappers. The helpers Encode and Decode run one
 * encoder or decoder on a std::string and check two rules on every call: nothing is written past
 * the count returned, and the size query gives the same count or error as the real decode. Errors
 * come back as short tags, so expected outcomes read as strings. The cases cover the RFC 4648
 * vectors in both alphabets, malformed texts, output buffers that are too small, the wrappers'
 * buffer and argument rules, and agreement with OpenSSL on random bytes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_base64.h"

namespace {

// These are compared with return codes. Decode maps kSize and kInvalid to the "<size>" and
// "<invalid>" tags, and kArgument is what the token decode wrapper must return for each refusal in
// TokenClientWrappers.
constexpr int32_t kSize = int32_t(0x80558003);
constexpr int32_t kInvalid = int32_t(0x80558004);
constexpr int32_t kArgument = int32_t(0x80550003);

const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

std::string Encode(const std::string& src, bool url) {
  // This is room for the padded standard text, 4 * ceil(n / 3), the most either encoder writes; 4
  // bytes give 8. The 0x7F fill is in neither alphabet, so any write past the returned count fails
  // the next check.
  std::string out(4 * ((src.size() + 2) / 3), '\x7F');
  int32_t n = url ? quvQonBase64UrlEncoder(Bytes(src), out.data(), uint32_t(src.size()))
                  : quvQonBase64Encoder(Bytes(src), out.data(), uint32_t(src.size()));
  EXPECT_LE(size_t(n), out.size());
  // Nothing past the characters counted.
  EXPECT_EQ(out.substr(size_t(n)), std::string(out.size() - size_t(n), '\x7F'));
  return out.substr(0, size_t(n));
}

// The bytes decoded, or the error as text.
std::string Decode(const std::string& text, bool url) {
  // At most 3 * ceil(size / 4) bytes come out, never more than size + 3, so this room never causes
  // a size error; any "<size>" comes from the text's length alone.
  std::vector<uint8_t> out(text.size() + 3);
  int32_t n = url ? quvQonBase64UrlDecoder(text.data(), uint32_t(text.size()), out.data(),
                                           uint32_t(out.size()))
                  : quvQonBase64Decoder(text.data(), uint32_t(text.size()), out.data(),
                                        uint32_t(out.size()));
  int32_t size = url ? quvQonBase64UrlGetDecodeSize(text.data(), uint32_t(text.size()))
                     : quvQonBase64GetDecodeSize(text.data(), uint32_t(text.size()));
  EXPECT_EQ(size, n) << text;
  if (n < 0) return n == kSize ? "<size>" : n == kInvalid ? "<invalid>" : "<other>";
  return std::string(reinterpret_cast<char*>(out.data()), size_t(n));
}

// RFC 4648, section 10, and the two characters that differ between the alphabets.
struct Vector {
  std::string bytes, standard, url;
} const kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xFB\xFF", "+/8=", "-_8"},
    {std::string("\xFF\xFF\xFF\x00", 4), "////AA==", "____AA"},
};

TEST(QonBase64Test, Rfc4648VectorsInBothAlphabets) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(Encode(v.bytes, false), v.standard);
    EXPECT_EQ(Encode(v.bytes, true), v.url);
    // Empty bytes are only encoded, because both decoders refuse an empty text, as MalformedTexts
    // shows.
    if (v.bytes.empty()) continue;
    EXPECT_EQ(Decode(v.standard, false), v.bytes);
    EXPECT_EQ(Decode(v.url, true), v.bytes);
    // The URL decoder takes the padded form too.
    std::string padded = v.url + std::string((4 - v.url.size() % 4) % 4, '=');
    // For "Zm9vYg" the padded text is "Zm9vYg==", which the URL decoder splits into one full group
    // and the last group "Yg==", the same path the unpadded text takes.
    EXPECT_EQ(Decode(padded, true), v.bytes);
  }
}

TEST(QonBase64Test, MalformedTexts) {
  // The standard decoder needs a nonzero multiple of 4 characters, so "", "Zm9" and "Zm9vY" fail
  // on length before any character is read. The URL decoder pads its last 1 to 4 characters with
  // "=": "Zm9vY" leaves "Y===" and "" leaves "====", both invalid, while "Zg=" becomes "Zg==" and
  // gives "f".
  struct Case {
    const char* text;
    bool url;
    const char* expected;
  } cases[] = {
      {"", false, "<size>"},
      {"Zm9", false, "<size>"},
      {"Zm9vY", false, "<size>"},
      {"Zg==Zm9v", false, "<invalid>"},  // "=" in a group before the last
      {"Zm=v", false, "<invalid>"},      // "=" then a letter at the end
      {"Z===", false, "<invalid>"},
      {"====", false, "<invalid>"},
      {"Zm9v\nAA=", false, "<invalid>"},
      {"-_8=", false, "<invalid>"},  // the URL alphabet in the standard decoder
      {"+/8", true, "<invalid>"},    // and the other way round
      {"Zm9vYg", true, "foob"},      // 6 characters: 4 bytes
      {"Zm9vY", true, "<invalid>"},  // 5: a last group of one character
      {"", true, "<invalid>"},
      {"Zg=", true, "f"},
      {"Zg==Zg", true, "<invalid>"},
      {"Zm=v", true, "<invalid>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.text, c.url), c.expected) << c.text << (c.url ? " (url)" : "");
  }
}

TEST(QonBase64Test, AShortOutputKeepsTheGroupsWritten) {
  for (bool url : {false, true}) {
    SCOPED_TRACE(url ? "url" : "standard");
    const std::string text = url ? "Zm9vYmFyYg" : "Zm9vYmFyYg==";  // "foobarb"
    // "foobarb" needs 7 bytes, so every room from 0 to 6 must fail with a size error, having
    // written only whole groups. With room 5 the first group "foo" fits and the second does not,
    // so out[3] keeps its 0xEE fill; across the sizes, whole runs 0, 0, 0, 3, 3, 3, 6.
    for (uint32_t size = 0; size < 7; ++size) {
      uint8_t out[8];
      std::memset(out, 0xEE, sizeof out);
      int32_t n = url ? quvQonBase64UrlDecoder(text.data(), uint32_t(text.size()), out, size)
                      : quvQonBase64Decoder(text.data(), uint32_t(text.size()), out, size);
      EXPECT_EQ(n, kSize) << size;
      uint32_t whole = size / 3 * 3;  // the groups that fitted
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), whole), std::string("foobar", whole));
      EXPECT_EQ(out[whole], 0xEE);
    }
    uint8_t out[7];
    EXPECT_EQ(url ? quvQonBase64UrlDecoder(text.data(), uint32_t(text.size()), out, 7)
                  : quvQonBase64Decoder(text.data(), uint32_t(text.size()), out, 7),
              7);
  }
  // Characters are checked before the room.
  uint8_t out[1];
  // A real one-byte array is passed because the public decoder returns a size error for a null
  // output before it looks at the text.
  EXPECT_EQ(quvQonBase64Decoder("Zm9v", 4, out, 0), kSize);
  EXPECT_EQ(quvQonBase64Decoder("Zm9!", 4, out, 0), kInvalid);
}

TEST(QonBase64Test, TokenClientWrappers) {
  struct Size {
    uint32_t n, size;
  } sizes[] = {{0, 1}, {1, 5}, {2, 5}, {3, 5}, {4, 9}};
  // The wrappers' room is 4 * ceil(n / 3) + 1: 0 bytes give 1, 1 to 3 bytes give 5, and 4 bytes
  // give 9.
  for (const Size& s : sizes) EXPECT_EQ(quvQonAuthTokenBase64EncodedSize(s.n), s.size) << s.n;

  const std::string src = "f";
  char buffer[8];
  for (bool url : {false, true}) {
    auto encode = [&](uint32_t size) {
      std::memset(buffer, 0x7F, sizeof buffer);
      return url ? quvQonAuthTokenBase64UrlEncode(Bytes(src), 1, buffer, size)
                 : quvQonAuthTokenBase64Encode(Bytes(src), 1, buffer, size);
    };
    // The URL text "Zg" and its terminator fit in 3, but the room asked is the standard one.
    EXPECT_EQ(encode(4), 0);
    EXPECT_EQ(buffer[0], '\x7F');
    ASSERT_EQ(encode(5), url ? 2 : 4);
    // The wrapper clears the 5 bytes it asks for before encoding. After the URL text "Zg", bytes 2
    // to 4 are zeros and byte 5 keeps its 0x7F fill.
    EXPECT_EQ(std::string(buffer, 6),
              url ? std::string("Zg\0\0\0\x7F", 6) : std::string("Zg==\0\x7F", 6));
  }
  // Zero bytes need 1 byte of room and return 0, the same value as a refusal, so only the
  // terminator in buffer[0] tells success apart.
  EXPECT_EQ(quvQonAuthTokenBase64Encode(Bytes(src), 0, buffer, 1), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(quvQonAuthTokenBase64Encode(nullptr, 1, buffer, 8), 0);
  EXPECT_EQ(quvQonAuthTokenBase64Encode(Bytes(src), 1, nullptr, 8), 0);

  uint8_t out[8];
  uint32_t decoded = 99;
  EXPECT_EQ(quvQonAuthTokenBase64UrlDecodedSize("Zm9vYg", 6), 4);
  std::memset(out, 0xEE, sizeof out);
  // Only the 4 bytes needed are cleared and written, so out[4] keeps its 0xEE fill.
  ASSERT_EQ(quvQonAuthTokenBase64UrlDecode("Zm9vYg", 6, out, sizeof out, &decoded), 0);
  EXPECT_EQ(decoded, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), std::string("foob\xEE", 5));
  // An invalid text has a negative size: refused as an argument, explicitly.
  decoded = 99;
  EXPECT_EQ(quvQonAuthTokenBase64UrlDecode("Zm9vY", 5, out, sizeof out, &decoded), kArgument);
  EXPECT_EQ(quvQonAuthTokenBase64UrlDecode("+/8", 3, out, sizeof out, &decoded), kArgument);
  EXPECT_EQ(decoded, 99u);
  EXPECT_EQ(quvQonAuthTokenBase64UrlDecode("Zm9vYg", 6, out, 3, &decoded), kArgument);
  EXPECT_EQ(quvQonAuthTokenBase64UrlDecode(nullptr, 6, out, 8, &decoded), kArgument);
  EXPECT_EQ(quvQonAuthTokenBase64UrlDecode("Zm9vYg", 6, nullptr, 8, &decoded), kArgument);
  EXPECT_EQ(quvQonAuthTokenBase64UrlDecode("Zm9vYg", 6, out, 8, nullptr), kArgument);
}

// OpenSSL's block codec on the same random bytes: the standard text must be the same, the URL
// text the same with "-", "_" and no padding, and each decoder must give the bytes back.
TEST(QonBase64Test, AgreesWithOpenSsl) {
  std::mt19937 random(57);
  for (size_t length = 0; length < 300; ++length) {
    std::string src(length, '\0');
    for (char& c : src) c = char(random());
    std::string ours = Encode(src, false);
    // The vector has one byte more than the text, for the NUL that EVP_EncodeBlock appends; its
    // return value n leaves that byte out.
    std::vector<unsigned char> theirs(4 * ((length + 2) / 3) + 1);
    int n = EVP_EncodeBlock(theirs.data(), Bytes(src), int(length));
    ASSERT_EQ(ours, std::string(reinterpret_cast<char*>(theirs.data()), size_t(n))) << length;

    std::string url = ours;
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    url.erase(std::find(url.begin(), url.end(), '='), url.end());
    EXPECT_EQ(Encode(src, true), url);
    if (length == 0) continue;
    EXPECT_EQ(Decode(ours, false), src);
    EXPECT_EQ(Decode(url, true), src);
    std::vector<unsigned char> back(ours.size());
    int m = EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char*>(ours.data()),
                            int(ours.size()));
    ASSERT_GE(m, int(length));  // OpenSSL counts the padding's zero bytes
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), length), src);
  }
}

}  // namespace
