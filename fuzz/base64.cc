// libFuzzer target: the Base64 decoder on text from outside (PEM lines of certificates) and the
// encoder on any bytes. Buffers are allocated at exactly the sizes the interface documents, so a
// write past them is caught; encoding then decoding must give the bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ssl/quv_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t n = uint32_t(size);
  std::vector<uint8_t> decoded(quvBase64DecodedSize(n));
  int32_t got = quvBase64Decoder(decoded.data(), reinterpret_cast<const char*>(data), n);
  if (got < 0 || uint32_t(got) + 1 > decoded.size() || decoded[size_t(got)] != 0) abort();

  std::vector<char> text(quvBase64EncodedSize(n));
  int32_t length = quvBase64Encoder(text.data(), data, n);
  if (length < 0 || uint32_t(length) + 1 != text.size()) abort();
  std::vector<uint8_t> back(quvBase64DecodedSize(uint32_t(length)));
  got = quvBase64Decoder(back.data(), text.data(), uint32_t(length));
  if (got != int32_t(size) || (size && std::memcmp(back.data(), data, size) != 0)) abort();
  return 0;
}
