// SHA-256 whose running state can be saved and reloaded: the object is exactly the platform's
// 144-byte block context, so a saved state is those 144 bytes. Transfers keep the saved state of
// a piece they are hashing and restore it to go on hashing after a pause.
#pragma once

#include "core/hash/quv_hash.h"

namespace obr {

class ObrBuffer;

class ObrSha256 {
 public:
  static constexpr unsigned kStateSize = sizeof(QuvSha256Context);

  // The platform's results.
  int Init();
  int Update(const void* data, unsigned len);
  int Result(unsigned char (&digest)[32]);
  static int Digest(const void* data, unsigned len, unsigned char* digest32);

  // out becomes the 144 state bytes: 0, or the buffer's kObrErrNoMemory.
  int Store(ObrBuffer& out) const;
  // kObrErrInvalidArgument (state unchanged) unless in holds exactly 144 bytes.
  int Restore(const ObrBuffer& in);
  int Store(unsigned char (&out)[kStateSize]) const;
  int Restore(const unsigned char (&in)[kStateSize]);

 private:
  QuvSha256Context m_context;
};
static_assert(sizeof(ObrSha256) == 144);

}  // namespace obr
