// PEM text to DER: the Base64 body between the first line that holds a "-" and the next "-",
// decoded one line at a time.
#include <cstdlib>
#include <cstring>

#include "ssl/quv_base64.h"
#include "ssl/ssl_internal.h"

namespace {

// Decodes one line of `length` characters at out; the decoder also writes a NUL after what it
// decoded, which must not land past the buffer.
int32_t DecodeLine(const char* line, uint32_t length, uint8_t* out, uint32_t room) {
  uint32_t measure = length / 4 * 3;
  if (measure < room) return quvBase64Decoder(out, line, length);
  auto* scratch = static_cast<uint8_t*>(std::malloc(measure + 1));
  if (scratch == nullptr) return kQuvSslErrorNoMemory;
  int32_t n = quvBase64Decoder(scratch, line, length);
  if (n > 0) std::memcpy(out, scratch, size_t(n));
  std::free(scratch);
  return n;
}

}  // namespace

int32_t quvPemToDer(const char* text, uint8_t* out, uint32_t* outLength, uint32_t outSize) {
  if (text == nullptr) return kQuvSslErrorInvalidArgument;
  const char* dash = std::strchr(text, '-');
  const char* lineEnd = dash ? std::strchr(dash, '\n') : nullptr;
  const char* end = lineEnd ? std::strchr(lineEnd + 1, '-') : nullptr;
  if (end == nullptr) return kQuvSslErrorInvalidArgument;
  uint64_t total = 0;
  for (const char* line = lineEnd + 1; line < end;) {
    const char* nl = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
    if (nl == nullptr) return kQuvSslErrorInvalidArgument;  // a line without its end
    uint32_t length = uint32_t(nl - line);
    if (std::memchr(line, '\r', length) != nullptr) --length;
    uint32_t measure = length / 4 * 3;
    if (out != nullptr) {
      if (total + measure > outSize) return kQuvSslErrorNoSpace;
      int32_t n = DecodeLine(line, length, out + total, uint32_t(outSize - total));
      if (n < 0) return n == kQuvSslErrorNoMemory ? n : kQuvSslErrorInvalidArgument;
      total += uint32_t(n);
    } else {
      total += measure;
    }
    line = nl + 1;
  }
  if (total >= UINT32_MAX) return kQuvSslErrorNoSpace;
  if (outLength) *outLength = out != nullptr ? uint32_t(total) : uint32_t(total + 1);
  return 0;
}

int32_t _quvSslPemToPoolDer(int ctxId, const char* text, uint8_t** der, uint32_t* length) {
  uint32_t size = 0;
  if (quvPemToDer(text, nullptr, &size, 0) != 0) return kQuvSslErrorPemConversion;
  auto* block = static_cast<uint8_t*>(_quvSslCtxMalloc(ctxId, size));
  if (block == nullptr) return kQuvSslErrorNoMemory;
  uint32_t decoded = 0;
  int32_t rc = quvPemToDer(text, block, &decoded, size);
  if (rc == 0 && decoded == 0) rc = kQuvSslErrorPemConversion;
  if (rc != 0) {
    _quvSslCtxFree(ctxId, block);
    return rc == kQuvSslErrorNoMemory ? rc : kQuvSslErrorPemConversion;
  }
  *der = block;
  *length = decoded;
  return 0;
}
