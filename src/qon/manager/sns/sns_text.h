// The texts the service builds: URLs in fixed buffers that refuse what does not fit rather than
// cut it, and the wiping of buffers that held a token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "http/quv_http.h"
#include "qon/common/auth/auth_request.h"

namespace quv::qon::sns {

using quv::qon::auth::Wipe;

// A URL (or a part of one) of at most Size - 1 characters. Once a piece did not fit, ok() stays
// false and the text is not used. Wiped when it goes, since a URL may carry a token.
template <size_t Size>
class TextBuffer {
 public:
  TextBuffer() = default;
  ~TextBuffer() { Wipe(text_, sizeof text_); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void Append(const char* text) {
    if (!ok_) return;
    uint32_t length = length_;
    ok_ = quv::qon::auth::Append(text_, uint32_t(Size), &length, text);
    if (ok_) length_ = length;
  }
  // The text percent-encoded (every byte but letters, digits and "-._~"); the escape's code
  // when it cannot be encoded here.
  int32_t AppendEscaped(const char* text);
  bool ok() const { return ok_; }
  const char* text() const { return text_; }
  size_t length() const { return length_; }

 private:
  char text_[Size] = {};
  uint32_t length_ = 0;
  bool ok_ = true;
};

template <size_t Size>
int32_t TextBuffer<Size>::AppendEscaped(const char* text) {
  if (!ok_) return 0;
  unsigned require = 0;
  int32_t rc = quvHttpUriEscape(text_ + length_, &require, unsigned(Size - length_), text);
  if (rc < 0) {
    // No room: the URL would be too long, which ok() reports.
    text_[length_] = '\0';
    ok_ = false;
    return rc == kQuvHttpErrorNoMemory ? 0 : rc;
  }
  length_ += uint32_t(std::strlen(text_ + length_));
  return 0;
}

// The endpoint calls' URLs: at most 2,047 characters.
using UrlBuffer = TextBuffer<2048>;

}  // namespace quv::qon::sns
