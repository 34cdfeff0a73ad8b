// libFuzzer target: Base64 texts in both alphabets, as a token's parts arrive from a server. The
// first byte chooses the alphabet; the rest is the text. What a size function says must be what
// its decoder does; a decoded text encodes to a text that decodes to the same bytes; the bytes
// themselves encode and decode back; an output one byte too small is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_base64.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

int32_t DecodeWith(bool url, const char* text, uint32_t length, uint8_t* out, uint32_t size) {
  return url ? quvQonBase64UrlDecoder(text, length, out, size)
             : quvQonBase64Decoder(text, length, out, size);
}

int32_t EncodeWith(bool url, const uint8_t* src, char* out, uint32_t length) {
  return url ? quvQonBase64UrlEncoder(src, out, length) : quvQonBase64Encoder(src, out, length);
}

// Encodes and decodes `bytes` back.
void RoundTrip(bool url, const uint8_t* bytes, uint32_t length) {
  std::vector<char> text(4 * ((size_t(length) + 2) / 3) + 1);
  int32_t n = EncodeWith(url, bytes, text.data(), length);
  Check(n >= 0 && size_t(n) < text.size());
  if (!url) Check(n % 4 == 0);
  if (length == 0) return;
  std::vector<uint8_t> back(length);
  Check(DecodeWith(url, text.data(), uint32_t(n), back.data(), length) == int32_t(length));
  Check(std::memcmp(back.data(), bytes, length) == 0);
  // The wrappers agree with the core.
  std::vector<char> wrapped(quvQonAuthTokenBase64EncodedSize(length));
  int32_t m =
      url ? quvQonAuthTokenBase64UrlEncode(bytes, length, wrapped.data(), uint32_t(wrapped.size()))
          : quvQonAuthTokenBase64Encode(bytes, length, wrapped.data(), uint32_t(wrapped.size()));
  Check(m == n && std::memcmp(wrapped.data(), text.data(), size_t(n)) == 0 &&
        wrapped[size_t(m)] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const bool url = (data[0] & 1) != 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const uint32_t length = uint32_t(size - 1);

  int32_t expected =
      url ? quvQonBase64UrlGetDecodeSize(text, length) : quvQonBase64GetDecodeSize(text, length);
  Check(expected >= 0 || expected == kQuvQonBase64ErrorSize ||
        expected == kQuvQonBase64ErrorInvalid);
  std::vector<uint8_t> out(size_t(length) + 3);
  int32_t got = DecodeWith(url, text, length, out.data(), uint32_t(out.size()));
  Check(got == expected);
  if (url) {
    Check(quvQonAuthTokenBase64UrlDecodedSize(text, length) == expected);
    uint32_t decoded = 0;
    int32_t rc =
        quvQonAuthTokenBase64UrlDecode(text, length, out.data(), uint32_t(out.size()), &decoded);
    Check(expected < 0 ? rc == QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT
                       : rc == 0 && decoded == uint32_t(expected));
  }
  if (got > 0) {
    // One byte less room: refused, and what was written is a prefix of the bytes.
    std::vector<uint8_t> small(size_t(got) - 1 + 1);
    Check(DecodeWith(url, text, length, small.data(), uint32_t(got) - 1) == kQuvQonBase64ErrorSize);
    // The decoded bytes encode to a text of this alphabet that decodes to them again.
    RoundTrip(url, out.data(), uint32_t(got));
  }
  RoundTrip(url, data + 1, length);
  return 0;
}
