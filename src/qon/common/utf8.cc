#include <cstring>

#include "qon/common/quv_qon_util_utf8.h"
#include "qon/common/text_reader.h"

namespace {

bool IsContinuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// The length that a lead byte announces: 1 for a byte that starts no longer sequence.
size_t AnnouncedLength(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 1;
}

}  // namespace

extern "C" int32_t quvQonUtilUtf8GetOneChar(char* dst, size_t dstSize, const char* src,
                                            size_t srcLen, size_t* outLen, size_t* seqLen) {
  if (src == nullptr || srcLen == 0 || (dst == nullptr && outLen == nullptr)) {
    return kQuvQonUtilErrorInvalidArgument;
  }
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  const size_t announced = AnnouncedLength(s[0]);
  size_t length = announced;
  // Continuations as far as the source goes decide: one wrong byte makes the lead a character of
  // its own, even when the source is too short to hold the whole sequence.
  const size_t present = announced < srcLen ? announced : srcLen;
  for (size_t k = 1; k < present; ++k) {
    if (!IsContinuation(s[k])) {
      length = 1;
      break;
    }
  }
  if (length > srcLen) {
    if (outLen != nullptr) *outLen = 0;
    if (seqLen != nullptr) *seqLen = length;
    return kQuvQonUtilErrorNoSpace;
  }
  if ((dst != nullptr && length > dstSize) || srcLen > QUV_QON_UTF8_SOURCE_MAX) {
    if (outLen != nullptr) *outLen = dst != nullptr && length > dstSize ? length : 0;
    if (seqLen != nullptr) *seqLen = length;
    return kQuvQonUtilErrorNoSpace;
  }
  if (dst != nullptr) std::memcpy(dst, src, length);
  if (outLen != nullptr) *outLen = length;
  if (seqLen != nullptr) *seqLen = length;
  return 0;
}

extern "C" int32_t quvQonUtilUtf8Unescape(char* dst, size_t dstSize, const char* src,
                                          size_t srcLen) {
  if (src == nullptr || dst == nullptr || srcLen == 0) return kQuvQonUtilErrorInvalidArgument;
  for (size_t k = 0; k < srcLen; ++k) {
    if (k + 1 > dstSize) return kQuvQonUtilErrorNoSpace;
    dst[k] = src[k];
  }
  if (srcLen + 1 > dstSize) return kQuvQonUtilErrorNoSpace;
  dst[srcLen] = '\0';
  return 0;
}

namespace quv::qon::text {

size_t ReadChar(Carry carry, const char* data, size_t n, char* out, size_t* length) {
  if (*carry.count > 0) {
    const auto b = static_cast<uint8_t>(data[0]);
    if (*carry.need > 0 && IsContinuation(b)) {
      carry.bytes[(*carry.count)++] = b;
      if (--*carry.need > 0) {
        *length = 0;
        return 1;
      }
      std::memcpy(out, carry.bytes, *carry.count);
      *length = *carry.count;
      *carry.count = 0;
      return 1;
    }
    // The carried sequence proves invalid: its bytes are characters of one byte each, as they
    // would be had the piece not ended inside it. They leave one at a time; the byte at hand is
    // read once they are gone.
    out[0] = static_cast<char>(carry.bytes[0]);
    *length = 1;
    --*carry.count;
    std::memmove(carry.bytes, carry.bytes + 1, *carry.count);
    *carry.need = 0;
    return 0;
  }
  const size_t avail = n < QUV_QON_UTF8_SOURCE_MAX ? n : QUV_QON_UTF8_SOURCE_MAX;
  size_t seq = 0;
  if (quvQonUtilUtf8GetOneChar(out, kMaxCharLength, data, avail, length, &seq) != 0) {
    // Cut by the end of the piece (only a short source gets here: out has room for every
    // character): the bytes wait for the rest.
    std::memcpy(carry.bytes, data, avail);
    *carry.count = static_cast<uint32_t>(avail);
    *carry.need = static_cast<uint32_t>(seq - avail);
    *length = 0;
    return avail;
  }
  return *length;
}

}  // namespace quv::qon::text
