/*
 * Passes hashing to the platform's block SHA-256 calls on the held context. It saves or loads that
 * context as raw bytes, in either an ObrBuffer or a fixed-size array.
 */
#include "pyrk/base/obr_sha256.h"

#include <cstring>

#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_result.h"

namespace obr {

int ObrSha256::Init() {
  return quvSha256BlockInit(&m_context);
}

int ObrSha256::Update(const void* data, unsigned len) {
  return quvSha256BlockUpdate(&m_context, data, len);
}

int ObrSha256::Result(unsigned char (&digest)[32]) {
  return quvSha256BlockResult(&m_context, digest);
}

int ObrSha256::Digest(const void* data, unsigned len, unsigned char* digest32) {
  return quvSha256Digest(data, len, digest32);
}

int ObrSha256::Store(ObrBuffer& out) const {
  int rc = out.resize(kStateSize);
  if (rc != 0) return rc;
  // The size is checked again after resizing, so the copy never writes past a buffer that ended up
  // another size.
  if (out.size() != kStateSize) return kObrErrInvalidArgument;
  std::memcpy(out.begin(), &m_context, kStateSize);
  return 0;
}

int ObrSha256::Restore(const ObrBuffer& in) {
  // An ObrBuffer of any other size is refused before anything is copied.
  if (in.size() != kStateSize) return kObrErrInvalidArgument;
  std::memcpy(&m_context, in.begin(), kStateSize);
  return 0;
}

int ObrSha256::Store(unsigned char (&out)[kStateSize]) const {
  std::memcpy(out, &m_context, kStateSize);
  return 0;
}

int ObrSha256::Restore(const unsigned char (&in)[kStateSize]) {
  // The array form's size is fixed by its type, so it copies without a check.
  std::memcpy(&m_context, in, kStateSize);
  return 0;
}

}  // namespace obr
